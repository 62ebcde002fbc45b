// The deviates follow fdlibm's logarithm (reduction to [sqrt(2)/2, sqrt(2)), s = f / (2 + f),
// a degree-14 polynomial in s) and cosine (two-step Cody-Waite reduction by pi/2, then the
// sine or cosine kernel with the reduced tail). The AVX2 and AVX-512 paths do the same
// operations in the same order on four or eight values at once; floats are never
// contracted, so every path rounds alike.
#include "imaging/augment_noise.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "imaging/row_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Clang also defines __GNUC__, so it is excluded by name. Builds without this macro compile only
// the one-value path, and lanes_in_use then returns 1.
#define ZORQ_X86_SIMD 1
#include <immintrin.h>
#endif

namespace zorq::imaging::detail {
namespace {

// Constants are given as bit patterns so that no decimal conversion can round them differently.
constexpr double from_bits(uint64_t b) { return std::bit_cast<double>(b); }

// Output n of a SplitMix64 sequence, counted from 1, is mix(state + n * STEP) modulo 2^64. It can
// therefore be computed directly, without producing the outputs before it.
constexpr uint64_t STEP = 0x9e3779b97f4a7c15ull;
constexpr uint64_t MIX1 = 0xbf58476d1ce4e5b9ull;
constexpr uint64_t MIX2 = 0x94d049bb133111ebull;
constexpr double TWO_PI = 6.283185307179586;
constexpr double UNIT = 0x1.0p-53;

// ln 2 is split in two. The high part ends in enough zero bits that its product with a binary
// exponent is exact, and the low part supplies the remainder.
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

// Each xor-shift and each multiplication by an odd constant can be undone, so different inputs
// give different outputs.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * MIX1;
  z = (z ^ (z >> 27)) * MIX2;
  return z ^ (z >> 31);
}

// Box-Muller: one uniform value sets the radius and the other the angle. Deviate i uses outputs 2i
// + 1 and 2i + 2, so i = 3 takes the 7th and 8th and no two indices share one. The + 1 in u1 keeps
// it in (0, 1]: the logarithm never sees zero, and the radius stays below about 8.6, reached at u1
// = 2^-53.
double deviate(uint64_t state, uint64_t i) {
  const uint64_t o1 = mix(state + (2 * i + 1) * STEP);
  const uint64_t o2 = mix(state + (2 * i + 2) * STEP);
  const double u1 = double((o1 >> 11) + 1) * UNIT;  // exact: at most 2^53
  const double u2 = double(o2 >> 11) * UNIT;
  return std::sqrt(-2.0 * noise_log(u1)) * noise_cos(TWO_PI * u2);
}

#ifdef ZORQ_X86_SIMD

constexpr size_t BLOCK = 256;  // values per block, a multiple of every width

#define ZORQ_LANE inline __attribute__((always_inline))

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using D = __m256d;
using I = __m256i;
using M = __m256d;  // the sign bit of each lane
constexpr size_t W = 4;
ZORQ_LANE D set(double v) { return _mm256_set1_pd(v); }
ZORQ_LANE I seti(uint64_t v) { return _mm256_set1_epi64x(int64_t(v)); }
ZORQ_LANE D add(D a, D b) { return _mm256_add_pd(a, b); }
ZORQ_LANE D sub(D a, D b) { return _mm256_sub_pd(a, b); }
ZORQ_LANE D mul(D a, D b) { return _mm256_mul_pd(a, b); }
ZORQ_LANE D div(D a, D b) { return _mm256_div_pd(a, b); }
ZORQ_LANE D sqrt_lanes(D a) { return _mm256_sqrt_pd(a); }
ZORQ_LANE D floor_lanes(D a) { return _mm256_round_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
ZORQ_LANE I iadd(I a, I b) { return _mm256_add_epi64(a, b); }
ZORQ_LANE I isub(I a, I b) { return _mm256_sub_epi64(a, b); }
ZORQ_LANE I ixor(I a, I b) { return _mm256_xor_si256(a, b); }
ZORQ_LANE I iand(I a, I b) { return _mm256_and_si256(a, b); }
ZORQ_LANE I ior(I a, I b) { return _mm256_or_si256(a, b); }
ZORQ_LANE I shr(I a, int n) { return _mm256_srli_epi64(a, n); }
ZORQ_LANE I shl(I a, int n) { return _mm256_slli_epi64(a, n); }
ZORQ_LANE D as_d(I a) { return _mm256_castsi256_pd(a); }
ZORQ_LANE I as_i(D a) { return _mm256_castpd_si256(a); }
ZORQ_LANE M gt0(I a) { return as_d(_mm256_cmpgt_epi64(a, _mm256_setzero_si256())); }
// Moves the lowest bit into the sign bit, the only bit select looks at. The other bits of the mask
// are not meaningful here, so it must not be used as a full bit mask.
ZORQ_LANE M odd(I a) { return as_d(shl(a, 63)); }
// The blend takes its second operand where the sign bit is set, hence the swapped order.
ZORQ_LANE D select(M m, D yes, D no) { return _mm256_blendv_pd(no, yes, m); }
// Aligned access: p must lie on a 32-byte boundary, here and in stored and loadi.
ZORQ_LANE D loadd(const double* p) { return _mm256_load_pd(p); }
ZORQ_LANE void stored(double* p, D v) { _mm256_store_pd(p, v); }
ZORQ_LANE I loadi(const uint64_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
// No 64-bit low product in AVX2: a_lo b_lo + ((a_hi b_lo + a_lo b_hi) << 32).
ZORQ_LANE I mul64(I a, I b) {
  // _mm256_mul_epu32 reads just the low 32 bits of each lane, so a and b need no masking. The
  // product of the high halves would start at bit 64 and drops out. For a = 2^32 + 3 and b = 5,
  // cross is 5 and the result is 5 * 2^32 + 15.
  const I cross = iadd(_mm256_mul_epu32(shr(a, 32), b), _mm256_mul_epu32(a, shr(b, 32)));
  return iadd(_mm256_mul_epu32(a, b), shl(cross, 32));
}
// ((o >> 11) + add) 2^-53, the whole number at most 2^53: its two halves convert exactly
// (as mantissas of 2^52) and so does their sum.
ZORQ_LANE D unit_lanes(I o, uint64_t add_one) {
  const I v = iadd(shr(o, 11), seti(add_one));
  // This is the bit pattern of 2^52. Putting a 32-bit whole number n in its low bits gives the
  // double 2^52 + n, and subtracting 2^52 leaves n; AVX2 has no direct conversion from 64-bit
  // integers.
  const I two52 = seti(0x4330000000000000);
  const D hi = sub(as_d(ior(shr(v, 32), two52)), as_d(two52));
  const D lo = sub(as_d(ior(iand(v, seti(0xffffffff)), two52)), as_d(two52));
  return mul(add(mul(hi, set(0x1.0p32)), lo), set(UNIT));
}
// Narrows to float before multiplying, as the scalar loop in add_noise does. Scaling in double
// first would round differently.
ZORQ_LANE void add_scaled(float* p, D d, float amount) {
  _mm_storeu_ps(p, _mm_add_ps(_mm_loadu_ps(p), _mm_mul_ps(_mm_set1_ps(amount), _mm256_cvtpd_ps(d))));
}
#include "imaging/augment_noise_lanes.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
namespace avx512 {
using D = __m512d;
using I = __m512i;
using M = __mmask8;
constexpr size_t W = 8;
// Every lane on: the unmasked forms leave GCC 12 warning about their undefined fill.
constexpr __mmask8 ALL = 0xff;
ZORQ_LANE D set(double v) { return _mm512_set1_pd(v); }
ZORQ_LANE I seti(uint64_t v) { return _mm512_set1_epi64(int64_t(v)); }
ZORQ_LANE D add(D a, D b) { return _mm512_add_pd(a, b); }
ZORQ_LANE D sub(D a, D b) { return _mm512_sub_pd(a, b); }
ZORQ_LANE D mul(D a, D b) { return _mm512_mul_pd(a, b); }
ZORQ_LANE D div(D a, D b) { return _mm512_div_pd(a, b); }
ZORQ_LANE D sqrt_lanes(D a) { return _mm512_maskz_sqrt_pd(ALL, a); }
ZORQ_LANE D floor_lanes(D a) { return _mm512_maskz_roundscale_pd(ALL, a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
ZORQ_LANE I iadd(I a, I b) { return _mm512_add_epi64(a, b); }
ZORQ_LANE I isub(I a, I b) { return _mm512_sub_epi64(a, b); }
ZORQ_LANE I ixor(I a, I b) { return _mm512_xor_si512(a, b); }
ZORQ_LANE I iand(I a, I b) { return _mm512_and_si512(a, b); }
ZORQ_LANE I ior(I a, I b) { return _mm512_or_si512(a, b); }
ZORQ_LANE I shr(I a, int n) { return _mm512_maskz_srli_epi64(ALL, a, unsigned(n)); }
ZORQ_LANE I shl(I a, int n) { return _mm512_maskz_slli_epi64(ALL, a, unsigned(n)); }
ZORQ_LANE D as_d(I a) { return _mm512_castsi512_pd(a); }
ZORQ_LANE I as_i(D a) { return _mm512_castpd_si512(a); }
// Masks here hold one bit per lane rather than a vector, so M may only be handled through gt0, odd
// and select.
ZORQ_LANE M gt0(I a) { return _mm512_cmpgt_epi64_mask(a, _mm512_setzero_si512()); }
ZORQ_LANE M odd(I a) { return _mm512_test_epi64_mask(a, seti(1)); }
ZORQ_LANE D select(M m, D yes, D no) { return _mm512_mask_blend_pd(m, no, yes); }
// Aligned access again, now on a 64-byte boundary.
ZORQ_LANE D loadd(const double* p) { return _mm512_load_pd(p); }
ZORQ_LANE void stored(double* p, D v) { _mm512_store_pd(p, v); }
ZORQ_LANE I loadi(const uint64_t* p) { return _mm512_load_si512(p); }
// This product and the conversion in unit_lanes are AVX-512DQ instructions, which is why
// widest_lanes tests for DQ as well as F.
ZORQ_LANE I mul64(I a, I b) { return _mm512_mullo_epi64(a, b); }
ZORQ_LANE D unit_lanes(I o, uint64_t add_one) {
  return mul(_mm512_cvtepu64_pd(iadd(shr(o, 11), seti(add_one))), set(UNIT));  // exact: at most 2^53
}
ZORQ_LANE void add_scaled(float* p, D d, float amount) {
  _mm256_storeu_ps(p, _mm256_add_ps(_mm256_loadu_ps(p), _mm256_mul_ps(_mm256_set1_ps(amount), _mm512_maskz_cvtpd_ps(ALL, d))));
}
#include "imaging/augment_noise_lanes.inc"
}  // namespace avx512
#pragma GCC pop_options

#undef ZORQ_LANE

// The processor is queried once and the answer kept. A machine with AVX-512F but without DQ falls
// back to four lanes if it has AVX2.
unsigned widest_lanes() {
  static const unsigned widest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return 8u;
    return __builtin_cpu_supports("avx2") ? 4u : 1u;
  }();
  return widest;
}

#endif

// Upper bound on the lane count, shared by all threads; 8 imposes no limit. Relaxed loads are
// enough because no other data is published through it.
std::atomic<unsigned> g_lane_limit{8};

unsigned lanes_in_use() {
  unsigned most = 1;
#ifdef ZORQ_X86_SIMD
  if (kernels::simd_enabled()) most = std::min(widest_lanes(), g_lane_limit.load(std::memory_order_relaxed));
#endif
  // Rounds down to a width that has an implementation: a limit of 6 gives 4, while 3 or 0 gives 1.
  return most >= 8 ? 8 : most >= 4 ? 4 : 1;
}

}  // namespace

// Expects a positive, finite, normal x; zero, negatives, infinities and NaN get no special
// handling. deviate passes values from 2^-53 to 1.
double noise_log(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  int64_t hx = int64_t(bits >> 32);
  int64_t ke = (hx >> 20) - 1023;
  hx &= 0xfffff;
  // i is 0x100000 when the mantissa is about sqrt(2) or more, which halves xn and adds one to the
  // exponent. For x = 1.5, xn becomes 0.75 and ke becomes 1; for x = 1.25, i is 0 and both stay as
  // they are.
  const int64_t i = (hx + 0x95f64) & 0x100000;
  // x scaled by a power of two into [sqrt(2)/2, sqrt(2))
  const double xn = std::bit_cast<double>((uint64_t(hx | (i ^ 0x3ff00000)) << 32) | (bits & 0xffffffffu));
  ke += i >> 20;
  const double f = xn - 1.0;
  const double s = f / (2.0 + f);
  const double dk = double(ke);
  const double z = s * s;
  const double w = z * z;
  // The OR is negative if either difference is, so side is positive only for mantissas of roughly
  // 1.38 to 1.42. There form a, which splits off f * f / 2, is used. Both forms are computed
  // without a branch, which suits lanes that choose differently.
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
  // Nearest multiple of pi/2. deviate passes angles from 0 to 2 pi, so fn runs from 0 to 4 and its
  // product with the 33-bit PIO2_1 is exact. Huge or non-finite x is not catered for.
  const double fn = std::floor(x * INVPIO2 + 0.5);
  // Both reduction steps always: the second costs little and covers x near a multiple of pi/2.
  const double t = x - fn * PIO2_1;
  const double w0 = fn * PIO2_2;
  const double r = t - w0;
  // (t - r) - w0 is the rounding error of the subtraction above. Folding it into the tail lets y0
  // + y1 hold the reduced angle more precisely than one double; regrouping these terms would lose
  // that.
  const double w = fn * PIO2_2T - ((t - r) - w0);
  const double y0 = r - w;
  const double y1 = (r - y0) - w;

  const double z = y0 * y0;
  const double zz = z * z;
  const double rc = z * (C1 + z * (C2 + z * C3)) + (zz * zz) * (C4 + z * (C5 + z * C6));
  const double hz = 0.5 * z;
  const double wc = 1.0 - hz;
  // (1.0 - wc) - hz recovers what was rounded away when hz was taken from 1.
  const double c = wc + (((1.0 - wc) - hz) + (z * rc - y0 * y1));
  const double rs = (S2 + z * (S3 + z * S4)) + (z * zz) * (S5 + z * S6);
  const double v = z * y0;
  const double s = y0 - ((z * (0.5 * y1 - v * rs) - y1) - v * S1);
  // The quadrant picks the kernel and sign: n modulo 4 of 0, 1, 2, 3 gives c, -s, -c, s. For x =
  // 3, fn is 2 and y0 about -0.1416, so the result is -c, about -0.99.
  const int64_t n = int64_t(fn);
  const double pick = (n & 1) ? s : c;
  return ((n + 1) & 2) ? -pick : pick;
}

// Returns the previous limit so that a caller can put it back.
unsigned set_noise_lanes(unsigned most) { return g_lane_limit.exchange(most); }

// out[k] receives deviate first + k, which depends only on state and that index. A range can thus
// be split into pieces, in any order, if each piece passes its own first.
void noise_deviates(uint64_t state, size_t first, size_t count, double* out) {
  switch (lanes_in_use()) {
#ifdef ZORQ_X86_SIMD
    case 8: return avx512::noise_deviates_lanes(state, first, count, out);
    case 4: return avx2::noise_deviates_lanes(state, first, count, out);
#endif
    default:
      for (size_t k = 0; k < count; ++k) out[k] = deviate(state, first + k);
  }
}

// Adds in place without clamping. v points at the first value to change and is not offset by
// first: with first = 100, v[0] gets deviate 100.
void add_noise(float* v, size_t first, size_t count, uint64_t state, float amount) {
  switch (lanes_in_use()) {
#ifdef ZORQ_X86_SIMD
    case 8: return avx512::add_noise_lanes(v, first, count, state, amount);
    case 4: return avx2::add_noise_lanes(v, first, count, state, amount);
#endif
    default:
      for (size_t k = 0; k < count; ++k) v[k] = v[k] + amount * float(deviate(state, first + k));
  }
}

}  // namespace zorq::imaging::detail
