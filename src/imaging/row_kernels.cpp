/*
 * Turns rows of pixels into other rows: RGBA and RGB, luma and 0/1 mask planes, resampled or
 * normalised floats, box averages and table look-ups. Several kernels pair a hand-written AVX2
 * loop, which returns how far it got, with a plain loop that takes over from there and can also do
 * the whole row alone. The shared switch g_simd, read through simd_on, chooses between them on
 * each call. Two steps must come first: weigh_columns reads weights laid out by
 * spread_column_weights, and the box averages need a Divider from make_divider.
 */
#include "imaging/row_kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/pixel_math.h"
#include "imaging/vector_loop.h"


#if defined(__x86_64__) && defined(__GNUC__)
// Needs the GCC-style target attribute and CPU builtins as well as x86-64; elsewhere the
// intrinsics are left out and the plain loops do the work.
#define ZORQ_X86_SIMD 1
#include <immintrin.h>
#endif

namespace zorq::imaging::kernels {
namespace {

bool cpu_has_avx2() {
#ifdef ZORQ_X86_SIMD
  // A function-local static, so the processor is asked once and initialisation is thread-safe;
  // later calls just read the flag.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

std::atomic<int> g_simd{-1};  // -1: whatever the processor has

// A negative value means no choice has been made and defers to the processor. A stored 1 needs no
// second processor check, because set_simd stores 1 only when AVX2 is present.
bool simd_on() {
  const int v = g_simd.load(std::memory_order_relaxed);
  return v < 0 ? cpu_has_avx2() : v != 0;
}

}  // namespace

bool simd_enabled() { return simd_on(); }

bool avx512_enabled() {
#ifdef ZORQ_X86_SIMD
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  // The processor's answer is cached but the switch is read each time, so set_simd(false) turns
  // this off too.
  return has && simd_on();
#else
  return false;
#endif
}

// Returns whether the processor has AVX2, not the new state: set_simd(false) on an AVX2 machine
// returns true. Asking for AVX2 where it is absent stores 0, which keeps the intrinsics from
// running there.
bool set_simd(bool enabled) {
  g_simd.store(enabled && cpu_has_avx2() ? 1 : 0);
  return cpu_has_avx2();
}

static void rgb_to_rgba_plain(const uint8_t* __restrict src, size_t n, uint8_t* __restrict dst) {
  for (size_t x = 0; x < n; ++x) {
    dst[4 * x] = src[3 * x];
    dst[4 * x + 1] = src[3 * x + 1];
    dst[4 * x + 2] = src[3 * x + 2];
    dst[4 * x + 3] = 255;
  }
}

static void rgba_to_rgb_plain(const uint8_t* __restrict src, size_t n, uint8_t* __restrict dst) {
  for (size_t x = 0; x < n; ++x) {
    dst[3 * x] = src[4 * x];
    dst[3 * x + 1] = src[4 * x + 1];
    dst[3 * x + 2] = src[4 * x + 2];
  }
}

// Samples are put together from two bytes, low byte first, so src needs no 16-bit alignment. Codes
// above white are clipped: with white 4095, code 8190 gives 510 and then 255. With white 65535,
// code 32768 gives about 127.502, which truncates to 127 and rounds up to 128. The range stated
// below holds for a white of at least 1.
ZORQ_VECTOR_LOOP void gray16_to_rgba(const uint8_t* __restrict src, size_t n, float white, uint8_t* __restrict dst) {
  for (size_t x = 0; x < n; ++x) {
    const uint32_t c = uint32_t(src[2 * x]) | (uint32_t(src[2 * x + 1]) << 8);
    // 0 <= v <= 65535 * 255 here, so the cast is exact in range and the clamp is integral.
    const float v = float(c) / white * 255.f;
    int t = int(v);
    t += (v - float(t)) >= 0.5f ? 1 : 0;
    const uint8_t g = uint8_t(std::min(t, 255));
    dst[4 * x] = g;
    dst[4 * x + 1] = g;
    dst[4 * x + 2] = g;
    dst[4 * x + 3] = 255;
  }
}

// The weights add up to 1000 and the 500 rounds to nearest, so the result cannot pass 255. Pure
// red gives 299 * 255 + 500 = 76745, stored as 76.
static void luma_rgb_plain(const uint8_t* __restrict src, size_t n, uint8_t* __restrict dst) {
  for (size_t x = 0; x < n; ++x)
    dst[x] = uint8_t((299u * src[3 * x] + 587u * src[3 * x + 1] + 114u * src[3 * x + 2] + 500u) / 1000u);
}

static void luma_rgba_plain(const uint8_t* __restrict src, size_t n, uint8_t* __restrict dst) {
  for (size_t x = 0; x < n; ++x)
    dst[x] = uint8_t((299u * src[4 * x] + 587u * src[4 * x + 1] + 114u * src[4 * x + 2] + 500u) / 1000u);
}

// Compares the unrounded sum with half of the largest one, 255000. Grey 127 gives 127000 and 0,
// grey 128 gives 128000 and 1. This is not the same as testing the luma byte: a sum of exactly
// 127500 rounds to luma 128 but is 0 here.
static void mask_rgb_plain(const uint8_t* __restrict src, size_t n, uint8_t* __restrict dst) {
  for (size_t x = 0; x < n; ++x)
    dst[x] = (299u * src[3 * x] + 587u * src[3 * x + 1] + 114u * src[3 * x + 2]) > 127500u ? 1 : 0;
}

static void mask_rgba_plain(const uint8_t* __restrict src, size_t n, uint8_t* __restrict dst) {
  for (size_t x = 0; x < n; ++x)
    dst[x] = (299u * src[4 * x] + 587u * src[4 * x + 1] + 114u * src[4 * x + 2]) > 127500u ? 1 : 0;
}

// A pixel is stored as one 32-bit word: R in the low byte, alpha in the high one.
static_assert(std::endian::native == std::endian::little);

// Writes two results: plane is overwritten with 0 or 1, and rgba gets black or white. Since the
// grey values are gone afterwards, a second threshold needs a fresh plane. With level 127 and no
// invert, a value of 128 becomes 1 and white. A null alpha_from means opaque output; otherwise
// alpha is copied from that RGBA row.
ZORQ_VECTOR_LOOP void binarise_rgba(uint8_t* plane, size_t n, uint8_t level, bool invert,
                               const uint8_t* __restrict alpha_from, uint8_t* __restrict rgba) {
  const uint32_t flip = invert ? 1u : 0u;
  if (alpha_from) {
    for (size_t x = 0; x < n; ++x) {
      const uint32_t f = (plane[x] > level ? 1u : 0u) ^ flip;
      plane[x] = uint8_t(f);
      // Multiplying by f, which is 0 or 1, gives 0x000000 or 0xFFFFFF without a branch, and the
      // top byte stays free for alpha.
      const uint32_t word = 0x00FFFFFFu * f | uint32_t(alpha_from[4 * x + 3]) << 24;
      std::memcpy(rgba + 4 * x, &word, 4);
    }
  } else {
    for (size_t x = 0; x < n; ++x) {
      const uint32_t f = (plane[x] > level ? 1u : 0u) ^ flip;
      plane[x] = uint8_t(f);
      const uint32_t word = 0x00FFFFFFu * f | 0xFF000000u;
      std::memcpy(rgba + 4 * x, &word, 4);
    }
  }
}

// Index i is absolute, so the loop can start at `from` where the AVX2 loop stopped. It reads
// exactly three bytes per source pixel and so can also handle the columns at the row's end, where
// a 4-byte read would leave the row. Values 100 and 200 with weight 0.25 give 125.
static void resize_columns_plain(const uint8_t* __restrict row, const uint32_t* __restrict off0,
                                 const uint32_t* __restrict off1, const float* __restrict wx, size_t from, size_t n,
                                 float* __restrict r, float* __restrict g, float* __restrict b) {
  float* planes[3] = {r, g, b};
  for (size_t i = from; i < n; ++i) {
    const uint8_t* p0 = row + off0[i];
    const uint8_t* p1 = row + off1[i];
    for (int c = 0; c < 3; ++c) {
      const float v0 = float(p0[c]);
      planes[c][i] = (float(p1[c]) - v0) * wx[i] + v0;
    }
  }
}

ZORQ_VECTOR_LOOP void resize_rows(const float* const top[3], const float* const bot[3], float wy, size_t n,
                             uint8_t* __restrict rgba) {
  // The plane pointers are copied into restrict locals so the compiler may assume that writing
  // rgba does not change them, which it needs to vectorise the loop.
  const float* __restrict t0 = top[0];
  const float* __restrict t1 = top[1];
  const float* __restrict t2 = top[2];
  const float* __restrict b0 = bot[0];
  const float* __restrict b1 = bot[1];
  const float* __restrict b2 = bot[2];
  // A lerp of two values in 0..255 with 0 <= wy <= 1 stays in 0..255: truncate, then
  // add one for a fraction of a half or more.
  auto round = [](float v) {
    const uint32_t t = uint32_t(int32_t(v));
    return t + ((v - float(int32_t(t))) >= 0.5f ? 1u : 0u);
  };
  for (size_t i = 0; i < n; ++i) {
    const uint32_t R = round((b0[i] - t0[i]) * wy + t0[i]);
    const uint32_t G = round((b1[i] - t1[i]) * wy + t1[i]);
    const uint32_t B = round((b2[i] - t2[i]) * wy + t2[i]);
    // R goes in the low byte and alpha in the high one, which lands as R, G, B, 255 in memory only
    // on a little-endian machine; the static_assert above guards this.
    const uint32_t px = R | (G << 8) | (B << 16) | 0xFF000000u;
    std::memcpy(rgba + 4 * i, &px, 4);
  }
}

namespace {
// Four floats as one compiler vector, so the plain resampling loop gets element-wise + and *
// without processor-specific intrinsics.
typedef float F4 __attribute__((vector_size(16)));
}  // namespace

// Each pixel takes four floats whatever the source step, so pixel x starts at dst + 4 * x. The
// spare lane is zero, even for RGBA input, so source alpha never enters the weighted sums.
static void widen_pixels_plain(const uint8_t* __restrict src, size_t n, size_t step, float* __restrict dst) {
  for (size_t x = 0; x < n; ++x) {
    dst[4 * x] = src[step * x];
    dst[4 * x + 1] = src[step * x + 1];
    dst[4 * x + 2] = src[step * x + 2];
    dst[4 * x + 3] = 0.f;
  }
}

// Repeats each weight four times, once per lane of a pixel, and puts pixels x and x + 1 (x even)
// side by side for each tap, so one 8-float load weighs both. With 3 taps, pixel 3 and tap 1 start
// at ((3 / 2) * 3 + 1) * 8 + 4 = 36. The output needs (n + 1) / 2 * taps * 8 floats; for an odd n
// the partner half of the last pair is left unwritten.
void spread_column_weights(const float* w, size_t stride, size_t taps, size_t n, float* out) {
  for (size_t x = 0; x < n; ++x)
    for (size_t k = 0; k < taps; ++k)
      std::fill_n(out + ((x / 2) * taps + k) * 8 + (x % 2) * 4, 4, w[x * stride + k]);
}

// The weight vector of pixel x, tap k, in the spread layout.
static inline const float* spread_at(const float* w4, size_t taps, size_t x, size_t k) {
  // Must stay the same formula as the one in spread_column_weights, and the AVX2 loop relies on
  // this layout too.
  return w4 + ((x / 2) * taps + k) * 8 + (x % 2) * 4;
}

// Sums `taps` neighbouring pixels from first[x] on, so px must hold pixels up to first[x] + taps -
// 1. Output is packed three floats per pixel but stored four at a time: pixel 0 writes floats 0 to
// 3 and pixel 1 rewrites float 3. The last pixel has no follower, so dst needs room for 3 * n + 1
// floats.
static void weigh_columns_plain(const float* __restrict px, const uint32_t* __restrict first,
                                const float* __restrict w4, size_t taps, size_t from, size_t n,
                                float* __restrict dst) {
  // A pixel's three channels (and a spare lane) in one vector; four pixels in flight hide the
  // adds' latency. Stores overlap by one float, so they go left to right.
  size_t x = from;
  for (; x + 4 <= n; x += 4) {
    F4 a[4] = {};
    for (size_t k = 0; k < taps; ++k)
      for (size_t j = 0; j < 4; ++j) {
        F4 v, w;
        // Copied through memcpy because neither pixels nor weights are required to be 16-byte
        // aligned, which a direct F4 access would assume.
        std::memcpy(&v, px + 4 * (size_t(first[x + j]) + k), sizeof v);
        std::memcpy(&w, spread_at(w4, taps, x + j, k), sizeof w);
        a[j] += w * v;
      }
    for (size_t j = 0; j < 4; ++j) std::memcpy(dst + 3 * (x + j), &a[j], sizeof a[j]);
  }
  for (; x < n; ++x) {
    F4 a = {};
    for (size_t k = 0; k < taps; ++k) {
      F4 v, w;
      std::memcpy(&v, px + 4 * (size_t(first[x]) + k), sizeof v);
      std::memcpy(&w, spread_at(w4, taps, x, k), sizeof w);
      a += w * v;
    }
    std::memcpy(dst + 3 * x, &a, sizeof a);
  }
}

static void round_bytes_plain(const float* __restrict src, size_t n, uint8_t* __restrict dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = detail::round_u8(src[i]);
}

// Splits interleaved pixels into three planes, each with its own scale and offset. With a step of
// 4 the alpha byte is skipped.
static void normalise_pixels_plain(const uint8_t* __restrict src, size_t n, size_t step, const float* scale,
                                   const float* offset, float* __restrict r, float* __restrict g,
                                   float* __restrict b) {
  for (size_t x = 0; x < n; ++x) {
    r[x] = float(src[step * x]) * scale[0] + offset[0];
    g[x] = float(src[step * x + 1]) * scale[1] + offset[1];
    b[x] = float(src[step * x + 2]) * scale[2] + offset[2];
  }
}

// Interpolates between two rows and then normalises, in one pass. Here n counts floats, not
// pixels. Values 100 and 200 with f = 0.25 give 125; scale 0.01 and offset -0.5 then give 0.75.
ZORQ_VECTOR_LOOP void blend_normalise(const float* __restrict top, const float* __restrict bottom, float f, float scale,
                                 float offset, size_t n, float* __restrict dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = ((bottom[i] - top[i]) * f + top[i]) * scale + offset;
}

// Finds a multiply and shift that replace the division (s + r) / n for every sum s of n bytes,
// taking the smallest shift that works. For n = 3 and r = 1 this is mul 683 and shift 11: sum 763
// gives 764 * 683 >> 11 = 254, as 764 / 3 does, whereas shift 10 with mul 342 would give 255. n
// must be at least 1.
Divider make_divider(uint32_t r, uint32_t n) {
  const uint64_t top = uint64_t(n) * 255 + r;  // the largest s + r
  for (uint32_t shift = 0; shift < 32; ++shift) {
    const uint64_t mul = ((uint64_t(1) << shift) + n - 1) / n;
    // The kernels multiply in 32 bits, so the largest product must fit. The multiplier does not
    // shrink as the shift grows, so once one fails the later ones would too, and the search ends
    // in the throw.
    if (top * mul >= (uint64_t(1) << 32)) break;
    Divider d{r, uint32_t(mul), shift};
    bool exact = true;
    // Tries each possible sum instead of relying on an error bound, which costs up to n * 255 + 1
    // steps per shift; a wrong candidate stops at its first mismatch.
    for (uint32_t s = 0; s <= n * 255 && exact; ++s) exact = d.apply(s) == (s + r) / n;
    if (exact) return d;
  }
  throw Bug(fmt::format("no exact divider for window {}", n));
}

// Averages 2r + 1 columns with a running sum, so the cost per pixel does not depend on r. The
// divider must have been made for n = 2r + 1. src and dst must not overlap, because columns up to
// r behind the one being written are still read. w must be at least 1, otherwise the clamp limits
// are reversed.
static void box_row_plain(const uint8_t* __restrict src, size_t w, uint32_t r, Divider d, uint8_t* __restrict dst) {
  const int64_t last = int64_t(w) - 1, rr = r;
  auto col = [last](int64_t c) { return size_t(std::clamp<int64_t>(c, 0, last)) * 4; };
  uint32_t s0 = 0, s1 = 0, s2 = 0;
  // Fills the window for column 0, repeating the edge pixel for columns outside the row. With r =
  // 2 and a wide enough row it takes columns 0, 0, 0, 1, 2.
  for (int64_t k = -rr; k <= rr; ++k) {
    const uint8_t* p = src + col(k);
    s0 += p[0];
    s1 += p[1];
    s2 += p[2];
  }
  for (size_t x = 0; x < w; ++x) {
    dst[4 * x] = uint8_t(d.apply(s0));
    dst[4 * x + 1] = uint8_t(d.apply(s1));
    dst[4 * x + 2] = uint8_t(d.apply(s2));
    dst[4 * x + 3] = 255;
    const uint8_t* add = src + col(int64_t(x) + rr + 1);
    const uint8_t* sub = src + col(int64_t(x) - rr);
    // The difference may wrap below zero, but unsigned arithmetic is modulo 2^32, so the sum after
    // the addition is still exact.
    s0 += uint32_t(add[0]) - sub[0];
    s1 += uint32_t(add[1]) - sub[1];
    s2 += uint32_t(add[2]) - sub[2];
  }
}

// Moves a whole row of sums one step: one row enters, one leaves. The sums are 16-bit, so a window
// may cover at most 257 samples (257 * 255 = 65535). n counts single bytes here, four per RGBA
// pixel, unlike in box_divide.
ZORQ_VECTOR_LOOP void box_slide(uint16_t* __restrict sums, const uint8_t* __restrict add, const uint8_t* __restrict sub,
                           size_t n) {
  for (size_t i = 0; i < n; ++i) sums[i] = uint16_t(sums[i] + add[i] - sub[i]);
}

// Adds to what sums already holds, so the caller must zero it before the first row of a window. As
// in box_slide, n counts bytes.
ZORQ_VECTOR_LOOP void box_accumulate(uint16_t* __restrict sums, const uint8_t* __restrict add, size_t n) {
  for (size_t i = 0; i < n; ++i) sums[i] = uint16_t(sums[i] + add[i]);
}

// n counts pixels here, so 4 * n sums are read. Alpha is divided like the colours and then
// overwritten in a second loop, which keeps the first one uniform across channels and easy to
// vectorise. The 32-bit product relies on the limit checked in make_divider.
ZORQ_VECTOR_LOOP void box_divide(const uint16_t* __restrict sums, size_t n, Divider d, uint8_t* __restrict dst) {
  for (size_t i = 0; i < 4 * n; ++i) dst[i] = uint8_t(((uint32_t(sums[i]) + d.add) * d.mul) >> d.shift);
  for (size_t x = 0; x < n; ++x) dst[4 * x + 3] = 255;
}

}  // namespace zorq::imaging::kernels

// ---- hand-written AVX2 paths for the interleaved 8-bit formats ----
// Loops over 3-byte pixels read 16 bytes from the start of every fourth pixel, so they
// stop 10 pixels before the end and leave the rest to the plain loop.

namespace zorq::imaging::kernels {
namespace {

#ifdef ZORQ_X86_SIMD

// Lets single functions use AVX2 while the rest of the file is built for the baseline processor.
// Such a function may run only after simd_on has returned true.
#define ZORQ_AVX2 __attribute__((target("avx2")))

// Two 16-byte loads, at p and p + step, as the two halves of one register.
ZORQ_AVX2 inline __m256i load_halves(const uint8_t* p, size_t step) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + step));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

ZORQ_AVX2 size_t rgb_to_rgba_avx2(const uint8_t* s, size_t n, uint8_t* d) {
  const __m256i shuf = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                        0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
  size_t x = 0;
  // The second load starts at byte 12 and ends at byte 28, inside the tenth pixel, although eight
  // pixels are converted. With n = 17 one round runs and 8 is returned, leaving 9 pixels to the
  // plain loop.
  for (; x + 10 <= n; x += 8) {
    // An index of -1 makes the shuffle write a zero byte, so the OR puts exactly 255 into each
    // alpha place.
    const __m256i v = _mm256_or_si256(_mm256_shuffle_epi8(load_halves(s + 3 * x, 12), shuf), alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x), v);
  }
  return x;
}

