// Applying one drawn augmentation: the shared geometry, the picture warp with its value
// changes, the nearest-pixel mask warp and the moving of labelled boxes.
#include "imaging/augment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/imgops.h"
#include "imaging/pixel_math.h"

// The per-value loops are plain loops the compiler vectorises; on x86-64 they are also
// built for AVX2 and picked at load time. No contraction, so both paths round alike.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_AUG_KERNEL \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic")))
#elif defined(__GNUC__) && !defined(__clang__)
#define ZORQ_AUG_KERNEL __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_AUG_KERNEL
#endif

#if defined(__GNUC__)
#define ZORQ_AUG_INLINE inline __attribute__((always_inline))
#else
#define ZORQ_AUG_INLINE inline
#endif

namespace zorq::imaging {
namespace {

using detail::reflect_index;

// Composes `t` after `m`: the result maps a source point through m, then t.
AugmentGeometry then(const AugmentGeometry& m, float t00, float t01, float t02, float t10, float t11, float t12) {
  AugmentGeometry r = m;
  r.m00 = t00 * m.m00 + t01 * m.m10;
  r.m01 = t00 * m.m01 + t01 * m.m11;
  r.m02 = t00 * m.m02 + t01 * m.m12 + t02;
  r.m10 = t10 * m.m00 + t11 * m.m10;
  r.m11 = t10 * m.m01 + t11 * m.m11;
  r.m12 = t10 * m.m02 + t11 * m.m12 + t12;
  return r;
}

struct Inverse {
  float a00, a01, a02, a10, a11, a12;
};

Inverse inverse_of(const AugmentGeometry& g) {
  const float d = g.m00 * g.m11 - g.m01 * g.m10;
  return {g.m11 / d,  -g.m01 / d, (g.m01 * g.m12 - g.m02 * g.m11) / d,
          -g.m10 / d, g.m00 / d,  (g.m02 * g.m10 - g.m12 * g.m00) / d};
}

// Bilinear sample positions of one output row: byte offsets of the four source pixels
// and the two weights, borders mirrored.
template <uint32_t C>
void warp_row(const uint8_t* src, uint32_t w, uint32_t h, uint32_t channels, const Inverse& inv, uint32_t y,
              uint32_t out_w, float* out) {
  const uint32_t ch = C == 0 ? channels : C;
  const size_t stride = size_t(w) * ch;
  const float fy_out = float(y);
  const float bx = inv.a01 * fy_out + inv.a02;
  const float by = inv.a11 * fy_out + inv.a12;
  for (uint32_t x = 0; x < out_w; ++x) {
    const float fx_out = float(x);
    const float sx = inv.a00 * fx_out + bx;
    const float sy = inv.a10 * fx_out + by;
    const float flx = std::floor(sx), fly = std::floor(sy);
    int64_t x0 = int64_t(flx), y0 = int64_t(fly);
    float fx = sx - flx, fy = sy - fly;
    if (fx < 0.0001f) {
      fx = 0.f;
    } else if (fx > 0.9999f) {
      fx = 0.f;
      ++x0;
    }
    if (fy < 0.0001f) {
      fy = 0.f;
    } else if (fy > 0.9999f) {
      fy = 0.f;
      ++y0;
    }
    size_t c0, c1, r0, r1;
    if (x0 >= 0 && x0 + 1 < int64_t(w)) {
      c0 = size_t(x0);
      c1 = c0 + 1;
    } else {
      c0 = reflect_index(x0, w);
      c1 = reflect_index(x0 + 1, w);
    }
    if (y0 >= 0 && y0 + 1 < int64_t(h)) {
      r0 = size_t(y0);
      r1 = r0 + 1;
    } else {
      r0 = reflect_index(y0, h);
      r1 = reflect_index(y0 + 1, h);
    }
    const uint8_t* p00 = src + r0 * stride + c0 * ch;
    const uint8_t* p10 = src + r0 * stride + c1 * ch;
    const uint8_t* p01 = src + r1 * stride + c0 * ch;
    const uint8_t* p11 = src + r1 * stride + c1 * ch;
    const float gx = 1.f - fx, gy = 1.f - fy;
    float* o = out + size_t(x) * ch;
    for (uint32_t c = 0; c < ch; ++c)
      o[c] = ((float(p11[c]) * fx + float(p01[c]) * gx) * fy + (float(p10[c]) * fx + float(p00[c]) * gx) * gy) / 255.f;
  }
}

void warp_row_any(const uint8_t* src, uint32_t w, uint32_t h, uint32_t channels, const Inverse& inv, uint32_t y,
                  uint32_t out_w, float* out) {
  switch (channels) {
    case 1: return warp_row<1>(src, w, h, channels, inv, y, out_w, out);
    case 3: return warp_row<3>(src, w, h, channels, inv, y, out_w, out);
    case 4: return warp_row<4>(src, w, h, channels, inv, y, out_w, out);
    default: return warp_row<0>(src, w, h, channels, inv, y, out_w, out);
  }
}

ZORQ_AUG_KERNEL void bytes_to_values(const uint8_t* src, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = float(src[i]) / 255.f;
}

// max(x, 0) ^ g for x <= 1 and g > 0: exp2(g log2 x) with polynomials good to a few float
// ulps, in plain arithmetic so the loops around it vectorise.
ZORQ_AUG_INLINE float pow_unit(float x, float g) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  int32_t e = int32_t(bits >> 23) - 127;
  float m = std::bit_cast<float>((bits & 0x7fffffu) | 0x3f800000u);
  const bool high = m > 1.41421356f;
  m = high ? m * 0.5f : m;
  e += high ? 1 : 0;
  const float t = (m - 1.f) / (m + 1.f);
  const float t2 = t * t;
  const float ln_m = 2.f * t * (1.f + t2 * (1.f / 3.f + t2 * (0.2f + t2 * (1.f / 7.f + t2 * (1.f / 9.f)))));
  float y = g * (float(e) + ln_m * 1.44269504f);
  y = y < -126.f ? -126.f : y;
  const float n = std::floor(y + 0.5f);
  const float z = (y - n) * 0.693147181f;
  const float p =
      1.f + z * (1.f + z * (0.5f + z * (1.f / 6.f + z * (1.f / 24.f + z * (1.f / 120.f + z * (1.f / 720.f + z * (1.f / 5040.f)))))));
  const float scale = std::bit_cast<float>(uint32_t(int32_t(n) + 127) << 23);
  return x > 1e-30f ? p * scale : 0.f;
}

struct Tone {
  bool contrast_brightness = false;
  float mean = 0.f, contrast = 1.f, brightness = 0.f;
  bool gamma = false;
  float exponent = 1.f;
};

template <bool CB, bool G>
ZORQ_AUG_INLINE float tone_value(float v, const Tone& t) {
  if constexpr (CB) {
    v = (v - t.mean) * t.contrast + t.mean + t.brightness;
    v = v > 0.f ? v : 0.f;
    v = v < 1.f ? v : 1.f;
  }
  if constexpr (G) v = pow_unit(v > 0.f ? v : 0.f, t.exponent);
  return v;
}

ZORQ_AUG_INLINE uint8_t value_byte(float v) {
  v = v > 0.f ? v : 0.f;  // NaN fails the test and becomes 0
  v = v < 1.f ? v : 1.f;
  return uint8_t(int32_t(v * 255.f + 0.5f));
}

template <bool CB, bool G>
ZORQ_AUG_INLINE void tone_loop(float* v, size_t n, const Tone& t, uint8_t* bytes) {
  if (bytes) {
    for (size_t i = 0; i < n; ++i) bytes[i] = value_byte(tone_value<CB, G>(v[i], t));
  } else {
    for (size_t i = 0; i < n; ++i) v[i] = tone_value<CB, G>(v[i], t);
  }
}

// Contrast/brightness and gamma on n values; into `bytes` when given, else in place.
ZORQ_AUG_KERNEL void tone_run(float* v, size_t n, const Tone& t, uint8_t* bytes) {
  if (t.contrast_brightness && t.gamma) tone_loop<true, true>(v, n, t, bytes);
  else if (t.contrast_brightness) tone_loop<true, false>(v, n, t, bytes);
  else if (t.gamma) tone_loop<false, true>(v, n, t, bytes);
  else tone_loop<false, false>(v, n, t, bytes);
}

double row_sum(const float* v, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += double(v[i]);
  return s;
}

uint64_t splitmix_output(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Value i takes outputs 2i+1 and 2i+2 of the stream; the state after k steps is
// start + k * gamma, so rows can be noised independently.
void add_noise(float* v, size_t begin, size_t end, uint64_t start, float amount) {
  constexpr uint64_t step = 0x9e3779b97f4a7c15ull;
  constexpr double two_pi = 6.283185307179586;
  for (size_t i = begin; i < end; ++i) {
    const uint64_t o1 = splitmix_output(start + (2 * uint64_t(i) + 1) * step);
    const uint64_t o2 = splitmix_output(start + (2 * uint64_t(i) + 2) * step);
    const double u1 = double((o1 >> 11) + 1) * 0x1.0p-53;
    const double u2 = double(o2 >> 11) * 0x1.0p-53;
    const float n = float(std::sqrt(-2.0 * std::log(u1)) * std::cos(two_pi * u2));
    v[i] = v[i] + amount * n;
  }
}

void blur_values(float* v, uint32_t w, uint32_t h, uint32_t ch, float sigma) {
  const size_t pixels = size_t(w) * h;
  std::vector<float> plane(pixels);
  for (uint32_t c = 0; c < ch; ++c) {
    for (size_t i = 0; i < pixels; ++i) plane[i] = v[i * ch + c];
    const std::vector<float> blurred = gaussian_blur(plane, w, h, sigma);
    for (size_t i = 0; i < pixels; ++i) v[i * ch + c] = blurred[i];
  }
}

}  // namespace

bool needs_geometry(const Augmentation& a) {
  return a.mirror_lr || a.mirror_ud || a.quarter_turns != 0 || a.angle != 0.f || a.scale != 1.f ||
         a.shift_x != 0.f || a.shift_y != 0.f;
}

AugmentGeometry augmentation_matrix(const Augmentation& a, uint32_t width, uint32_t height) {
  AugmentGeometry g;
  float w = float(width), h = float(height);
  if (a.mirror_lr) g = then(g, -1.f, 0.f, w - 1.f, 0.f, 1.f, 0.f);
  if (a.mirror_ud) g = then(g, 1.f, 0.f, 0.f, 0.f, -1.f, h - 1.f);
  for (unsigned k = 0; k < a.quarter_turns; ++k) {
    // (x, y) -> (h - 1 - y, x): clockwise, the top-left pixel goes to the top-right.
    g = then(g, 0.f, -1.f, h - 1.f, 1.f, 0.f, 0.f);
    std::swap(w, h);
  }
  g.out_width = (a.quarter_turns & 1u) ? height : width;
  g.out_height = (a.quarter_turns & 1u) ? width : height;
  if (a.angle != 0.f || a.scale != 1.f || a.shift_x != 0.f || a.shift_y != 0.f) {
    const float ow = float(g.out_width), oh = float(g.out_height);
    const float cx = (ow - 1.f) * 0.5f, cy = (oh - 1.f) * 0.5f;
    const float theta = a.angle * 0.017453292f;
    const float ca = a.scale * std::cos(theta), sb = a.scale * std::sin(theta);
    // x' = a (x - cx) - b (y - cy) + cx + shift_x W', y' = b (x - cx) + a (y - cy) + cy + shift_y H'
    const float tx = -ca * cx + sb * cy + cx + a.shift_x * ow;
    const float ty = -sb * cx - ca * cy + cy + a.shift_y * oh;
    const uint32_t keep_w = g.out_width, keep_h = g.out_height;
    g = then(g, ca, -sb, tx, sb, ca, ty);
    g.out_width = keep_w;
    g.out_height = keep_h;
  }
  return g;
}

AugmentedPicture augment_picture(const Augmentation& a, std::span<const uint8_t> bytes, uint32_t width,
                                 uint32_t height, uint32_t channels) {
  const bool geometry = needs_geometry(a);
  const AugmentGeometry g = augmentation_matrix(a, width, height);
  AugmentedPicture out;
  out.width = g.out_width;
  out.height = g.out_height;
  const size_t row_values = size_t(out.width) * channels;
  const size_t n = row_values * out.height;
  if (size_t(width) * height * channels > bytes.size())
    throw Bug(fmt::format("augment_picture needs {}x{}x{} bytes, got {}", width, height, channels, bytes.size()));
  if (n == 0) return out;

  Tone tone;
  tone.contrast_brightness = a.contrast != 1.f || a.brightness != 0.f;
  tone.contrast = a.contrast;
  tone.brightness = a.brightness;
  tone.gamma = a.gamma != 1.f;
  tone.exponent = a.gamma;
  const bool blur = a.blur_sigma > 0.f;
  const bool noise = a.noise > 0.f;

  if (!geometry && !tone.contrast_brightness && !tone.gamma && !blur && !noise) {
    // Every byte survives byte / 255 * 255 rounded, so the values step is a copy.
    out.bytes.assign(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
    return out;
  }

  const Inverse inv = geometry ? inverse_of(g) : Inverse{};
  auto make_row = [&](uint32_t y, float* dst) {
    if (geometry) warp_row_any(bytes.data(), width, height, channels, inv, y, out.width, dst);
    else bytes_to_values(bytes.data() + y * row_values, row_values, dst);
  };
  out.bytes.resize(n);

  if (!tone.contrast_brightness && !blur && !noise) {
    // One pass: each row is warped into a scratch line and turned into bytes at once.
    detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
      std::vector<float> line(row_values);
      for (size_t y = y0; y < y1; ++y) {
        make_row(uint32_t(y), line.data());
        tone_run(line.data(), row_values, tone, out.bytes.data() + y * row_values);
      }
    });
    return out;
  }

