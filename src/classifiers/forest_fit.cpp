/*
 * Trains a random forest that separates two classes of pixels. Each feature is first reduced to a
 * few cut values and each pixel to small bin numbers, so that growing a tree counts bins instead
 * of sorting floats. fit_pixel_forest checks the input, quantises once, then grows batches of
 * trees in parallel over the shared, read-only bins. A tree depends on the data, the parameters
 * and its own number, and results are merged in tree order, so a full run gives the same forest
 * for any thread count.
 */
#include "classifiers/forest_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::classifiers {

namespace {

// 63 cuts separate values into bins 0 to 63, which fit both a byte and the kBins counters.
constexpr size_t kMaxCuts = 63;
constexpr size_t kBins = 65;

// Orders floats by their total order (negative NaNs first, positive NaNs last).
int32_t total_key(float v) {
  int32_t bits = 0;
  std::memcpy(&bits, &v, 4);
  return bits ^ int32_t(uint32_t(bits >> 31) >> 1);
}

std::vector<float> cut_values(std::span<const float> matrix, size_t rows, size_t features, size_t f) {
  // Large inputs are sampled at regular steps, since the cuts are only approximate quantiles:
  // 50000 rows give a stride of 2 and 25000 values to sort.
  const size_t stride = std::max<size_t>(1, rows / 20000);
  std::vector<float> v;
  v.reserve(rows / stride + 1);
  for (size_t r = 0; r < rows; r += stride) v.push_back(matrix[r * features + f]);
  std::sort(v.begin(), v.end(), [](float a, float b) { return total_key(a) < total_key(b); });
  const size_t m = v.size();
  std::vector<float> cuts;
  for (size_t i = 1; i <= kMaxCuts; ++i) {
    // Takes the i/64 quantile; with 128 sorted values the cuts are v[2], v[4] and so on up to
    // v[126].
    const float c = v[std::min(i * m / 64, m - 1)];
    // Equal quantiles sit next to each other after sorting, so comparing with the last cut removes
    // repeats. A constant feature ends with a single cut.
    if (!cuts.empty() && cuts.back() == c) continue;
    cuts.push_back(c);
  }
  return cuts;
}

}  // namespace

QuantisedPixels quantise_pixels(std::span<const float> matrix, std::span<const uint8_t> labels, size_t features) {
  QuantisedPixels q;
  q.labels = labels;
  q.features = features;
  const size_t rows = labels.size();
  q.cuts.resize(features);
  parallel_for(features, 1, [&](size_t b, size_t e) {
    for (size_t f = b; f < e; ++f) q.cuts[f] = cut_values(matrix, rows, features, f);
  });
  q.bins.resize(rows * features);
  parallel_for(rows, std::max<size_t>(1, 4096 / std::max<size_t>(features, 1)), [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r)
      for (size_t f = 0; f < features; ++f) {
        const auto& c = q.cuts[f];
        // The bin is the number of cuts below the value: with cuts 1 and 3, the value 3 gets bin 1
        // and 3.5 gets bin 2. Hence bin <= s means exactly value <= cuts[s], the test prediction
        // makes on the raw float.
        q.bins[r * features + f] = uint8_t(std::lower_bound(c.begin(), c.end(), matrix[r * features + f]) - c.begin());
      }
  });
  return q;
}

