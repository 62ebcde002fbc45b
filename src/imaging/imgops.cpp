#include "imaging/imgops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "imaging/lanes.h"
#include "imaging/pixel_math.h"
#include "imaging/plane_blur.h"
#include "imaging/plane_cache.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {
namespace {

using detail::for_pixel_runs;
using detail::for_rows;
using detail::luma_of;
using detail::round_u8;

// The white point of a Gray16 frame's display levels.
float display_white(const Frame& f) { return f.value_scale ? float(f.value_scale->max_code()) : 65535.f; }

// Converts n pixels of one frame row into RGBA (the to_rgba rule).
void row_to_rgba(PixelFormat format, const uint8_t* s, size_t n, uint8_t* o, float white) {
  switch (format) {
    case PixelFormat::Rgb8: kernels::rgb_to_rgba(s, n, o); break;
    case PixelFormat::Rgba8: std::memcpy(o, s, n * 4); break;
    case PixelFormat::Gray16: kernels::gray16_to_rgba(s, n, white, o); break;
  }
}

// False for a frame without columns (or rows), whose result is one cleared pixel wide (or high).
bool whole(const Frame& f) { return f.width > 0 && f.height > 0; }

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

void no_more(uint8_t*, size_t) {}

}  // namespace

RgbaBuffer to_rgba(const Frame& frame) {
  RgbaBuffer b;
  b.width = std::max<uint32_t>(frame.width, 1);
  b.height = std::max<uint32_t>(frame.height, 1);
  b.pixels.resize(size_t(b.width) * b.height * 4);
  if (!whole(frame)) std::fill(b.pixels.begin(), b.pixels.end(), uint8_t(0));
  convert_rows(frame, b.pixels.data(), b.width, no_more);
  return b;
}

Frame resize_bilinear(const Frame& frame, uint32_t width, uint32_t height) {
  // Blocks hand this 8-bit pictures; a Gray16 one is resized as it is shown.
  if (frame.format == PixelFormat::Gray16) return resize_bilinear(frame.to_display_rgb8(), width, height);
  const uint32_t W = frame.width, H = frame.height;
  const uint32_t w = std::max<uint32_t>(width, 1), h = std::max<uint32_t>(height, 1);
  const float sx = float(W) / float(w), sy = float(H) / float(h);
  RgbaOut out(w, h, W == 0);

  if (W > 0) {
    const size_t step = bytes_per_pixel(frame.format);
    // Column table, once per call: byte offsets of the two source pixels and the weight.
    std::vector<uint32_t> off0(w), off1(w);
    std::vector<float> wx(w);
    for (uint32_t i = 0; i < w; ++i) {
      float f = (float(i) + 0.5f) * sx - 0.5f;
      if (f < 0.f) f = 0.f;
      const uint32_t x0 = std::min(saturating_cast<uint32_t>(f), W - 1);
      const uint32_t x1 = std::min(x0 + 1, W - 1);
      off0[i] = uint32_t(x0 * step);
      off1[i] = uint32_t(x1 * step);
      wx[i] = f - float(x0);
    }
    // Output columns whose source pixels can be read as whole 4-byte words without
    // leaving the row (offsets only grow).
    const size_t row_bytes = frame.row_bytes();
    size_t whole = 0;
    while (whole < w && off1[whole] + 4 <= row_bytes) ++whole;

    // Chunks of at least 16 rows, so most source rows are interpolated once per call.
    parallel_for(h, std::max<size_t>(rows_per_chunk(w), 16), [&](size_t j0, size_t j1) {
      // Per task: two horizontally interpolated rows as R, G, B planes, kept while
      // consecutive output rows share them.
      std::vector<float> buf(size_t(w) * 6);
      float* planes_a[3] = {buf.data(), buf.data() + w, buf.data() + 2 * w};
      float* planes_b[3] = {buf.data() + 3 * w, buf.data() + 4 * w, buf.data() + 5 * w};
      float* const* top = planes_a;
      float* const* bot = planes_b;
      int64_t top_row = -1, bot_row = -1;
      auto interpolate = [&](uint32_t y, float* const* planes) {
        kernels::resize_columns(frame.row(y).data(), off0.data(), off1.data(), wx.data(), whole, w, planes[0],
                                planes[1], planes[2]);
      };
      for (size_t j = j0; j < j1; ++j) {
        float g = (float(j) + 0.5f) * sy - 0.5f;
        if (g < 0.f) g = 0.f;
        const uint32_t y0 = std::min(saturating_cast<uint32_t>(g), H - 1);
        const uint32_t y1 = std::min(y0 + 1, H - 1);
        const float wy = g - float(y0);
        if (top_row != y0) {
          if (bot_row == y0) {
            std::swap(top, bot);
            std::swap(top_row, bot_row);
          } else {
            interpolate(y0, top);
            top_row = y0;
          }
        }
        if (bot_row != y1) {
          interpolate(y1, bot);
          bot_row = y1;
        }
        kernels::resize_rows(top, bot, wy, w, out.row(j));
      }
    });
  }

  Frame result = out.frame(frame);
  if (result.calibration) result.calibration->pixel_size *= double(sx + sy) * 0.5;
  return result;
}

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

