#pragma once
// Pixel AUROC and PRO of heat maps against drawn defects, from fixed histograms of heat
// values so tallies of many pictures and products pool by adding up.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/json.h"

namespace zorq::anomaly {

inline constexpr size_t kHeatSide = 128;
inline constexpr size_t kHeatCells = kHeatSide * kHeatSide;
inline constexpr size_t kHeatBins = 1000;

// min(999, round(clamp(h, 0, 1) × 999)); NaN counts as 0.
size_t heat_bin(float heat);

struct PixelTally {
  std::array<uint64_t, kHeatBins> normal{};
  std::array<uint64_t, kHeatBins> defect{};
  std::vector<std::array<uint32_t, kHeatBins>> regions;
  uint64_t pictures = 0;

  // `heat` and `mask` hold kHeatCells values, row by row; mask cells are 0 or 1.
  void add_picture(std::span<const float> heat, std::span<const uint8_t> mask);
  void merge(const PixelTally& other);
};

struct HeatMetrics {
  float pixel_auroc = 0;
  float pro = 0;
  uint64_t regions = 0;
  uint64_t pictures = 0;
  Json to_json() const;
};

// Absent when the tally holds no defect cell or no good cell.
std::optional<HeatMetrics> pixel_auroc_pro(const PixelTally& tally);

}  // namespace zorq::anomaly
