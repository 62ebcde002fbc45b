/*
 * Reads a model folder's "model.json" into a ModelMeta and refuses values the later steps could
 * not work with. Text is fetched and checked for UTF-8, parsed into nodes that know their
 * position, and then copied field by field, so an error can point at the line and column at fault.
 * Failures while parsing are wrapped once more with the file's path. Optional fields that are
 * absent keep the defaults of the struct.
 */
#include "infer/model_meta.h"

#include <cmath>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"

namespace zorq::infer {
namespace fs = std::filesystem;

// The type is tested first because batch may also be null or a number, from which no string can be
// taken; those count as a fixed batch.
bool ModelMeta::dynamic_batch() const { return batch.is_string() && batch.get_ref<const std::string&>() == "dynamic"; }

std::string ModelMeta::declared_input_name() const {
  if (io.is_object()) {
    auto it = io.find("inputs");
    if (it != io.end() && it->is_array() && !it->empty()) {
      // Indexing is allowed here because the array was just found not to be empty; the same test
      // guards first[0] below.
      const Json& first = (*it)[0];
      if (first.is_array() && !first.empty() && first[0].is_string()) return first[0].get<std::string>();
    }
  }
  return "input";
}

namespace {

// `len` values of an array, each read by `read`.
template <class T, size_t N, class Read>
std::array<T, N> fixed_array(const JsonText& doc, const JsonNode& node, std::string_view expected, Read read) {
  const auto& items = doc.sequence(node);
  // The length must match exactly, so the loop below can index N items; the error is placed at the
  // end of the array.
  if (items.size() != N)
    doc.fail(node.end, fmt::format("invalid length {}, expected {}", items.size(), expected));
  std::array<T, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = read(items[i]);
  return out;
}

// Values that would turn the normalisation into inf or NaN are refused where they stand.
void check_normalisation(const JsonText& doc, const JsonNode& node, const std::array<float, 3>& v, bool divisor) {
  // Indexing three items relies on fixed_array having already accepted the same node with length
  // 3.
  for (size_t i = 0; i < 3; ++i) {
    const JsonNode& item = node.items[i];
    if (!std::isfinite(v[i])) doc.invalid_value(item, "a finite 32-bit float");
    if (divisor) {
      // Testing the scale catches more than zero: a deviation of 1e-42 gives about 3.9e39, which
      // is beyond a 32-bit float and becomes infinity.
      const float scale = 1.0f / (255.0f * v[i]);
      if (v[i] == 0.0f || !std::isfinite(scale)) doc.invalid_value(item, "a standard deviation other than 0");
    }
  }
}

}  // namespace

ModelMeta parse_model_meta(std::string_view text, const JsonReadOptions& options) {
  const JsonText doc = JsonText::parse(text, options);
  ModelMeta m;
  RecordReader reader(doc, doc.root(), "struct ModelMeta");
  // An explicit null and a missing key end up as the same null Json, so users of batch and io need
  // to handle one case only.
  auto nullable = [&](const JsonNode& v) { return v.type == JsonNode::Type::Null ? Json() : JsonText::to_json(v); };
  auto visit = [&](const JsonMember& member) {
    const std::string& k = member.key;
    const JsonNode& v = member.value;
    if (k == "family") {
      m.family = doc.string(v);
    } else if (k == "variant") {
      m.variant = doc.string(v);
    } else if (k == "resolution") {
      m.resolution = doc.u32(v);
      // Checked while the node is at hand, so the error points at the number. Zero passes here;
      // load_classifier rejects it later.
      if (m.resolution > kMaxResolution)
        doc.invalid_value(v, fmt::format("a resolution of at most {}", kMaxResolution));
    } else if (k == "mean" || k == "std") {
      auto values = fixed_array<float, 3>(doc, v, "an array of length 3", [&](const JsonNode& n) { return doc.f32(n); });
      check_normalisation(doc, v, values, k == "std");
      (k == "mean" ? m.mean : m.std) = values;
    } else if (k == "class_names") {
      m.class_names = doc.strings(v);
    } else if (k == "batch") {
      m.batch = nullable(v);
    } else if (k == "io") {
      m.io = nullable(v);
    } else if (k == "dims") {
      m.dims = doc.u64(v);
    } else if (k == "grid") {
      m.grid = fixed_array<uint64_t, 2>(doc, v, "an array of length 2", [&](const JsonNode& n) { return doc.u64(n); });
    } else if (k == "channels") {
      m.channels = doc.u64(v);
    } else if (k == "multiple") {
      m.multiple = doc.u64(v);
    } else {
      // False tells the reader that the key is not one of the known fields.
      return false;
    }
    return true;
  };
  reader.read([&](const JsonMember& member) {
    try {
      return visit(member);
    } catch (const JsonReadError& e) {
      // The reader's reasons name the expected form only; the field makes a bad file easy to mend.
      throw JsonReadError(fmt::format("{} in `{}`", e.reason(), member.key), e.line(), e.column());
    }
  });
  // Runs after the whole record was read, as keys may come in any order. It asks for presence
  // only: an empty class_names list passes.
  for (auto key : {"family", "variant", "resolution", "mean", "std", "class_names"}) reader.require(key);
  return m;
}

JsonReadOptions model_json_options() {
  JsonReadOptions options;
  options.skip_byte_order_marks = true;
  return options;
}

std::optional<std::string> read_model_json_text(const fs::path& folder) {
  // Has to come before the status and the read below, so that both see the folder as this call
  // leaves it.
  finish_folder_swap(folder);
  const fs::path path = folder / "model.json";
  // A folder of that name holds no description either.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Only a missing path or a folder counts as no description. Other status errors, such as a
  // denied permission, go on to the read, which then reports the cause.
  if (status.type() == fs::file_type::not_found || fs::is_directory(status)) return std::nullopt;
  std::string text = context_cannot_read(path, [&] { return read_file_bytes(path, DOCUMENT_FILE_LIMIT); });
  if (!valid_utf8(text)) throw Error(display_path(path) + " is not UTF-8 text");
  return text;
}

ModelMeta model_meta_from_text(const fs::path& path, std::string_view text) {
  try {
    return parse_model_meta(text, model_json_options());
  } catch (const Bug&) {
    // Handlers are tried in order, so Bug has to stay ahead of std::exception; it passes unchanged
    // instead of being reported as a malformed file.
    throw;
  } catch (const std::exception& e) {
    throw Error(display_path(path) + " is malformed", e);
  }
}

ModelMeta load_model_meta(const fs::path& folder) {
  const std::optional<std::string> text = read_model_json_text(folder);
  if (!text) throw Error("no model.json in " + display_path(folder));
  return model_meta_from_text(folder / "model.json", *text);
}

}  // namespace zorq::infer
