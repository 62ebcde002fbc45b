#pragma once
// Previews: frames as small RGB pictures with detection boxes, a 3x5 pixel font for
// numeric labels, and JPEG encoding.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/frame.h"

namespace zorq {
struct Detection;  // core/packet.h
}

namespace zorq::imaging {

// 8-bit RGB picture, rows packed (stride width * 3).
struct RgbImage {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

using Glyph = std::array<uint8_t, 5>;  // rows top first; 4 = left, 2 = middle, 1 = right column

// The frame as RGB, nearest-neighbour shrunk to max_width when downscale is set and the
// frame is wider, with the detection boxes drawn on it. A Gray16 frame is shown through
// its display version.
RgbImage render_preview(const Frame& frame, std::span<const Detection> detections, bool downscale, uint32_t max_width);

// Writes text with the built-in font at (x, y) (top-left of the first glyph) on a black
// box, scaled by `scale` (0 taken as 1), clipped to the image. colour: 0xBBGGRR.
void draw_text(RgbImage& image, int64_t x, int64_t y, std::string_view text, uint32_t colour, uint32_t scale);

// The glyphs of the characters of `text` that the font has, in text order.
std::vector<Glyph> text_glyphs(std::string_view text);

// Baseline JPEG of the image at the given quality; throws Error with the encoder's text.
std::vector<uint8_t> encode_jpeg(const RgbImage& image, uint8_t quality);

}  // namespace zorq::imaging
