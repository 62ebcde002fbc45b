// Resampling a packed RGB picture through a projective transform, bilinear in f64.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/pool.h"
#include "geometry/align_fit.h"
#include "imaging/vector_loop.h"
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
// One byte of each 64-bit lane, picked by `pick`, as an f64.
__attribute__((target("avx2"), always_inline)) inline __m256d channel(__m256i rows, __m256i pick, __m256i magic_bits,
                                                                       __m256d magic) {
  const __m256i v = _mm256_shuffle_epi8(rows, pick);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, magic_bits)), magic);
}

// Four pixels at a time, each channel of the four in one f64 vector, the same arithmetic per
// lane. A group whose pixels all have their four neighbours inside the picture reads each
// source row with one 8-byte load per pixel (its left and right neighbour); the others go the
// plain way. Offsets are 32-bit: the caller checks the picture's size.
__attribute__((target("avx2"))) void sample_run_avx2(const Source& s, const double* sx, const double* sy, size_t n,
                                                     uint8_t* out) {
  const int32_t stride = int32_t(s.w) * 3;
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
  const __m256d last_x = _mm256_set1_pd(double(s.w - 1)), last_y = _mm256_set1_pd(double(s.h - 1));
  // Whole numbers below 2^52 to and from f64 through the mantissa.
  const __m256d magic = _mm256_set1_pd(0x1p52);
  const __m256i magic_bits = _mm256_set1_epi64x(0x4330000000000000), low = _mm256_set1_epi64x(0xFF);
  __m256i pick[6];  // byte k of each 64-bit lane to that lane's low byte, the rest zero
  for (int k = 0; k < 6; ++k) {
    const char z = -1, a = char(k), b = char(8 + k);
    pick[k] = _mm256_setr_epi8(a, z, z, z, z, z, z, z, b, z, z, z, z, z, z, z, a, z, z, z, z, z, z, z, b, z, z, z, z, z, z, z);
  }
  const __m128i width = _mm_set1_epi32(int32_t(s.w)), three = _mm_set1_epi32(3);
  const __m128i last_read = _mm_set1_epi32(int32_t(s.size) - stride - 8);
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                        0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(sx + i), y = _mm256_loadu_pd(sy + i);
    const __m256d flx = _mm256_floor_pd(x), fly = _mm256_floor_pd(y);
    __m256d inner = _mm256_and_pd(_mm256_cmp_pd(flx, zero, _CMP_GE_OQ), _mm256_cmp_pd(flx, last_x, _CMP_LT_OQ));
    inner = _mm256_and_pd(inner, _mm256_cmp_pd(fly, zero, _CMP_GE_OQ));
    inner = _mm256_and_pd(inner, _mm256_cmp_pd(fly, last_y, _CMP_LT_OQ));
    __m128i at = _mm_setzero_si128();
    bool whole = _mm256_movemask_pd(inner) == 0xF;
    if (whole) {
      const __m128i ix = _mm256_cvttpd_epi32(flx), iy = _mm256_cvttpd_epi32(fly);
      at = _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(iy, width), ix), three);
      whole = _mm_movemask_epi8(_mm_cmpgt_epi32(at, last_read)) == 0;
    }
    if (!whole) {
      for (size_t k = i; k < i + 4; ++k) sample(s, sx[k], sy[k], out + 3 * k);
      continue;
    }
    // Plain loads: gathers are slow on some processors (microcode mitigations).
    alignas(16) int32_t off[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(off), at);
    uint64_t t[4], b[4];
    for (int k = 0; k < 4; ++k) {
      std::memcpy(&t[k], s.px + off[k], 8);
      std::memcpy(&b[k], s.px + off[k] + stride, 8);
    }
    const __m256i top = _mm256_setr_epi64x(int64_t(t[0]), int64_t(t[1]), int64_t(t[2]), int64_t(t[3]));
    const __m256i bottom = _mm256_setr_epi64x(int64_t(b[0]), int64_t(b[1]), int64_t(b[2]), int64_t(b[3]));
    const __m256d fx = _mm256_sub_pd(x, flx), fy = _mm256_sub_pd(y, fly);
    const __m256d gx = _mm256_sub_pd(one, fx), gy = _mm256_sub_pd(one, fy);
    __m256i pixels = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      const __m256d p00 = channel(top, pick[c], magic_bits, magic), p10 = channel(top, pick[c + 3], magic_bits, magic);
      const __m256d p01 = channel(bottom, pick[c], magic_bits, magic);
      const __m256d p11 = channel(bottom, pick[c + 3], magic_bits, magic);
      const __m256d lower = _mm256_add_pd(_mm256_mul_pd(p11, fx), _mm256_mul_pd(p01, gx));
      const __m256d upper = _mm256_add_pd(_mm256_mul_pd(p10, fx), _mm256_mul_pd(p00, gx));
      const __m256d v = _mm256_add_pd(_mm256_mul_pd(lower, fy), _mm256_mul_pd(upper, gy));
      // Values lie in [0, 255.5). Adding 2^52 rounds to the nearest whole number, halves to
      // even; a half that went down (v - t is exactly 0.5) goes one up instead.
      const __m256d near = _mm256_add_pd(v, magic);
      const __m256d t = _mm256_sub_pd(near, magic);
      const __m256i tie = _mm256_castpd_si256(_mm256_cmp_pd(_mm256_sub_pd(v, t), half, _CMP_EQ_OQ));
      const __m256i bits = _mm256_and_si256(_mm256_sub_epi64(_mm256_castpd_si256(near), tie), low);
      pixels = _mm256_or_si256(pixels, _mm256_slli_epi64(bits, 8 * c));
    }
    const __m256i packed = _mm256_shuffle_epi8(pixels, pack);
    const uint64_t first = uint64_t(_mm256_extract_epi64(packed, 0)), second = uint64_t(_mm256_extract_epi64(packed, 2));
    std::memcpy(out + 3 * i, &first, 6);
    std::memcpy(out + 3 * i + 6, &second, 6);
  }
  for (; i < n; ++i) sample(s, sx[i], sy[i], out + 3 * i);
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
  // The vector path's offsets and reads: 32-bit, and at least a row and 8 bytes more.
  vector_path = imaging::kernels::simd_enabled() && source.size() < (size_t(1) << 31) &&
                source.size() >= width * 3 + 8;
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
