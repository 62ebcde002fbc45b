// The Gaussian tap kernels of row_kernels.h: plain loops built for AVX2 and the baseline, and
// sixteen-lane AVX-512 blocks where the processor has them, all with the same products and
// sums in the same order.
#include <cstddef>
#include <cstring>

#include "imaging/row_kernels.h"
#include "imaging/vector_loop.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define ZORQ_X86_SIMD 1
#include <immintrin.h>
#endif

namespace zorq::imaging::kernels {

namespace {

typedef float F8 __attribute__((vector_size(32)));

// K * 8 values' sums kept in K 8-float vectors across all taps (GCC vector types, lowered to
// whatever the build target has): with K = 8 enough sums are in flight to hide the adds'
// latency. Every value is summed over the taps in order, whatever the block.
template <size_t K, class Tap>
[[gnu::always_inline]] inline void fir_blocks(Tap tap, const float* __restrict w, size_t taps, size_t& x, size_t n,
                                              float* __restrict dst) {
  if (taps == 0) return;  // the plain loop writes the zeros
  const F8 zero = {};
  for (; x + 8 * K <= n; x += 8 * K) {
    // The first tap starts the sums: 0 + w0 * v, in that order's rounding (no zeroed array,
    // which GCC clears with a slow string store each block).
    F8 a[K];
    for (size_t k = 0; k < K; ++k) {
      F8 v;
      std::memcpy(&v, tap(0) + x + 8 * k, sizeof v);
      a[k] = zero + w[0] * v;
    }
    for (size_t j = 1; j < taps; ++j) {
      const float wj = w[j];
      const float* s = tap(j) + x;
      for (size_t k = 0; k < K; ++k) {
        F8 v;
        std::memcpy(&v, s + 8 * k, sizeof v);
        a[k] += wj * v;
      }
    }
    std::memcpy(dst + x, a, sizeof a);
  }
}

// Both FIR kernels: tap(j) is where the inputs of tap j start, tap(j)[x] the one for dst[x].
template <class Tap>
[[gnu::always_inline]] inline void fir_body(Tap tap, const float* __restrict w, size_t taps, size_t n,
                                            float* __restrict dst) {
  size_t x = 0;
  fir_blocks<8>(tap, w, taps, x, n, dst);
  fir_blocks<2>(tap, w, taps, x, n, dst);
  for (; x < n; ++x) {
    float acc = 0.f;
    for (size_t j = 0; j < taps; ++j) acc += w[j] * tap(j)[x];
    dst[x] = acc;
  }
}

}  // namespace

static ZORQ_VECTOR_LOOP void fir_row_lanes(const float* __restrict src, const float* __restrict w, size_t taps, size_t n,
                                    float* __restrict dst) {
  fir_body([src](size_t j) { return src + j; }, w, taps, n, dst);
}

#if defined(ZORQ_X86_SIMD) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_FIR_AVX512 1
// No fused multiply-add on the AVX-512 path either: the products and sums stay separate.
// fir_row's and fir_rows' blocks of 128 values, tap(j) as in fir_body: pixels [0, returned).
template <class Tap>
static __attribute__((target("avx512f"))) size_t fir_avx512(Tap tap, const float* w, size_t taps, size_t n,
                                                            float* dst) {
  constexpr size_t K = 8;
  size_t x = 0;
  if (taps == 0) return 0;
  for (; x + 16 * K <= n; x += 16 * K) {
    __m512 a[K];
    const __m512 w0 = _mm512_set1_ps(w[0]);
    for (size_t k = 0; k < K; ++k)
      a[k] = _mm512_add_ps(_mm512_setzero_ps(), _mm512_mul_ps(w0, _mm512_loadu_ps(tap(0) + x + 16 * k)));
    for (size_t j = 1; j < taps; ++j) {
      const __m512 wj = _mm512_set1_ps(w[j]);
      const float* s = tap(j) + x;
      for (size_t k = 0; k < K; ++k) a[k] = _mm512_add_ps(a[k], _mm512_mul_ps(wj, _mm512_loadu_ps(s + 16 * k)));
    }
    for (size_t k = 0; k < K; ++k) _mm512_storeu_ps(dst + x + 16 * k, a[k]);
  }
  return x;
}

// fir_rows2's blocks of 64 values: pixels [0, returned).
static __attribute__((target("avx512f"))) size_t fir_rows2_avx512(const float* const* rows, const float* w, size_t taps,
                                                           size_t n, float* o0, float* o1) {
  constexpr size_t K = 4;
  size_t x = 0;
  for (; x + 16 * K <= n; x += 16 * K) {
    __m512 a[K], b[K];
    const __m512 w0 = _mm512_set1_ps(w[0]), w1 = _mm512_set1_ps(w[1]);
    for (size_t k = 0; k < K; ++k) a[k] = _mm512_mul_ps(w0, _mm512_loadu_ps(rows[0] + x + 16 * k));
    for (size_t k = 0; k < K; ++k) {
      const __m512 v = _mm512_loadu_ps(rows[1] + x + 16 * k);
      a[k] = _mm512_add_ps(a[k], _mm512_mul_ps(w1, v));
      b[k] = _mm512_mul_ps(w0, v);
    }
    for (size_t j = 2; j < taps; ++j) {
      const __m512 wa = _mm512_set1_ps(w[j]), wb = _mm512_set1_ps(w[j - 1]);
      const float* src = rows[j] + x;
      for (size_t k = 0; k < K; ++k) {
        const __m512 v = _mm512_loadu_ps(src + 16 * k);
        a[k] = _mm512_add_ps(a[k], _mm512_mul_ps(wa, v));
        b[k] = _mm512_add_ps(b[k], _mm512_mul_ps(wb, v));
      }
    }
    const __m512 wl = _mm512_set1_ps(w[taps - 1]);
    for (size_t k = 0; k < K; ++k)
      b[k] = _mm512_add_ps(b[k], _mm512_mul_ps(wl, _mm512_loadu_ps(rows[taps] + x + 16 * k)));
    for (size_t k = 0; k < K; ++k) {
      _mm512_storeu_ps(o0 + x + 16 * k, a[k]);
      _mm512_storeu_ps(o1 + x + 16 * k, b[k]);
    }
  }
  return x;
}
#endif

void fir_row(const float* src, const float* w, size_t taps, size_t n, float* dst) {
  size_t x = 0;
#ifdef ZORQ_FIR_AVX512
  if (avx512_enabled()) x = fir_avx512([src](size_t j) { return src + j; }, w, taps, n, dst);
#endif
  if (x < n) fir_row_lanes(src + x, w, taps, n - x, dst + x);
}

// Columns [x0, n).
static ZORQ_VECTOR_LOOP void fir_rows_lanes(const float* const* __restrict rows, const float* __restrict w, size_t taps,
                                     size_t x0, size_t n, float* __restrict dst) {
  fir_body([rows, x0](size_t j) { return rows[j] + x0; }, w, taps, n - x0, dst + x0);
}

void fir_rows(const float* const* rows, const float* w, size_t taps, size_t n, float* dst) {
  size_t x = 0;
#ifdef ZORQ_FIR_AVX512
  if (avx512_enabled()) x = fir_avx512([rows](size_t j) { return rows[j]; }, w, taps, n, dst);
#endif
  if (x < n) fir_rows_lanes(rows, w, taps, x, n, dst);
}

// Columns [x0, n).
static ZORQ_VECTOR_LOOP void fir_rows2_lanes(const float* const* __restrict rows, const float* __restrict w, size_t taps,
                                      size_t x0, size_t n, float* __restrict o0, float* __restrict o1) {
  constexpr size_t K = 4;
  size_t x = x0;
  for (; x + 8 * K <= n; x += 8 * K) {
    F8 a[K], b[K], v;
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) {
      std::memcpy(&v, rows[0] + x + 8 * k, sizeof v);
      a[k] = w[0] * v;
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) {
      std::memcpy(&v, rows[1] + x + 8 * k, sizeof v);
      a[k] += w[1] * v;
      b[k] = w[0] * v;
    }
    for (size_t j = 2; j < taps; ++j) {
      const float wa = w[j], wb = w[j - 1];
      const float* src = rows[j] + x;
#pragma GCC unroll 8
      for (size_t k = 0; k < K; ++k) {
        std::memcpy(&v, src + 8 * k, sizeof v);
        a[k] += wa * v;
        b[k] += wb * v;
      }
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) {
      std::memcpy(&v, rows[taps] + x + 8 * k, sizeof v);
      b[k] += w[taps - 1] * v;
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) {
      std::memcpy(o0 + x + 8 * k, &a[k], sizeof v);
      std::memcpy(o1 + x + 8 * k, &b[k], sizeof v);
    }
  }
  for (; x < n; ++x) {
    float a = w[0] * rows[0][x], b = w[0] * rows[1][x];
    for (size_t j = 1; j < taps; ++j) {
      a += w[j] * rows[j][x];
      b += w[j] * rows[j + 1][x];
    }
    o0[x] = a;
    o1[x] = b;
  }
}

void fir_rows2(const float* const* rows, const float* w, size_t taps, size_t n, float* o0, float* o1) {
  size_t x = 0;
#ifdef ZORQ_FIR_AVX512
  if (avx512_enabled()) x = fir_rows2_avx512(rows, w, taps, n, o0, o1);
#endif
  if (x < n) fir_rows2_lanes(rows, w, taps, x, n, o0, o1);
}

}  // namespace zorq::imaging::kernels
