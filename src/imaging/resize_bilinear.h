#pragma once
// Bilinear resize of a whole frame.
#include <cstdint>

#include "core/frame.h"

namespace zorq::imaging {

// Bilinear resize with half-pixel centres to max(width,1) x max(height,1), Rgba8.
// A Gray16 frame is resized from its display version (Frame::to_display_rgb8).
Frame resize_bilinear(const Frame& frame, uint32_t width, uint32_t height);

}  // namespace zorq::imaging
