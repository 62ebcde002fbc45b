#pragma once
// The measurements of one region of a 0/1 mask: area, box, centroid, perimeter,
// circularity, the axes and angle of its moments, solidity.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorq::imaging {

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
