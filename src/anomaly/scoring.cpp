/*
 * Turns a frame's patch features into a heat grid, a picture score and boxes. load_anomaly_runtime
 * must come first: it pairs one backbone and one scorer with the models, which later calls address
 * by index. With several products, the pooled embedding picks the model or turns the picture away;
 * a lone product skips that step. The chosen model's bank then gives one distance per patch,
 * smoothing spreads these over neighbours, and anomaly_regions groups the hot cells. Training
 * calls the same pooling and smoothing, so changing either one shifts what stored thresholds and
 * fingerprints mean.
 */
#include "anomaly/scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"

namespace zorq::anomaly {
namespace fs = std::filesystem;

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
}

AnomalyRuntime load_anomaly_runtime(std::vector<AnomalyProduct> products, const fs::path& backbone_folder,
                                    infer::DeviceChoice choice) {
  if (products.empty()) throw Error("the product set has no products");
  infer::FeatureBackbone backbone = infer::load_backbone(backbone_folder, choice);
  // All products share this one backbone, so each model has to agree with its dims and grid: bank
  // and fingerprint rows are cut by dims, and cells are laid out by grid.
  for (const AnomalyProduct& p : products) {
    const std::string label = p.name.empty() ? std::string("the model") : "product " + p.name;
    const ModelInfo& info = p.model.info;
    if (info.dims != backbone.dims || info.grid != backbone.grid)
      throw Error(fmt::format("{} was trained with a different backbone than {}; train it again", label,
                              display_path(backbone_folder)));
    // A lone model may lack fingerprints because score_anomaly_picture never compares it with
    // another.
    if (products.size() > 1 && !info.fingerprints)
      throw Error(fmt::format("{} was trained by an older ZORQ and can't be told apart from the others; train it again",
                              label));
  }
  infer::PatchScorer scorer = infer::load_scorer(backbone_folder, choice);
  return AnomalyRuntime{std::move(backbone), std::move(scorer), std::move(products)};
}

// Sums the patch rows and scales the sum to length 1, so the dot product of two embeddings is
// their cosine. Dividing by the row count first would change nothing. With dims 2, rows (3,0) and
// (0,4) sum to (3,4), length 5, and give (0.6,0.8). All-zero features stay zero.
std::vector<float> pooled_embedding(std::span<const float> features, uint64_t dims) {
  std::vector<float> e(dims, 0.0f);
  if (dims == 0) return e;
  const size_t rows = features.size() / dims;
  for (size_t r = 0; r < rows; ++r)
    for (size_t k = 0; k < dims; ++k) e[k] += features[r * dims + k];
  float sq = 0.0f;
  for (float v : e) sq += v * v;
  float len = std::sqrt(sq);
  if (!(len >= 1e-12f)) len = 1e-12f;  // also a NaN length
  for (float& v : e) v /= len;
  return e;
}

// Divides each product's smallest cosine distance by that product's own radius, so tight and
// varied products compare fairly: 0.01 with radius 0.02 gives 0.5 and beats 0.008 with radius
// 0.01, which gives 0.8. If no product has a usable distance, the result is index 0 at infinity,
// so check the distance before using the index.
NoProduct nearest_product(const std::vector<AnomalyProduct>& products, std::span<const float> embedding, uint64_t dims) {
  NoProduct best{0, kInf};
  for (size_t i = 0; i < products.size(); ++i) {
    const AnomalyModel& m = products[i].model;
    float r = kInf;
    if (m.info.fingerprints && dims > 0) {
      float d = kInf;
      const size_t rows = m.fingerprints.size() / dims;
      for (size_t row = 0; row < rows; ++row) {
        float dot = 0.0f;
        for (size_t k = 0; k < dims; ++k) dot += m.fingerprints[row * dims + k] * embedding[k];
        // This is a cosine distance only while both sides have length 1, as pooled_embedding
        // leaves them.
        const float v = 1.0f - dot;
        if (v < d) d = v;  // a NaN never compares smaller
      }
      float radius = m.info.fingerprints->radius;
      if (!(radius >= 1e-6f)) radius = 1e-6f;
      r = d / radius;
    }
    // Strictly smaller, so on a tie the earlier product stays.
    if (r < best.distance) best = {i, r};
  }
  return best;
}

PictureScore score_anomaly_picture(AnomalyRuntime& runtime, const Frame& frame) {
  const std::span<const float> features = infer::run_backbone(runtime.backbone, frame);
  // No radius test here: a lone model scores whatever picture it is given.
  if (runtime.products.size() == 1) return Scored{score_patches(runtime, 0, features), 0};
  const std::vector<float> e = pooled_embedding(features, runtime.backbone.dims);
  const NoProduct nearest = nearest_product(runtime.products, e, runtime.backbone.dims);
  // A distance of exactly 1 lies on the radius and is still scored.
  if (!(nearest.distance <= 1.0f)) return nearest;
  return Scored{score_patches(runtime, nearest.nearest, features), nearest.nearest};
}