  auto values = std::make_unique_for_overwrite<float[]>(n);
  std::vector<double> sums(tone.contrast_brightness ? out.height : 0);
  detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      float* row = values.get() + y * row_values;
      make_row(uint32_t(y), row);
      if (!sums.empty()) sums[y] = row_sum(row, row_values);
    }
  });
  if (tone.contrast_brightness) {
    double total = 0.0;
    for (double s : sums) total += s;
    tone.mean = float(total / double(n));
  }
  const bool last = !blur && !noise;
  if (tone.contrast_brightness || tone.gamma) {
    detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
      tone_run(values.get() + y0 * row_values, (y1 - y0) * row_values, tone,
               last ? out.bytes.data() + y0 * row_values : nullptr);
    });
    if (last) return out;
  }
  if (blur) blur_values(values.get(), out.width, out.height, channels, a.blur_sigma);
  if (noise) {
    const uint64_t start = augment_state(a.noise_seed);
    detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
      add_noise(values.get(), y0 * row_values, y1 * row_values, start, a.noise);
    });
  }
  detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
    tone_run(values.get() + y0 * row_values, (y1 - y0) * row_values, Tone{}, out.bytes.data() + y0 * row_values);
  });
  return out;
}

AugmentedPicture augment_mask(const Augmentation& a, std::span<const uint8_t> mask, uint32_t width,
                              uint32_t height) {
  AugmentedPicture out;
  const AugmentGeometry g = augmentation_matrix(a, width, height);
  out.width = g.out_width;
  out.height = g.out_height;
  const size_t n = size_t(out.width) * out.height;
  if (size_t(width) * height > mask.size())
    throw Bug(fmt::format("augment_mask needs {}x{} bytes, got {}", width, height, mask.size()));
  if (!needs_geometry(a)) {
    out.bytes.assign(mask.begin(), mask.begin() + std::ptrdiff_t(n));
    return out;
  }
  if (n == 0) return out;
  out.bytes.resize(n);
  const Inverse inv = inverse_of(g);
  detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const float fy = float(y);
      uint8_t* row = out.bytes.data() + y * out.width;
      for (uint32_t x = 0; x < out.width; ++x) {
        const float sx = inv.a00 * float(x) + (inv.a01 * fy + inv.a02);
        const float sy = inv.a10 * float(x) + (inv.a11 * fy + inv.a12);
        const size_t cx = reflect_index(int64_t(std::floor(sx + 0.5f)), width);
        const size_t cy = reflect_index(int64_t(std::floor(sy + 0.5f)), height);
        row[x] = mask[cy * width + cx];
      }
    }
  });
  return out;
}

