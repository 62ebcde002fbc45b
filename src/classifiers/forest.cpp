/*
 * Stores a random forest as a folder of two files, reads it back with checks, and averages its
 * trees into one probability per pixel. The JSON record holds the feature settings, and these are
 * needed both to check the node indices in the binary file and to build the planes that prediction
 * reads, so loading parses the record first. The checks made while parsing are what let the
 * prediction loop follow child indices without testing bounds.
 */
#include "classifiers/forest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/frame.h"
#include "core/json.h"
#include "core/pool.h"

namespace zorq::classifiers {

namespace fs = std::filesystem;

namespace {

// Two bytes of feature, four of value and four of left, packed without the padding the struct may
// have in memory.
constexpr size_t kNodeBytes = 10;
constexpr size_t kMaxFeatures = 65534;

// Little-endian whatever the host's byte order: 258 is written as 02 01 00 00.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
uint32_t get_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Only "scales" is required; without "colour" the default of FeatureSet stands.
FeatureSet read_feature_set(const JsonText& doc, const JsonNode& node) {
  FeatureSet f;
  RecordReader r(doc, node, "struct FeatureSet");
  r.read([&](const JsonMember& m) {
    if (m.key == "scales") {
      f.scales = doc.f32s(m.value);
    } else if (m.key == "colour") {
      f.colour = doc.boolean(m.value);
    } else {
      return false;
    }
    return true;
  });
  r.require("scales");
  // Scales outside the trainer's range would make prediction blur with huge kernels, and
  // more features than a node can name would make every tree unreadable.
  for (float s : f.scales)
    if (!(s >= 0.3f && s <= 20.f))
      doc.fail(node.end, fmt::format("scale {} is outside 0.3\u201320 px", scale_text(s)));
  // One is subtracted because parse_forest_bin also accepts the index just past the per-scale
  // features. All indices thus stay below 0xFFFF, the mark of a leaf.
  if (f.scales.size() > (kMaxFeatures - 1) / features_per_scale(f.colour))
    doc.fail(node.end, fmt::format("{} scales make more than {} features", f.scales.size(), kMaxFeatures));
  return f;
}

// Demands all six keys but accepts any kind; load_pixel_forest judges the kind, so that it can
// name the folder in its error.
forest::ModelInfo read_model_info(std::string_view text) {
  const JsonText doc = JsonText::parse(text);
  forest::ModelInfo info;
  RecordReader r(doc, doc.root(), "struct ModelInfo");
  r.read([&](const JsonMember& m) {
    const auto& k = m.key;
    const JsonNode& v = m.value;
    if (k == "kind") {
      info.kind = doc.string(v);
    } else if (k == "features") {
      info.features = read_feature_set(doc, v);
    } else if (k == "feature_names") {
      info.feature_names = doc.strings(v);
    } else if (k == "importance") {
      info.importance = doc.f64s(v);
    } else if (k == "trees") {
      info.trees = doc.u64(v);
    } else if (k == "nodes") {
      info.nodes = doc.u64(v);
    } else {
      return false;
    }
    return true;
  });
  for (auto key : {"kind", "features", "feature_names", "importance", "trees", "nodes"}) r.require(key);
  return info;
}

}  // namespace

std::string forest_info_json(const forest::ModelInfo& meta) {
  Json scales = Json::array();
  for (float s : meta.features.scales) scales.push_back(json_f32(s));
  Json importance = Json::array();
  for (double v : meta.importance) importance.push_back(json_f64(v));
  Json j = Json::object();
  j["kind"] = meta.kind;
  j["features"] = Json{{"scales", scales}, {"colour", meta.features.colour}};
  j["feature_names"] = meta.feature_names;
  j["importance"] = importance;
  j["trees"] = meta.trees;
  j["nodes"] = meta.nodes;
  return dump_json(j, 2);
}

// Layout: the magic, the tree count, then for each tree its node count and its nodes. One tree
// with a single leaf takes 8 + 4 + 4 + 10 = 26 bytes. Any change here has to be mirrored in
// parse_forest_bin.
std::string forest_bin_bytes(const std::vector<ForestTree>& trees) {
  std::string out(kForestMagic, sizeof kForestMagic);
  put_u32(out, uint32_t(trees.size()));
  for (const ForestTree& t : trees) {
    put_u32(out, uint32_t(t.size()));
    for (const ForestNode& n : t) {
      out.push_back(char(n.feature & 0xFF));
      out.push_back(char(n.feature >> 8));
      uint32_t bits = 0;
      // Copying the bits keeps the threshold exact, so a loaded tree sends each pixel the same way
      // as the one that was written.
      std::memcpy(&bits, &n.value, 4);
      put_u32(out, bits);
      put_u32(out, n.left);
    }
  }
  return out;
}

void write_pixel_forest(const PixelForest& forest, const fs::path& given) {
  // A path ending in a separator has an empty filename; its parent is the folder itself, so "a/b/"
  // becomes "a/b". The staging path and the parent below are both derived from this form.
  const fs::path folder = given.has_filename() ? given : given.parent_path();
  const std::string info = forest_info_json(forest.meta);
  const std::string bin = forest_bin_bytes(forest.trees);
  // Both files are completed beside the folder first, so a failure never leaves a new
  // classifier.json with an old or missing forest.bin.
  const fs::path staging = partial_path(folder);
  std::error_code ec;
  // Clears what an interrupted earlier write may have left. A failure here is ignored because
  // creating the directory or writing into it will report the problem.
  fs::remove_all(staging, ec);
  context_cannot_create(staging, [&] { fs::create_directories(staging); });
  try {
    write_file_atomic(staging / "forest.bin", bin);
    write_file_atomic(staging / "classifier.json", info);
    // With no folder in the way, the staging directory itself becomes the folder in a single
    // rename, and nothing is left to clean up.
    if (!fs::exists(folder)) {
      if (folder.has_parent_path()) context_cannot_create(folder.parent_path(), [&] { fs::create_directories(folder.parent_path()); });
      context_cannot_write(folder, [&] { fs::rename(staging, folder); });
      return;
    }
    // The folder may hold the runner's own files (log, run record): only the pair is moved in.
    for (const char* name : {"forest.bin", "classifier.json"})
      context_cannot_write(folder / name, [&] { fs::rename(staging / name, folder / name); });
  } catch (...) {
    // The error code overload doesn't throw for file system errors, so the error that led here is
    // the one the caller sees.
    fs::remove_all(staging, ec);
    throw;
  }
  fs::remove_all(staging, ec);
}

std::vector<ForestTree> parse_forest_bin(std::string_view bytes, const FeatureSet& features) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  // The magic is compared as soon as 8 bytes exist, so a foreign file of 8 to 11 bytes is reported
  // as not a forest rather than as cut short.
  if (size < 8) throw Error("the forest file is cut short");
  if (std::memcmp(p, kForestMagic, 8) != 0) throw Error("not a forest file");
  if (size < 12) throw Error("the forest file is cut short");
  const uint32_t count = get_u32(p + 8);
  const uint64_t highest = uint64_t(features_per_scale(features.colour)) * features.scales.size();
  std::vector<ForestTree> trees;
  // The count comes from the file, so it only guides the reservation up to a limit; a damaged
  // count then ends in the cut short error instead of a huge allocation. The node count below is
  // treated the same way.
  trees.reserve(std::min<uint32_t>(count, 10000));
  size_t at = 12;
  for (uint32_t t = 0; t < count; ++t) {
    // at never passes size, because each advance follows a check like this one, so the unsigned
    // subtraction can't wrap.
    if (size - at < 4) throw Error("the forest file is cut short");
    const uint32_t n = get_u32(p + at);
    at += 4;
    ForestTree tree;
    tree.reserve(std::min<uint32_t>(n, 16777216));
    for (uint32_t i = 0; i < n; ++i) {
      if (size - at < kNodeBytes) throw Error("the forest file is cut short");
      ForestNode node;
      node.feature = uint16_t(p[at] | p[at + 1] << 8);
      const uint32_t bits = get_u32(p + at + 2);
      std::memcpy(&node.value, &bits, 4);
      node.left = get_u32(p + at + 6);
      at += kNodeBytes;
      // Both children must lie after their parent and inside the tree, so each walk moves forward
      // and ends at a leaf. With n = 3 a root may have left = 1, but left = 2 would put the right
      // child at 3. The sum is widened so that the largest 32-bit left doesn't wrap to 0.
      if (!node.is_leaf() && (node.feature > highest || i >= node.left || uint64_t(node.left) + 1 >= n))
        throw Error("the forest file is damaged");
      tree.push_back(node);
    }
    // Prediction starts at node 0 without looking at the size, so a tree needs at least one node.
    if (n == 0) throw Error("the forest file is damaged");
    trees.push_back(std::move(tree));
  }
  return trees;
}

