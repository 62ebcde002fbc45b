#include "imaging/augment_warp.h"

#include <array>
#include <cmath>
#include <cstring>

#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define ZORQ_X86_SIMD 1
#include <immintrin.h>
#define ZORQ_AVX2 __attribute__((target("avx2")))
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_WARP_CLONES \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")))
#else
#define ZORQ_WARP_CLONES
#endif

namespace zorq::imaging::detail {
namespace {

constexpr int FRACTION_BITS = 7;
constexpr int32_t FRACTION_MASK = (1 << FRACTION_BITS) - 1;
// Positions far outside any picture are held here so the fixed-point form cannot overflow;
// mirroring takes them back in all the same.
constexpr float POSITION_LIMIT = 1073741824.f;
// How far below the row being made the source lines are asked for.
constexpr float PREFETCH_ROWS = 4.f;

// floor(v + 0.5) of a limited v, in plain arithmetic so the loop vectorises.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline int32_t nearest_step(float v) {
  v = v > -POSITION_LIMIT ? v : -POSITION_LIMIT;  // NaN fails the test
  v = v < POSITION_LIMIT ? v : POSITION_LIMIT;
  const float h = v + 0.5f;
  const int32_t t = int32_t(h);
  return t - int32_t(float(t) > h);
}

// Source positions of one segment in 1/128 pixel steps (positions_avx2 makes the same
// ones with the same float operations, so both paths sample the same places).
ZORQ_WARP_CLONES void positions(const InverseMap& m, uint32_t y, uint32_t first, uint32_t n, int32_t* xs,
                                int32_t* ys) {
  constexpr float steps = float(1 << FRACTION_BITS);
  const float ax = m.a00 * steps, ay = m.a10 * steps;
  const float bx = (m.a01 * float(y) + m.a02) * steps, by = (m.a11 * float(y) + m.a12) * steps;
  for (uint32_t i = 0; i < n; ++i) {
    const float x = float(first + i);
    xs[i] = nearest_step(x * ax + bx);
    ys[i] = nearest_step(x * ay + by);
  }
}

// One pixel: the row mixes are exact in 1/128 levels; the column mix rounds as the AVX2
// path's mulhrs does.
template <uint32_t C>
inline void mix_pixel(const uint8_t* src, uint32_t w, uint32_t h, uint32_t channels, int32_t px, int32_t py,
                      uint8_t* o) {
  const uint32_t ch = C == 0 ? channels : C;
  const int64_t x0 = px >> FRACTION_BITS, y0 = py >> FRACTION_BITS;
  const int32_t fx = px & FRACTION_MASK, fy8 = (py & FRACTION_MASK) << 8;
  const size_t stride = size_t(w) * ch;
  const size_t c0 = reflect_index(x0, w) * ch, c1 = reflect_index(x0 + 1, w) * ch;
  const size_t r0 = reflect_index(y0, h) * stride, r1 = reflect_index(y0 + 1, h) * stride;
  for (uint32_t c = 0; c < ch; ++c) {
    const int32_t a = src[r0 + c0 + c], b = src[r0 + c1 + c];
    const int32_t d = src[r1 + c0 + c], e = src[r1 + c1 + c];
    const int32_t top = (a << FRACTION_BITS) + (b - a) * fx;
    const int32_t bottom = (d << FRACTION_BITS) + (e - d) * fx;
    const int32_t v = top + (((bottom - top) * fy8 + (1 << 14)) >> 15);
    o[c] = uint8_t((v + (1 << (FRACTION_BITS - 1))) >> FRACTION_BITS);
  }
}

template <uint32_t C>
void mix_plain(const uint8_t* src, uint32_t w, uint32_t h, uint32_t channels, const int32_t* xs, const int32_t* ys,
               uint32_t begin, uint32_t end, uint8_t* out) {
  const uint32_t ch = C == 0 ? channels : C;
  for (uint32_t i = begin; i < end; ++i) mix_pixel<C>(src, w, h, channels, xs[i], ys[i], out + size_t(i) * ch);
}

// The two source pixels a row of the mix reads, side by side in eight bytes: the pixel at
// the whole position (bytes 0..C-1) and its right neighbour (bytes C..2C-1).
template <uint32_t C>
inline void pair_of(const uint8_t* row, uint32_t w, int64_t x0, uint8_t* pair) {
  std::memcpy(pair, row + reflect_index(x0, w) * C, C);
  std::memcpy(pair + C, row + reflect_index(x0 + 1, w) * C, C);
}

// Copies each pixel's upper and lower pair out of the source, so the mix reads them as
// contiguous lanes. Inside the picture a pair is one 8-byte read.
template <uint32_t C>
void gather_pairs(const uint8_t* src, uint32_t w, uint32_t h, const int32_t* xs, const int32_t* ys, uint32_t n,
                  ptrdiff_t ahead, uint64_t* top, uint64_t* bottom) {
  const size_t stride = size_t(w) * C, end = stride * h;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t x0 = xs[i] >> FRACTION_BITS, y0 = ys[i] >> FRACTION_BITS;
    if (x0 >= 0 && x0 + 1 < int64_t(w) && y0 >= 0 && y0 + 1 < int64_t(h)) {
      const size_t at = size_t(y0) * stride + size_t(x0) * C;
      // A slanted row reads a new source line every few pixels; ask early for the lines
      // the rows below will read.
      __builtin_prefetch(reinterpret_cast<const void*>(uintptr_t(src) + at + uintptr_t(ahead)));
      if (at + stride + 8 <= end) [[likely]] {
        std::memcpy(top + i, src + at, 8);
        std::memcpy(bottom + i, src + at + stride, 8);
        continue;
      }
    }
    top[i] = bottom[i] = 0;
    pair_of<C>(src + reflect_index(y0, h) * stride, w, x0, reinterpret_cast<uint8_t*>(top + i));
    pair_of<C>(src + reflect_index(y0 + 1, h) * stride, w, x0, reinterpret_cast<uint8_t*>(bottom + i));
  }
}

