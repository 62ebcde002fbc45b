#include "imaging/bilinear_sample.h"

#include <algorithm>
#include <cstring>

#include "imaging/row_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define ZORQ_X86_SIMD 1
#include <immintrin.h>
#endif

namespace zorq::imaging::kernels {
namespace {

// Limited to 0..255 (NaN: 0), then rounded half away from zero.
inline uint8_t byte_of(float v) {
  v = v > 0.f ? (v < 255.f ? v : 255.f) : 0.f;
  const auto i = int(v);
  return uint8_t(i + (v - float(i) >= 0.5f));
}

using F4 = float __attribute__((vector_size(16)));

inline F4 pixel4(const uint8_t* p) { return F4{float(p[0]), float(p[1]), float(p[2]), 0.f}; }

inline void sample_one(const uint8_t* rgb, uint32_t width, uint32_t height, float sx, float sy, uint8_t* o) {
  const float wl = float(width) - 0.5f, hl = float(height) - 0.5f;
  if (!(sx > -0.5f && sy > -0.5f && sx < wl && sy < hl)) {
    o[0] = o[1] = o[2] = 0;
    return;
  }
  const size_t stride = size_t(width) * 3;
  const float x = std::clamp(sx, 0.f, float(width) - 1), y = std::clamp(sy, 0.f, float(height) - 1);
  const auto x0 = uint32_t(x), y0 = uint32_t(y);
  const uint32_t x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const float tx = x - float(x0), ty = y - float(y0);
  const F4 pa = pixel4(rgb + y0 * stride + x0 * 3), pb = pixel4(rgb + y0 * stride + x1 * 3);
  const F4 pc = pixel4(rgb + y1 * stride + x0 * 3), pd = pixel4(rgb + y1 * stride + x1 * 3);
  const F4 vtx = {tx, tx, tx, tx}, vty = {ty, ty, ty, ty};
  const F4 top = pa + (pb - pa) * vtx;
  const F4 bottom = pc + (pd - pc) * vtx;
  const F4 v = top + (bottom - top) * vty;
  o[0] = byte_of(v[0]);
  o[1] = byte_of(v[1]);
  o[2] = byte_of(v[2]);
}

#ifdef ZORQ_X86_SIMD
#define ZORQ_AVX2 __attribute__((target("avx2")))

ZORQ_AVX2 inline __m256i rounded_bytes(__m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.f));
  const __m256i i = _mm256_cvttps_epi32(v);
  const __m256 frac = _mm256_sub_ps(v, _mm256_cvtepi32_ps(i));
  const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ));
  return _mm256_sub_epi32(i, up);  // true lanes are -1
}

inline uint64_t load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 8 bytes at each of eight offsets, as two vectors of four pixels each.
ZORQ_AVX2 inline __m128i two_reads(const uint8_t* base, const int32_t* off, int a) {
  return _mm_set_epi64x(int64_t(load8(base + off[a + 1])), int64_t(load8(base + off[a])));
}

ZORQ_AVX2 inline void load_pairs(const uint8_t* base, const int32_t* off, __m256i& lo, __m256i& hi) {
  lo = _mm256_set_m128i(two_reads(base, off, 2), two_reads(base, off, 0));
  hi = _mm256_set_m128i(two_reads(base, off, 6), two_reads(base, off, 4));
}

ZORQ_AVX2 inline __m256 widen(__m128i q) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q)); }

// From the 8-byte reads of one row (left pixel's RGB then the right one's), the six channel
// planes (left r, g, b, right r, g, b) as floats, lanes in pixel order 0 1 4 5 2 3 6 7.
ZORQ_AVX2 inline void split_row(__m256i lo, __m256i hi, __m256 (&ch)[6]) {
  const __m256i pair = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, -1, -1, -1, -1,  //
                                        0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, -1, -1, -1, -1);
  const __m256i a = _mm256_shuffle_epi8(lo, pair), b = _mm256_shuffle_epi8(hi, pair);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i first = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi16(a, b), order);
  const __m256i second = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi16(a, b), order);
  const __m128i f0 = _mm256_castsi256_si128(first), f1 = _mm256_extracti128_si256(first, 1);
  const __m128i s0 = _mm256_castsi256_si128(second);
  ch[0] = widen(f0);
  ch[1] = widen(_mm_srli_si128(f0, 8));
  ch[2] = widen(f1);
  ch[3] = widen(_mm_srli_si128(f1, 8));
  ch[4] = widen(s0);
  ch[5] = widen(_mm_srli_si128(s0, 8));
}