ZORQ_AVX2 size_t rgba_to_rgb_avx2(const uint8_t* s, size_t n, uint8_t* d) {
  const __m256i shuf = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // Here the store sets the limit of 10, not the load: eight RGBA pixels are just 32 bytes, but
  // the second store ends 28 bytes into the output. At least two pixels remain afterwards, and the
  // plain loop overwrites the 4 spare bytes with them.
  size_t x = 0;
  // Each half stores 16 bytes of which 12 count; the next store covers the other 4.
  for (; x + 10 <= n; x += 8) {
    const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x)), shuf);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x + 12), _mm256_extracti128_si256(v, 1));
  }
  return x;
}

// 299 R + 587 G + 114 B of four pixels per half, from bytes laid out by the masks.
ZORQ_AVX2 inline __m256i weighted_sum(__m256i v, __m256i rg_mask, __m256i b_mask) {
  const __m256i rg = _mm256_shuffle_epi8(v, rg_mask);  // 16-bit R, G pairs
  const __m256i b = _mm256_shuffle_epi8(v, b_mask);    // 32-bit B
  // madd multiplies 16-bit pairs and adds each pair into 32 bits, so 299 in the low half meets R
  // and 587 in the high half meets G. The blue mask leaves a zero beside B, so its second product
  // vanishes.
  return _mm256_add_epi32(_mm256_madd_epi16(rg, _mm256_set1_epi32(299 | (587 << 16))),
                          _mm256_madd_epi16(b, _mm256_set1_epi32(114)));
}

