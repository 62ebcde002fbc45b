#pragma once
// Cropping a frame, and turning it by quarter turns with mirrors.
#include <cstdint>

#include "core/frame.h"

namespace zorq::imaging {

// Crop clamped into the frame (always at least one pixel). Gray16 stays Gray16, else Rgba8.
Frame crop_frame(const Frame& frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Clockwise quarter turns, then mirrors on the output's axes. Rgba8.
Frame rotate_flip(const Frame& frame, uint32_t quarter_turns, bool flip_horizontal, bool flip_vertical);

}  // namespace zorq::imaging
