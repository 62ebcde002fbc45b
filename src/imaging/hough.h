#pragma once
// Straight segments and circles in 0/1 edge maps: a (theta, rho) Hough transform with a
// walk along each strong line, and a gradient-directed centre vote with a radius
// histogram per strong centre.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorq::imaging {

struct LineSegment {
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;
  uint64_t support = 0;  // edge points on the segment
};

struct Circle {
  double cx = 0.0;
  double cy = 0.0;
  double r = 0.0;
  double score = 0.0;  // share of the circumference covered by edge points, 0..1
};

// At most `max` segments of at least `min_length` pixels, gaps up to `max_gap` bridged,
// longest first. A pixel is an edge pixel when its byte is 1.
std::vector<LineSegment> hough_lines(std::span<const uint8_t> edges, size_t width, size_t height, double min_length,
                                     double max_gap, size_t max);

// Circles with radii min_radius..max_radius (below 2 taken as 2) whose score reaches
// `sensitivity`, best first, centres at least `min_distance` apart. gx and gy are the
// gradient planes of the picture the edges came from.
std::vector<Circle> hough_circles(std::span<const uint8_t> edges, std::span<const float> gx,
                                  std::span<const float> gy, size_t width, size_t height, size_t min_radius,
                                  size_t max_radius, double sensitivity, double min_distance);

}  // namespace zorq::imaging
