#include "imaging/denoise.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/lanes.h"
#include "imaging/median_planes.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"
#include "imaging/simd_clones.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zorq::imaging {

using detail::for_rows;
using detail::round_u8;

namespace {

void check_picture(const char* op, size_t have, size_t width, size_t height, size_t per_pixel) {
  if (width != 0 && height != 0 && have / per_pixel / width < height)
    throw Bug(fmt::format("{} needs {}x{} pixels, got {} bytes", op, width, height, have));
}

constexpr size_t kMaxMedianRadius = (size_t(1) << 31) - 1;
constexpr float kMaxUnsharpSigma = 64.f;

}  // namespace

std::vector<uint8_t> strided_channel(std::span<const uint8_t> bytes, size_t start, size_t step) {
  if (step == 0) throw Bug("strided_channel needs a step of at least 1");
  std::vector<uint8_t> out;
  if (start >= bytes.size()) return out;
  out.resize((bytes.size() - start + step - 1) / step);
  for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[start + i * step];
  return out;
}

std::vector<uint8_t> median_filter(std::span<const uint8_t> pixels, size_t width, size_t height, size_t radius) {
  if (width == 0 || height == 0) return {};
  check_picture("median_filter", pixels.size(), width, height, 1);
  std::vector<uint8_t> out(width * height);
  detail::median_planes(pixels.data(), 1, width, height, std::min(radius, kMaxMedianRadius), out.data());
  return out;
}

void median_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, int64_t radius, uint8_t* out) {
  if (width == 0 || height == 0) return;
  check_picture("median_denoise", rgb.size(), width, height, 3);
  const size_t r = radius < 0 ? 0 : std::min(size_t(radius), kMaxMedianRadius);
  detail::median_planes(rgb.data(), 3, width, height, r, out);
}

PixelBytes median_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, int64_t radius) {
  if (width == 0 || height == 0) return {};
  check_picture("median_denoise", rgb.size(), width, height, 3);
  PixelBytes out(rgb.size());
  median_denoise(rgb, width, height, radius, out.data());
  return out;
}

namespace {

// dst = round(v + amount * (v - b)) where |v - b| >= threshold, else v, for n values; eight
// at a time in GCC vector types with round_u8's rule (NaN and negatives to 0, halves up).
using detail::F8;
using detail::I8;
using detail::U8x8;

[[gnu::always_inline]] inline void sharpen8(const uint8_t* src, const F8& b, const F8& th, const F8& amt,
                                            uint8_t* dst) {
  const F8 zero = {};
  F8 v;
  detail::load8_u8(v, src);
  const F8 d = v - b;
  const F8 a = d < zero ? -d : d;
  detail::store_round_u8(th <= a ? v + amt * d : v, dst);
}

// The vertical pass of the blur fused with the sharpening: value i's blur is the sum over
// j in order of w[j] * rows[j][i], from 0, as fir_rows gives it.
ZORQ_VECTOR_LOOP void sharpen_rows(const float* const* __restrict rows, const float* __restrict w, size_t taps,
                                   const uint8_t* __restrict src, size_t n, float amount, float threshold,
                                   uint8_t* __restrict dst) {
  const F8 zero = {}, th = zero + threshold, amt = zero + amount;
  constexpr size_t K = 8;  // sums in flight, enough to hide the adds' latency
  size_t i = 0;
  for (; i + 8 * K <= n; i += 8 * K) {
    F8 a[K] = {};
    for (size_t j = 0; j < taps; ++j) {
      const float wj = w[j];
      for (size_t k = 0; k < K; ++k) {
        F8 v;
        detail::load8(v, rows[j] + i + 8 * k);
        a[k] += wj * v;
      }
    }
    for (size_t k = 0; k < K; ++k) sharpen8(src + i + 8 * k, a[k], th, amt, dst + i + 8 * k);
  }
  for (; i + 8 <= n; i += 8) {
    F8 a = {};
    for (size_t j = 0; j < taps; ++j) {
      F8 v;
      detail::load8(v, rows[j] + i);
      a += w[j] * v;
    }
    sharpen8(src + i, a, th, amt, dst + i);
  }
  for (; i < n; ++i) {
    float b = 0.f;
    for (size_t j = 0; j < taps; ++j) b += w[j] * rows[j][i];
    const float v = float(src[i]), d = v - b;
    dst[i] = round_u8(threshold <= std::abs(d) ? v + amount * d : v);
  }
}

// n bytes as floats.
ZORQ_VECTOR_LOOP void widen_bytes(const uint8_t* __restrict src, size_t n, float* __restrict dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = float(src[i]);
}

// The Gaussian of unsharp_mask over packed RGB rows, the channels kept interleaved: tap j
// of value i reads value i + 3j of a padded row, so one pass blurs all three channels
// with the weights, reflection and summing order gaussian_blur uses on each plane.
class InterleavedBlur {
 public:
  InterleavedBlur(const uint8_t* src, size_t width, size_t height, float sigma)
      : src_(src), width_(width), height_(height) {
    r_ = std::max<int64_t>(saturating_cast<int64_t>(std::ceil(3.f * sigma)), 1);
    w_ = gaussian_kernel(sigma, -r_, r_);
    float sum = 0.f;
    for (float v : w_) sum += v;
    for (float& v : w_) v /= sum;
  }
  size_t taps() const noexcept { return w_.size(); }
  int64_t radius() const noexcept { return r_; }
  size_t row_floats() const noexcept { return 3 * width_; }
  size_t line_floats() const noexcept { return 3 * (width_ + 2 * size_t(r_)); }
  size_t source_row(int64_t y) const noexcept { return detail::reflect_index(y, int64_t(height_)); }