Frame adjust_colour(const Frame& frame, bool grayscale, float brightness, float contrast) {
  uint8_t table[256];
  for (int v = 0; v < 256; ++v) table[v] = round_u8(((float(v) - 128.f) * contrast + 128.f) + brightness);
  // A local table and one loop per case: the byte stores may alias a captured table or flag,
  // which would be loaded again for every pixel.
  auto adjust = [&table, grayscale](uint8_t* __restrict o, size_t n) {
    uint8_t t[256];
    std::memcpy(t, table, sizeof t);
    if (grayscale) {
      for (size_t x = 0; x < n; ++x) {
        uint8_t* p = o + 4 * x;
        p[0] = p[1] = p[2] = t[luma_of(p[0], p[1], p[2])];
      }
      return;
    }
    for (size_t x = 0; x < n; ++x) {
      uint8_t* p = o + 4 * x;
      const uint8_t r = t[p[0]], g = t[p[1]], b = t[p[2]];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  };
  return converted(frame, adjust).frame(frame);
}

Frame threshold_fixed(const Frame& frame, uint8_t level, bool invert) {
  // Row by row: the brightness goes into the mask row, which the black-or-white pass then
  // turns into the row's flags (white: set), so the mask comes from the same pass.
  const uint32_t W = std::max<uint32_t>(frame.width, 1), H = std::max<uint32_t>(frame.height, 1);
  auto mask = std::make_shared<Mask>();
  mask->width = W;
  mask->height = H;
  mask->pixels.resize(size_t(W) * H);
  RgbaOut out(W, H, !whole(frame));
  if (whole(frame)) {
    const size_t n = frame.width;
    const float white = display_white(frame);
    for_rows(W, H, [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) {
        const uint8_t* s = frame.row(uint32_t(y)).data();
        uint8_t* o = out.row(y);
        uint8_t* f = mask->pixels.data() + y * W;
        switch (frame.format) {
          case PixelFormat::Rgb8:
            kernels::luma_rgb(s, n, f);
            kernels::binarise_rgba(f, n, level, invert, nullptr, o);
            break;
          case PixelFormat::Rgba8:  // the alpha stays as it was
            kernels::luma_rgba(s, n, f);
            kernels::binarise_rgba(f, n, level, invert, s, o);
            break;
          case PixelFormat::Gray16:
            kernels::gray16_to_rgba(s, n, white, o);
            kernels::luma_rgba(o, n, f);
            kernels::binarise_rgba(f, n, level, invert, nullptr, o);
            break;
        }
      }
    });
  }
  // A frame without columns gives black, transparent pixels: clear flags.
  Frame result = out.frame(frame);
  result.carried_mask = std::move(mask);
  return result;
}

