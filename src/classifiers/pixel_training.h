#pragma once
// The built-in pixel classifier trainer: picture/mask pairs matched by the number in their file
// names (or by name, in images/ and masks/ folders), a few sampled pixels per class and
// picture, a random forest fitted on their features, held-back pairs scored, and the forest
// written into the output folder.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "classifiers/forest_fit.h"
#include "classifiers/pixel_features.h"
#include "core/json.h"

namespace zorq::classifiers {

// The training events this trainer sends; the recipe runner relays them as its own events of
// the same names.
struct TrainerStatus {
  std::string message;
};
struct TrainerProgress {
  double done = 0;
  double total = 0;
  std::string label;
};
struct TrainerMetric {
  std::string name;
  std::optional<double> value;
  std::optional<double> step;
};
struct TrainerStopping {};
using TrainerEvent = std::variant<TrainerStatus, TrainerProgress, TrainerMetric, TrainerStopping>;
// Called on the trainer's thread, once per event, in order.
using TrainerSink = std::function<void(const TrainerEvent&)>;

struct PixelTrainingResult {
  Json summary;          // keys in the order shown to the user
  bool stopped = false;  // the user stopped while the trees were growing
};

// `inputs` maps "images", "targets" and "valid" to folders of "*.png" files (from the Train
// block); without "images" the settings' `folder`, `images`, `masks` and `regions` name them,
// and when those patterns pair nothing, pictures in `folder`/images pair with the masks of
// the same names in `folder`/masks. Held-back pairs are the last ones, by number or by name.
// Throws Error with the text to show; the output folder is written only at the very end.
PixelTrainingResult train_pixel_forest(const Json& settings, const std::map<std::string, std::filesystem::path>& inputs,
                                       const std::filesystem::path& output, const TrainerSink& sink,
                                       const std::atomic<bool>& cancel);

// The training matrix: rows of `features` values, one label per row.
struct PixelSamples {
  size_t features = 0;
  std::vector<float> matrix;
  std::vector<uint8_t> labels;
};

// Appends up to `samples` pixels of class 1, then of class 0, from inside the valid area.
void sample_picture_pixels(const FeatureSet& features, const ForestInput& input, std::span<const uint8_t> mask,
                           std::span<const uint8_t> valid, uint64_t samples, SplitMix64& rng, PixelSamples& out);

// A partial Fisher-Yates shuffle: items[0, m) become m = min(k, size) items picked at random;
// returns m.
size_t sample_without_replacement(SplitMix64& rng, std::vector<uint32_t>& items, uint64_t k);

}  // namespace zorq::classifiers