// Eight pixels at a time; returns how many were done. Each source row is read as 8 bytes
// from the left pixel, so the right pixel comes along; where x1 = x0 (the last column) tx is
// 0 and what was read beside it drops out exactly, and likewise ty for the last row. A group
// whose read would pass the picture's end is left to the plain loop.
ZORQ_AVX2 size_t bilinear_avx2(const uint8_t* rgb, uint32_t width, uint32_t height, const std::pair<float, float>* at,
                               size_t n, uint8_t* out) {
  const int stride = int(width) * 3;
  const int last_read = stride * int(height) - 8;
  const __m256 lo = _mm256_set1_ps(-0.5f);
  const __m256 wl = _mm256_set1_ps(float(width) - 0.5f), hl = _mm256_set1_ps(float(height) - 0.5f);
  const __m256 xmax = _mm256_set1_ps(float(width) - 1), ymax = _mm256_set1_ps(float(height) - 1);
  const __m256i hmax = _mm256_set1_epi32(int(height) - 1);
  const __m256i one = _mm256_set1_epi32(1), three = _mm256_set1_epi32(3), vstride = _mm256_set1_epi32(stride);
  const __m256i lane_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);  // its own inverse
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  alignas(32) int32_t off0[8], off1[8];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float* f = reinterpret_cast<const float*>(at + i);
    const __m256 v0 = _mm256_loadu_ps(f), v1 = _mm256_loadu_ps(f + 8);
    const __m256 sx = _mm256_castpd_ps(_mm256_permute4x64_pd(
        _mm256_castps_pd(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256 sy = _mm256_castpd_ps(_mm256_permute4x64_pd(
        _mm256_castps_pd(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256 inside = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(sx, lo, _CMP_GT_OQ), _mm256_cmp_ps(sy, lo, _CMP_GT_OQ)),
                                        _mm256_and_ps(_mm256_cmp_ps(sx, wl, _CMP_LT_OQ), _mm256_cmp_ps(sy, hl, _CMP_LT_OQ)));
    // Outside lanes sample (0, 0) and are blacked out afterwards.
    const __m256 x = _mm256_and_ps(_mm256_min_ps(_mm256_max_ps(sx, _mm256_setzero_ps()), xmax), inside);
    const __m256 y = _mm256_and_ps(_mm256_min_ps(_mm256_max_ps(sy, _mm256_setzero_ps()), ymax), inside);
    const __m256i x0 = _mm256_cvttps_epi32(x), y0 = _mm256_cvttps_epi32(y);
    const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, one), hmax);
    const __m256i c0 = _mm256_mullo_epi32(x0, three);
    const __m256i o0 = _mm256_add_epi32(_mm256_mullo_epi32(y0, vstride), c0);
    const __m256i o1 = _mm256_add_epi32(_mm256_mullo_epi32(y1, vstride), c0);
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(o1, _mm256_set1_epi32(last_read))) != 0) break;
    _mm256_store_si256(reinterpret_cast<__m256i*>(off0), o0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(off1), o1);
    const __m256 tx = _mm256_permutevar8x32_ps(_mm256_sub_ps(x, _mm256_cvtepi32_ps(x0)), lane_order);
    const __m256 ty = _mm256_permutevar8x32_ps(_mm256_sub_ps(y, _mm256_cvtepi32_ps(y0)), lane_order);
    __m256i l, h;
    __m256 up[6], down[6];
    load_pairs(rgb, off0, l, h);
    split_row(l, h, up);
    load_pairs(rgb, off1, l, h);
    split_row(l, h, down);
    __m256i bytes = _mm256_setzero_si256();
    for (int ch = 0; ch < 3; ++ch) {
      const __m256 pa = up[ch], pb = up[ch + 3], pc = down[ch], pd = down[ch + 3];
      const __m256 top = _mm256_add_ps(pa, _mm256_mul_ps(_mm256_sub_ps(pb, pa), tx));
      const __m256 bottom = _mm256_add_ps(pc, _mm256_mul_ps(_mm256_sub_ps(pd, pc), tx));
      const __m256 v = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), ty));
      bytes = _mm256_or_si256(bytes, _mm256_slli_epi32(rounded_bytes(v), 8 * ch));
    }
    bytes = _mm256_and_si256(_mm256_permutevar8x32_epi32(bytes, lane_order), _mm256_castps_si256(inside));
    const __m256i packed = _mm256_shuffle_epi8(bytes, pack);
    if (i + 10 <= n) {
      // 16-byte stores whose last 4 bytes the next store overwrites; room for them remains.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm256_castsi256_si128(packed));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i + 12), _mm256_extracti128_si256(packed, 1));
    } else {
      alignas(32) uint8_t tmp[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), packed);
      std::memcpy(out + 3 * i, tmp, 12);
      std::memcpy(out + 3 * i + 12, tmp + 16, 12);
    }
  }
  return i;
}
#endif

}  // namespace

void bilinear_rgb_run(const uint8_t* rgb, uint32_t width, uint32_t height, const std::pair<float, float>* at, size_t n,
                      uint8_t* out) {
  size_t done = 0;
#ifdef ZORQ_X86_SIMD
  // Offsets are 32-bit; a picture under 8 bytes has no 8-byte read.
  if (simd_enabled() && width > 0 && height > 0 && size_t(width) * height * 3 < (size_t(1) << 31) &&
      size_t(width) * height * 3 >= 8) {
    for (;;) {
      done += bilinear_avx2(rgb, width, height, at + done, n - done, out + 3 * done);
      if (done + 8 > n) break;
      // The group whose reads reach the picture's end, plainly.
      for (size_t end = done + 8; done < end; ++done) sample_one(rgb, width, height, at[done].first, at[done].second, out + 3 * done);
    }
  }
#endif
  for (; done < n; ++done) sample_one(rgb, width, height, at[done].first, at[done].second, out + 3 * done);
}

}  // namespace zorq::imaging::kernels
