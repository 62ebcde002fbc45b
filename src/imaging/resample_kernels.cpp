// The resampling kernels beside row_kernels.cpp: the one-plane triangle filter eight rows at a
// time, and the whole-number sums for weights that are multiples of a power of two. Same rules:
// plain loops built for AVX2 and the baseline, hand-written AVX2 where the compiler falls short,
// the same bytes on every path.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "imaging/row_kernels.h"
#include "imaging/vector_loop.h"


#if defined(__x86_64__) && defined(__GNUC__)
#define ZORQ_X86_SIMD 1
#include <immintrin.h>
#define ZORQ_AVX2 __attribute__((target("avx2")))
#endif

namespace zorq::imaging::kernels {

namespace {
typedef float F8 __attribute__((vector_size(32)));

// One output column's sums for eight rows, stored down the rows.
[[gnu::always_inline]] inline void store_down(const F8& a, size_t x, float* dst, size_t pitch, size_t rows) {
  for (size_t r = 0; r < rows; ++r) dst[r * pitch + x] = a[r];
}
}  // namespace

ZORQ_VECTOR_LOOP void interleave_rows8(const uint8_t* __restrict src, size_t stride, size_t rows, size_t n,
                                  float* __restrict dst) {
  for (size_t r = 0; r < 8; ++r) {
    const uint8_t* __restrict row = src + r * stride;
    if (r < rows)
      for (size_t i = 0; i < n; ++i) dst[8 * i + r] = float(row[i]);
    else
      for (size_t i = 0; i < n; ++i) dst[8 * i + r] = 0.f;
  }
}

ZORQ_VECTOR_LOOP void weigh_columns8(const float* __restrict px, const uint32_t* __restrict first,
                                const float* __restrict w, size_t w_stride, size_t taps, size_t n,
                                float* __restrict dst, size_t pitch, size_t rows) {
  // Four columns in flight hide the adds' latency; each still sums its taps in order.
  size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    F8 a[4] = {};
    for (size_t k = 0; k < taps; ++k)
      for (size_t j = 0; j < 4; ++j) {
        F8 v;
        std::memcpy(&v, px + 8 * (size_t(first[x + j]) + k), sizeof v);
        a[j] += w[(x + j) * w_stride + k] * v;
      }
    for (size_t j = 0; j < 4; ++j) store_down(a[j], x + j, dst, pitch, rows);
  }
  for (; x < n; ++x) {
    F8 a = {};
    for (size_t k = 0; k < taps; ++k) {
      F8 v;
      std::memcpy(&v, px + 8 * (size_t(first[x]) + k), sizeof v);
      a += w[x * w_stride + k] * v;
    }
    store_down(a, x, dst, pitch, rows);
  }
}

namespace {
template <size_t Step>
[[gnu::always_inline]] inline void luma709_body(const uint8_t* __restrict src, size_t n, uint8_t* __restrict dst) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = src + Step * i;
    // Whole numbers below 2^22 are exact in floats, and the rounded quotient truncates to the
    // integer one: below k, x / 10000 stays at least 1e-4 under k, far more than half a step.
    const float x = 2126.f * float(p[0]) + 7152.f * float(p[1]) + 722.f * float(p[2]) + 5000.f;
    dst[i] = uint8_t(int32_t(x / 10000.f));
  }
}
}  // namespace

ZORQ_VECTOR_LOOP void luma709(const uint8_t* __restrict src, size_t n, size_t step, uint8_t* __restrict dst) {
  if (step == 4) luma709_body<4>(src, n, dst);
  else luma709_body<3>(src, n, dst);
}

