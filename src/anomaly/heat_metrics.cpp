/*
 * Turns heat maps and defect masks into two quality figures. PixelTally sorts cells into heat
 * histograms, one for normal cells, one for defect cells and one for each connected defect region,
 * and tallies can be pooled before scoring. pixel_auroc_pro then works from the counts alone, so
 * heat values that share a bin cannot be told apart.
 */
#include "anomaly/heat_metrics.h"

#include <algorithm>
#include <cmath>

namespace zorq::anomaly {

size_t heat_bin(float heat) {
  const float h = std::isnan(heat) ? 0.0f : std::clamp(heat, 0.0f, 1.0f);
  return std::min<size_t>(kHeatBins - 1, size_t(std::round(h * 999.0f)));
}

void PixelTally::add_picture(std::span<const float> heat, std::span<const uint8_t> mask) {
  for (size_t i = 0; i < kHeatCells; ++i) (mask[i] ? defect : normal)[heat_bin(heat[i])] += 1;
  std::vector<uint8_t> seen(kHeatCells, 0);
  std::vector<size_t> stack;
  for (size_t start = 0; start < kHeatCells; ++start) {
    // Each unvisited mask cell starts a flood fill over its four neighbours, so areas that touch
    // only at a corner are separate regions. Cells are marked when pushed, which keeps them from
    // being counted twice.
    if (!mask[start] || seen[start]) continue;
    std::array<uint32_t, kHeatBins> hist{};
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const size_t c = stack.back();
      stack.pop_back();
      hist[heat_bin(heat[c])] += 1;
      const size_t y = c / kHeatSide, x = c % kHeatSide;
      const auto visit = [&](size_t n) {
        if (mask[n] && !seen[n]) {
          seen[n] = 1;
          stack.push_back(n);
        }
      };
      if (y > 0) visit(c - kHeatSide);
      if (y + 1 < kHeatSide) visit(c + kHeatSide);
      if (x > 0) visit(c - 1);
      if (x + 1 < kHeatSide) visit(c + 1);
    }
    regions.push_back(hist);
  }
  ++pictures;
}

void PixelTally::merge(const PixelTally& other) {
  for (size_t b = 0; b < kHeatBins; ++b) {
    normal[b] += other.normal[b];
    defect[b] += other.defect[b];
  }
  regions.insert(regions.end(), other.regions.begin(), other.regions.end());
  pictures += other.pictures;
}

Json HeatMetrics::to_json() const {
  Json j = Json::object();
  j["pixel_auroc"] = json_f32(pixel_auroc);
  j["pro"] = json_f32(pro);
  j["regions"] = regions;
  j["pictures"] = pictures;
  return j;
}

std::optional<HeatMetrics> pixel_auroc_pro(const PixelTally& t) {
  double n = 0, d = 0;
  for (size_t b = 0; b < kHeatBins; ++b) {
    n += double(t.normal[b]);
    d += double(t.defect[b]);
  }
  if (n == 0 || d == 0) return std::nullopt;
  double below = 0, auc = 0;
  for (size_t k = 0; k < kHeatBins; ++k) {
    // Each defect cell scores the normal cells in colder bins in full and those in its own bin by
    // half, as ties.
    auc += double(t.defect[k]) * (below + double(t.normal[k]) / 2.0);
    below += double(t.normal[k]);
  }
  HeatMetrics m;
  m.pixel_auroc = float(auc / (n * d));
  if (!t.regions.empty()) {
    const size_t r = t.regions.size();
    std::vector<double> size(r, 0), hits(r, 0);
    for (size_t i = 0; i < r; ++i) {
      for (uint32_t c : t.regions[i]) size[i] += c;
      size[i] = std::max(size[i], 1.0);
    }
    double flagged = 0, prev_rate = 0, prev_overlap = 0, area = 0;
    constexpr double limit = 0.3;
    // Lowers the threshold one bin at a time from the hottest. Every region weighs the same in the
    // overlap, whatever its size.
    for (size_t b = kHeatBins; b-- > 0;) {
      flagged += double(t.normal[b]);
      double overlap = 0;
      for (size_t i = 0; i < r; ++i) {
        hits[i] += t.regions[i][b];
        overlap += hits[i] / size[i];
      }
      overlap /= double(r);
      const double rate = flagged / n;
      if (rate < limit) {
        area += (overlap + prev_overlap) * (rate - prev_rate) / 2.0;
        prev_rate = rate;
        prev_overlap = overlap;
        continue;
      }
      // The curve is cut at rate 0.3 by interpolation: going from rate 0.2, overlap 0.5 to rate
      // 0.4, overlap 0.7, the last piece is 0.1 × 0.55 = 0.055.
      const double e = limit - prev_rate;
      area += e * (prev_overlap + (e / (rate - prev_rate)) / 2.0 * (overlap - prev_overlap));
      break;
    }
    m.pro = float(area / limit);
  }
  m.regions = t.regions.size();
  m.pictures = t.pictures;
  return m;
}

}  // namespace zorq::anomaly