// Four bytes from each half to dst[0..3] and dst[4..7].
ZORQ_AVX2 inline void store_quads(__m256i bytes, uint8_t* dst) {
  // The packing steps work within each 128-bit half, so a half's four results sit in its own
  // lowest four bytes.
  const int lo = _mm256_cvtsi256_si32(bytes);
  const int hi = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
  std::memcpy(dst, &lo, 4);
  std::memcpy(dst + 4, &hi, 4);
}

// (sum + 500) / 1000 exactly: (((sum + 500) >> 3) * 33555) >> 22 for sums below 2^18.
ZORQ_AVX2 inline __m256i luma_bytes(__m256i sum) {
  // Dividing by 8 first brings the largest value, 255500, down to 31937, which fits a signed
  // 16-bit lane. Pure red: 76745 >> 3 = 9593, and 9593 * 33555 >> 22 = 76, as in the plain loop.
  // The multiplier exceeds 32767, so the high multiply must be the unsigned one.
  const __m256i m = _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(500)), 3);
  const __m256i m16 = _mm256_packs_epi32(m, m);  // below 2^15
  const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(m16, _mm256_set1_epi16(short(33555))), 6);
  return _mm256_packus_epi16(q, q);
}

ZORQ_AVX2 inline __m256i mask_bytes(__m256i sum) {
  // A true comparison sets all 32 bits; the logical shift leaves 1, so the packed bytes are 0 or
  // 1. The test is strict, like the plain mask loops.
  const __m256i set = _mm256_srli_epi32(_mm256_cmpgt_epi32(sum, _mm256_set1_epi32(127500)), 31);
  const __m256i s16 = _mm256_packs_epi32(set, set);
  return _mm256_packus_epi16(s16, s16);
}

