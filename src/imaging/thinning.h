#pragma once
// Zhang-Suen thinning of 0/1 masks to one-pixel-wide lines.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorq::imaging {

// Zhang-Suen thinning of a 0/1 mask of width * height bytes, in place.
void thin_mask(std::span<uint8_t> mask, size_t width, size_t height);

}  // namespace zorq::imaging