Frame box_blur(const Frame& frame, uint32_t radius, uint32_t passes) {
  RgbaOut a = converted(frame, no_more);
  if (radius == 0) return a.frame(frame);
  const uint32_t r = std::min<uint32_t>(radius, 50), n = 2 * r + 1;
  const uint32_t pass_count = std::max<uint32_t>(passes, 1);
  // Window sum -> nearest mean (halves up): (s + r) / n, as an exact multiply and shift
  // checked once per call over every possible sum.
  const kernels::Divider div = kernels::make_divider(r, n);

  const size_t W = a.width, H = a.height, row_bytes = W * 4;
  // Every byte of the intermediate buffer is written before it is read.
  auto t = std::make_unique_for_overwrite<uint8_t[]>(W * H * 4);
  auto clamp_row = [H](int64_t c) { return size_t(std::clamp<int64_t>(c, 0, int64_t(H) - 1)); };
  // Vertical chunks are taller than the pixel minimum so each chunk's initial window
  // sum is shared by many rows; the sizes depend only on the picture.
  const size_t v_chunk = std::max(rows_per_chunk(W), (H + 31) / 32);

  for (uint32_t p = 0; p < pass_count; ++p) {
    // Horizontal: running sums along each row, a -> t.
    for_rows(W, H, [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) kernels::box_row(a.row(y), W, r, div, t.get() + y * row_bytes);
    });
    // Vertical: 16-bit column sums over 2r + 1 rows (at most 101 * 255), t -> a; the
    // window slides down the rows of a chunk.
    parallel_for(H, v_chunk, [&](size_t y0, size_t y1) {
      std::vector<uint16_t> sums(row_bytes, 0);
      for (int64_t k = -int64_t(r); k <= int64_t(r); ++k)
        kernels::box_accumulate(sums.data(), t.get() + clamp_row(int64_t(y0) + k) * row_bytes, row_bytes);
      for (size_t y = y0; y < y1; ++y) {
        kernels::box_divide(sums.data(), W, div, a.row(y));
        if (y + 1 == y1) break;
        kernels::box_slide(sums.data(), t.get() + clamp_row(int64_t(y) + r + 1) * row_bytes,
                           t.get() + clamp_row(int64_t(y) - r) * row_bytes, row_bytes);
      }
    });
  }
  return a.frame(frame);
}

std::vector<float> gaussian_kernel(float sigma, int64_t first, int64_t last) {
  std::vector<float> w;
  if (first > last) return w;
  w.reserve(size_t(last - first + 1));
  const float denom = (sigma * 2.f) * sigma;
  for (int64_t i = first; i <= last; ++i) w.push_back(std::exp(-float(i * i) / denom));
  return w;
}

std::vector<float> gaussian_blur(std::span<const float> plane, size_t width, size_t height, float sigma) {
  if (height == 0) return {};
  if (width == 0 || plane.size() / width < height)
    throw Bug(fmt::format("gaussian_blur needs {}x{} values, got {}", width, height, plane.size()));
  std::vector<float> out(width * height);
  gaussian_blur(plane, width, height, sigma, out);
  return out;
}

void gaussian_blur(std::span<const float> plane, size_t width, size_t height, float sigma, std::span<float> out) {
  if (height == 0) return;
  if (width == 0 || plane.size() / width < height || out.size() / width < height)
    throw Bug(fmt::format("gaussian_blur needs {}x{} values, got {} in and {} out", width, height, plane.size(),
                          out.size()));
  const int64_t r = std::max<int64_t>(saturating_cast<int64_t>(std::ceil(3.f * sigma)), 1);
  std::vector<float> k = gaussian_kernel(sigma, -r, r);
  float sum = 0.f;
  for (float v : k) sum += v;
  for (float& v : k) v /= sum;
  const size_t taps = k.size();
  const float* w = k.data();
  const size_t pad = size_t(r);

  // Horizontal pass: each row is copied into a padded line whose ends hold the reflected
  // pixels, so every tap is a plain offset.
  // The intermediate plane is written in full before it is read: no zero fill needed.
  const ScratchPlane<float> between(width * height);
  float* t = between.data();
  for_rows(width, height, [&](size_t y0, size_t y1) {
    std::vector<float> line(width + 2 * pad);
    for (size_t y = y0; y < y1; ++y) {
      const float* s = plane.data() + y * width;
      for (size_t i = 0; i < pad; ++i) {
        line[i] = s[detail::reflect_index(int64_t(i) - r, int64_t(width))];
        line[pad + width + i] = s[detail::reflect_index(int64_t(width + i), int64_t(width))];
      }
      std::memcpy(line.data() + pad, s, width * sizeof(float));
      kernels::fir_row(line.data(), w, taps, width, t + y * width);
    }
  });

  // Vertical pass over whole rows of t, taps in order.
  for_rows(width, height, [&](size_t y0, size_t y1) {
    std::vector<const float*> rows(taps);
    for (size_t y = y0; y < y1; ++y) {
      for (size_t j = 0; j < taps; ++j)
        rows[j] = t + detail::reflect_index(int64_t(y) + int64_t(j) - r, int64_t(height)) * width;
      kernels::fir_rows(rows.data(), w, taps, width, out.data() + y * width);
    }
  });
}

// ---- colour channels and luma transfer ----

