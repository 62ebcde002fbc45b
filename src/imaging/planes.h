#pragma once
// The two single-channel planes of the image library and the conversions between
// planes and frames. Pixel (x, y) has index y * width + x; rows are packed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/frame.h"

namespace zorq::imaging {

// 8-bit brightness, width * height values.
struct Gray {
  std::vector<uint8_t> pixels;
  size_t width = 0;
  size_t height = 0;
  uint8_t at(size_t x, size_t y) const { return pixels[y * width + x]; }
};

// Set/clear flags, one byte per pixel: 1 = set (foreground), 0 = clear (see core/frame.h).
using zorq::Mask;

Gray luma(const Frame& frame);
// The frame's mask by the mask rule; a mask the frame carries is copied instead of
// extracted again.
Mask frame_to_mask(const Frame& frame);
// The same mask for readers that do not change it: the carried one itself when there is one.
std::shared_ptr<const Mask> shared_mask(const Frame& frame);
// The two mask pictures carry their mask: the flags the mask rule gives for their pixels.
Frame mask_to_rgba_frame(Mask mask, const Frame& parent);
Frame mask_to_frame(std::span<const uint8_t> values, size_t width, size_t height, const Frame& parent);
Frame gray_to_frame(std::span<const uint8_t> values, size_t width, size_t height, const Frame& parent);
PixelBytes frame_rgb_bytes(const Frame& frame);
Gray half_gray(const Gray& plane);

}  // namespace zorq::imaging
