// The deviates follow fdlibm's logarithm (reduction to [sqrt(2)/2, sqrt(2)), s = f / (2 + f),
// a degree-14 polynomial in s) and cosine (two-step Cody-Waite reduction by pi/2, then the
// sine or cosine kernel with the reduced tail). The AVX2 path does the same operations in
// the same order on four values at once; floats are never contracted, so both round alike.
#include "imaging/augment_noise.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "imaging/row_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define ZORQ_X86_SIMD 1
#include <immintrin.h>
#define ZORQ_AVX2 __attribute__((target("avx2")))
#define ZORQ_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#endif

namespace zorq::imaging::detail {
namespace {

constexpr double from_bits(uint64_t b) { return std::bit_cast<double>(b); }

constexpr uint64_t STEP = 0x9e3779b97f4a7c15ull;
constexpr uint64_t MIX1 = 0xbf58476d1ce4e5b9ull;
constexpr uint64_t MIX2 = 0x94d049bb133111ebull;
constexpr double TWO_PI = 6.283185307179586;
constexpr double UNIT = 0x1.0p-53;

constexpr double LN2_HI = from_bits(0x3fe62e42fee00000);
constexpr double LN2_LO = from_bits(0x3dea39ef35793c76);
constexpr double LG1 = from_bits(0x3fe5555555555593);
constexpr double LG2 = from_bits(0x3fd999999997fa04);
constexpr double LG3 = from_bits(0x3fd2492494229359);
constexpr double LG4 = from_bits(0x3fcc71c51d8e78af);
constexpr double LG5 = from_bits(0x3fc7466496cb03de);
constexpr double LG6 = from_bits(0x3fc39a09d078c69f);
constexpr double LG7 = from_bits(0x3fc2f112df3e5244);

constexpr double INVPIO2 = from_bits(0x3fe45f306dc9c883);
constexpr double PIO2_1 = from_bits(0x3ff921fb54400000);   // first 33 bits of pi/2
constexpr double PIO2_2 = from_bits(0x3dd0b4611a600000);   // next 33 bits
constexpr double PIO2_2T = from_bits(0x3ba3198a2e037073);  // pi/2 - PIO2_1 - PIO2_2

constexpr double C1 = from_bits(0x3fa555555555554c);
constexpr double C2 = from_bits(0xbf56c16c16c15177);
constexpr double C3 = from_bits(0x3efa01a019cb1590);
constexpr double C4 = from_bits(0xbe927e4f809c52ad);
constexpr double C5 = from_bits(0x3e21ee9ebdb4b1c4);
constexpr double C6 = from_bits(0xbda8fae9be8838d4);
constexpr double S1 = from_bits(0xbfc5555555555549);
constexpr double S2 = from_bits(0x3f8111111110f8a6);
constexpr double S3 = from_bits(0xbf2a01a019c161d5);
constexpr double S4 = from_bits(0x3ec71de357b1fe7d);
constexpr double S5 = from_bits(0xbe5ae5e68a2b9ceb);
constexpr double S6 = from_bits(0x3de5d93a5acfd57c);

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * MIX1;
  z = (z ^ (z >> 27)) * MIX2;
  return z ^ (z >> 31);
}

double deviate(uint64_t state, uint64_t i) {
  const uint64_t o1 = mix(state + (2 * i + 1) * STEP);
  const uint64_t o2 = mix(state + (2 * i + 2) * STEP);
  const double u1 = double((o1 >> 11) + 1) * UNIT;  // exact: at most 2^53
  const double u2 = double(o2 >> 11) * UNIT;
  return std::sqrt(-2.0 * noise_log(u1)) * noise_cos(TWO_PI * u2);
}

#ifdef ZORQ_X86_SIMD

ZORQ_AVX2_INLINE __m256i mul64(__m256i a, __m256i b) {
  // AVX2 has no 64-bit low product: a_lo b_lo + ((a_hi b_lo + a_lo b_hi) << 32).
  const __m256i lo = _mm256_mul_epu32(a, b);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                         _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
  return _mm256_add_epi64(lo, _mm256_slli_epi64(cross, 32));
}

ZORQ_AVX2_INLINE __m256i mix4(__m256i z) {
  z = mul64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), _mm256_set1_epi64x(int64_t(MIX1)));
  z = mul64(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), _mm256_set1_epi64x(int64_t(MIX2)));
  return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// A whole number below 2^52 (or a small negative one, with EXP_BITS of 1.5 * 2^52) as a double.
