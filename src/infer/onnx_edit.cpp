/*
 * Rewrites a serialised ONNX model by cutting and joining its bytes, without a protobuf library.
 * fields splits a message into views, only picks out a single nested message, and the put
 * functions append new fields. patch_major_model uses them to drop one graph output, add a
 * Transpose node that reads it and declare the transposed result instead. Everything else is
 * copied byte for byte. The views point into the caller's model, which must stay alive and
 * unchanged until the result is assembled.
 */
#include "infer/onnx_edit.h"

#include <vector>

namespace zorq::infer {

namespace {

// Field numbers of onnx.proto.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1, kGraphOutput = 12;
constexpr uint32_t kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOpType = 4, kNodeAttribute = 5;
// The last constant is a value stored in the kAttrType field, not a field number like the others.
constexpr uint32_t kAttrName = 1, kAttrInts = 8, kAttrType = 20, kAttrTypeInts = 7;
constexpr uint32_t kValueName = 1, kValueType = 2;
constexpr uint32_t kTypeTensor = 1, kTensorElemType = 1, kTensorShape = 2, kShapeDim = 1, kDimValue = 1;
constexpr uint64_t kFloat = 1;

// One parsed field. Wire type 0 fills value and wire type 2 fills payload; fixed 4 and 8 byte
// fields are kept only through whole. Both views borrow from the parsed bytes.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t value = 0;         // varints
  std::string_view payload;   // length-delimited
  std::string_view whole;     // tag included, as found
};

// Reads seven bits per byte, lowest group first, until a byte without the top bit: AC 02 gives
// 0x2C + (2 << 7) = 300. Moves `at` past what it read. Fails when the bytes run out or when ten
// bytes in a row have the top bit set.
bool read_varint(std::string_view s, size_t& at, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (at >= s.size()) return false;
    const auto b = uint8_t(s[at++]);
    v |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Every field of one message, in order; nothing when the bytes are not a well-formed message
// (groups included, which ONNX never uses).
std::optional<std::vector<Field>> fields(std::string_view s) {
  std::vector<Field> out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t begin = at;
    Field f;
    uint64_t tag = 0;
    if (!read_varint(s, at, tag)) return std::nullopt;
    // The low three bits are the wire type, the rest the field number: 0x3A is 58, so field 7 with
    // wire type 2, the graph of a model.
    f.number = uint32_t(tag >> 3);
    f.wire = uint32_t(tag & 7);
    switch (f.wire) {
      case 0:
        if (!read_varint(s, at, f.value)) return std::nullopt;
        break;
      case 1:
        if (s.size() - at < 8) return std::nullopt;
        at += 8;
        break;
      case 5:
        if (s.size() - at < 4) return std::nullopt;
        at += 4;
        break;
      case 2: {
        uint64_t n = 0;
        // Comparing with the bytes left, rather than adding n to `at`, keeps a huge length from
        // wrapping around.
        if (!read_varint(s, at, n) || n > s.size() - at) return std::nullopt;
        f.payload = s.substr(at, size_t(n));
        at += size_t(n);
        break;
      }
      default: return std::nullopt;
    }
    f.whole = s.substr(begin, at - begin);
    out.push_back(f);
  }
  return out;
}

// The payload of the only length-delimited field `number`; nothing when absent or repeated.
std::optional<std::string_view> only(const std::vector<Field>& fs, uint32_t number) {
  std::optional<std::string_view> found;
  for (const Field& f : fs) {
    if (f.number != number) continue;
    // Protobuf lets a message field be split over several occurrences that a parser merges;
    // nothing is merged here, so a second one gives up.
    if (found || f.wire != 2) return std::nullopt;
    found = f.payload;
  }
  return found;
}

// The inverse of read_varint: 300 is written as AC 02, and 0 as a single zero byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// Wire type 0 leaves the low bits of the tag clear. Zero values are written too, which the 0 in
// the transpose's axis list relies on.
void put_int(std::string& out, uint32_t number, uint64_t v) {
  put_varint(out, uint64_t(number) << 3);
  put_varint(out, v);
}

void put_bytes(std::string& out, uint32_t number, std::string_view payload) {
  put_varint(out, (uint64_t(number) << 3) | 2);
  put_varint(out, payload.size());
  out.append(payload);
}

// A float tensor's declared dimensions, −1 for one without a fixed value.
std::optional<std::vector<int64_t>> declared_float_shape(std::string_view value_info) {
  const auto info = fields(value_info);
  if (!info) return std::nullopt;
  const auto type = only(*info, kValueType);
  // Each step passes an empty result on, so a level that is missing, repeated or malformed ends at
  // the single check below.
  const auto type_fields = type ? fields(*type) : std::nullopt;
  const auto tensor = type_fields ? only(*type_fields, kTypeTensor) : std::nullopt;
  const auto tensor_fields = tensor ? fields(*tensor) : std::nullopt;
  if (!tensor_fields) return std::nullopt;
  bool is_float = false;
  for (const Field& f : *tensor_fields)
    if (f.number == kTensorElemType && f.wire == 0) is_float = f.value == kFloat;
  const auto shape = only(*tensor_fields, kTensorShape);
  const auto dims = shape ? fields(*shape) : std::nullopt;
  if (!is_float || !dims) return std::nullopt;
  std::vector<int64_t> out;
  for (const Field& d : *dims) {
    if (d.number != kShapeDim || d.wire != 2) continue;
    const auto dim = fields(d.payload);
    if (!dim) return std::nullopt;
    // Stays -1 for a dimension that has only a symbolic name or nothing at all.
    int64_t v = -1;
    for (const Field& f : *dim)
      if (f.number == kDimValue && f.wire == 0) v = int64_t(f.value);
    out.push_back(v);
  }
  return out;
}

std::string value_name(std::string_view value_info) {
  const auto info = fields(value_info);
  const auto name = info ? only(*info, kValueName) : std::nullopt;
  return name ? std::string(*name) : std::string();
}

}  // namespace

