#pragma once
// Operations that redistribute brightness: contrast-limited adaptive and global histogram
// equalisation, and the even-lighting correction with its background estimate and the
// disc erosion/dilation of the rolling-ball methods. All are pure functions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/pixel_bytes.h"

namespace zorq::imaging {

enum class FlattenMethod : uint8_t { Divide = 0, Subtract = 1, RollingBallBright = 2, RollingBallDark = 3 };

// Contrast-limited adaptive histogram equalisation of an 8-bit plane over `tiles` areas
// across and down (0 or less: one tile; more than the width or height: one per pixel),
// `clip` the contrast limit (0 or less: none). Returns width * height bytes, in a recycled
// block when one of that size is free (no fresh pages faulted in for each picture).
PixelBytes clahe(std::span<const uint8_t> pixels, size_t width, size_t height, int64_t tiles, float clip);

// Global histogram equalisation; a slice with fewer than two occupied levels comes back as it was.
PixelBytes equalize_global(std::span<const uint8_t> pixels);

// Divides or subtracts the smooth background of the picture's luma (details smaller than
// `size` pixels removed) from every channel of packed RGB bytes; same length as `rgb`.
std::vector<uint8_t> flatten_lighting(std::span<const uint8_t> rgb, size_t width, size_t height, FlattenMethod method,
                                      float size);
// The same into out[0, 3 * width * height), which need not be cleared first.
void flatten_lighting(std::span<const uint8_t> rgb, size_t width, size_t height, FlattenMethod method, float size,
                      uint8_t* out);

// The smooth background of a float plane: reduced by up to 16, smoothed (Gaussian, or a
// grey opening/closing with a disc first for the rolling-ball methods) and sampled back.
// Smoothing scales beyond 256 reduced cells act as 256.
std::vector<float> estimate_background(std::span<const float> plane, size_t width, size_t height,
                                       FlattenMethod method, float size);

// Minimum (take_min) or maximum of the plane over a disc of `radius` around every pixel,
// rows and columns clamped to the plane; NaN values are ignored.
std::vector<float> disc_min_max_filter(std::span<const float> plane, size_t width, size_t height, size_t radius,
                                       bool take_min);

}  // namespace zorq::imaging