ZORQ_AVX2_INLINE __m256d small_to_double(__m256i v, int64_t exp_bits) {
  const __m256i e = _mm256_set1_epi64x(exp_bits);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(v, e)), _mm256_castsi256_pd(e));
}

// (o >> 11) + add, at most 2^53, times 2^-53: the two halves convert exactly and so does their sum.
ZORQ_AVX2_INLINE __m256d unit4(__m256i o, int64_t add) {
  const __m256i v = _mm256_add_epi64(_mm256_srli_epi64(o, 11), _mm256_set1_epi64x(add));
  const int64_t two52 = 0x4330000000000000;
  const __m256d hi = small_to_double(_mm256_srli_epi64(v, 32), two52);
  const __m256d lo = small_to_double(_mm256_and_si256(v, _mm256_set1_epi64x(0xffffffff)), two52);
  return _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(hi, _mm256_set1_pd(0x1.0p32)), lo), _mm256_set1_pd(UNIT));
}

ZORQ_AVX2_INLINE __m256d k(double v) { return _mm256_set1_pd(v); }

ZORQ_AVX2_INLINE __m256d log4(__m256d x) {
  const __m256i bits = _mm256_castpd_si256(x);
  __m256i hx = _mm256_srli_epi64(bits, 32);
  __m256i ke = _mm256_sub_epi64(_mm256_srli_epi64(hx, 20), _mm256_set1_epi64x(1023));
  hx = _mm256_and_si256(hx, _mm256_set1_epi64x(0xfffff));
  const __m256i i = _mm256_and_si256(_mm256_add_epi64(hx, _mm256_set1_epi64x(0x95f64)), _mm256_set1_epi64x(0x100000));
  const __m256i high = _mm256_or_si256(hx, _mm256_xor_si256(i, _mm256_set1_epi64x(0x3ff00000)));
  const __m256d xn = _mm256_castsi256_pd(
      _mm256_or_si256(_mm256_slli_epi64(high, 32), _mm256_and_si256(bits, _mm256_set1_epi64x(0xffffffff))));
  ke = _mm256_add_epi64(ke, _mm256_srli_epi64(i, 20));
  const __m256d f = _mm256_sub_pd(xn, k(1.0));
  const __m256d s = _mm256_div_pd(f, _mm256_add_pd(k(2.0), f));
  const __m256d dk = small_to_double(ke, 0x4338000000000000);
  const __m256d z = _mm256_mul_pd(s, s);
  const __m256d w = _mm256_mul_pd(z, z);
  const __m256i side = _mm256_or_si256(_mm256_sub_epi64(hx, _mm256_set1_epi64x(0x6147a)),
                                       _mm256_sub_epi64(_mm256_set1_epi64x(0x6b851), hx));
  const __m256d t1 =
      _mm256_mul_pd(w, _mm256_add_pd(k(LG2), _mm256_mul_pd(w, _mm256_add_pd(k(LG4), _mm256_mul_pd(w, k(LG6))))));
  const __m256d t2 = _mm256_mul_pd(
      z, _mm256_add_pd(k(LG1),
                       _mm256_mul_pd(w, _mm256_add_pd(k(LG3), _mm256_mul_pd(w, _mm256_add_pd(k(LG5),
                                                                                               _mm256_mul_pd(w, k(LG7))))))));
  const __m256d r = _mm256_add_pd(t2, t1);
  const __m256d hfsq = _mm256_mul_pd(_mm256_mul_pd(k(0.5), f), f);
  const __m256d hi = _mm256_mul_pd(dk, k(LN2_HI));
  const __m256d lo = _mm256_mul_pd(dk, k(LN2_LO));
  const __m256d a = _mm256_sub_pd(
      hi, _mm256_sub_pd(_mm256_sub_pd(hfsq, _mm256_add_pd(_mm256_mul_pd(s, _mm256_add_pd(hfsq, r)), lo)), f));
  const __m256d b =
      _mm256_sub_pd(hi, _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(s, _mm256_sub_pd(f, r)), lo), f));
  const __m256d use_a = _mm256_castsi256_pd(_mm256_cmpgt_epi64(side, _mm256_setzero_si256()));
  return _mm256_blendv_pd(b, a, use_a);
}