// Mask is fixed at compile time, so luma and mask share the loading and weighting without a test
// per block. Both give one byte per pixel.
template <bool Mask>
ZORQ_AVX2 size_t plane_rgb_avx2(const uint8_t* s, size_t n, uint8_t* d) {
  const __m256i rg = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1,  //
                                      0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
  const __m256i b = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,  //
                                     2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
  size_t x = 0;
  for (; x + 10 <= n; x += 8) {
    const __m256i sum = weighted_sum(load_halves(s + 3 * x, 12), rg, b);
    store_quads(Mask ? mask_bytes(sum) : luma_bytes(sum), d + x);
  }
  return x;
}

template <bool Mask>
ZORQ_AVX2 size_t plane_rgba_avx2(const uint8_t* s, size_t n, uint8_t* d) {
  const __m256i rg = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,  //
                                      0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i b = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1,  //
                                     2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
  size_t x = 0;
  // Eight pixels are exactly the 32 bytes loaded, so no margin is needed, unlike with 3-byte
  // pixels.
  for (; x + 8 <= n; x += 8) {
    const __m256i sum = weighted_sum(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x)), rg, b);
    store_quads(Mask ? mask_bytes(sum) : luma_bytes(sum), d + x);
  }
  return x;
}

// Eight columns at a time: the source words are collected, split into R, G, B and
// interpolated in single precision exactly as the plain loop does.
ZORQ_AVX2 size_t resize_columns_avx2(const uint8_t* row, const uint32_t* off0, const uint32_t* off1, const float* wx,
                                     size_t whole, float* r, float* g, float* b) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  size_t i = 0;
  float* planes[3] = {r, g, b};
  // Each source pixel is read as a 4-byte word, one byte more than an RGB pixel has. The caller
  // must choose `whole` so that these reads stay inside the row for both offsets; columns beyond
  // it go to the plain loop.
  for (; i + 8 <= whole; i += 8) {
    // Plain word loads beat the gather instruction on the processors we run on.
    alignas(32) uint32_t a[8], c[8];
    const __m256 w = _mm256_loadu_ps(wx + i);
    // For 1920 to 640 the source position is (i + 0.5) * 3 - 0.5 = 3i + 1, a whole number, hence
    // the zero weights. The test looks at bits, so a single nonzero weight sends the block down
    // the general path.
    if (_mm256_testz_si256(_mm256_castps_si256(w), _mm256_castps_si256(w))) {
      // Eight weights of +0, as an odd whole shrink (1920 to 640) gives everywhere: (b - a) x 0
      // + a is a, so the left pixels are the values and the right ones are never read.
      for (int k = 0; k < 8; ++k) std::memcpy(&a[k], row + off0[i + k], 4);
      const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
      for (int c = 0; c < 3; ++c)
        _mm256_storeu_ps(planes[c] + i, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w0, 8 * c), byte)));
      continue;
    }
    for (int k = 0; k < 8; ++k) {
      std::memcpy(&a[k], row + off0[i + k], 4);
      std::memcpy(&c[k], row + off1[i + k], 4);
    }
    const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
    for (int c = 0; c < 3; ++c) {
      const __m256 v0 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w0, 8 * c), byte));
      const __m256 v1 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w1, 8 * c), byte));
      // Multiply and add stay separate: a fused operation rounds once instead of twice and could
      // differ from the plain loop, making a value depend on which loop computed it.
      _mm256_storeu_ps(planes[c] + i, _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(v1, v0), w), v0));
    }
  }
  return i;
}

