#include "imaging/planes.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/pixel_math.h"
#include "imaging/prefault.h"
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
  std::vector<uint8_t> out = prefaulted_vector<uint8_t>(w * h);
  if (w == 0) return out;
  const RowKernel k = f.format == PixelFormat::Rgba8 ? rgba : rgb;
  for_rows(w, h, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) k(f.row(uint32_t(y)).data(), w, out.data() + y * w);
  });
  return out;
}

// Expands one byte per pixel into `channels` bytes per pixel via expand(i, v, out); the
// output is written whole, so it is not cleared first.
template <size_t Channels, class Expand>
PixelBytes expand_plane(std::span<const uint8_t> values, size_t count, size_t width, Expand expand) {
  PixelBytes out(count * Channels);
  prefault(out.data(), out.size());  // one call instead of a fault per fresh page
  for_rows(width, width == 0 ? 0 : (count + width - 1) / width, [&](size_t y0, size_t y1) {
    const size_t b = y0 * width, e = std::min(count, y1 * width);
    for (size_t i = b; i < e; ++i) expand(i, values[i], out.data() + i * Channels);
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

namespace {

// The mask rule applied to the pixels.
Mask extract_mask(const Frame& frame) {
  // A Gray16 frame is judged on its display version, like luma.
  const Frame f = eight_bit(frame);
  Mask m;
  m.width = f.width;
  m.height = f.height;
  m.pixels = map_pixels(f, kernels::mask_rgb, kernels::mask_rgba);
  return m;
}

}  // namespace

Mask frame_to_mask(const Frame& frame) {
  if (auto carried = frame.mask_flags()) return *carried;
  return extract_mask(frame);
}

std::shared_ptr<const Mask> shared_mask(const Frame& frame) {
  if (auto carried = frame.mask_flags()) return carried;
  return std::make_shared<const Mask>(extract_mask(frame));
}

Frame mask_to_rgba_frame(Mask mask, const Frame& parent) {
  const size_t width = mask.width;
  const size_t n = std::min(mask.pixels.size(), width * mask.height);
  PixelBytes out(n * 4);
  // Any non-zero byte counts as set and shows white, whose flag is 1: the mask the frame
  // carries is normalised in the same pass.
  for_rows(width, width == 0 ? 0 : (n + width - 1) / width, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const size_t b = y * width, len = std::min(n, b + width) - b;
      kernels::binarise_rgba(mask.pixels.data() + b, len, 0, false, nullptr, out.data() + 4 * b);
    }
  });
  const uint32_t w = frame_dim(mask.width, "width"), h = frame_dim(mask.height, "height");
  Frame f = Frame::derive(parent, w, h, size_t(w) * 4, PixelFormat::Rgba8, own_pixels(std::move(out)));
  mask.pixels.resize(n);
  f.carried_mask = std::make_shared<const Mask>(std::move(mask));
  return f;
}

Frame gray_to_frame(std::span<const uint8_t> values, size_t width, size_t height, const Frame& parent) {
  const size_t n = std::min(values.size(), width * height);
  auto out = expand_plane<3>(values, n, width, [](size_t, uint8_t v, uint8_t* o) { o[0] = o[1] = o[2] = v; });
  const uint32_t w = frame_dim(width, "width"), h = frame_dim(height, "height");
  return Frame::derive(parent, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(out)));
}

Frame mask_to_frame(std::span<const uint8_t> values, size_t width, size_t height, const Frame& parent) {
  const size_t n = std::min(values.size(), width * height);
  Mask carried;
  carried.width = width;
  carried.height = height;
  carried.pixels.resize(n);
  uint8_t* flags = carried.pixels.data();
  auto out = expand_plane<3>(values, n, width, [flags](size_t i, uint8_t m, uint8_t* o) {
    // 255 * m wraps for bytes above 1; the flag follows the byte shown (set from 128 on).
    const uint8_t v = uint8_t(255 * m);
    o[0] = o[1] = o[2] = v;
    flags[i] = v >= 128 ? 1 : 0;
  });
  const uint32_t w = frame_dim(width, "width"), h = frame_dim(height, "height");
  Frame f = Frame::derive(parent, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(out)));
  f.carried_mask = std::make_shared<const Mask>(std::move(carried));
  return f;
}

PixelBytes frame_rgb_bytes(const Frame& frame) {
  if (frame.format == PixelFormat::Gray16) {
    const Frame shown = frame.to_display_rgb8();
    return frame_rgb_bytes(shown);
  }
  const size_t w = frame.width, h = frame.height;
  PixelBytes out(w * h * 3);
  if (w == 0) return out;
  prefault(out.data(), out.size());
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