ZORQ_AVX2_INLINE __m256d cos4(__m256d x) {
  const __m256d fn = _mm256_round_pd(_mm256_add_pd(_mm256_mul_pd(x, k(INVPIO2)), k(0.5)), _MM_FROUND_TO_NEG_INF);
  const __m256d t = _mm256_sub_pd(x, _mm256_mul_pd(fn, k(PIO2_1)));
  const __m256d w0 = _mm256_mul_pd(fn, k(PIO2_2));
  const __m256d r = _mm256_sub_pd(t, w0);
  const __m256d w = _mm256_sub_pd(_mm256_mul_pd(fn, k(PIO2_2T)), _mm256_sub_pd(_mm256_sub_pd(t, r), w0));
  const __m256d y0 = _mm256_sub_pd(r, w);
  const __m256d y1 = _mm256_sub_pd(_mm256_sub_pd(r, y0), w);

  const __m256d z = _mm256_mul_pd(y0, y0);
  const __m256d zz = _mm256_mul_pd(z, z);
  // cosine kernel
  const __m256d rc = _mm256_add_pd(
      _mm256_mul_pd(z, _mm256_add_pd(k(C1), _mm256_mul_pd(z, _mm256_add_pd(k(C2), _mm256_mul_pd(z, k(C3)))))),
      _mm256_mul_pd(_mm256_mul_pd(zz, zz),
                    _mm256_add_pd(k(C4), _mm256_mul_pd(z, _mm256_add_pd(k(C5), _mm256_mul_pd(z, k(C6)))))));
  const __m256d hz = _mm256_mul_pd(k(0.5), z);
  const __m256d wc = _mm256_sub_pd(k(1.0), hz);
  const __m256d c = _mm256_add_pd(
      wc, _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(k(1.0), wc), hz),
                        _mm256_sub_pd(_mm256_mul_pd(z, rc), _mm256_mul_pd(y0, y1))));
  // sine kernel
  const __m256d rs = _mm256_add_pd(
      _mm256_add_pd(k(S2), _mm256_mul_pd(z, _mm256_add_pd(k(S3), _mm256_mul_pd(z, k(S4))))),
      _mm256_mul_pd(_mm256_mul_pd(z, zz), _mm256_add_pd(k(S5), _mm256_mul_pd(z, k(S6)))));
  const __m256d v = _mm256_mul_pd(z, y0);
  const __m256d s = _mm256_sub_pd(
      y0, _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(z, _mm256_sub_pd(_mm256_mul_pd(k(0.5), y1), _mm256_mul_pd(v, rs))),
                                      y1),
                        _mm256_mul_pd(v, k(S1))));
  // quadrant n: 0 cos, 1 -sin, 2 -cos, 3 sin
  const __m256i n = _mm256_castpd_si256(_mm256_add_pd(fn, k(0x1.0p52)));
  const __m256i odd = _mm256_slli_epi64(n, 63);
  const __m256d pick = _mm256_blendv_pd(c, s, _mm256_castsi256_pd(odd));
  const __m256i flip = _mm256_slli_epi64(_mm256_srli_epi64(_mm256_add_epi64(n, _mm256_set1_epi64x(1)), 1), 63);
  return _mm256_xor_pd(pick, _mm256_castsi256_pd(flip));
}

// States of the first outputs of values first .. first + 3.
ZORQ_AVX2_INLINE __m256i first_states(uint64_t state, size_t first) {
  const uint64_t s = state + (2 * uint64_t(first) + 1) * STEP;
  return _mm256_set_epi64x(int64_t(s + 6 * STEP), int64_t(s + 4 * STEP), int64_t(s + 2 * STEP), int64_t(s));
}

// Values are made in blocks, one short loop per stage: each stage's loop has independent
// iterations the processor can overlap, where one long loop stalls on the square root.
constexpr size_t BLOCK = 256;

// Deviates of `count` (a multiple of 4, at most BLOCK) values from `first` on into out.
ZORQ_AVX2_INLINE void deviates_block(uint64_t state, size_t first, size_t count, double* out) {
  alignas(32) double radius[BLOCK];
  __m256i s1 = first_states(state, first);
  const __m256i ahead = _mm256_set1_epi64x(int64_t(8 * STEP));
  const __m256i step = _mm256_set1_epi64x(int64_t(STEP));
  for (size_t i = 0; i < count; i += 4, s1 = _mm256_add_epi64(s1, ahead)) {
    _mm256_store_pd(radius + i, unit4(mix4(s1), 1));
    _mm256_store_pd(out + i, _mm256_mul_pd(k(TWO_PI), unit4(mix4(_mm256_add_epi64(s1, step)), 0)));
  }
  for (size_t i = 0; i < count; i += 4)
    _mm256_store_pd(radius + i, _mm256_sqrt_pd(_mm256_mul_pd(k(-2.0), log4(_mm256_load_pd(radius + i)))));
  for (size_t i = 0; i < count; i += 4)
    _mm256_store_pd(out + i, _mm256_mul_pd(_mm256_load_pd(radius + i), cos4(_mm256_load_pd(out + i))));
}