// The four channel sums of a pixel in one register; alpha is summed too and then
// overwritten with 255.
ZORQ_AVX2 inline __m128i widen_pixel(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(v));
}

// Same window and edge rule as box_row_plain, with the four channels of a pixel summed side by
// side. It goes pixel by pixel and reads exactly four bytes each time, so it finishes the row
// itself and leaves no tail.
ZORQ_AVX2 void box_row_avx2(const uint8_t* src, size_t w, uint32_t r, Divider d, uint8_t* dst) {
  const int64_t last = int64_t(w) - 1, rr = r;
#define px(c) widen_pixel(src + size_t(std::clamp<int64_t>((c), 0, last)) * 4)
  __m128i sum = _mm_setzero_si128();
  for (int64_t k = -rr; k <= rr; ++k) sum = _mm_add_epi32(sum, px(k));
  const __m128i add = _mm_set1_epi32(int(d.add)), mul = _mm_set1_epi32(int(d.mul));
  const __m128i shift = _mm_cvtsi32_si128(int(d.shift));
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  for (size_t x = 0; x < w; ++x) {
    // Keeps the low 32 bits of each product, which is the full product because make_divider
    // rejects multipliers that overflow.
    __m128i q = _mm_srl_epi32(_mm_mullo_epi32(_mm_add_epi32(sum, add), mul), shift);
    q = _mm_packus_epi16(_mm_packus_epi32(q, q), q);
    const int out = _mm_cvtsi128_si32(_mm_or_si128(q, alpha));
    std::memcpy(dst + 4 * x, &out, 4);
    sum = _mm_sub_epi32(_mm_add_epi32(sum, px(int64_t(x) + rr + 1)), px(int64_t(x) - rr));
  }
#undef px
}

