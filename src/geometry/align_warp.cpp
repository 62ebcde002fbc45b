// Resampling a packed RGB picture through a projective transform, bilinear in f64.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/pool.h"
#include "geometry/align_fit.h"
#include "geometry/vector_loops.h"
#include "imaging/row_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define ZORQ_WARP_AVX2 1
#include <immintrin.h>
#endif

namespace zorq::geometry {

namespace {

// Source positions of a run of output pixels on row y: the arithmetic of Mat3::apply.
ZORQ_VECTOR_LOOP void source_positions(const double* __restrict m, const double* __restrict xs, double y, size_t n,
                                       double* __restrict sx, double* __restrict sy) {
  const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7], m8 = m[8];
  for (size_t i = 0; i < n; ++i) {
    const double x = xs[i];
    const double w = m6 * x + m7 * y + m8;
    sx[i] = (m0 * x + m1 * y + m2) / w;
    sy[i] = (m3 * x + m4 * y + m5) / w;
  }
}

// The nearest byte to a value in [0, 255.5), halves up, as std::round does there.
inline uint8_t round_byte(double v) {
  const int t = int(v);
  return uint8_t(t + (v - double(t) >= 0.5 ? 1 : 0));
}

struct Source {
  const uint8_t* px;
  size_t size;  // bytes that may be read
  long w, h;
};

inline void black(uint8_t* o) { o[0] = o[1] = o[2] = 0; }

// One output pixel, black when (sx, sy) is a pixel or more outside; edges repeat within that.
inline void sample(const Source& s, double sx, double sy, uint8_t* o) {
  if (!(sx > -1.0 && sx < double(s.w) && sy > -1.0 && sy < double(s.h))) return black(o);
  const double flx = std::floor(sx), fly = std::floor(sy);
  const long ix = long(flx), iy = long(fly);
  const size_t x0 = size_t(std::clamp(ix, 0L, s.w - 1)), x1 = size_t(std::clamp(ix + 1, 0L, s.w - 1));
  const size_t y0 = size_t(std::clamp(iy, 0L, s.h - 1)), y1 = size_t(std::clamp(iy + 1, 0L, s.h - 1));
  const double fx = sx - flx, fy = sy - fly;
  const size_t w = size_t(s.w);
  const uint8_t* p00 = s.px + (y0 * w + x0) * 3;
  const uint8_t* p10 = s.px + (y0 * w + x1) * 3;
  const uint8_t* p01 = s.px + (y1 * w + x0) * 3;
  const uint8_t* p11 = s.px + (y1 * w + x1) * 3;
  for (size_t c = 0; c < 3; ++c) {
    const double v = (p11[c] * fx + p01[c] * (1 - fx)) * fy + (p10[c] * fx + p00[c] * (1 - fx)) * (1 - fy);
    o[c] = round_byte(v);
  }
}

void sample_run(const Source& s, const double* sx, const double* sy, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) sample(s, sx[i], sy[i], out + 3 * i);
}

#ifdef ZORQ_WARP_AVX2
// The same per pixel with the three channels side by side in one vector. A pixel whose four
// neighbours are all inside the picture reads each source row as one 8-byte load (its left
// and right pixel); the others, and those whose load would pass the end, go the plain way.
__attribute__((target("avx2"))) void sample_run_avx2(const Source& s, const double* sx, const double* sy, size_t n,
                                                     uint8_t* out) {
  const double wl = double(s.w), hl = double(s.h);
  const size_t stride = size_t(s.w) * 3;
  const __m256d one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
  for (size_t i = 0; i < n; ++i) {
    const double x = sx[i], y = sy[i];
    if (!(x > -1.0 && x < wl && y > -1.0 && y < hl)) {
      black(out + 3 * i);
      continue;
    }
    const double flx = std::floor(x), fly = std::floor(y);
    if (!(flx >= 0.0 && flx + 1.0 < wl && fly >= 0.0 && fly + 1.0 < hl)) {
      sample(s, x, y, out + 3 * i);
      continue;
    }
    const size_t at = (size_t(fly) * size_t(s.w) + size_t(flx)) * 3;
    if (at + stride + 8 > s.size) {
      sample(s, x, y, out + 3 * i);
      continue;
    }
    uint64_t top, bottom;
    std::memcpy(&top, s.px + at, 8);
    std::memcpy(&bottom, s.px + at + stride, 8);
    const __m128i t = _mm_cvtsi64_si128(int64_t(top)), b = _mm_cvtsi64_si128(int64_t(bottom));
    const __m256d p00 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(t));
    const __m256d p10 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(t, 3)));
    const __m256d p01 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(b));
    const __m256d p11 = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(b, 3)));
    const double fx = x - flx, fy = y - fly;
    const __m256d vfx = _mm256_set1_pd(fx), vgx = _mm256_set1_pd(1 - fx);
    const __m256d vfy = _mm256_set1_pd(fy), vgy = _mm256_set1_pd(1 - fy);
    const __m256d lower = _mm256_add_pd(_mm256_mul_pd(p11, vfx), _mm256_mul_pd(p01, vgx));
    const __m256d upper = _mm256_add_pd(_mm256_mul_pd(p10, vfx), _mm256_mul_pd(p00, vgx));
    const __m256d v = _mm256_add_pd(_mm256_mul_pd(lower, vfy), _mm256_mul_pd(upper, vgy));
    // Values lie in [0, 255.5): truncate, then one up for a fraction of a half or more.
    const __m256d whole = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(v));
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, whole), half, _CMP_GE_OQ), one);
    const __m128i r = _mm256_cvttpd_epi32(_mm256_add_pd(whole, up));
    const uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(r, r), r)));
    std::memcpy(out + 3 * i, &bytes, 3);
  }
}
#endif

}  // namespace

PixelBytes warp_image(std::span<const uint8_t> source, size_t width, size_t height, const Mat3& m,
                      size_t out_width, size_t out_height) {
  // Every byte is written below, black ones too, in parallel rows: no clearing pass first.
  PixelBytes out(out_width * out_height * 3);
  if (out.empty()) return out;
  if (width == 0 || height == 0 || source.size() < width * height * 3) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return out;
  }
  const Source src{source.data(), source.size(), long(width), long(height)};
  [[maybe_unused]] bool vector_path = false;
#ifdef ZORQ_WARP_AVX2
  // Offsets are computed in size_t; the 8-byte reads need a picture of at least 8 bytes.
  vector_path = imaging::kernels::simd_enabled() && source.size() >= 8;
#endif
  auto xs = std::make_unique_for_overwrite<double[]>(out_width);
  for (size_t x = 0; x < out_width; ++x) xs[x] = double(x);
  parallel_for(out_height, rows_per_chunk(out_width), [&](size_t begin, size_t end) {
    auto sx = std::make_unique_for_overwrite<double[]>(out_width);
    auto sy = std::make_unique_for_overwrite<double[]>(out_width);
    for (size_t y = begin; y < end; ++y) {
      source_positions(m.m.data(), xs.get(), double(y), out_width, sx.get(), sy.get());
      uint8_t* o = out.data() + y * out_width * 3;
#ifdef ZORQ_WARP_AVX2
      if (vector_path) {
        sample_run_avx2(src, sx.get(), sy.get(), out_width, o);
        continue;
      }
#endif
      sample_run(src, sx.get(), sy.get(), out_width, o);
    }
  });
  return out;
}

}  // namespace zorq::geometry
