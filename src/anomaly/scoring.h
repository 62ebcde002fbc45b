#pragma once
// Scoring pictures against anomaly models: patch distances to the bank, smoothed into a heat
// map on which 0.5 is the product's border, the product choice of a set, and the regions.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "anomaly/product_set.h"
#include "core/frame.h"
#include "core/packet.h"
#include "infer/anomaly_backbone.h"

namespace zorq::anomaly {

struct AnomalyRuntime {
  infer::FeatureBackbone backbone;
  infer::PatchScorer scorer;
  std::vector<AnomalyProduct> products;
};

struct ScoreGrid {
  std::vector<float> cells;  // heat 0..1 per patch, row-major
  std::array<uint64_t, 2> grid{0, 0};
  float score = 0;
  float raw = 0;
};

struct Scored {
  ScoreGrid grid;
  size_t product = 0;
};

struct NoProduct {
  size_t nearest = 0;
  float distance = 0;  // relative to the product's radius; above 1 or infinite
};

using PictureScore = std::variant<Scored, NoProduct>;

AnomalyRuntime load_anomaly_runtime(std::vector<AnomalyProduct> products, const std::filesystem::path& backbone_folder,
                                    infer::DeviceChoice choice);
PictureScore score_anomaly_picture(AnomalyRuntime& runtime, const Frame& frame);
ScoreGrid score_patches(AnomalyRuntime& runtime, size_t product, std::span<const float> features);
ScoreGrid smooth_score_grid(std::span<const float> distances, std::array<uint64_t, 2> grid, float threshold);
std::vector<Detection> anomaly_regions(const ScoreGrid& grid, float threshold, uint32_t width, uint32_t height);
std::vector<float> pooled_embedding(std::span<const float> features, uint64_t dims);
std::string feature_summary_text(const AnomalyRuntime& runtime);

// The product choice of a set for one embedding (step 3 of scoring a picture).
NoProduct nearest_product(const std::vector<AnomalyProduct>& products, std::span<const float> embedding, uint64_t dims);

}  // namespace zorq::anomaly
