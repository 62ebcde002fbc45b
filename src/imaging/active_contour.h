#pragma once
// Active contour (snake): a closed outline pulled onto the edges of a magnitude plane,
// kept smooth by stiffness and pushed out or in by a balloon force.
#include <cstddef>
#include <span>
#include <vector>

#include "core/stop_check.h"
#include "imaging/points.h"

namespace zorq::imaging {

// Bounds that keep one call short whatever it is given: steps beyond the first cap are not
// taken, and the outline never holds more points than the second (per call).
inline constexpr size_t kContourMaxIterations = 3000;
size_t contour_max_points(size_t width, size_t height);

// Largest value of the box (inclusive bounds), NaN ignored, at least 1e-6.
float box_max_magnitude(std::span<const float> plane, size_t width, size_t x0, size_t x1, size_t y0, size_t y1);

// `magnitude`: width * height edge strengths. The start outline is resampled to
// max(8, round(perimeter / 3)) points, then moved up to `iterations` steps of at most one
// pixel each; it stops early after 5 steps in a row that move no point 0.05 px or more.
// Asks `stop` before each step and throws Stopped when it is set.
std::vector<Point> active_contour(std::span<const float> magnitude, size_t width, size_t height,
                                  std::span<const Point> start, size_t iterations, double stiffness, double balloon,
                                  const StopCheck& stop = {});

}  // namespace zorq::imaging