// Works from the inside out: the edited graph is built first, then wrapped in the model again.
// With dims 384 and grid {16, 24}, an output declared [1, 384, 16, 24] is replaced by one of [1,
// 16, 24, 384].
std::optional<std::string> patch_major_model(std::string_view model, std::string_view output, uint64_t dims,
                                             std::array<uint64_t, 2> grid) {
  const auto model_fields = fields(model);
  const auto graph = model_fields ? only(*model_fields, kModelGraph) : std::nullopt;
  const auto graph_fields = graph ? fields(*graph) : std::nullopt;
  // The new name must be free; a mention anywhere in the graph counts as taken.
  if (!graph_fields || graph->find(kPatchMajorOutput) != std::string_view::npos) return std::nullopt;

  std::string edited;
  edited.reserve(graph->size() + 256);
  size_t matched = 0;
  for (const Field& f : *graph_fields) {
    if (f.number == kGraphOutput && f.wire == 2 && value_name(f.payload) == output) {
      const auto shape = declared_float_shape(f.payload);
      const std::vector<int64_t> want{1, int64_t(dims), int64_t(grid[0]), int64_t(grid[1])};
      if (!shape || *shape != want) return std::nullopt;
      ++matched;
      continue;  // no longer an output of its own, so the runtime may fold the transpose in
    }
    edited.append(f.whole);
  }
  if (matched != 1) return std::nullopt;

  std::string perm;
  put_bytes(perm, kAttrName, "perm");
  // Output axis i takes input axis perm[i], so channels move from second to last place.
  for (uint64_t axis : {0, 2, 3, 1}) put_int(perm, kAttrInts, axis);
  put_int(perm, kAttrType, kAttrTypeInts);
  std::string node;
  put_bytes(node, kNodeInput, output);
  put_bytes(node, kNodeOutput, kPatchMajorOutput);
  put_bytes(node, kNodeName, kPatchMajorOutput);
  put_bytes(node, kNodeOpType, "Transpose");
  put_bytes(node, kNodeAttribute, perm);
  // ONNX wants nodes sorted so that producers come first. Appended after all the copied nodes,
  // this one follows whichever node computes its input.
  put_bytes(edited, kGraphNode, node);

  std::string shape;
  for (uint64_t d : {uint64_t(1), grid[0], grid[1], dims}) {
    std::string dim;
    put_int(dim, kDimValue, d);
    put_bytes(shape, kShapeDim, dim);
  }
  std::string tensor;
  put_int(tensor, kTensorElemType, kFloat);
  put_bytes(tensor, kTensorShape, shape);
  std::string type;
  put_bytes(type, kTypeTensor, tensor);
  std::string info;
  put_bytes(info, kValueName, kPatchMajorOutput);
  put_bytes(info, kValueType, type);
  // The new output goes behind any the graph keeps, so its index can differ from that of the one
  // it replaces.
  put_bytes(edited, kGraphOutput, info);

  std::string out;
  out.reserve(model.size() + 256);
  for (const Field& f : *model_fields) {
    // The graph gets a new length prefix in its old place. only has already established that there
    // is just one graph field, so it is written once.
    if (f.number == kModelGraph) put_bytes(out, kModelGraph, edited);
    else out.append(f.whole);
  }
  return out;
}

}  // namespace zorq::infer