  // Horizontal pass of source row y into dst; `line` holds line_floats(), `taps` taps() pointers.
  void horizontal(size_t y, float* line, const float** taps, float* dst) const {
    const size_t pad = size_t(r_), n = 3 * width_;
    widen_bytes(src_ + y * n, n, line + 3 * pad);
    const float* body = line + 3 * pad;
    for (size_t i = 0; i < pad; ++i) {
      std::memcpy(line + 3 * i, body + 3 * detail::reflect_index(int64_t(i) - r_, int64_t(width_)), 3 * sizeof(float));
      std::memcpy(line + 3 * (pad + width_ + i), body + 3 * detail::reflect_index(int64_t(width_ + i), int64_t(width_)),
                  3 * sizeof(float));
    }
    for (size_t j = 0; j < w_.size(); ++j) taps[j] = line + 3 * j;
    kernels::fir_rows(taps, w_.data(), w_.size(), n, dst);
  }

  // Vertical pass over the horizontally blurred rows, taps[j] the one at offset j - radius,
  // sharpening row y into out.
  void sharpen(const float* const* taps, size_t y, float amount, float threshold, uint8_t* out) const {
    const size_t n = 3 * width_;
    sharpen_rows(taps, w_.data(), w_.size(), src_ + y * n, n, amount, threshold, out + y * n);
  }

 private:
  const uint8_t* src_;
  size_t width_, height_;
  int64_t r_;
  std::vector<float> w_;
};

// Kernels up to this many taps keep a ring of blurred rows per task; longer ones blur the
// whole picture horizontally first, since each task's ring would hold that many rows.
constexpr size_t kRingTaps = 64;

}  // namespace

void unsharp_mask(std::span<const uint8_t> rgb, size_t width, size_t height, float radius, float amount,
                  float threshold, uint8_t* out) {
  if (width == 0 || height == 0) return;
  check_picture("unsharp_mask", rgb.size(), width, height, 3);
  const float sigma = radius >= 0.3f ? std::min(radius, kMaxUnsharpSigma) : 0.3f;  // NaN gives 0.3
  const InterleavedBlur blur(rgb.data(), width, height, sigma);
  const size_t taps = blur.taps(), n = blur.row_floats();
  const int64_t r = blur.radius();

  if (taps <= kRingTaps) {
    // Each task blurs the rows it needs into a ring of `taps` rows (virtual row v, the
    // source row reflected, in slot v mod taps) and sharpens as soon as a window is full.
    const size_t chunk = std::max({rows_per_chunk(n), taps, (height + 31) / 32});
    parallel_for(height, chunk, [&](size_t y0, size_t y1) {
      auto ring = std::make_unique_for_overwrite<float[]>(taps * n);
      auto line = std::make_unique_for_overwrite<float[]>(blur.line_floats());
      std::vector<const float*> tap(taps);
      auto slot = [&](int64_t v) {
        const int64_t T = int64_t(taps);
        return ring.get() + size_t(((v % T) + T) % T) * n;
      };
      for (int64_t v = int64_t(y0) - r; v < int64_t(y0) + r; ++v)
        blur.horizontal(blur.source_row(v), line.get(), tap.data(), slot(v));
      for (size_t y = y0; y < y1; ++y) {
        const int64_t newest = int64_t(y) + r;
        blur.horizontal(blur.source_row(newest), line.get(), tap.data(), slot(newest));
        for (size_t j = 0; j < taps; ++j) tap[j] = slot(int64_t(y) + int64_t(j) - r);
        blur.sharpen(tap.data(), y, amount, threshold, out);
      }
    });
    return;
  }

  auto t = std::make_unique_for_overwrite<float[]>(height * n);
  for_rows(width, height, [&](size_t y0, size_t y1) {
    std::vector<float> line(blur.line_floats());
    std::vector<const float*> tap(taps);
    for (size_t y = y0; y < y1; ++y) blur.horizontal(y, line.data(), tap.data(), t.get() + y * n);
  });
  for_rows(width, height, [&](size_t y0, size_t y1) {
    std::vector<const float*> tap(taps);
    for (size_t y = y0; y < y1; ++y) {
      for (size_t j = 0; j < taps; ++j) tap[j] = t.get() + blur.source_row(int64_t(y) + int64_t(j) - r) * n;
      blur.sharpen(tap.data(), y, amount, threshold, out);
    }
  });
}

