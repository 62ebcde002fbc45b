#pragma once
// Segmentation: global, adaptive and hysteresis thresholds; connected regions and
// the mask clean-ups built on them; the measurements of one region.
// Set pixels connect through their 8 neighbours, clear pixels through their 4.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imaging/planes.h"

namespace zorq::imaging {

// ---- Thresholds ----

// Otsu's level over `bins` bins (values above the last bin count in it): values <= level
// are dark. Of equal maxima the lowest level wins; 0 when no split exists.
size_t otsu_level(std::span<const uint16_t> values, size_t bins);
uint8_t otsu_level_u8(std::span<const uint8_t> values);

// 1 where the pixel is strictly above the mean of the (2*(block/2)+1)-square around it,
// clipped at the border, minus `offset`.
std::vector<uint8_t> adaptive_threshold(const Gray& plane, uint32_t block, double offset);
std::vector<uint8_t> adaptive_threshold_f32(std::span<const float> values, size_t width, size_t height,
                                            uint32_t block, double offset);

// Pixels >= high, plus pixels >= low joined to them through 8-connected pixels >= low.
std::vector<uint8_t> hysteresis_mask(std::span<const float> values, size_t width, size_t height, float low,
                                     float high);

// ---- Region analysis ----

using Component = std::vector<size_t>;  // pixel indexes

// Components of the pixels equal to `value`, ordered by their first pixel; each lists
// its pixels in the depth-first order of the flood fill, starting with that first pixel.
std::vector<Component> connected_components(const Mask& mask, bool value);

// Steps from a clear to a set neighbour going once round the 8 neighbours from north,
// clockwise; outside the picture counts as clear.
unsigned crossing_number(const Mask& mask, size_t x, size_t y);

// Sets clear regions of fewer than `max_area` pixels that do not touch the border.
size_t fill_holes(Mask& mask, size_t max_area);
// Clears set regions of fewer than `min_area` pixels.
size_t remove_specks(Mask& mask, size_t min_area);
// Removes line ends shorter than `max_length` pixels from one-pixel-wide line drawings.
size_t prune_spurs(Mask& mask, size_t max_length);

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

// ---- Region measurements ----

struct Region {
  std::vector<size_t> pixel_indexes;
  size_t area = 0;
  size_t min_x = 0;
  size_t min_y = 0;
  size_t max_x = 0;
  size_t max_y = 0;
  double centroid_x = 0.0;
  double centroid_y = 0.0;
  double perimeter = 0.0;
  double circularity = 0.0;
  double major_axis = 0.0;
  double minor_axis = 0.0;
  double angle = 0.0;  // degrees, -90..90, counter-clockwise on screen
  double solidity = 1.0;
  bool touches_border = false;
};

// Measures one non-empty component of the 0/1 mask (width * height bytes).
Region measure_region(std::span<const uint8_t> mask, size_t width, size_t height, std::vector<size_t> component);

}  // namespace zorq::imaging
