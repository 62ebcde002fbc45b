#pragma once
// Raster drawing for masks and overlays: polygon fill on pixel centres, polygon and
// circle outlines stamped with a square pen, and the chart of a profile.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/hough.h"
#include "imaging/preview.h"

namespace zorq::imaging {

// 1 on the pixels whose centre lies inside the closed polygon (even-odd), else 0.
std::vector<uint8_t> fill_polygon(std::span<const std::array<double, 2>> polygon, size_t width, size_t height);

// Where the polygon's edges cross the line at y, in edge order. A vertex on the line
// counts as above it.
std::vector<double> polygon_crossings(std::span<const std::array<double, 2>> polygon, double y);

// The closed outline, in place into packed RGB bytes. colour: red in the lowest byte.
// Pen side 2 * (thickness / 2) + 1 (division toward zero); thickness <= -2 draws nothing.
void draw_polygon(std::span<uint8_t> picture, size_t width, size_t height,
                  std::span<const std::array<double, 2>> polygon, uint32_t colour, int64_t thickness);

// The open segment from a to b with the pen of draw_polygon: stamps at the rounded points
// a + (k / n)(b - a), k = 0..n, n = the larger coordinate difference rounded up (at least 1).
void draw_segment(std::span<uint8_t> picture, size_t width, size_t height, const std::array<double, 2>& a,
                  const std::array<double, 2>& b, uint32_t colour, int64_t thickness);

// The circle as a closed polygon of max(12, ceil(pi * r)) points.
void draw_circle(std::span<uint8_t> picture, size_t width, size_t height, const Circle& circle, uint32_t colour,
                 int64_t thickness);

// 640 x 240 chart of the values between min (bottom) and max (top) with a grid.
RgbImage profile_chart(std::span<const double> values, double min, double max);

}  // namespace zorq::imaging
