/*
 * Keeps a polygon's rasterised mask up to date and builds RGB copies of frames in which the pixels
 * outside an area are blanked. The two parts share no state: a caller passes the plane and the
 * value that counts as kept. Blanking runs over rows in parallel and cuts each row into runs of
 * equal plane bytes, so each run is copied, dimmed or filled in one go.
 */
#include "imaging/polygon_area.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {

namespace {

// Copies n source pixels (3 or 4 bytes each) as RGB.
inline void copy_rgb(const uint8_t* s, size_t bpp, size_t n, uint8_t* o) {
  if (bpp == 3)
    std::memcpy(o, s, n * 3);
  else
    kernels::rgba_to_rgb(s, n, o);
}

inline void dim_rgb(const uint8_t* s, size_t bpp, size_t n, uint8_t* o) {
  if (bpp == 3) {
    // The shift quarters and rounds down: 255 becomes 63, and 3 becomes 0.
    for (size_t i = 0; i < n * 3; ++i) o[i] = uint8_t(s[i] >> 2);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    o[3 * i] = uint8_t(s[4 * i] >> 2);
    o[3 * i + 1] = uint8_t(s[4 * i + 1] >> 2);
    o[3 * i + 2] = uint8_t(s[4 * i + 2] >> 2);
  }
}

// Length of the run of bytes equal to m[0] starting at m, at most n.
inline size_t run_length(const uint8_t* m, size_t n) {
  // Reads m[0] unconditionally, so n must be at least 1.
  const uint8_t v = m[0];
  size_t i = 1;
  // Whole words first: areas are wide, so runs are long.
  uint64_t pattern = 0x0101010101010101ull * v;
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, m + i, 8);
    // The differing word is left to the byte loop: with 11 equal bytes and n = 20, i goes 1, 9,
    // then bytewise to 11.
    if (word != pattern) break;
    i += 8;
  }
  while (i < n && m[i] == v) ++i;
  return i;
}

}  // namespace

void PolygonRaster::rebuild(std::vector<FractionPoint> points, uint32_t width, uint32_t height) {
  // Runs before points is moved from; if this or the fill throws, the old plane and points still
  // match each other.
  const auto pixels = polygon_pixels(points, width, height);
  plane_.pixels = fill_polygon(pixels, width, height);
  plane_.width = width;
  plane_.height = height;
  points_ = std::move(points);
  ++builds_;
}

Frame blank_area(const Frame& frame, std::span<const uint8_t> plane, uint8_t kept, BlankFill fill) {
  if (frame.format == PixelFormat::Gray16) return blank_area(frame.to_display_rgb8(), plane, kept, fill);
  const size_t w = frame.width, h = frame.height;
  if (plane.size() != w * h)
    throw Bug(fmt::format("blank_area needs {} plane values for {}x{}, got {}", w * h, w, h, plane.size()));
  const size_t bpp = bytes_per_pixel(frame.format);
  const uint8_t level = fill == BlankFill::White ? 255 : fill == BlankFill::Gray ? 128 : 0;
  // At least one byte, so an empty picture still gets a non-empty buffer.
  PixelBytes out(std::max<size_t>(w * h * 3, 1));
  uint8_t* dst = out.data();
  detail::for_rows(w, h, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* s = frame.row(uint32_t(y)).data();
      const uint8_t* m = plane.data() + y * w;
      uint8_t* o = dst + y * w * 3;
      for (size_t x = 0; x < w;) {
        const size_t n = run_length(m + x, w - x);
        if (m[x] == kept)
          copy_rgb(s + x * bpp, bpp, n, o + x * 3);
        else if (fill == BlankFill::Dimmed)
          dim_rgb(s + x * bpp, bpp, n, o + x * 3);
        else
          std::memset(o + x * 3, level, n * 3);
        // n is at least 1, so the loop always advances.
        x += n;
      }
    }
  });
  return Frame::derive(frame, frame.width, frame.height, w * 3, PixelFormat::Rgb8, own_pixels(std::move(out)));
}

}  // namespace zorq::imaging
