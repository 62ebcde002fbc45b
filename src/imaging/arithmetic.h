#pragma once
// Byte maths between two pictures of one size, and black/white mask logic. Both read the
// pictures as packed RGB (alpha dropped, Gray16 through its display levels) and return a
// new Rgb8 frame derived from the first picture.
#include <cstdint>

#include "core/frame.h"

namespace zorq::imaging {

enum class CombineOp : uint8_t { Difference, Subtract, Add, Multiply, Blend, Darker, Lighter };

// R, G and B alike, per byte a of A and b of B: |a - b|, a - b (0 below), a + b (255 above),
// (a * b + 127) / 255, round(b * weight + (1 - weight) * a) in floats, min, max.
// weight lies within 0..1, and b has a's width and height (Bug otherwise).
Frame combine_frames(const Frame& a, const Frame& b, CombineOp op, float weight);

enum class MaskOp : uint8_t { And, Or, Xor, AWithoutB, NotA, KeepAWhereB };

// A pixel is set when its luma (299 R + 587 G + 114 B + 500) / 1000 is above `level`.
// The combined mask as white (255, 255, 255) on black; KeepAWhereB gives A's colours where
// B is set and black elsewhere. b is not read for NotA and must otherwise be a frame of a's
// size (Bug otherwise).
Frame mask_logic_frames(const Frame& a, const Frame* b, MaskOp op, uint8_t level);

}  // namespace zorq::imaging
