#pragma once
// Exact Euclidean distance transform of a mask (two passes of the lower envelope of
// parabolas).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorq::imaging {

// d(q) = min over p of (q - p)^2 + f(p), for at least one value.
std::vector<double> squared_distance_1d(std::span<const double> values);

// Distance of every set pixel (any nonzero byte) to the nearest clear pixel, 0 on clear
// pixels; the largest finite float where the mask has no clear pixel. The picture border
// is not a clear pixel. Needs width and height of at least 1.
std::vector<float> distance_transform(std::span<const uint8_t> mask, size_t width, size_t height);
// The same into `out` (width * height values).
void distance_transform(std::span<const uint8_t> mask, size_t width, size_t height, std::span<float> out);

}  // namespace zorq::imaging
