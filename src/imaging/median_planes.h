#pragma once
// The median of radius r over interleaved 8-bit planes, the work under median_filter and
// median_denoise (imaging/denoise.h), which check their arguments first.
#include <cstddef>
#include <cstdint>

namespace zorq::imaging::detail {

// Plane c's pixel (x, y) is pixels[(y * width + x) * channels + c], and out takes its median
// of the (2r + 1) x (2r + 1) square, edge pixels repeated, at the same place.
void median_planes(const uint8_t* pixels, size_t channels, size_t width, size_t height, size_t r, uint8_t* out);

}  // namespace zorq::imaging::detail