std::vector<uint8_t> unsharp_mask(std::span<const uint8_t> rgb, size_t width, size_t height, float radius,
                                  float amount, float threshold) {
  if (width == 0 || height == 0) return {};
  check_picture("unsharp_mask", rgb.size(), width, height, 3);
  std::vector<uint8_t> out(rgb.size());
  unsharp_mask(rgb, width, height, radius, amount, threshold, out.data());
  return out;
}

namespace {

using detail::load8;

// |a - b| into d: the sign bit cleared.
[[gnu::always_inline]] inline void abs_diff(const F8& a, const F8& b, F8& d) {
  const F8 v = a - b;
  I8 bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits &= I8{} + 0x7fffffff;
  std::memcpy(&d, &bits, sizeof d);
}

// The weight of one tap over n pixels (whole blocks of 8): its spatial weight ws times the
// range weight of the summed channel difference between each pixel and its neighbour.
// Channel values are whole numbers held as floats, so the differences are exact; the table
// is read lane by lane. A pixel's three channel planes lie `plane` floats apart.
ZORQ_SIMD_CLONES void bilateral_weights_lanes(const float* centre, const float* neighbour, size_t plane, float ws,
                                              const float* wr, size_t from, size_t n, float* out) {
  for (size_t x = from; x < n; x += 8) {
    F8 r0, g0, b0, r1, g1, b1;
    load8(r0, centre + x), load8(g0, centre + plane + x), load8(b0, centre + 2 * plane + x);
    load8(r1, neighbour + x), load8(g1, neighbour + plane + x), load8(b1, neighbour + 2 * plane + x);
    F8 dr, dg, db;
    abs_diff(r1, r0, dr), abs_diff(g1, g0, dg), abs_diff(b1, b0, db);
    const I8 k = __builtin_convertvector(dr + dg + db, I8);
    const F8 wk = {wr[k[0]], wr[k[1]], wr[k[2]], wr[k[3]], wr[k[4]], wr[k[5]], wr[k[6]], wr[k[7]]};
    const F8 w = ws * wk;
    std::memcpy(out + x, &w, sizeof w);
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_BILATERAL_AVX512 1
// bilateral_weights_lanes sixteen at a time with the processor's table gather: pixels [0, returned).
__attribute__((target("avx512f"))) size_t bilateral_weights_avx512(const float* centre, const float* neighbour,
                                                                   size_t plane, float ws, const float* wr, size_t n,
                                                                   float* out) {
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  auto abs_diff16 = [&](const float* a, const float* b) __attribute__((target("avx512f"), always_inline)) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b));
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(d), magnitude));
  };
  const __m512 wsv = _mm512_set1_ps(ws);
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m512 sum = _mm512_add_ps(_mm512_add_ps(abs_diff16(neighbour + x, centre + x),
                                                   abs_diff16(neighbour + plane + x, centre + plane + x)),
                                     abs_diff16(neighbour + 2 * plane + x, centre + 2 * plane + x));
    // The masked forms start from zeros: the plain ones from "undefined" registers, which GCC
    // warns about.
    const __m512i k = _mm512_maskz_cvttps_epi32(__mmask16(0xffff), sum);
    const __m512 wk = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), __mmask16(0xffff), k, wr, 4);
    _mm512_storeu_ps(out + x, _mm512_mul_ps(wsv, wk));
  }
  return x;
}
#endif

