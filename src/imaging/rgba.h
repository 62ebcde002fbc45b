#pragma once
// The 8-bit RGBA working picture of the whole-frame operations, and any frame as one.
#include <cstdint>

#include "core/frame.h"

namespace zorq::imaging {

// 8-bit RGBA working picture: width * height * 4 bytes, R G B A, rows packed.
struct RgbaBuffer {
  PixelBytes pixels;
  uint32_t width = 1;
  uint32_t height = 1;
};

// Any frame as RGBA (a Gray16 frame through its display levels). A zero width or height
// gives a zero-filled buffer of 1 in that direction.
RgbaBuffer to_rgba(const Frame& frame);

}  // namespace zorq::imaging