// Four pixels from one 16-byte load: bytes moved to their lanes (spare lanes zeroed), then
// widened to floats.
ZORQ_AVX2 size_t widen_pixels_avx2(const uint8_t* src, size_t n, size_t step, float* dst) {
  const __m128i shuf = step == 4 ? _mm_setr_epi8(0, 1, 2, -1, 4, 5, 6, -1, 8, 9, 10, -1, 12, 13, 14, -1)
                                 : _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  // With 3-byte pixels 16 bytes reach into a sixth pixel, although four are used. For n = 9 one
  // round runs and 5 pixels are left over.
  const size_t reach = step == 4 ? 4 : 6;  // pixels the load spans
  size_t x = 0;
  for (; x + reach <= n; x += 4) {
    const __m128i m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + step * x)), shuf);
    _mm256_storeu_ps(dst + 4 * x, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(m)));
    _mm256_storeu_ps(dst + 4 * x + 8, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(m, 8))));
  }
  return x;
}

// round_u8 on eight values: clamped, truncated, plus one where the fraction is at least a half.
ZORQ_AVX2 inline __m256i round_eight(const float* src) {
  // The operand order matters: max_ps returns its second operand when one is NaN, so swapping them
  // would let NaN through. Clamping first also keeps the conversion within integer range.
  const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(src), _mm256_setzero_ps()), _mm256_set1_ps(255.f));
  const __m256i t = _mm256_cvttps_epi32(v);
  // Halves go up, so 12.5 becomes 13; the processor's default rounding would go to the even 12.
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_sub_epi32(t, _mm256_castps_si256(up));  // a true comparison is -1
}

