#pragma once
// The heat-map check: a model's (or product set's) heat maps on a dataset's test pictures,
// measured against the drawn defect masks, with example pictures drawn into a cache folder.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "anomaly/heat_metrics.h"
#include "anomaly/scoring.h"
#include "core/json.h"
#include "datasets/layouts.h"
#include "infer/session.h"

namespace zorq::anomaly {

struct HeatExample {
  std::filesystem::path picture;
  std::filesystem::path overlay;
  std::string kind;   // "missed", "false_alarm", "found"
  std::string truth;  // "good", "bad"
  std::optional<float> covered;
  float false_area = 0;
  float score = 0;
  Json to_json() const;
};

struct ProductCheck {
  std::string name;
  std::optional<HeatMetrics> metrics;
  uint64_t no_mask = 0;
  std::vector<HeatExample> examples;
  Json to_json() const;
};

struct HeatmapReport {
  std::vector<ProductCheck> products;
  std::optional<HeatMetrics> all;
  std::filesystem::path out;
  double seconds = 0;
  std::string backend;
  Json to_json() const;
};

struct HeatmapProgress {
  enum class Stage { Loading, Pictures, Drawing };
  Stage stage = Stage::Loading;
  uint64_t done = 0;
  uint64_t total = 0;
  Json to_json() const;
};

using HeatmapProgressFn = std::function<void(const HeatmapProgress&)>;

HeatmapReport run_heatmap_check(const datasets::DatasetScan& scan, const std::vector<std::string>& products,
                                const std::filesystem::path& model_folder, const std::filesystem::path& backbone_folder,
                                const std::filesystem::path& cache_folder, infer::DeviceChoice device,
                                const HeatmapProgressFn& progress, const std::atomic<bool>& cancel);

// The mask file of a picture in the VisA or MVTec AD layout, when there is one.
std::optional<std::filesystem::path> find_defect_mask(const std::filesystem::path& picture);

// A score grid of any size brought to the 128 × 128 heat grid (bilinear, cell centres aligned).
std::vector<float> heat_grid(const ScoreGrid& grid);

// Picks the pictures at ⌊k × n / limit⌋ when there are more than `limit`.
template <class T>
std::vector<T> thin_evenly(const std::vector<T>& items, size_t limit) {
  if (items.size() <= limit) return items;
  std::vector<T> out;
  const double step = double(items.size()) / double(limit);
  for (size_t k = 0; k < limit; ++k) out.push_back(items[size_t(double(k) * step)]);
  return out;
}

}  // namespace zorq::anomaly