ZORQ_AVX2 void noise_deviates_avx2(uint64_t state, size_t first, size_t count, double* out) {
  alignas(32) double d[BLOCK];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(BLOCK, count - done);
    deviates_block(state, first + done, (n + 3) & ~size_t(3), d);
    std::copy_n(d, n, out + done);
    done += n;
  }
}

ZORQ_AVX2 void add_noise_avx2(float* v, size_t first, size_t count, uint64_t state, float amount) {
  alignas(32) double d[BLOCK];
  const __m128 a = _mm_set1_ps(amount);
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(BLOCK, count - done);
    deviates_block(state, first + done, (n + 3) & ~size_t(3), d);
    float* p = v + done;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
      _mm_storeu_ps(p + i, _mm_add_ps(_mm_loadu_ps(p + i), _mm_mul_ps(a, _mm256_cvtpd_ps(_mm256_load_pd(d + i)))));
    for (; i < n; ++i) p[i] = p[i] + amount * float(d[i]);
    done += n;
  }
}

#endif

}  // namespace

double noise_log(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  int64_t hx = int64_t(bits >> 32);
  int64_t ke = (hx >> 20) - 1023;
  hx &= 0xfffff;
  const int64_t i = (hx + 0x95f64) & 0x100000;
  // x scaled by a power of two into [sqrt(2)/2, sqrt(2))
  const double xn = std::bit_cast<double>((uint64_t(hx | (i ^ 0x3ff00000)) << 32) | (bits & 0xffffffffu));
  ke += i >> 20;
  const double f = xn - 1.0;
  const double s = f / (2.0 + f);
  const double dk = double(ke);
  const double z = s * s;
  const double w = z * z;
  const int64_t side = (hx - 0x6147a) | (0x6b851 - hx);
  const double t1 = w * (LG2 + w * (LG4 + w * LG6));
  const double t2 = z * (LG1 + w * (LG3 + w * (LG5 + w * LG7)));
  const double r = t2 + t1;
  const double hfsq = 0.5 * f * f;
  const double hi = dk * LN2_HI, lo = dk * LN2_LO;
  const double a = hi - ((hfsq - (s * (hfsq + r) + lo)) - f);
  const double b = hi - ((s * (f - r) - lo) - f);
  return side > 0 ? a : b;
}

double noise_cos(double x) {
  const double fn = std::floor(x * INVPIO2 + 0.5);
  // Both reduction steps always: the second costs little and covers x near a multiple of pi/2.
  const double t = x - fn * PIO2_1;
  const double w0 = fn * PIO2_2;
  const double r = t - w0;
  const double w = fn * PIO2_2T - ((t - r) - w0);
  const double y0 = r - w;
  const double y1 = (r - y0) - w;

  const double z = y0 * y0;
  const double zz = z * z;
  const double rc = z * (C1 + z * (C2 + z * C3)) + (zz * zz) * (C4 + z * (C5 + z * C6));
  const double hz = 0.5 * z;
  const double wc = 1.0 - hz;
  const double c = wc + (((1.0 - wc) - hz) + (z * rc - y0 * y1));
  const double rs = (S2 + z * (S3 + z * S4)) + (z * zz) * (S5 + z * S6);
  const double v = z * y0;
  const double s = y0 - ((z * (0.5 * y1 - v * rs) - y1) - v * S1);
  const int64_t n = int64_t(fn);
  const double pick = (n & 1) ? s : c;
  return ((n + 1) & 2) ? -pick : pick;
}

void noise_deviates(uint64_t state, size_t first, size_t count, double* out) {
#ifdef ZORQ_X86_SIMD
  if (kernels::simd_enabled()) return noise_deviates_avx2(state, first, count, out);
#endif
  for (size_t k = 0; k < count; ++k) out[k] = deviate(state, first + k);
}

void add_noise(float* v, size_t first, size_t count, uint64_t state, float amount) {
#ifdef ZORQ_X86_SIMD
  if (kernels::simd_enabled()) return add_noise_avx2(v, first, count, state, amount);
#endif
  for (size_t k = 0; k < count; ++k) v[k] = v[k] + amount * float(deviate(state, first + k));
}

}  // namespace zorq::imaging::detail