ZORQ_AVX2 size_t round_bytes_avx2(const float* src, size_t n, uint8_t* dst) {
  size_t i = 0;
  // packs_epi32 works per 128-bit half and leaves the four quarters in the order 0, 2, 1, 3 of the
  // source; the permutation 0xD8 swaps the middle two back.
  for (; i + 16 <= n; i += 16) {
    // max_ps(NaN, 0) gives 0, as round_u8 does.
    const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(round_eight(src + i), round_eight(src + i + 8)), 0xD8);
    const __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), b);
  }
  return i;
}

// Eight pixels at a time from their 4-byte words, split into R, G, B and normalised in single
// precision as the plain loop does. Stops where a word would reach past the last pixel.
ZORQ_AVX2 size_t normalise_pixels_avx2(const uint8_t* src, size_t n, size_t step, const float* scale,
                                       const float* offset, float* r, float* g, float* b) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  float* planes[3] = {r, g, b};
  size_t x = 0;
  // For a step of 3 this needs one spare byte after the eighth pixel, so at least nine must
  // remain; for a step of 4 eight are enough.
  for (; (x + 8) * step + (4 - step) <= n * step; x += 8) {
    alignas(32) uint32_t words[8];
    for (size_t k = 0; k < 8; ++k) std::memcpy(&words[k], src + step * (x + k), 4);
    const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
    for (int c = 0; c < 3; ++c) {
      const __m256 v = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 8 * c), byte));
      _mm256_storeu_ps(planes[c] + x,
                       _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(scale[c])), _mm256_set1_ps(offset[c])));
    }
  }
  return x;
}

// Two pixels per register (one in each half), two registers in flight; each pair's weights
// are one load in the spread layout.
ZORQ_AVX2 inline __m256 pixel_pair(const float* px, const uint32_t* first, size_t x, size_t k) {
  const __m128 lo = _mm_loadu_ps(px + 4 * (size_t(first[x]) + k));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), _mm_loadu_ps(px + 4 * (size_t(first[x + 1]) + k)), 1);
}

ZORQ_AVX2 size_t weigh_columns_avx2(const float* px, const uint32_t* first, const float* w4, size_t taps, size_t n,
                                    float* dst) {
  size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    // x is a multiple of 4, so w0 holds the weights of pixels x and x + 1 and w1 those of x + 2
    // and x + 3, with 8 floats per tap.
    const float* w0 = w4 + (x / 2) * taps * 8;
    const float* w1 = w0 + taps * 8;
    for (size_t k = 0; k < taps; ++k) {
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(w0 + 8 * k), pixel_pair(px, first, x, k)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(w1 + 8 * k), pixel_pair(px, first, x + 2, k)));
    }
    // Four-float stores at three-float steps: each one overwrites the spare lane of the one
    // before, so they must stay in ascending order.
    _mm_storeu_ps(dst + 3 * x, _mm256_castps256_ps128(a0));
    _mm_storeu_ps(dst + 3 * x + 3, _mm256_extractf128_ps(a0, 1));
    _mm_storeu_ps(dst + 3 * x + 6, _mm256_castps256_ps128(a1));
    _mm_storeu_ps(dst + 3 * x + 9, _mm256_extractf128_ps(a1, 1));
  }
  return x;
}

#endif  // ZORQ_X86_SIMD

// Runs the AVX2 loop when enabled, then the plain loop over what is left.
template <class Simd, class Plain>
void dispatch(const uint8_t* s, size_t n, uint8_t* d, size_t in_step, size_t out_step, Simd simd, Plain plain) {
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  if (simd_on()) done = simd(s, n, d);
#else
  (void)simd;
#endif
  // `done` counts pixels, so each pointer moves by its own bytes per pixel. With the switch off it
  // is 0 and the plain loop does the whole row.
  plain(s + done * in_step, n - done, d + done * out_step);
}

}  // namespace

#ifdef ZORQ_X86_SIMD
#define ZORQ_SIMD_FN(f) f
#else
#define ZORQ_SIMD_FN(f) [](const uint8_t*, size_t, uint8_t*) { return size_t(0); }
#endif