PixelForest load_pixel_forest(const fs::path& folder) {
  const fs::path json_path = folder / "classifier.json";
  std::error_code ec;
  // With the error code, a path that can't be examined counts as missing and gets the same
  // message.
  if (!fs::is_regular_file(json_path, ec))
    throw Error(fmt::format("{} is not a pixel classifier (no {}); train one with the Pixel classifier recipe "
                            "(\u2697 Train)",
                            display_path(folder), "classifier.json"));
  const std::string text = read_text_file(json_path);
  PixelForest forest;
  forest.meta = with_context([&] { return display_path(json_path) + " is malformed"; },
                             [&] { return read_model_info(text); });
  if (forest.meta.kind != "pixel-forest")
    throw Error(fmt::format("{} holds a '{}' model, not a pixel classifier", display_path(folder), forest.meta.kind));
  const fs::path bin_path = folder / "forest.bin";
  const std::string bytes =
      context_cannot_read(bin_path, [&] { return read_file_bytes(bin_path, std::numeric_limits<uint64_t>::max()); });
  forest.trees = parse_forest_bin(bytes, forest.meta.features);
  return forest;
}

std::vector<float> forest_predict_planes(const std::vector<ForestTree>& trees, const std::vector<FloatPlane>& stack,
                                         size_t pixels) {
  std::vector<float> out(pixels, 0.f);
  // With no trees the divisor is 1 and the result is all zeros instead of a division by zero.
  const float f = 1.f / float(std::max<size_t>(trees.size(), 1));
  std::vector<const float*> planes(stack.size());
  for (size_t i = 0; i < stack.size(); ++i) planes[i] = stack[i].data();
  constexpr size_t kPiece = 1024;
  // The pieces cover separate ranges of out, so threads add to it without locks.
  parallel_for(pixels, kPiece, [&](size_t b, size_t e) {
    float* sum = out.data();
    const float* const* pl = planes.data();
    // Tree after tree over the piece keeps one tree in cache; each pixel still adds its
    // leaves in tree order.
    for (const ForestTree& tree : trees) {
      const ForestNode* nodes = tree.data();
      for (size_t p = b; p < e; ++p) {
        // A NaN compares false with the threshold and goes to the left child, as it does in
        // training, where quantise_pixels puts it in bin 0.
        const ForestNode* n = nodes;
        while (!n->is_leaf()) n = nodes + n->left + (pl[n->feature][p] > n->value ? 1 : 0);
        sum[p] += n->value;
      }
    }
    for (size_t p = b; p < e; ++p) sum[p] *= f;
  });
  return out;
}

