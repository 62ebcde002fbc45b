#pragma once
// Blurs: the repeated box (mean) filter of a frame and the separable Gaussian of a float
// plane with its weights.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"

namespace zorq::imaging {

// Repeated separable mean filter of radius min(radius, 50), passes (0 taken as 1). Rgba8.
Frame box_blur(const Frame& frame, uint32_t radius, uint32_t passes);

// Unnormalised Gaussian weights exp(-i^2 / ((sigma * 2) * sigma)) for the offsets
// first..last inclusive, ascending; empty when first > last.
std::vector<float> gaussian_kernel(float sigma, int64_t first, int64_t last);

// Separable Gaussian blur of a float plane, edges reflected without repeating the edge
// pixel. sigma > 0; the plane holds at least width * height values and width >= 1.
std::vector<float> gaussian_blur(std::span<const float> plane, size_t width, size_t height, float sigma);
// The same into `out` (width * height values), which may be the plane itself: for passes
// run on every picture into a plane the caller keeps.
void gaussian_blur(std::span<const float> plane, size_t width, size_t height, float sigma, std::span<float> out);

}  // namespace zorq::imaging