namespace {

enum class Channel { Red, Green, Blue, Hue, Saturation, Value, Lightness, A, B, Luma };

Channel channel_named(std::string_view name) {
  if (name == "red") return Channel::Red;
  if (name == "green") return Channel::Green;
  if (name == "blue") return Channel::Blue;
  if (name == "hue") return Channel::Hue;
  if (name == "saturation") return Channel::Saturation;
  if (name == "value") return Channel::Value;
  if (name == "lightness") return Channel::Lightness;
  if (name == "a (green\u2013red)") return Channel::A;
  if (name == "b (blue\u2013yellow)") return Channel::B;
  return Channel::Luma;
}

float linearise(uint8_t v) {
  const float c = float(v) / 255.f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float lab_f(float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.13793103f; }

std::array<float, 3> lab_from_linear(float r, float g, float b) {
  const float X = 0.4124f * r + 0.3576f * g + 0.1805f * b;
  const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  const float Z = 0.0193f * r + 0.1192f * g + 0.9505f * b;
  const float fx = lab_f(X / 0.95047f), fy = lab_f(Y), fz = lab_f(Z / 1.08883f);
  return {116.f * fy - 16.f, 500.f * (fx - fy), 200.f * (fy - fz)};
}

}  // namespace

std::array<float, 3> rgb_to_hsv(std::array<uint8_t, 3> p) {
  const float r = float(p[0]) / 255.f, g = float(p[1]) / 255.f, b = float(p[2]) / 255.f;
  const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const float d = mx - mn;
  float h = 0.f;
  if (d > 0.f) {
    if (r == mx) {
      float m = std::fmod((g - b) / d, 6.f);
      if (m < 0.f) m += 6.f;
      h = 60.f * m;
    } else if (g == mx) {
      h = 60.f * ((b - r) / d + 2.f);
    } else {
      h = 60.f * ((r - g) / d + 4.f);
    }
  }
  const float s = mx > 0.f ? d / mx : 0.f;
  return {h, s, mx};
}

std::array<float, 3> rgb_to_lab(std::array<uint8_t, 3> p) {
  return lab_from_linear(linearise(p[0]), linearise(p[1]), linearise(p[2]));
}

std::vector<uint8_t> colour_channel(std::span<const uint8_t> rgb, std::string_view name) {
  const Channel ch = channel_named(name);
  const size_t count = rgb.size() / 3;
  std::vector<uint8_t> out(count, 0);
  // Linear values of the 256 codes: the same float rule as rgb_to_lab, evaluated once.
  std::array<float, 256> lin{};
  if (ch == Channel::Lightness || ch == Channel::A || ch == Channel::B)
    for (int v = 0; v < 256; ++v) lin[size_t(v)] = linearise(uint8_t(v));
  const uint8_t* s = rgb.data();
  uint8_t* o = out.data();
  for_pixel_runs(count, [&](size_t b, size_t e) {
    switch (ch) {
      case Channel::Red:
        for (size_t i = b; i < e; ++i) o[i] = s[3 * i];
        break;
      case Channel::Green:
        for (size_t i = b; i < e; ++i) o[i] = s[3 * i + 1];
        break;
      case Channel::Blue:
        for (size_t i = b; i < e; ++i) o[i] = s[3 * i + 2];
        break;
      case Channel::Value:
        for (size_t i = b; i < e; ++i) o[i] = std::max({s[3 * i], s[3 * i + 1], s[3 * i + 2]});
        break;
      case Channel::Hue:
        for (size_t i = b; i < e; ++i)
          o[i] = round_u8(rgb_to_hsv({s[3 * i], s[3 * i + 1], s[3 * i + 2]})[0] / 360.f * 255.f);
        break;
      case Channel::Saturation:
        for (size_t i = b; i < e; ++i) o[i] = round_u8(rgb_to_hsv({s[3 * i], s[3 * i + 1], s[3 * i + 2]})[1] * 255.f);
        break;
      case Channel::Lightness:
      case Channel::A:
      case Channel::B:
        for (size_t i = b; i < e; ++i) {
          const auto lab = lab_from_linear(lin[s[3 * i]], lin[s[3 * i + 1]], lin[s[3 * i + 2]]);
          o[i] = ch == Channel::Lightness ? round_u8(lab[0] * 2.55f)
                 : ch == Channel::A       ? round_u8(lab[1] + 128.f)
                                          : round_u8(lab[2] + 128.f);
        }
        break;
      case Channel::Luma:
        for (size_t i = b; i < e; ++i) o[i] = luma_of(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
        break;
    }
  });
  return out;
}

namespace {

// apply_luma's rule for one pixel.
void apply_luma_pixel(const uint8_t* s, uint8_t y2, uint8_t* o) {
  const uint8_t R = s[0], G = s[1], Bv = s[2];
  if (R == G && G == Bv) {
    o[0] = o[1] = o[2] = y2;
    return;
  }
  const float r = float(R), g = float(G), bb = float(Bv), Y2 = float(y2);
  const float Y = 0.299f * r + 0.587f * g + 0.114f * bb;
  const float r2 = (r - Y) + Y2;
  const float b2 = (bb - Y) + Y2;
  const float g2 = ((Y2 - 0.299f * r2) - 0.114f * b2) / 0.587f;
  o[0] = round_u8(r2);
  o[1] = round_u8(g2);
  o[2] = round_u8(b2);
}

// Byte k * 3 + c of 32 source bytes as lane k (8 lanes).
template <uint8_t a>
[[gnu::always_inline]] inline void rgb_lane(const detail::U8x32& bytes, detail::F8& v) {
  const detail::U8x32 zero = {};
  constexpr uint8_t z = 32;
  const detail::U8x32 spread = __builtin_shuffle(
      bytes, zero,
      detail::U8x32{a, z, z, z, uint8_t(a + 3), z, z, z, uint8_t(a + 6), z, z, z, uint8_t(a + 9), z, z, z,
                    uint8_t(a + 12), z, z, z, uint8_t(a + 15), z, z, z, uint8_t(a + 18), z, z, z, uint8_t(a + 21), z,
                    z, z});
  detail::I8 ints;
  std::memcpy(&ints, &spread, sizeof ints);
  v = __builtin_convertvector(ints, detail::F8);
}

// apply_luma over n pixels, eight at a time: the same float steps lane by lane, grey
// pixels taking the new brightness as it is (a whole number, so rounding keeps it).
ZORQ_VECTOR_LOOP void apply_luma_run(const uint8_t* __restrict s, const uint8_t* __restrict l, size_t n,
                                     uint8_t* __restrict o) {
  using detail::F8;
  size_t i = 0;
  for (; i + 11 <= n; i += 8) {  // the last 32-byte read stays within the n pixels
    detail::U8x32 bytes;
    std::memcpy(&bytes, s + 3 * i, sizeof bytes);
    F8 r, g, bb, Y2;
    rgb_lane<0>(bytes, r);
    rgb_lane<1>(bytes, g);
    rgb_lane<2>(bytes, bb);
    detail::load8_u8(Y2, l + i);
    const F8 Y = 0.299f * r + 0.587f * g + 0.114f * bb;
    const F8 r2 = (r - Y) + Y2;
    const F8 b2 = (bb - Y) + Y2;
    const F8 g2 = ((Y2 - 0.299f * r2) - 0.114f * b2) / 0.587f;
    const detail::I8 grey = (r == g) & (g == bb);
    const F8 rs = grey ? Y2 : r2, gs = grey ? Y2 : g2, bs = grey ? Y2 : b2;
    // The three planes' bytes interleaved in registers: a round trip through memory would
    // stall on every load that spans smaller stores.
    typedef uint64_t U64x4 __attribute__((vector_size(32)));
    U64x4 words = {};
    detail::round_u8_word(rs, words[0]);
    detail::round_u8_word(gs, words[1]);
    detail::round_u8_word(bs, words[2]);
    detail::U8x32 planes;
    std::memcpy(&planes, &words, sizeof planes);
    const detail::U8x32 packed = __builtin_shuffle(
        planes, detail::U8x32{0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 4, 12, 20, 5, 13, 21, 6, 14, 22, 7, 15, 23, 24,
                              24, 24, 24, 24, 24, 24, 24});
    U64x4 out;
    std::memcpy(&out, &packed, sizeof out);
    for (size_t k = 0; k < 3; ++k) {
      const uint64_t word = out[k];
      std::memcpy(o + 3 * i + 8 * k, &word, sizeof word);
    }
  }
  for (; i < n; ++i) apply_luma_pixel(s + 3 * i, l[i], o + 3 * i);
}

}  // namespace

void apply_luma(std::span<const uint8_t> rgb, std::span<const uint8_t> luma, uint8_t* out) {
  const size_t count = std::min(rgb.size() / 3, luma.size());
  const uint8_t* s = rgb.data();
  const uint8_t* l = luma.data();
  for_pixel_runs(count, [&](size_t b, size_t e) { apply_luma_run(s + 3 * b, l + b, e - b, out + 3 * b); });
}

std::vector<uint8_t> apply_luma(std::span<const uint8_t> rgb, std::span<const uint8_t> luma) {
  std::vector<uint8_t> out(std::min(rgb.size() / 3, luma.size()) * 3);
  apply_luma(rgb, luma, out.data());
  return out;
}

}  // namespace zorq::imaging
