#include "imaging/planes.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {
namespace {

using detail::for_rows;

// Gray16 frames are read through their display version; 8-bit frames as they are.
Frame eight_bit(const Frame& frame) { return frame.format == PixelFormat::Gray16 ? frame.to_display_rgb8() : frame; }

// Runs a row kernel (3- or 4-byte pixels) over an 8-bit frame, one byte per pixel out.
using RowKernel = void (*)(const uint8_t*, size_t, uint8_t*);
std::vector<uint8_t> map_pixels(const Frame& f, RowKernel rgb, RowKernel rgba) {
  const size_t w = f.width, h = f.height;
  std::vector<uint8_t> out(w * h);
  if (w == 0) return out;
  const RowKernel k = f.format == PixelFormat::Rgba8 ? rgba : rgb;
  for_rows(w, h, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) k(f.row(uint32_t(y)).data(), w, out.data() + y * w);
  });
  return out;
}

// Expands one byte per pixel into `channels` bytes per pixel via expand(v, out).
template <size_t Channels, class Expand>
std::vector<uint8_t> expand_plane(std::span<const uint8_t> values, size_t count, size_t width, Expand expand) {
  std::vector<uint8_t> out(count * Channels);
  for_rows(width, width == 0 ? 0 : (count + width - 1) / width, [&](size_t y0, size_t y1) {
    const size_t b = y0 * width, e = std::min(count, y1 * width);
    for (size_t i = b; i < e; ++i) expand(values[i], out.data() + i * Channels);
  });
  return out;
}

// Gray bytes to R = G = B = level[v]: one 4-byte store a pixel, whose fourth byte the next
// pixel overwrites; the last pixel of a run is written byte by byte.
std::vector<uint8_t> gray_triples(std::span<const uint8_t> values, size_t count, size_t width, uint8_t scale) {
  std::vector<uint8_t> out(count * 3);
  for_rows(width, width == 0 ? 0 : (count + width - 1) / width, [&](size_t y0, size_t y1) {
    const size_t b = y0 * width, e = std::min(count, y1 * width);
    if (b >= e) return;
    uint8_t* o = out.data();
    const uint8_t* v = values.data();
    for (size_t i = b; i + 1 < e; ++i) {
      const uint32_t t = uint32_t(uint8_t(v[i] * scale)) * 0x010101u;
      std::memcpy(o + 3 * i, &t, 4);
    }
    o[3 * (e - 1)] = o[3 * (e - 1) + 1] = o[3 * (e - 1) + 2] = uint8_t(v[e - 1] * scale);
  });
  return out;
}

uint32_t frame_dim(size_t v, const char* what) {
  if (v > UINT32_MAX) throw Bug(fmt::format("plane {} {} does not fit a frame", what, v));
  return uint32_t(v);
}

}  // namespace

Gray luma(const Frame& frame) {
  const Frame f = eight_bit(frame);
  Gray g;
  g.width = f.width;
  g.height = f.height;
  g.pixels = map_pixels(f, kernels::luma_rgb, kernels::luma_rgba);
  return g;
}

Mask frame_to_mask(const Frame& frame) {
  // A Gray16 frame is judged on its display version, like luma.
  const Frame f = eight_bit(frame);
  Mask m;
  m.width = f.width;
  m.height = f.height;
  m.pixels = map_pixels(f, kernels::mask_rgb, kernels::mask_rgba);
  return m;
}

Frame mask_to_rgba_frame(Mask mask, const Frame& parent) {
  const size_t n = std::min(mask.pixels.size(), mask.width * mask.height);
  auto out = expand_plane<4>(mask.pixels, n, mask.width, [](uint8_t m, uint8_t* o) {
    const uint8_t v = m ? 255 : 0;
    o[0] = o[1] = o[2] = v;
    o[3] = 255;
  });
  const uint32_t w = frame_dim(mask.width, "width"), h = frame_dim(mask.height, "height");
  mask.pixels = {};  // the mask's storage goes before the frame is built
  return Frame::derive(parent, w, h, size_t(w) * 4, PixelFormat::Rgba8, own_pixels(std::move(out)));
}

Frame gray_to_frame(std::span<const uint8_t> values, size_t width, size_t height, const Frame& parent) {
  const size_t n = std::min(values.size(), width * height);
  auto out = gray_triples(values, n, width, 1);
  const uint32_t w = frame_dim(width, "width"), h = frame_dim(height, "height");
  return Frame::derive(parent, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(out)));
}

Frame mask_to_frame(std::span<const uint8_t> values, size_t width, size_t height, const Frame& parent) {
  const size_t n = std::min(values.size(), width * height);
  auto out = gray_triples(values, n, width, 255);
  const uint32_t w = frame_dim(width, "width"), h = frame_dim(height, "height");
  return Frame::derive(parent, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(out)));
}

std::vector<uint8_t> frame_rgb_bytes(const Frame& frame) {
  if (frame.format == PixelFormat::Gray16) return frame.to_rgb8_bytes();
  const size_t w = frame.width, h = frame.height;
  std::vector<uint8_t> out(w * h * 3);
  if (w == 0) return out;
  const bool rgba = frame.format == PixelFormat::Rgba8;
  for_rows(w, h, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* s = frame.row(uint32_t(y)).data();
      uint8_t* o = out.data() + y * w * 3;
      if (rgba)
        kernels::rgba_to_rgb(s, w, o);
      else
        std::memcpy(o, s, w * 3);
    }
  });
  return out;
}

Gray half_gray(const Gray& plane) {
  const size_t w = plane.width, h = plane.height;
  if (w == 0 || h == 0 || plane.pixels.size() < w * h)
    throw Bug(fmt::format("half_gray needs a whole plane of at least one pixel, got {}x{} with {} values", w, h,
                          plane.pixels.size()));
  Gray out;
  out.width = std::max<size_t>(w / 2, 1);
  out.height = std::max<size_t>(h / 2, 1);
  out.pixels.assign(out.width * out.height, 0);
  const uint8_t* p = plane.pixels.data();
  for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* r0 = p + std::min(2 * y, h - 1) * w;
      const uint8_t* r1 = p + std::min(2 * y + 1, h - 1) * w;
      uint8_t* o = out.pixels.data() + y * out.width;
      for (size_t x = 0; x < out.width; ++x) {
        const size_t x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
        o[x] = uint8_t((unsigned(r0[x0]) + r0[x1] + r1[x0] + r1[x1] + 2) >> 2);
      }
    }
  });
  return out;
}

}  // namespace zorq::imaging
