#pragma once
// Nearest-neighbour shrinking (or growing) to packed RGB bytes, for blocks that measure on
// a smaller working copy. Source column of output column x: min(x * sw / w, sw - 1).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/frame.h"

namespace zorq::imaging {

// R, G, B of an Rgb8 or Rgba8 frame (a Gray16 frame through its display levels), stride
// honoured. Sizes of 0 give no bytes.
PixelBytes scale_frame_rgb_nearest(const Frame& frame, size_t width, size_t height);
// Packed RGB bytes, 3 * source width per row. Throws Bug when `rgb` is too short.
PixelBytes scale_rgb_nearest(std::span<const uint8_t> rgb, size_t src_width, size_t src_height, size_t width,
                             size_t height);
// A packed 8-bit plane, each value repeated as R, G and B. Throws Bug when `gray` is too short.
PixelBytes scale_gray_rgb_nearest(std::span<const uint8_t> gray, size_t src_width, size_t src_height, size_t width,
                                  size_t height);

}  // namespace zorq::imaging
