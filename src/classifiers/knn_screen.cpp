#include "classifiers/knn_screen.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/pool.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace zorq::classifier {
namespace {

constexpr double kCode = 127;
// Rows this wide or narrower keep their integer sums within 32 bits (dims × 127 × 127 < 2^31).
constexpr size_t kWidest = 100000;
// Twice double's unit round-off: each margin below covers the roundings of what it bounds.
constexpr double kUlp = 0x1p-52;
// Codes summed per pool thread: a frame's screen of 6000 × 384 stays on the calling thread.
constexpr size_t kCodesPerThread = size_t(1) << 22;

// out[i], for the rows i in [b, e): the exact sum of query code × row code, in any order.
void code_dots(const int16_t* q, const int8_t* codes, size_t dims, size_t b, size_t e, int32_t* out) {
  size_t whole = 0;
#ifdef __SSE2__
  whole = dims & ~size_t(15);
#endif
  for (size_t i = b; i < e; ++i) {
    const int8_t* c = codes + i * dims;
    int32_t s = 0;
#ifdef __SSE2__
    // Sixteen codes a step, widened to 16 bits and multiplied in pairs into 32-bit sums.
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    for (size_t k = 0; k < whole; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k));
      const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
      const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k))));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k + 8))));
    }
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi32(acc0, acc1));
    s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (size_t k = whole; k < dims; ++k) s += int32_t(q[k]) * int32_t(c[k]);
    out[i] = s;
  }
}

#ifdef __x86_64__
// code_dots with thirty-two codes a step, for processors that have AVX2.
[[gnu::target("avx2")]] void code_dots_avx2(const int16_t* q, const int8_t* codes, size_t dims, size_t b, size_t e,
                                            int32_t* out) {
  const size_t whole = dims & ~size_t(31);
  for (size_t i = b; i < e; ++i) {
    const int8_t* c = codes + i * dims;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (size_t k = 0; k < whole; k += 32) {
      const __m256i lo = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k)));
      const __m256i hi = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k + 16)));
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k))));
      acc1 =
          _mm256_add_epi32(acc1, _mm256_madd_epi16(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k + 16))));
    }
    const __m256i t = _mm256_add_epi32(acc0, acc1);
    __m128i u = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
    u = _mm_add_epi32(u, _mm_shuffle_epi32(u, 0x4e));
    u = _mm_add_epi32(u, _mm_shuffle_epi32(u, 0xb1));
    int32_t s = _mm_cvtsi128_si32(u);
    for (size_t k = whole; k < dims; ++k) s += int32_t(q[k]) * int32_t(c[k]);
    out[i] = s;
  }
}
#endif

using CodeDots = void (*)(const int16_t*, const int8_t*, size_t, size_t, size_t, int32_t*);

// The widest code_dots this processor runs, picked once.
CodeDots code_dots_here() {
#ifdef __x86_64__
  static const CodeDots fn = __builtin_cpu_supports("avx2") ? code_dots_avx2 : code_dots;
  return fn;
#else
  return code_dots;
#endif
}

// A vector coded at its own scale (value ≈ scale × code), with upper bounds on what the bounds
// below read of it; each margin covers the roundings of the double sum or product it bounds.
struct Coded {
  double top = 0;       // the largest |value|
  double scale = 0;     // top / 127
  double miss = 0;      // the largest |value − scale × code|
  double l1 = 0;        // the sum of |value|
  double l1_coded = 0;  // the sum of |scale × code|
  double l2 = 0;        // the root of the sum of value²
};

template <class Code>
Coded code_values(const float* v, size_t n, Code* codes) {
  Coded c;
  double sq = 0;
  for (size_t k = 0; k < n; ++k) {
    const double x = v[k];
    c.top = std::max(c.top, std::abs(x));
    c.l1 += std::abs(x);
    sq += x * x;
  }
  c.scale = c.top / kCode;
  for (size_t k = 0; k < n; ++k) {
    const double code = c.scale > 0 ? std::clamp(std::nearbyint(v[k] / c.scale), -kCode, kCode) : 0;
    codes[k] = Code(code);
    c.miss = std::max(c.miss, std::abs(v[k] - c.scale * code));
    c.l1_coded += std::abs(c.scale * code);
  }
  const double grow = 1 + double(n) * kUlp;
  c.miss += kUlp * c.top;
  c.l1 *= grow;
  c.l1_coded *= grow;
  c.l2 = std::sqrt(sq) * grow;
  return c;
}

}  // namespace

