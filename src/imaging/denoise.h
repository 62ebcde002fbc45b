#pragma once
// Edge-keeping noise filters and sharpening: the median filter of an 8-bit plane and its
// colour form, the bilateral average of a colour picture and the unsharp mask. All are pure.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/pixel_bytes.h"

namespace zorq::imaging {

// Every `step`-th byte from `start` to the end (channel c of packed RGB: start c, step 3).
std::vector<uint8_t> strided_channel(std::span<const uint8_t> bytes, size_t start, size_t step);

// Median of the (2r + 1) x (2r + 1) square around every pixel, edge pixels repeated.
// Radii beyond 2^31 - 1 act as 2^31 - 1 (the sample count must fit 64 bits).
std::vector<uint8_t> median_filter(std::span<const uint8_t> pixels, size_t width, size_t height, size_t radius);

// median_filter on each channel of packed RGB bytes; a negative radius counts as 0.
PixelBytes median_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, int64_t radius);
// The same into out[0, 3 * width * height), which need not be cleared first.
void median_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, int64_t radius, uint8_t* out);

// Edge-preserving weighted average of packed RGB bytes over a disc of radius
// clamp(ceil(2 spread), 1, 12); `strength` is the per-channel difference still smoothed.
PixelBytes bilateral_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, float spread, float strength);
// The same into out[0, 3 * width * height), which need not be cleared first.
void bilateral_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, float spread, float strength,
                       uint8_t* out);

// v + amount * (v - blur(v)) per channel where |v - blur(v)| >= threshold, the blur a
// Gaussian of sigma max(radius, 0.3); radii beyond 64 act as 64.
std::vector<uint8_t> unsharp_mask(std::span<const uint8_t> rgb, size_t width, size_t height, float radius,
                                  float amount, float threshold);
// The same into out[0, 3 * width * height), which need not be cleared first.
void unsharp_mask(std::span<const uint8_t> rgb, size_t width, size_t height, float radius, float amount,
                  float threshold, uint8_t* out);

}  // namespace zorq::imaging
