#pragma once
// Marker watershed: the significant minima of an elevation plane become numbered seeds,
// and flooding grows them in order of elevation until the basins meet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorq::imaging {

// Label of a pixel where two basins meet.
inline constexpr uint32_t WATERSHED_LINE = 4294967295u;

struct WatershedSeeds {
  std::vector<uint32_t> labels;  // 0, or the seed's number 1, 2, ... in raster order
  uint32_t count = 0;
};

// Regional minima that lie more than `min_depth` below the lowest pass to a deeper (or
// equally deep) minimum. Pixels outside the mask (a 0 byte) never become seeds.
WatershedSeeds watershed_seeds(std::span<const float> elevation, size_t width, size_t height, float min_depth,
                               std::optional<std::span<const uint8_t>> mask = std::nullopt);
// The same into `seeds`, whose label plane is reused.
void watershed_seeds(std::span<const float> elevation, size_t width, size_t height, float min_depth,
                     std::optional<std::span<const uint8_t>> mask, WatershedSeeds& seeds);

// Grows the basins of `labels` (changed in place) over the 4-neighbours in order of
// elevation, ties in the order queued; pixels where basins meet become WATERSHED_LINE.
// Pixels outside the mask keep 0.
void watershed_flood(std::span<const float> elevation, size_t width, size_t height, std::span<uint32_t> labels,
                     std::optional<std::span<const uint8_t>> mask = std::nullopt);

}  // namespace zorq::imaging
