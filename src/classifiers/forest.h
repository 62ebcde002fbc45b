#pragma once
// Pixel classifier folders ("classifier.json" and "forest.bin"), the loaded random forest and
// its per-pixel prediction.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "classifiers/pixel_features.h"

namespace zorq {
class Frame;
}

namespace zorq::classifiers {

namespace forest {
// The record of "classifier.json".
struct ModelInfo {
  std::string kind;  // "pixel-forest"
  FeatureSet features;
  std::vector<std::string> feature_names;
  std::vector<double> importance;
  uint64_t trees = 0;
  uint64_t nodes = 0;
};
}  // namespace forest

inline constexpr uint16_t kLeaf = 0xFFFF;
inline constexpr char kForestMagic[8] = {'Z', 'O', 'R', 'Q', 'R', 'F', '0', '1'};

// Inner node: goes to `left` when the feature value is <= `value` (or NaN), else to left + 1.
// Leaf (feature kLeaf): `value` is the share of marked training pixels that reached it.
struct ForestNode {
  float value = 0;
  uint32_t left = 0;
  uint16_t feature = kLeaf;

  bool is_leaf() const noexcept { return feature == kLeaf; }
  bool operator==(const ForestNode&) const = default;
};

using ForestTree = std::vector<ForestNode>;

struct PixelForest {
  forest::ModelInfo meta;
  std::vector<ForestTree> trees;
};

// Writes both files whole into `folder` (created when missing): they are made beside it first
// and moved in only once both are complete, so a failed write never leaves a mismatched pair.
void write_pixel_forest(const PixelForest& forest, const std::filesystem::path& folder);

// Errors: "{folder} is not a pixel classifier (no classifier.json); train one with the Pixel
// classifier recipe (⚗ Train)", "{path} is malformed: {cause}", "{folder} holds a '{kind}' model,
// not a pixel classifier", "cannot read {forest.bin}: {cause}", "the forest file is cut short",
// "not a forest file", "the forest file is damaged".
PixelForest load_pixel_forest(const std::filesystem::path& folder);

// The file contents, for tests and for the writer.
std::string forest_info_json(const forest::ModelInfo& meta);
std::string forest_bin_bytes(const std::vector<ForestTree>& trees);
// Reads forest.bin bytes for a forest with this feature set (throws the texts above).
std::vector<ForestTree> parse_forest_bin(std::string_view bytes, const FeatureSet& features);

// One probability (0..1) per pixel, row by row, for an Rgb8 or Rgba8 frame.
std::vector<float> pixel_forest_predict(const PixelForest& forest, const Frame& frame);
// The same for input planes made with the forest's colour setting.
std::vector<float> forest_predict_block(const PixelForest& forest, const ForestInput& input);
// The walk over precomputed planes (one per feature, `pixels` values each).
std::vector<float> forest_predict_planes(const std::vector<ForestTree>& trees, const std::vector<FloatPlane>& stack,
                                         size_t pixels);

// At most n (name, importance) pairs, most important first; ties keep feature order.
std::vector<std::pair<std::string, double>> top_forest_features(const PixelForest& forest, size_t n);

}  // namespace zorq::classifiers