#ifdef ZORQ_X86_SIMD
// Shuffle control taking four pixels' channels (one pixel per four 16-bit lanes) from the
// pairs of four pixels: the left pixels, or with Right the right ones.
template <uint32_t C, int Right>
constexpr std::array<int8_t, 32> PICK = [] {
  std::array<int8_t, 32> control{};
  for (int half = 0; half < 2; ++half)
    for (int p = 0; p < 2; ++p)
      for (int k = 0; k < 4; ++k) {
        const int at = half * 16 + p * 8 + 2 * k;
        control[size_t(at)] = k < int(C) ? int8_t(p * 8 + Right * int(C) + k) : int8_t(-1);
        control[size_t(at) + 1] = -1;
      }
  return control;
}();

template <uint32_t C, int Right>
ZORQ_AVX2 inline __m256i pick16(__m256i pairs) {
  return _mm256_shuffle_epi8(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PICK<C, Right>.data())));
}

ZORQ_AVX2 inline __m256i nearest_step8(__m256 v) {
  v = _mm256_max_ps(v, _mm256_set1_ps(-POSITION_LIMIT));  // NaN takes the limit, as in nearest_step
  v = _mm256_min_ps(v, _mm256_set1_ps(POSITION_LIMIT));
  return _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_add_ps(v, _mm256_set1_ps(0.5f))));
}

// positions() with the same float operations, eight at a time.
ZORQ_AVX2 void positions_avx2(const InverseMap& m, uint32_t y, uint32_t first, uint32_t n, int32_t* xs, int32_t* ys) {
  constexpr float steps = float(1 << FRACTION_BITS);
  const float ax = m.a00 * steps, ay = m.a10 * steps;
  const float bx = (m.a01 * float(y) + m.a02) * steps, by = (m.a11 * float(y) + m.a12) * steps;
  const __m256 vax = _mm256_set1_ps(ax), vay = _mm256_set1_ps(ay), vbx = _mm256_set1_ps(bx), vby = _mm256_set1_ps(by);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(int32_t(first + i)), lanes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(xs + i), nearest_step8(_mm256_add_ps(_mm256_mul_ps(x, vax), vbx)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ys + i), nearest_step8(_mm256_add_ps(_mm256_mul_ps(x, vay), vby)));
  }
  for (; i < n; ++i) {
    const float x = float(first + i);
    xs[i] = nearest_step(x * ax + bx);
    ys[i] = nearest_step(x * ay + by);
  }
}

// Four corners' channels in 16-bit lanes and their weights (x in 1/128, y in 1/32768) to
// rounded values: each row exact in 1/128 levels, then the column mix rounded by mulhrs.
ZORQ_AVX2 inline __m256i mix16(__m256i pa, __m256i pb, __m256i pd, __m256i pe, __m256i wx, __m256i wy) {
  const __m256i top =
      _mm256_add_epi16(_mm256_slli_epi16(pa, FRACTION_BITS), _mm256_mullo_epi16(_mm256_sub_epi16(pb, pa), wx));
  const __m256i bottom =
      _mm256_add_epi16(_mm256_slli_epi16(pd, FRACTION_BITS), _mm256_mullo_epi16(_mm256_sub_epi16(pe, pd), wx));
  const __m256i v = _mm256_add_epi16(top, _mm256_mulhrs_epi16(_mm256_sub_epi16(bottom, top), wy));
  return _mm256_srli_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(1 << (FRACTION_BITS - 1))), FRACTION_BITS);
}

