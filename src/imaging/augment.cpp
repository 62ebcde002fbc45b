// Applying one drawn augmentation: the shared geometry, the picture warp with its value
// changes, the nearest-pixel mask warp and the moving of labelled boxes.
#include "imaging/augment.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "imaging/augment_noise.h"
#include "imaging/augment_warp.h"
#include "imaging/blur.h"
#include "imaging/pixel_math.h"
#include "imaging/plane_cache.h"
#include "imaging/row_kernels.h"

// The per-value loops are plain loops the compiler vectorises; on x86-64 they are also
// built for AVX2 and picked at load time. No contraction, so both paths round alike.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_AUG_KERNEL \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")))
#elif defined(__GNUC__) && !defined(__clang__)
#define ZORQ_AUG_KERNEL __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")))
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
using Inverse = detail::InverseMap;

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

Inverse inverse_of(const AugmentGeometry& g) {
  const float d = g.m00 * g.m11 - g.m01 * g.m10;
  return {g.m11 / d,  -g.m01 / d, (g.m01 * g.m12 - g.m02 * g.m11) / d,
          -g.m10 / d, g.m00 / d,  (g.m02 * g.m10 - g.m12 * g.m00) / d};
}

// Nearest source pixels of one output row segment: floor(position + 0.5).
ZORQ_AUG_KERNEL void nearest_positions(const Inverse& inv, float y, uint32_t first, uint32_t n, int32_t* xs,
                                       int32_t* ys) {
  const float ay = inv.a01 * y, by = inv.a11 * y;
  for (uint32_t i = 0; i < n; ++i) {
    const float x = float(first + i);
    const float sx = inv.a00 * x + ay + inv.a02 + 0.5f;
    const float sy = inv.a10 * x + by + inv.a12 + 0.5f;
    const int32_t tx = int32_t(sx), ty = int32_t(sy);
    xs[i] = tx - int32_t(float(tx) > sx);
    ys[i] = ty - int32_t(float(ty) > sy);
  }
}

// The output is made in tiles of this many rows and columns, so the source lines a tile
// reads stay in cache while its rows are made.
constexpr size_t TILE_ROWS = 16;
constexpr uint32_t TILE_COLUMNS = detail::WARP_SEGMENT;

// Runs body(y, x, n) over the tiles of a width x height output, tiles of rows in parallel,
// column segments of a tile left to right, rows of a segment top to bottom.
template <class Body>
void for_tiles(uint32_t width, uint32_t height, Body&& body) {
  parallel_for(height, TILE_ROWS, [&](size_t y0, size_t y1) {
    for (uint32_t x = 0; x < width; x += TILE_COLUMNS) {
      const uint32_t n = std::min(TILE_COLUMNS, width - x);
      for (size_t y = y0; y < y1; ++y) body(uint32_t(y), x, n);
    }
  });
}

// max(x, 0) ^ g for x <= 1 and g > 0: exp2(g log2 x) with polynomials good to a few float
// ulps, in plain arithmetic so the loops around it vectorise.
ZORQ_AUG_INLINE float pow_unit(float x, float g) {
  // Conditions enter as 0/1 factors rather than branches or selects, so every build of
  // the loops around it vectorises.
  const uint32_t bits = __builtin_bit_cast(uint32_t, x);
  const float m1 = __builtin_bit_cast(float, (bits & 0x7fffffu) | 0x3f800000u);
  const int32_t high = int32_t(m1 > 1.41421356f);
  const float m = m1 * (1.f - 0.5f * float(high));
  const int32_t e = int32_t(bits >> 23) - 127 + high;
  const float q = (m - 1.f) / (m + 1.f);
  const float t2 = q * q;
  const float ln_m = 2.f * q * (1.f + t2 * (1.f / 3.f + t2 * (0.2f + t2 * (1.f / 7.f + t2 * (1.f / 9.f)))));
  const float y0 = g * (float(e) + ln_m * 1.44269504f);
  const float low = float(y0 < -126.f);
  const float y = y0 * (1.f - low) - 126.f * low;
  const float half = y + 0.5f;
  const float t = float(int32_t(half));
  const float n = t - float(t > half);  // floor
  const float z = (y - n) * 0.693147181f;
  const float p =
      1.f + z * (1.f + z * (0.5f + z * (1.f / 6.f + z * (1.f / 24.f + z * (1.f / 120.f + z * (1.f / 720.f + z * (1.f / 5040.f)))))));
  const float r = p * __builtin_bit_cast(float, uint32_t(int32_t(n) + 127) << 23);
  return r * float(x > 1e-30f);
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
  const float lo = v > 0.f ? v : 0.f;  // NaN fails the test and becomes 0
  const float c = lo < 1.f ? lo : 1.f;
  return uint8_t(int32_t(c * 255.f + 0.5f));
}