void detail::code_dots_baseline(const int16_t* q, const int8_t* codes, size_t dims, size_t b, size_t e, int32_t* out) {
  code_dots(q, codes, dims, b, e, out);
}

void detail::code_dots_widest(const int16_t* q, const int8_t* codes, size_t dims, size_t b, size_t e, int32_t* out) {
  code_dots_here()(q, codes, dims, b, e, out);
}

KnnScreen make_knn_screen(std::span<const float> stored, size_t rows, size_t dims) {
  KnnScreen s;
  if (rows == 0 || dims == 0 || dims > kWidest || rows > UINT32_MAX || stored.size() / dims < rows) return s;
  if (!std::all_of(stored.begin(), stored.begin() + ptrdiff_t(rows * dims), [](float v) { return std::isfinite(v); }))
    return s;
  s.codes.resize(rows * dims);
  s.scale.resize(rows);
  s.miss.resize(rows);
  s.l1.resize(rows);
  s.l2.resize(rows);
  std::vector<double> tops(rows);
  parallel_for(rows, 64, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const Coded c = code_values(stored.data() + i * dims, dims, s.codes.data() + i * dims);
      s.scale[i] = c.scale;
      s.miss[i] = c.miss;
      s.l1[i] = c.l1;
      s.l2[i] = c.l2;
      tops[i] = c.top;
    }
  });
  s.largest = *std::max_element(tops.begin(), tops.end());
  s.rows = rows;
  s.dims = dims;
  return s;
}

std::vector<uint32_t> knn_candidates(const KnnScreen& s, std::span<const float> query, size_t k) {
  const size_t dims = s.dims, rows = s.rows;
  if (rows == 0 || k == 0 || query.size() < dims) return {};
  if (!std::all_of(query.begin(), query.begin() + ptrdiff_t(dims), [](float v) { return std::isfinite(v); })) return {};
  std::vector<int16_t> code(dims);
  const Coded q = code_values(query.data(), dims, code.data());
  // The vote's float products and sums stay far from overflow, and a query of zeros ties
  // every row: both are left to the full vote.
  if (q.top == 0 || q.top * s.largest * double(dims) > 1e30) return {};
  // A float sum of `dims` products in index order lies within gamma × Σ|q r| of the exact one
  // (at most q's length × r's), plus at most 2^-149 a step where products fall below normal.
  const double u = 0x1p-24, gamma = double(dims) * u / (1 - double(dims) * u);
  const double below_normal = 2 * double(dims) * 0x1p-149;

  std::vector<int32_t> dots(rows);
  {
    const LoopThreads threads(chunk_count(rows * dims, kCodesPerThread));
    const CodeDots dots_of = code_dots_here();
    parallel_for(rows, 256, [&](size_t b, size_t e) { dots_of(code.data(), s.codes.data(), dims, b, e, dots.data()); });
  }
  // The exact dot product lies within miss × Σ|r| + row miss × Σ|query code × scale| of the
  // codes' one; the margins of 1e-9 and 1e-15 cover the roundings of these sums and of m.
  // `top` keeps the k largest low bounds so far, largest first.
  k = std::min(k, rows);
  std::vector<double> hi(rows), top(k, -std::numeric_limits<double>::infinity());
  for (size_t i = 0; i < rows; ++i) {
    const double m = s.scale[i] * q.scale * double(dots[i]);
    const double sum = q.miss * s.l1[i] + s.miss[i] * q.l1_coded + gamma * q.l2 * s.l2[i] + below_normal;
    const double e = sum * (1 + 1e-9) + 1e-15 * std::abs(m);
    const double low = m - e;
    hi[i] = m + e;
    if (low > top[k - 1]) {
      size_t j = k - 1;
      for (; j > 0 && top[j - 1] < low; --j) top[j] = top[j - 1];
      top[j] = low;
    }
  }
  // At least k rows lie at or above the k-th largest low bound, so every row that can be chosen
  // reaches it with its high bound.
  const double floor = top[k - 1];
  std::vector<uint32_t> picked;
  for (size_t i = 0; i < rows; ++i)
    if (hi[i] >= floor) picked.push_back(uint32_t(i));
  return picked;
}

}  // namespace zorq::classifier
