#pragma once
// Growing the pixel classifier's random forest: features cut into at most 64 bins, trees grown
// on bootstrap samples in parallel batches, each tree from its own seed so the forest is the
// same whatever the number of threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "classifiers/forest.h"

namespace zorq::classifiers {

// SplitMix64: the one random generator of pixel classifier training.
struct SplitMix64 {
  uint64_t state = 0;
  uint64_t next() noexcept {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

struct ForestParams {
  uint64_t trees = 1;
  uint64_t depth = 1;     // nodes at a depth below this may split; the root is depth 0
  uint64_t min_leaf = 1;  // fewest samples on each side of a split
  uint64_t seed = 0;
};

struct ForestFit {
  std::vector<ForestTree> trees;
  std::vector<double> importance;  // one per feature, summing to 1 unless no tree split
};

// Called after each batch of trees with the trees grown so far; false stops the growing.
using ForestProgress = std::function<bool(size_t grown)>;

// Run data shared read-only by the trees of one fit.
struct QuantisedPixels {
  std::vector<uint8_t> bins;                // rows * features bin numbers, row after row
  std::vector<std::vector<float>> cuts;     // per feature, at most 63 ascending cut values
  std::span<const uint8_t> labels;          // 1 for the class to find
  size_t features = 0;
};

QuantisedPixels quantise_pixels(std::span<const float> matrix, std::span<const uint8_t> labels, size_t features);

// One tree (index t) and its importance list.
std::pair<ForestTree, std::vector<double>> grow_forest(uint64_t t, const QuantisedPixels& data,
                                                      const ForestParams& params);

// `matrix` holds labels.size() rows of `features` values. Errors "no training pixels" (no rows,
// or a matrix of another size) and "too many features" (above 65534).
ForestFit fit_pixel_forest(std::span<const float> matrix, std::span<const uint8_t> labels, size_t features,
                           const ForestParams& params, const ForestProgress& progress);

}  // namespace zorq::classifiers