float tone_of(float v, const Tone& t) {
  if (t.contrast_brightness && t.gamma) return tone_value<true, true>(v, t);
  if (t.contrast_brightness) return tone_value<true, false>(v, t);
  if (t.gamma) return tone_value<false, true>(v, t);
  return v;
}

// A byte picture has 256 values: the tone changes of each, once.
using ByteTable = std::array<uint8_t, 256>;
using ValueTable = std::array<float, 256>;

ByteTable byte_table(const Tone& t) {
  ByteTable table;
  for (size_t b = 0; b < 256; ++b) table[b] = value_byte(tone_of(float(b) / 255.f, t));
  return table;
}

ValueTable value_table(const Tone& t) {
  ValueTable table;
  for (size_t b = 0; b < 256; ++b) table[b] = tone_of(float(b) / 255.f, t);
  return table;
}

ZORQ_AUG_KERNEL void values_to_bytes(const float* __restrict v, size_t n, uint8_t* __restrict bytes) {
  for (size_t i = 0; i < n; ++i) bytes[i] = value_byte(v[i]);
}

// Weights of the blur: gaussian_kernel over [-r, r], divided by their sum taken in order.
std::vector<float> blur_weights(float sigma) {
  const int64_t r = std::max<int64_t>(saturating_cast<int64_t>(std::ceil(3.f * sigma)), 1);
  std::vector<float> k = gaussian_kernel(sigma, -r, r);
  float sum = 0.f;
  for (float v : k) sum += v;
  for (float& v : k) v /= sum;
  return k;
}

// Gaussian blur of the values start[byte] of an interleaved picture, each channel on its
// own, then finish(row, first value, count) on every blurred row. The horizontal pass runs
// on the interleaved rows (tap k of a value reads k pixels on); the vertical pass makes a
// row at a time, so only one plane of values is held, lent by the plane cache.
template <class Finish>
void blur_and_finish(const uint8_t* bytes, uint32_t w, uint32_t h, uint32_t ch, float sigma,
                     const ValueTable& start, const Finish& finish) {
  const std::vector<float> weights = blur_weights(sigma);
  const size_t taps = weights.size(), pad = taps / 2, row_values = size_t(w) * ch;
  const ScratchPlane<float> across(row_values * h);
  float* t = across.data();
  detail::for_rows(w, h, [&](size_t y0, size_t y1) {
    std::vector<float> line((w + 2 * pad) * ch);
    std::vector<const float*> at(taps);
    for (size_t j = 0; j < taps; ++j) at[j] = line.data() + j * ch;
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* row = bytes + y * row_values;
      const auto border = [&](size_t i) {
        const uint8_t* p = row + detail::reflect_index(int64_t(i) - int64_t(pad), w) * ch;
        for (size_t c = 0; c < ch; ++c) line[i * ch + c] = start[p[c]];
      };
      for (size_t i = 0; i < pad; ++i) border(i);
      for (size_t i = 0; i < row_values; ++i) line[pad * ch + i] = start[row[i]];
      for (size_t i = pad + w; i < w + 2 * pad; ++i) border(i);
      kernels::fir_rows(at.data(), weights.data(), taps, row_values, t + y * row_values);
    }
  });
  detail::for_rows(w, h, [&](size_t y0, size_t y1) {
    std::vector<float> blurred(row_values);
    std::vector<const float*> rows(taps);
    for (size_t y = y0; y < y1; ++y) {
      for (size_t j = 0; j < taps; ++j)
        rows[j] = t + detail::reflect_index(int64_t(y + j) - int64_t(pad), h) * row_values;
      kernels::fir_rows(rows.data(), weights.data(), taps, row_values, blurred.data());
      finish(blurred.data(), y * row_values, row_values);
    }
  });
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
  AugmentedPicture out;
  augment_picture_into(a, bytes, width, height, channels, out);
  return out;
}

