#pragma once
// The pieces the whole-frame operations share: a frame row converted to RGBA (the to_rgba
// rule) and an RGBA result picture written in place. Internal to the image library.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/frame.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging::detail {

// The white point of a Gray16 frame's display levels.
inline float display_white(const Frame& f) { return f.value_scale ? float(f.value_scale->max_code()) : 65535.f; }

// Converts n pixels of one frame row into RGBA (the to_rgba rule).
inline void row_to_rgba(PixelFormat format, const uint8_t* s, size_t n, uint8_t* o, float white) {
  switch (format) {
    case PixelFormat::Rgb8: kernels::rgb_to_rgba(s, n, o); break;
    case PixelFormat::Rgba8: std::memcpy(o, s, n * 4); break;
    case PixelFormat::Gray16: kernels::gray16_to_rgba(s, n, white, o); break;
  }
}

// False for a frame without columns (or rows), whose result is one cleared pixel wide (or high).
inline bool whole(const Frame& f) { return f.width > 0 && f.height > 0; }

// An RGBA picture being built for a result frame, rows written in place. Only a buffer
// that its writers leave partly untouched is cleared first.
struct RgbaOut {
  PixelBytes px;
  uint32_t width = 1, height = 1;

  RgbaOut(uint32_t w, uint32_t h, bool clear) : px(size_t(w) * h * 4), width(w), height(h) {
    if (clear) std::fill(px.begin(), px.end(), uint8_t(0));
  }
  uint8_t* data() { return px.data(); }
  uint8_t* row(size_t y) { return px.data() + y * width * 4; }
  Frame frame(const Frame& parent) {
    return Frame::derive(parent, width, height, size_t(width) * 4, PixelFormat::Rgba8, own_pixels(std::move(px)));
  }
};

// Converts every frame row into the rows of dst (`dst_width` pixels per row, at least the
// frame's width) on the pool, then calls per_row(row, n) on it.
template <class PerRow>
void convert_rows(const Frame& frame, uint8_t* dst, uint32_t dst_width, PerRow per_row) {
  const size_t n = frame.width;
  const float white = display_white(frame);
  for_rows(dst_width, frame.height, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      uint8_t* o = dst + y * size_t(dst_width) * 4;
      row_to_rgba(frame.format, frame.row(uint32_t(y)).data(), n, o, white);
      per_row(o, n);
    }
  });
}

// The frame as RGBA in a result buffer of max(W, 1) x max(H, 1).
template <class PerRow>
RgbaOut converted(const Frame& frame, PerRow per_row) {
  RgbaOut out(std::max<uint32_t>(frame.width, 1), std::max<uint32_t>(frame.height, 1), !whole(frame));
  convert_rows(frame, out.data(), out.width, per_row);
  return out;
}

inline void no_more(uint8_t*, size_t) {}

}  // namespace zorq::imaging::detail