// The weight of one tap over n pixels (whole blocks of 8): see bilateral_weights_lanes.
void bilateral_weights(const float* centre, const float* neighbour, size_t plane, float ws, const float* wr, size_t n,
                       float* out) {
  size_t done = 0;
#if defined(ZORQ_BILATERAL_AVX512)
  if (kernels::avx512_enabled()) done = bilateral_weights_avx512(centre, neighbour, plane, ws, wr, n, out);
#endif
  bilateral_weights_lanes(centre, neighbour, plane, ws, wr, done, n, out);
}

// One output row of n pixels (whole blocks of 8, only n written): tap j adds the neighbour
// at tap_rows[j] with the weights at weights[j], in tap order, the sums in registers.
ZORQ_SIMD_CLONES void bilateral_sums(const float* const* tap_rows, const float* const* weights, size_t taps,
                                     size_t plane, size_t n, uint8_t* out) {
  for (size_t x = 0; x < n; x += 8) {
    F8 sr = {}, sg = {}, sb = {}, sw = {};
    for (size_t j = 0; j < taps; ++j) {
      const float* p = tap_rows[j] + x;
      F8 r1, g1, b1, w;
      load8(r1, p), load8(g1, p + plane), load8(b1, p + 2 * plane), load8(w, weights[j] + x);
      sr += w * r1;
      sg += w * g1;
      sb += w * b1;
      sw += w;
    }
    uint64_t r8, g8, b8;
    detail::round_u8_word(sr / sw, r8);
    detail::round_u8_word(sg / sw, g8);
    detail::round_u8_word(sb / sw, b8);
    uint8_t* o = out + 3 * x;
    for (size_t i = 0, m = std::min<size_t>(8, n - x); i < m; ++i) {
      o[3 * i] = uint8_t(r8 >> (8 * i));
      o[3 * i + 1] = uint8_t(g8 >> (8 * i));
      o[3 * i + 2] = uint8_t(b8 >> (8 * i));
    }
  }
}

constexpr size_t kBilateralTile = 256;  // columns of a task: its rings then stay in L2
constexpr size_t kBilateralBand = 96;   // rows of a task: the weights of R rows above it are made twice

// Columns from..from + n of a row of packed RGB bytes, clamped to the row, as three float
// planes `n` floats apart.
void fill_source_row(const uint8_t* rgb, size_t width, int64_t from, size_t n, float* planes) {
  const size_t lead = size_t(std::clamp<int64_t>(-from, 0, int64_t(n)));
  const size_t inner = size_t(std::clamp<int64_t>(int64_t(width) - std::max<int64_t>(from, 0), 0, int64_t(n - lead)));
  const uint8_t* p = rgb + 3 * size_t(std::max<int64_t>(from, 0));
  for (size_t ch = 0; ch < 3; ++ch) {
    float* d = planes + ch * n;
    std::fill_n(d, lead, float(rgb[ch]));
    for (size_t i = 0; i < inner; ++i) d[lead + i] = float(p[3 * i + ch]);
    std::fill(d + lead + inner, d + n, float(rgb[3 * (width - 1) + ch]));
  }
}

size_t round8(size_t n) { return (n + 7) / 8 * 8; }

}  // namespace