std::optional<AugmentBox> augment_boxes(const Augmentation& a, const AugmentBox& box, uint32_t width,
                                        uint32_t height) {
  const AugmentGeometry g = augmentation_matrix(a, width, height);
  const float xs[2] = {box.x1 - 0.5f, box.x2 - 0.5f};
  const float ys[2] = {box.y1 - 0.5f, box.y2 - 0.5f};
  float lx = INFINITY, hx = -INFINITY, ly = INFINITY, hy = -INFINITY;
  for (float y : ys) {
    for (float x : xs) {
      const float mx = g.m00 * x + g.m01 * y + g.m02 + 0.5f;
      const float my = g.m10 * x + g.m11 * y + g.m12 + 0.5f;
      lx = std::min(lx, mx);
      hx = std::max(hx, mx);
      ly = std::min(ly, my);
      hy = std::max(hy, my);
    }
  }
  const float x1 = std::max(lx, 0.f), x2 = std::min(hx, float(g.out_width));
  if (!(x2 - x1 >= 2.f)) return std::nullopt;
  const float y1 = std::max(ly, 0.f), y2 = std::min(hy, float(g.out_height));
  if (!(y2 - y1 >= 2.f)) return std::nullopt;
  if ((x2 - x1) * (y2 - y1) < 0.3f * (hy - ly) * (hx - lx)) return std::nullopt;
  return AugmentBox{x1, y1, x2, y2};
}

}  // namespace zorq::imaging