std::vector<float> forest_predict_block(const PixelForest& forest, const ForestInput& input) {
  const std::vector<FloatPlane> stack = forest_feature_stack(forest.meta.features.scales, input);
  return forest_predict_planes(forest.trees, stack, size_t(input.width) * input.height);
}

// The colour setting comes from the forest, because node indices refer to the plane order that
// setting produces.
std::vector<float> pixel_forest_predict(const PixelForest& forest, const Frame& frame) {
  const ForestInput input = forest_input_planes(frame.bytes(), frame.width, frame.height, frame.stride,
                                                bytes_per_pixel(frame.format), forest.meta.features.colour);
  return forest_predict_block(forest, input);
}

std::vector<std::pair<std::string, double>> top_forest_features(const PixelForest& forest, size_t n) {
  const auto& names = forest.meta.feature_names;
  const auto& imp = forest.meta.importance;
  std::vector<std::pair<std::string, double>> pairs;
  // Stops at the shorter list, so names and importances of different lengths can't cause a read
  // past the end.
  for (size_t i = 0; i < std::min(names.size(), imp.size()); ++i) pairs.emplace_back(names[i], imp[i]);
  // Total order of doubles, highest first.
  const auto key = [](double v) {
    int64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    return bits ^ int64_t(uint64_t(bits >> 63) >> 1);
  };
  // Stability is what keeps equal importances in feature order; a positive NaN sorts above
  // infinity and would come first.
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return key(a.second) > key(b.second); });
  if (pairs.size() > n) pairs.resize(n);
  return pairs;
}

}  // namespace zorq::classifiers
