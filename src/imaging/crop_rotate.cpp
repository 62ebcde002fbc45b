#include "imaging/crop_rotate.h"

#include <algorithm>
#include <cstring>

#include "imaging/rgba_out.h"

namespace zorq::imaging {

using detail::converted;
using detail::for_rows;
using detail::no_more;
using detail::RgbaOut;
using detail::row_to_rgba;

Frame crop_frame(const Frame& frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // A frame without columns is cropped as a one-pixel-wide black one.
  const uint32_t W = std::max<uint32_t>(frame.width, 1), H = std::max<uint32_t>(frame.height, 1);
  const uint32_t cx = std::min(x, W - 1), cy = std::min(y, H - 1);
  const uint32_t cw = width == 0 ? 1 : std::min(width, W - cx);
  const uint32_t ch = height == 0 ? 1 : std::min(height, H - cy);
  // Source pixels available in each row from the corner on.
  const size_t avail = frame.width > cx ? std::min<size_t>(cw, frame.width - cx) : 0;

  const bool gray16 = frame.format == PixelFormat::Gray16;
  const size_t out_bpp = gray16 ? 2 : 4, in_bpp = bytes_per_pixel(frame.format);
  // Every byte is written when the source has the columns: no clearing pass then.
  PixelBytes storage(size_t(cw) * ch * out_bpp);
  if (avail < cw) std::fill(storage.begin(), storage.end(), uint8_t(0));
  uint8_t* dst = storage.data();
  for_rows(cw, ch, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const uint8_t* s = frame.row(uint32_t(cy + r)).data() + size_t(cx) * in_bpp;
      uint8_t* o = dst + r * cw * out_bpp;
      if (gray16)
        std::memcpy(o, s, avail * 2);
      else
        row_to_rgba(frame.format, s, avail, o, 65535.f);
    }
  });
  return Frame::derive(frame, cw, ch, size_t(cw) * out_bpp, gray16 ? PixelFormat::Gray16 : PixelFormat::Rgba8,
                       own_pixels(std::move(storage)));
}

Frame rotate_flip(const Frame& frame, uint32_t quarter_turns, bool flip_horizontal, bool flip_vertical) {
  // Blocks hand this 8-bit pictures; a Gray16 one is turned as it is shown.
  if (frame.format == PixelFormat::Gray16) {
    return rotate_flip(frame.to_display_rgb8(), quarter_turns, flip_horizontal, flip_vertical);
  }
  const uint32_t q = quarter_turns % 4;
  // Half a turn is both mirrors, three quarters a quarter turn with both mirrors swapped.
  if (q >= 2) return rotate_flip(frame, q - 2, !flip_horizontal, !flip_vertical);
  if (frame.width == 0 || frame.height == 0) {
    // Taken as a 1-pixel black side, like the other operations; nothing to move.
    RgbaOut empty = converted(frame, no_more);
    if (q == 0) return empty.frame(frame);
    RgbaOut out(empty.height, empty.width, true);
    return out.frame(frame);
  }
  const uint32_t W = frame.width, H = frame.height;
  const bool rgba = frame.format == PixelFormat::Rgba8;
  // Source pixel (x, y) of row pointer s as RGBA.
  auto load = [rgba](const uint8_t* s, size_t x, uint8_t* o) {
    if (rgba) {
      std::memcpy(o, s + 4 * x, 4);
    } else {
      o[0] = s[3 * x];
      o[1] = s[3 * x + 1];
      o[2] = s[3 * x + 2];
      o[3] = 255;
    }
  };

  if (q == 0) {
    RgbaOut out(W, H, false);
    for_rows(W, H, [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) {
        const uint8_t* s = frame.row(uint32_t(flip_vertical ? H - 1 - y : y)).data();
        uint8_t* o = out.row(y);
        if (!flip_horizontal) {
          row_to_rgba(frame.format, s, W, o, 65535.f);
          continue;
        }
        for (size_t x = 0; x < W; ++x) load(s, W - 1 - x, o + 4 * x);
      }
    });
    return out.frame(frame);
  }

  // A quarter turn: target row y is source column y (W - 1 - y when mirrored top-bottom), read
  // upwards (downwards when mirrored left-right). Square tiles keep the reads and the writes
  // within the cache.
  constexpr size_t kTile = 64;
  RgbaOut out(H, W, false);
  std::vector<const uint8_t*> rows(H);
  for (uint32_t y = 0; y < H; ++y) rows[y] = frame.row(y).data();
  // Bands of 16 target rows: 16 source columns, one cache line of RGBA pixels per source row.
  parallel_for(W, 16, [&](size_t y0, size_t y1) {
    for (size_t x0 = 0; x0 < H; x0 += kTile) {
      const size_t x1 = std::min<size_t>(x0 + kTile, H);
      for (size_t y = y0; y < y1; ++y) {
        const size_t sx = flip_vertical ? W - 1 - y : y;
        uint8_t* o = out.row(y);
        for (size_t x = x0; x < x1; ++x) load(rows[flip_horizontal ? x : H - 1 - x], sx, o + 4 * x);
      }
    }
  });
  return out.frame(frame);
}

}  // namespace zorq::imaging
