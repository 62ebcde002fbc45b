#pragma once
// Cells of a boundary drawing: the clear regions between boundary pixels (4-connected),
// grown over the boundaries, with their centres, areas and sides.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imaging/planes.h"

namespace zorq::imaging {

struct CellRegion {
  double centroid_x = 0.0;
  double centroid_y = 0.0;
  size_t area = 0;
  size_t sides = 0;
  bool complete = false;
  bool counted = false;
};

struct CellRegions {
  std::vector<CellRegion> cells;  // cell k at position k - 1
  std::vector<uint32_t> labels;   // one per pixel, 0 = no cell
};

// The clear regions between boundary pixels as cells, grown over the boundaries.
// `valid_area`, when given, holds one 0/1 byte per pixel of the mask.
CellRegions cell_regions(const Mask& boundaries, size_t min_cell, size_t min_side,
                         std::optional<std::span<const uint8_t>> valid_area = std::nullopt);

}  // namespace zorq::imaging