template <uint32_t C>
ZORQ_AVX2 __m256i mix_four(const uint64_t* top, const uint64_t* bottom, __m256i wx, __m256i wy) {
  const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
  return mix16(pick16<C, 0>(t), pick16<C, 1>(t), pick16<C, 0>(b), pick16<C, 1>(b), wx, wy);
}

// Eight pixels at a time from their gathered pairs; the same arithmetic as mix_pixel.
template <uint32_t C>
ZORQ_AVX2 void mix_avx2(const uint8_t* src, uint32_t w, uint32_t h, const int32_t* xs, const int32_t* ys, uint32_t n,
                        ptrdiff_t ahead, uint8_t* out) {
  alignas(32) uint64_t top[WARP_SEGMENT], bottom[WARP_SEGMENT];
  gather_pairs<C>(src, w, h, xs, ys, n, ahead, top, bottom);
  const __m256i mask = _mm256_set1_epi32(FRACTION_MASK);
  const __m256i first4 = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), last4 = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i fx = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + i)), mask);
    const __m256i fy = _mm256_slli_epi32(
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ys + i)), mask), 8);
    const __m256i fx2 = _mm256_or_si256(fx, _mm256_slli_epi32(fx, 16));
    const __m256i fy2 = _mm256_or_si256(fy, _mm256_slli_epi32(fy, 16));
    const __m256i lo = mix_four<C>(top + i, bottom + i, _mm256_permutevar8x32_epi32(fx2, first4),
                                   _mm256_permutevar8x32_epi32(fy2, first4));
    const __m256i hi = mix_four<C>(top + i + 4, bottom + i + 4, _mm256_permutevar8x32_epi32(fx2, last4),
                                   _mm256_permutevar8x32_epi32(fy2, last4));
    // packus interleaves the halves: pixels 0-1, 4-5 | 2-3, 6-7.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    uint8_t* o = out + size_t(i) * C;
    if constexpr (C == 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
    } else {
      // Segments meet inside a row and rows inside the picture: write only this group's bytes.
      const __m256i pack = C == 3 ? _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                                     0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)
                                  : _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                                     0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
      alignas(32) uint8_t tmp[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), _mm256_shuffle_epi8(bytes, pack));
      std::memcpy(o, tmp, 4 * C);
      std::memcpy(o + 4 * C, tmp + 16, 4 * C);
    }
  }
  mix_plain<C>(src, w, h, C, xs, ys, i, n, out);
}
#endif

}  // namespace

void warp_segment(const uint8_t* src, uint32_t width, uint32_t height, uint32_t channels, const InverseMap& m,
                  uint32_t y, uint32_t first, uint32_t n, uint8_t* out) {
  int32_t xs[WARP_SEGMENT], ys[WARP_SEGMENT];
#ifdef ZORQ_X86_SIMD
  if (kernels::simd_enabled() && channels != 2) {
    positions_avx2(m, y, first, n, xs, ys);
    // Where the source of the output row PREFETCH_ROWS below lies, as an offset.
    const ptrdiff_t ahead = (ptrdiff_t(std::lround(PREFETCH_ROWS * m.a11)) * ptrdiff_t(width) +
                             ptrdiff_t(std::lround(PREFETCH_ROWS * m.a01))) *
                            ptrdiff_t(channels);
    switch (channels) {
      case 1: return mix_avx2<1>(src, width, height, xs, ys, n, ahead, out);
      case 3: return mix_avx2<3>(src, width, height, xs, ys, n, ahead, out);
      default: return mix_avx2<4>(src, width, height, xs, ys, n, ahead, out);
    }
  }
#endif
  positions(m, y, first, n, xs, ys);
  switch (channels) {
    case 1: return mix_plain<1>(src, width, height, 1, xs, ys, 0, n, out);
    case 3: return mix_plain<3>(src, width, height, 3, xs, ys, 0, n, out);
    case 4: return mix_plain<4>(src, width, height, 4, xs, ys, 0, n, out);
    default: return mix_plain<0>(src, width, height, channels, xs, ys, 0, n, out);
  }
}

uint64_t byte_total(const uint8_t* p, size_t n) {
  uint64_t total = 0;
  size_t i = 0;
#ifdef ZORQ_X86_SIMD
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(bytes, _mm_setzero_si128()));
  }
  total = uint64_t(_mm_cvtsi128_si64(acc)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < n; ++i) total += p[i];
  return total;
}

}  // namespace zorq::imaging::detail
