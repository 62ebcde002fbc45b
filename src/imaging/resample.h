#pragma once
// Resampling of RGB pictures with a triangle (linear) filter whose reach grows with the
// reduction, so a strong downscale averages every source pixel instead of skipping most.
#include <cstdint>

#include "imaging/planes.h"
#include "imaging/preview.h"

namespace zorq::imaging {

// The picture at max(width,1) x max(height,1). Pixel centres at half-pixel positions; the
// filter's radius is one source pixel, or the reduction factor when that is larger; samples
// beyond the edge take the edge pixel's weight.
RgbImage resize_triangle(const RgbImage& image, uint32_t width, uint32_t height);
// The same for one 8-bit plane.
Gray resize_triangle(const Gray& plane, uint32_t width, uint32_t height);

// The same for a frame as render_preview shows it without boxes, read straight from the
// frame's rows instead of a full-size copy; equal to resize_triangle of that copy.
RgbImage render_resized(const Frame& frame, uint32_t width, uint32_t height);
// The same into `out`, whose buffer is reused when it already has the size.
void render_resized(const Frame& frame, uint32_t width, uint32_t height, RgbImage& out);

}  // namespace zorq::imaging