void bilateral_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, float spread, float strength,
                       uint8_t* out) {
  if (width == 0 || height == 0) return;
  check_picture("bilateral_denoise", rgb.size(), width, height, 3);
  if (spread != spread) spread = 0.5f;
  const int64_t R = std::clamp<int64_t>(saturating_cast<int64_t>(std::ceil(2.f * spread)), 1, 12);

  // The disc's taps in raster order. It is symmetric, so tap T - 1 - j is tap j mirrored and
  // the centre is tap (T - 1) / 2.
  std::vector<int64_t> dxs, dys;
  std::vector<float> ws;
  for (int64_t dy = -R; dy <= R; ++dy)
    for (int64_t dx = -R; dx <= R; ++dx)
      if (dx * dx + dy * dy <= R * R) {
        dxs.push_back(dx);
        dys.push_back(dy);
        ws.push_back(std::exp(-float(dx * dx + dy * dy) / (2.f * (spread * spread))));
      }
  const size_t T = ws.size(), mid = (T - 1) / 2, half = T - 1 - mid;  // the taps after the centre

  const float s = strength >= 0.5f ? strength : 0.5f;  // NaN gives 0.5
  std::array<float, 766> wr{};
  for (size_t k = 0; k < wr.size(); ++k) {
    const float t = float(k) / 3.f;
    wr[k] = std::exp(-(t * t) / (2.f * (s * s)));
  }

  // A weight is symmetric: pixel p's tap d weighs what pixel p + d's tap -d weighs, on the
  // clamped picture too. So each task (a tile of columns in a band of rows) makes the weights
  // of the taps after the centre only, for each of its rows, the R rows above and R columns
  // either side, keeps R + 1 rows of them in a ring, and reads a tap before the centre where
  // its mirror started. Source rows are kept in a ring of 2R + 1, the three channels as float
  // planes over the tile's columns and 2R more either side, clamped, with room for the last
  // block: every tap is then a plain offset. Each pixel still sums its taps in disc order.
  const size_t r = size_t(R), tiles = (width + kBilateralTile - 1) / kBilateralTile;
  const size_t bands = (height + kBilateralBand - 1) / kBilateralBand;
  parallel_for(tiles * bands, 1, [&](size_t c0, size_t c1) {
    for (size_t c = c0; c < c1; ++c) {
      const size_t x0 = c % tiles * kBilateralTile, x1 = std::min(width, x0 + kBilateralTile);
      const size_t y0 = c / tiles * kBilateralBand, y1 = std::min(height, y0 + kBilateralBand);
      const size_t n = round8(x1 - x0), wn = round8(n + 2 * r);  // outputs, weights per row
      const size_t plane = round8(wn + 2 * r + 8), slots = 2 * r + 1, wslots = r + 1;
      // Column i of a source slot is picture column x0 - 2R + i, clamped.
      auto src = std::make_unique_for_overwrite<float[]>(slots * 3 * plane);
      std::vector<size_t> held(slots, SIZE_MAX);
      auto row = [&](int64_t y) -> const float* {
        const size_t sy = size_t(std::clamp<int64_t>(y, 0, int64_t(height) - 1));
        float* slot = src.get() + sy % slots * 3 * plane;
        if (held[sy % slots] != sy) {
          fill_source_row(rgb.data() + sy * width * 3, width, int64_t(x0) - 2 * R, plane, slot);
          held[sy % slots] = sy;
        }
        return slot;
      };
      // Weight row v (from y0 - R) holds, for tap mid + 1 + j, wn columns from picture
      // column x0 - R.
      auto weights = std::make_unique_for_overwrite<float[]>(wslots * half * wn);
      auto wrow = [&](int64_t v) { return weights.get() + size_t((v + int64_t(wslots)) % int64_t(wslots)) * half * wn; };
      auto make_weights = [&](int64_t v) {
        float* w = wrow(v);
        const float* centre = row(v) + r;
        for (size_t j = 0; j < half; ++j) {
          const size_t t = mid + 1 + j;
          bilateral_weights(centre, row(v + dys[t]) + size_t(R + dxs[t]), plane, ws[t], wr.data(), wn, w + j * wn);
        }
      };
      std::vector<float> centre_weight(n, ws[mid] * wr[0]);
      std::vector<const float*> tap_rows(T), tap_weights(T);
      for (int64_t v = int64_t(y0) - R; v < int64_t(y0); ++v) make_weights(v);
      for (size_t y = y0; y < y1; ++y) {
        make_weights(int64_t(y));
        for (size_t t = 0; t < T; ++t) tap_rows[t] = row(int64_t(y) + dys[t]) + size_t(2 * R + dxs[t]);
        for (size_t t = 0; t < mid; ++t) {
          const size_t m = T - 1 - t - mid - 1;  // the mirror's place after the centre
          tap_weights[t] = wrow(int64_t(y) + dys[t]) + m * wn + size_t(dxs[t] + R);
        }
        tap_weights[mid] = centre_weight.data();
        for (size_t j = 0; j < half; ++j) tap_weights[mid + 1 + j] = wrow(int64_t(y)) + j * wn + r;
        bilateral_sums(tap_rows.data(), tap_weights.data(), T, plane, x1 - x0, out + (y * width + x0) * 3);
      }
    }
  });
}

PixelBytes bilateral_denoise(std::span<const uint8_t> rgb, size_t width, size_t height, float spread, float strength) {
  if (width == 0 || height == 0) return {};
  check_picture("bilateral_denoise", rgb.size(), width, height, 3);
  PixelBytes out(rgb.size());
  bilateral_denoise(rgb, width, height, spread, strength, out.data());
  return out;
}

}  // namespace zorq::imaging