namespace {

bool avx2_on() {
#ifdef ZORQ_X86_SIMD
  return simd_enabled();
#else
  return false;
#endif
}

// tap(k) is where tap k's inputs start; dst[i] sums w[k] * tap(k)[i], wrapping at 2^16.
template <class Tap>
void sum_u16_plain(Tap tap, const uint16_t* w, size_t taps, size_t from, size_t n, uint16_t* dst) {
  for (size_t i = from; i < n; ++i) {
    uint16_t acc = 0;
    for (size_t k = 0; k < taps; ++k) acc = uint16_t(acc + w[k] * tap(k)[i]);
    dst[i] = acc;
  }
}

#ifdef ZORQ_X86_SIMD
template <class T>
ZORQ_AVX2 inline __m256i load16(const T* p) {
  if constexpr (sizeof(T) == 1)
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  else
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 64 sums at a time in four registers, over all taps.
template <class T, class Tap>
ZORQ_AVX2 size_t sum_u16_avx2(Tap tap, const uint16_t* w, size_t taps, size_t n, uint16_t* dst) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t k = 0; k < taps; ++k) {
      const __m256i wk = _mm256_set1_epi16(int16_t(w[k]));
      const T* p = tap(k) + i;
      a0 = _mm256_add_epi16(a0, _mm256_mullo_epi16(wk, load16<T>(p)));
      a1 = _mm256_add_epi16(a1, _mm256_mullo_epi16(wk, load16<T>(p + 16)));
      a2 = _mm256_add_epi16(a2, _mm256_mullo_epi16(wk, load16<T>(p + 32)));
      a3 = _mm256_add_epi16(a3, _mm256_mullo_epi16(wk, load16<T>(p + 48)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 16), a1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), a2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 48), a3);
  }
  return i;
}

ZORQ_AVX2 size_t shift_bytes_u16_avx2(const uint16_t* src, size_t n, unsigned shift, uint8_t* dst) {
  const __m256i half = _mm256_set1_epi16(int16_t((1u << shift) >> 1));
  const __m128i count = _mm_cvtsi32_si128(int(shift));
  const __m256i top = _mm256_set1_epi16(255);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Saturating adds and the clamp give what the plain loop's 32-bit sums give.
    const __m256i lo = _mm256_min_epu16(
        _mm256_srl_epi16(_mm256_adds_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), half),
                         count),
        top);
    const __m256i hi = _mm256_min_epu16(
        _mm256_srl_epi16(
            _mm256_adds_epu16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 16)), half), count),
        top);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
  }
  return i;
}
// Halving RGB: eight pixels from 48 bytes (three of every six) per round, shuffled into 24.
ZORQ_AVX2 size_t pick_halves_avx2(const uint8_t* src, size_t n, uint8_t* dst) {
  const __m128i a_lo = _mm_setr_epi8(0, 1, 2, 6, 7, 8, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b_lo = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 3, 4, 8, 9, 10, 14);
  const __m128i b_hi = _mm_setr_epi8(15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i c_hi = _mm_setr_epi8(-1, 0, 4, 5, 6, 10, 11, 12, -1, -1, -1, -1, -1, -1, -1, -1);
  size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const uint8_t* p = src + 6 * x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * x),
                     _mm_or_si128(_mm_shuffle_epi8(a, a_lo), _mm_shuffle_epi8(b, b_lo)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 3 * x + 16),
                     _mm_or_si128(_mm_shuffle_epi8(b, b_hi), _mm_shuffle_epi8(c, c_hi)));
  }
  return x;
}
#endif

}  // namespace

void pick_pixels(const uint8_t* src, size_t gap, size_t n, uint8_t* dst) {
  size_t x = 0;
#ifdef ZORQ_X86_SIMD
  if (gap == 6 && avx2_on()) x = pick_halves_avx2(src, n, dst);
#endif
  for (; x < n; ++x) std::memcpy(dst + 3 * x, src + gap * x, 3);
}

void sum_rows_u16(const uint8_t* const* rows, const uint16_t* w, size_t taps, size_t n, uint16_t* dst) {
  auto tap = [rows](size_t k) { return rows[k]; };
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  if (avx2_on()) done = sum_u16_avx2<uint8_t>(tap, w, taps, n, dst);
#endif
  sum_u16_plain(tap, w, taps, done, n, dst);
}

void fir_u16(const uint16_t* src, const uint16_t* w, size_t taps, size_t gap, size_t n, uint16_t* dst) {
  auto tap = [src, gap](size_t k) { return src + k * gap; };
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  if (avx2_on()) done = sum_u16_avx2<uint16_t>(tap, w, taps, n, dst);
#endif
  sum_u16_plain(tap, w, taps, done, n, dst);
}

void shift_bytes_u16(const uint16_t* src, size_t n, unsigned shift, uint8_t* dst) {
  size_t i = 0;
#ifdef ZORQ_X86_SIMD
  if (avx2_on()) i = shift_bytes_u16_avx2(src, n, shift, dst);
#endif
  const uint32_t half = (1u << shift) >> 1;
  for (; i < n; ++i) dst[i] = uint8_t(std::min<uint32_t>((uint32_t(src[i]) + half) >> shift, 255u));
}

}  // namespace zorq::imaging::kernels
