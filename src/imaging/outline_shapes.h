#pragma once
// Shape analysis of traced outlines: convex hull, minimum-area rectangle, polygon
// simplification, and the holes of a region's mask.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/points.h"

namespace zorq::imaging {

struct RotatedRect {
  Point centre;
  double length = 0.0;  // the longer side
  double width = 0.0;   // the shorter side
  double angle = 0.0;   // degrees of the longer side, counter-clockwise with y up, in (-90, 90]
};

// Monotone chain: starts at the smallest point (by x, then y); collinear points dropped.
std::vector<Point> convex_hull(std::span<const Point> points);

// The smallest rectangle over the directions of the polygon's edges (apply it to a hull).
RotatedRect min_area_rect(std::span<const Point> polygon);

// Keeps the corners of a closed polygon: Douglas-Peucker from a split at the point farthest
// from the first, then drops points within `tolerance` of the line through their neighbours.
std::vector<Point> simplify_polygon(std::span<const Point> polygon, double tolerance);

// 4-connected background regions enclosed by the region (bytes equal to 1).
size_t count_holes(std::span<const uint8_t> mask, size_t width, size_t height);

}  // namespace zorq::imaging