void augment_picture_into(const Augmentation& a, std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                          uint32_t channels, AugmentedPicture& out) {
  if (size_t(width) * height * channels > bytes.size())
    throw Bug(fmt::format("augment_picture needs {}x{}x{} bytes, got {}", width, height, channels, bytes.size()));
  const bool geometry = needs_geometry(a);
  const AugmentGeometry g = augmentation_matrix(a, width, height);
  out.width = g.out_width;
  out.height = g.out_height;
  const size_t row_values = size_t(out.width) * channels;
  const size_t n = row_values * out.height;
  if (n == 0) {
    out.bytes.clear();
    return;
  }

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
    return;
  }
  out.bytes.resize(n);

  // Contrast turns about the mean of the warped picture, so it needs the whole picture
  // first; gamma alone goes through its table as each segment is made.
  const bool need_mean = tone.contrast_brightness;
  const bool table_in_warp = geometry && tone.gamma && !need_mean && !blur && !noise;
  ByteTable table{};
  if (table_in_warp) table = byte_table(tone);
  std::vector<uint64_t> row_totals(need_mean ? out.height : 0, 0);
  const uint8_t* warped = bytes.data();
  if (geometry) {
    const Inverse inv = inverse_of(g);
    for_tiles(out.width, out.height, [&](uint32_t y, uint32_t x, uint32_t count) {
      uint8_t* o = out.bytes.data() + y * row_values + size_t(x) * channels;
      const size_t k = size_t(count) * channels;
      detail::warp_segment(bytes.data(), width, height, channels, inv, y, x, count, o);
      if (need_mean) row_totals[y] += detail::byte_total(o, k);
      if (table_in_warp) kernels::through_table(o, k, table.data(), o);
    });
    warped = out.bytes.data();
  } else if (need_mean) {
    detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) row_totals[y] = detail::byte_total(warped + y * row_values, row_values);
    });
  }
  if (need_mean) {
    uint64_t total = 0;
    for (uint64_t t : row_totals) total += t;
    tone.mean = float(double(total) / (255.0 * double(n)));
  }

  if (!blur && !noise) {
    if (!table_in_warp && (tone.contrast_brightness || tone.gamma)) {
      table = byte_table(tone);
      detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
        kernels::through_table(warped + y0 * row_values, (y1 - y0) * row_values, table.data(),
                              out.bytes.data() + y0 * row_values);
      });
    }
    return;
  }

  // Blur and noise work on values on the 0..1 scale, the tone already applied. Noise and
  // the rounding to bytes go row by row; only the blur's horizontal pass is kept whole.
  const ValueTable start = value_table(tone);
  const uint64_t seed_state = augment_state(a.noise_seed);
  const auto finish = [&](float* v, size_t first, size_t count) {
    if (noise) detail::add_noise(v, first, count, seed_state, a.noise);
    values_to_bytes(v, count, out.bytes.data() + first);
  };
  if (!blur) {
    detail::for_rows(out.width, out.height, [&](size_t y0, size_t y1) {
      constexpr size_t piece = 4096;
      float v[piece];
      for (size_t first = y0 * row_values, end = y1 * row_values; first < end; first += piece) {
        const size_t count = std::min(piece, end - first);
        for (size_t k = 0; k < count; ++k) v[k] = start[warped[first + k]];
        finish(v, first, count);
      }
    });
    return;
  }
  blur_and_finish(warped, out.width, out.height, channels, a.blur_sigma, start, finish);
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
  for_tiles(out.width, out.height, [&](uint32_t y, uint32_t first, uint32_t count) {
    int32_t xs[TILE_COLUMNS], ys[TILE_COLUMNS];
    nearest_positions(inv, float(y), first, count, xs, ys);
    uint8_t* row = out.bytes.data() + size_t(y) * out.width + first;
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t x0 = xs[i], y0 = ys[i];
      const size_t cx = x0 >= 0 && x0 < int64_t(width) ? size_t(x0) : reflect_index(x0, width);
      const size_t cy = y0 >= 0 && y0 < int64_t(height) ? size_t(y0) : reflect_index(y0, height);
      row[i] = mask[cy * width + cx];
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
