#pragma once
// Per-pixel operations over several frames of one source: stacking the last frames value by
// value, and the largest channel difference between two colour frames.
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"

namespace zorq::geometry {

enum class StackMode : uint8_t { Average, Median, Brightest, Darkest };

// Each output byte combines the bytes at its position in every list: the mean rounding
// halves up, the value of rank n / 2 in ascending order, the largest or the smallest. Throws
// Bug when the stack is empty or a list is shorter than the first.
PixelBytes combine_frame_stack(std::span<const std::span<const uint8_t>> frames, StackMode mode);

// One byte per pixel of two packed RGB lists: max(|dR|, |dG|, |dB|), over as many pixels as
// the shorter list holds.
PixelBytes max_channel_difference(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace zorq::geometry
