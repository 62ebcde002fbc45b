#pragma once
// Tone and colour operations of one picture: the luma histogram, black and white points
// and the levels table, a 256-entry table applied to every colour byte, and the HSV range
// mask. Pictures are read as packed RGB (alpha dropped, Gray16 through its display levels).
#include <array>
#include <cstdint>
#include <vector>

#include "core/frame.h"

namespace zorq::imaging {

using Histogram256 = std::array<uint64_t, 256>;
using ByteTable = std::array<uint8_t, 256>;

// Counts of the pixels' luma (299 R + 587 G + 114 B + 500) / 1000.
Histogram256 luma_histogram(const Frame& frame);

struct LevelPoints {
  uint8_t black = 255;
  uint8_t white = 255;
};
// Black: the first level whose running count exceeds clip% of the pixels; white: the first
// whose running count exceeds (100 - clip)% of them, or reaches it on an occupied level;
// 255 when none does (an empty histogram gives 255 and 255).
LevelPoints auto_levels(const Histogram256& histogram, double clip_percent);

// v -> round(t^(1 / max(gamma, 0.01)) * 255), t = (v - black) / max(max(white, black) - black, 1)
// held to 0..1, in 32-bit floats; with invert, (1 - t^e) * 255.
ByteTable levels_table(uint8_t black, uint8_t white, float gamma, bool invert);

// Every R, G and B byte through the table; an Rgb8 frame derived from the input.
Frame apply_table(const Frame& frame, const ByteTable& table);

// Bounds of an HSV range: hue in degrees (from > to wraps through 0), the others 0..1; all
// inclusive.
struct HsvRange {
  float hue_from = 0.f;
  float hue_to = 360.f;
  float sat_min = 0.f;
  float sat_max = 1.f;
  float val_min = 0.f;
  float val_max = 1.f;
};

// One byte per pixel: 1 where rgb_to_hsv of the pixel lies in the range (0 there with
// invert), else 0.
std::vector<uint8_t> hsv_range_mask(const Frame& frame, const HsvRange& range, bool invert);

}  // namespace zorq::imaging
