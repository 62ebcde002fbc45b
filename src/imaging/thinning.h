#pragma once
// Zhang-Suen thinning of 0/1 masks to one-pixel-wide lines.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/stop_check.h"

namespace zorq::imaging {

// Zhang-Suen thinning of a 0/1 mask of width * height bytes, in place. A large filled mask
// takes hundreds of passes: `stop` is asked before each, and Stopped thrown (the mask left
// as it was) once it is set.
void thin_mask(std::span<uint8_t> mask, size_t width, size_t height, const StopCheck& stop = {});

}  // namespace zorq::imaging