ScoreGrid score_patches(AnomalyRuntime& runtime, size_t product, std::span<const float> features) {
  if (product >= runtime.products.size()) throw Bug("product index out of range");
  const AnomalyModel& m = runtime.products[product].model;
  const std::vector<float> d = infer::run_patch_scorer(runtime.scorer, features, m.bank, m.info.dims);
  const uint64_t cells = m.info.grid[0] * m.info.grid[1];
  if (d.size() < cells)
    throw Error(fmt::format("the patch scorer gave {} distances for {} patches", d.size(), cells));
  // Distances beyond the grid are cut off; too few have already thrown above.
  return smooth_score_grid(std::span(d).first(cells), m.info.grid, m.info.threshold);
}

// Takes the root of each distance, then a 3×3 mean with the centre counted twice. The weight
// follows the neighbours that exist: 10 inside, 7 on an edge, 5 in a corner of a grid of at least
// 2×2, so borders are not dimmed. A lone distance of 16 inside has root 4 and smooths to 8/10 =
// 0.8; with threshold 0.8 its heat is 0.5.
ScoreGrid smooth_score_grid(std::span<const float> distances, std::array<uint64_t, 2> grid, float threshold) {
  ScoreGrid out;
  out.grid = grid;
  const size_t R = grid[0], C = grid[1];
  const size_t n = R * C;
  out.cells.assign(n, 0.0f);
  if (R == 0 || C == 0) return out;
  std::vector<float> root(n, 0.0f);
  for (size_t i = 0; i < n && i < distances.size(); ++i) {
    const float v = distances[i];
    root[i] = v > 0.0f ? std::sqrt(v) : 0.0f;  // negatives and NaN give 0
  }
  float t = threshold;
  if (!(t >= 1e-6f)) t = 1e-6f;
  float raw = 0.0f;
  for (size_t r = 0; r < R; ++r)
    for (size_t c = 0; c < C; ++c) {
      float sum = 2.0f * root[r * C + c];
      float weight = 2.0f;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) continue;
          const int64_t rr = int64_t(r) + dr, cc = int64_t(c) + dc;
          if (rr < 0 || cc < 0 || rr >= int64_t(R) || cc >= int64_t(C)) continue;
          sum += root[size_t(rr) * C + size_t(cc)];
          weight += 1.0f;
        }
      const float s = sum / weight;
      // Heat is 0.5 at the threshold and stays at 1 from twice the threshold upwards.
      out.cells[r * C + c] = std::min(0.5f * s / t, 1.0f);
      if (s > raw) raw = s;
    }
  // Neither divided by the threshold nor capped, which is why training can learn the threshold
  // from it.
  out.raw = raw;
  out.score = std::min(0.5f * raw / t, 1.0f);
  return out;
}

// Flood-fills cells at or above the threshold through their four side neighbours; cells touching
// at a corner form separate regions. Each box spans whole cells in picture pixels: at width 640
// and 32 columns a cell is 20 wide, so columns 2 to 4 give x1 = 40 and x2 = 100.
std::vector<Detection> anomaly_regions(const ScoreGrid& grid, float threshold, uint32_t width, uint32_t height) {
  const size_t R = grid.grid[0], C = grid.grid[1];
  std::vector<Detection> out;
  if (R == 0 || C == 0 || grid.cells.size() < R * C) return out;
  const auto label = std::make_shared<const std::string>("anomaly");
  const float w = float(width) / float(C), h = float(height) / float(R);
  std::vector<uint8_t> seen(R * C, 0);
  std::vector<size_t> stack;
  const auto hot = [&](size_t i) { return grid.cells[i] >= threshold; };
  for (size_t start = 0; start < R * C; ++start) {
    if (seen[start] || !hot(start)) continue;
    seen[start] = 1;
    stack.push_back(start);
    size_t r0 = R, r1 = 0, c0 = C, c1 = 0;
    float best = -kInf;
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const size_t r = i / C, c = i % C;
      r0 = std::min(r0, r), r1 = std::max(r1, r), c0 = std::min(c0, c), c1 = std::max(c1, c);
      best = std::max(best, grid.cells[i]);
      auto visit = [&](size_t j) {
        if (!seen[j] && hot(j)) {
          // Marked when pushed, not when popped, so a cell with several hot neighbours enters the
          // stack once.
          seen[j] = 1;
          stack.push_back(j);
        }
      };
      if (r > 0) visit(i - C);
      if (r + 1 < R) visit(i + C);
      if (c > 0) visit(i - 1);
      if (c + 1 < C) visit(i + 1);
    }
    Detection d;
    d.x1 = float(c0) * w;
    d.y1 = float(r0) * h;
    d.x2 = float(c1 + 1) * w;
    d.y2 = float(r1 + 1) * h;
    d.label = label;
    d.score = best;
    out.push_back(std::move(d));
  }
  // Stable, so regions with equal scores keep the row-major order of their first cells.
  std::stable_sort(out.begin(), out.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
  return out;
}

std::string feature_summary_text(const AnomalyRuntime& runtime) {
  return fmt::format("features on {}, matching on {}", infer::display_name(runtime.backbone.provider()),
                     infer::display_name(runtime.scorer.provider));
}

}  // namespace zorq::anomaly