void resize_columns(const uint8_t* row, const uint32_t* off0, const uint32_t* off1, const float* wx, size_t whole,
                    size_t n, float* r, float* g, float* b) {
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  if (simd_on()) done = resize_columns_avx2(row, off0, off1, wx, whole, r, g, b);
#else
  (void)whole;
#endif
  resize_columns_plain(row, off0, off1, wx, done, n, r, g, b);
}

void widen_pixels(const uint8_t* src, size_t n, size_t step, float* dst) {
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  if (simd_on()) done = widen_pixels_avx2(src, n, step, dst);
#endif
  widen_pixels_plain(src + done * step, n - done, step, dst + 4 * done);
}

void weigh_columns(const float* px, const uint32_t* first, const float* w4, size_t taps, size_t n, float* dst) {
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  if (simd_on()) done = weigh_columns_avx2(px, first, w4, taps, n, dst);
#endif
  // The tail passes a start index instead of moved pointers, because a pixel's place in the spread
  // weights depends on whether its index is odd.
  weigh_columns_plain(px, first, w4, taps, done, n, dst);
}

void round_bytes(const float* src, size_t n, uint8_t* dst) {
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  if (simd_on()) done = round_bytes_avx2(src, n, dst);
#endif
  round_bytes_plain(src + done, n - done, dst + done);
}

void normalise_pixels(const uint8_t* src, size_t n, size_t step, const float* scale, const float* offset, float* r,
                      float* g, float* b) {
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  if (simd_on()) done = normalise_pixels_avx2(src, n, step, scale, offset, r, g, b);
#endif
  normalise_pixels_plain(src + done * step, n - done, step, scale, offset, r + done, g + done, b + done);
}

void box_row(const uint8_t* src, size_t w, uint32_t r, Divider d, uint8_t* dst) {
#ifdef ZORQ_X86_SIMD
  if (simd_on()) return box_row_avx2(src, w, r, d, dst);
#endif
  box_row_plain(src, w, r, d, dst);
}

void rgb_to_rgba(const uint8_t* s, size_t n, uint8_t* d) {
  dispatch(s, n, d, 3, 4, ZORQ_SIMD_FN(rgb_to_rgba_avx2), rgb_to_rgba_plain);
}
void rgba_to_rgb(const uint8_t* s, size_t n, uint8_t* d) {
  dispatch(s, n, d, 4, 3, ZORQ_SIMD_FN(rgba_to_rgb_avx2), rgba_to_rgb_plain);
}
// The template argument false selects luma and true the mask; the steps 3 and 1 are the input and
// output bytes per pixel.
void luma_rgb(const uint8_t* s, size_t n, uint8_t* d) {
  dispatch(s, n, d, 3, 1, ZORQ_SIMD_FN(plane_rgb_avx2<false>), luma_rgb_plain);
}
void luma_rgba(const uint8_t* s, size_t n, uint8_t* d) {
  dispatch(s, n, d, 4, 1, ZORQ_SIMD_FN(plane_rgba_avx2<false>), luma_rgba_plain);
}
void mask_rgb(const uint8_t* s, size_t n, uint8_t* d) {
  dispatch(s, n, d, 3, 1, ZORQ_SIMD_FN(plane_rgb_avx2<true>), mask_rgb_plain);
}
void mask_rgba(const uint8_t* s, size_t n, uint8_t* d) {
  dispatch(s, n, d, 4, 1, ZORQ_SIMD_FN(plane_rgba_avx2<true>), mask_rgba_plain);
}


#if defined(ZORQ_X86_SIMD) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_TABLE_VBMI 1
namespace {
// 64 bytes at a time: two 128-entry halves of the table picked by each byte's low seven
// bits, the half by its top bit. Each block is read whole before it is written.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t through_table_vbmi(const uint8_t* in, size_t n,
                                                                               const uint8_t* table, uint8_t* out) {
  // The table must have 256 entries; it is held in four registers of 64.
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    // Byte 200 has the low seven bits 72 and its top bit set, so entry 72 of the upper half is
    // taken, which is table[200].
    const __m512i low = _mm512_permutex2var_epi8(t0, v, t1), high = _mm512_permutex2var_epi8(t2, v, t3);
    _mm512_storeu_si512(out + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high));
  }
  return i;
}
}  // namespace
#endif

void through_table(const uint8_t* in, size_t n, const uint8_t* table, uint8_t* out) {
  size_t i = 0;
#ifdef ZORQ_TABLE_VBMI
  static const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  if (vbmi && simd_on()) i = through_table_vbmi(in, n, table, out);
#endif
  // Eight bytes at a time: loads and stores stay wide, only the look-ups are single bytes.
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    uint64_t r = 0;
    // The look-up result goes back to the bit position its index came from, so byte order does not
    // matter. The eight bytes are read before any is written, so out may be the same buffer as in.
    for (int k = 0; k < 8; ++k) r |= uint64_t(table[(v >> (8 * k)) & 0xff]) << (8 * k);
    std::memcpy(out + i, &r, 8);
  }
  for (; i < n; ++i) out[i] = table[in[i]];
}

}  // namespace zorq::imaging::kernels