std::pair<ForestTree, std::vector<double>> grow_forest(uint64_t t, const QuantisedPixels& data,
                                                      const ForestParams& params) {
  const size_t R = data.labels.size();
  const size_t F = data.features;
  const uint8_t* bins = data.bins.data();
  const uint8_t* labels = data.labels.data();
  SplitMix64 rng{(params.seed * 1000003ull + t) ^ 0x9E3779B97F4A7C15ull};

  // Draws R rows with replacement, so a pixel can appear several times or not at all. R must not
  // be 0, which fit_pixel_forest has checked.
  std::vector<uint32_t> samples(R);
  for (size_t i = 0; i < R; ++i) samples[i] = uint32_t(rng.next() % R);

  ForestTree nodes(1);
  nodes[0] = ForestNode{0.f, 0, kLeaf};
  std::vector<uint32_t> candidates(F);
  for (size_t f = 0; f < F; ++f) candidates[f] = uint32_t(f);
  // Each node tries about the square root of the feature count, rounded up: 9 of 80.
  const size_t k = std::min(F, std::max<size_t>(1, size_t(std::ceil(std::sqrt(double(F))))));
  std::vector<double> importance(F, 0.0);
  std::vector<std::array<uint32_t, kBins>> counts(k), ones(k);
  const uint64_t min_leaf = params.min_leaf;

  // A pending node owns samples[a, b); its children divide that range between them, so one array
  // serves the whole tree.
  struct Work {
    uint32_t node;
    size_t a, b;
    uint64_t depth;
  };
  // The last child pushed is handled first. This order decides which random numbers a node gets,
  // so changing it changes the forest for a given seed.
  std::vector<Work> stack{{0, 0, R, 0}};
  while (!stack.empty()) {
    const Work w = stack.back();
    stack.pop_back();
    const size_t n = w.b - w.a;
    size_t c = 0;
    for (size_t i = w.a; i < w.b; ++i) c += labels[samples[i]];
    // Set before any decision to stop, so a node that isn't split is already a complete leaf.
    nodes[w.node].value = float(c) / float(std::max<size_t>(n, 1));
    if (!(w.depth < params.depth && n >= 2 * min_leaf && c > 0 && c < n)) continue;
    // Gini impurity times the node's size: 10 samples with 4 marked give 2·4·6 / 10 = 4.8. Gains
    // on this scale weigh large nodes more when they are added to the importance.
    const double P = 2.0 * double(c) * double(n - c) / double(n);

    // A partial shuffle picks k distinct features. candidates remains a permutation, so it needs
    // no reset between nodes.
    for (size_t j = 0; j < k; ++j) std::swap(candidates[j], candidates[j + rng.next() % (F - j)]);
    for (size_t j = 0; j < k; ++j) {
      counts[j].fill(0);
      ones[j].fill(0);
    }
    for (size_t i = w.a; i < w.b; ++i) {
      const uint32_t s = samples[i];
      const uint8_t* row = bins + size_t(s) * F;
      const uint32_t y = labels[s];
      for (size_t j = 0; j < k; ++j) {
        const uint8_t bin = row[candidates[j]];
        ++counts[j][bin];
        ones[j][bin] += y;
      }
    }
    bool found = false;
    double best_gain = 0;
    uint32_t best_f = 0;
    size_t best_s = 0;
    for (size_t j = 0; j < k; ++j) {
      const uint32_t f = candidates[j];
      const size_t O = data.cuts[f].size();
      uint64_t nL = 0, pL = 0;
      for (size_t s = 0; s < O; ++s) {
        nL += counts[j][s];
        pL += ones[j][s];
        if (nL < min_leaf) continue;
        const uint64_t nR = n - nL;
        // The right side only shrinks as s grows, so no later cut can satisfy min_leaf; a left
        // side that is too small may still grow, hence the continue above.
        if (nR < min_leaf) break;
        const uint64_t pR = c - pL;
        const double gain = P - 2.0 * double(pL) * double(nL - pL) / double(nL) -
                            2.0 * double(pR) * double(nR - pR) / double(nR);
        // The strict comparison lets the first of equal splits win, which keeps the choice
        // repeatable.
        if (!found || gain > best_gain) {
          found = true;
          best_gain = gain;
          best_f = f;
          best_s = s;
        }
      }
    }
    if (!found || !(best_gain > 1e-9)) continue;
    importance[best_f] += best_gain;
    // Moves the samples of the left child to the front in place. The test matches the one behind
    // the counts, so l equals the winning nL and both children hold at least min_leaf samples.
    size_t l = 0;
    for (size_t i = w.a; i < w.b; ++i)
      if (bins[size_t(samples[i]) * F + best_f] <= best_s) std::swap(samples[i], samples[w.a + l++]);
    // The children are adjacent and come after their parent, which the left + 1 step and the check
    // in parse_forest_bin rely on. Nodes are reached by index because push_back may move the
    // array.
    const uint32_t left = uint32_t(nodes.size());
    nodes.push_back(ForestNode{0.f, 0, kLeaf});
    nodes.push_back(ForestNode{0.f, 0, kLeaf});
    nodes[w.node] = ForestNode{data.cuts[best_f][best_s], left, uint16_t(best_f)};
    stack.push_back({left, w.a, w.a + l, w.depth + 1});
    stack.push_back({left + 1, w.a + l, w.b, w.depth + 1});
  }
  return {std::move(nodes), std::move(importance)};
}

ForestFit fit_pixel_forest(std::span<const float> matrix, std::span<const uint8_t> labels, size_t features,
                           const ForestParams& params, const ForestProgress& progress) {
  const size_t R = labels.size();
  if (R == 0 || matrix.size() != R * features) throw Error("no training pixels");
  if (features > 65534) throw Error("too many features");
  const QuantisedPixels data = quantise_pixels(matrix, labels, features);

  ForestFit fit;
  fit.importance.assign(features, 0.0);
  const uint64_t batch = std::max<size_t>(1, compute_threads());
  for (uint64_t t0 = 0; t0 < params.trees; t0 += batch) {
    // The last batch may be smaller: with 100 trees and batches of 8 it starts at 96 and grows 4.
    const size_t count = size_t(std::min(params.trees, t0 + batch) - t0);
    std::vector<std::pair<ForestTree, std::vector<double>>> grown(count);
    parallel_for(count, 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) grown[i] = grow_forest(t0 + i, data, params);
    });
    for (auto& [tree, imp] : grown) {
      fit.trees.push_back(std::move(tree));
      for (size_t f = 0; f < features; ++f) fit.importance[f] += imp[f];
    }
    // Returning false ends training early, and the trees grown so far are kept and returned.
    if (progress && !progress(fit.trees.size())) break;
  }
  double total = 0;
  for (double v : fit.importance) total += v;
  // Scales the importances to sum to 1; if no tree was split they stay at zero.
  if (total > 0)
    for (double& v : fit.importance) v /= total;
  return fit;
}

}  // namespace zorq::classifiers
