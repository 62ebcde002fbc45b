#include "classifiers/knn_screen.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/pool.h"

#ifdef __SSE2__
#include <emmintrin.h>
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

// The code of v at `scale` (0 where the scale is).
double code_of(double v, double scale) { return scale > 0 ? std::clamp(std::nearbyint(v / scale), -kCode, kCode) : 0; }

}  // namespace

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
      const float* r = stored.data() + i * dims;
      double top = 0, l1 = 0, sq = 0;
      for (size_t k = 0; k < dims; ++k) {
        const double v = r[k];
        top = std::max(top, std::abs(v));
        l1 += std::abs(v);
        sq += v * v;
      }
      const double scale = top / kCode;
      double miss = 0;
      for (size_t k = 0; k < dims; ++k) {
        const double c = code_of(r[k], scale);
        s.codes[i * dims + k] = int8_t(c);
        miss = std::max(miss, std::abs(r[k] - scale * c));
      }
      s.scale[i] = scale;
      s.miss[i] = miss + kUlp * top;
      s.l1[i] = l1 * (1 + double(dims) * kUlp);
      s.l2[i] = std::sqrt(sq) * (1 + double(dims) * kUlp);
      tops[i] = top;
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
  double top = 0, sq = 0;
  for (size_t j = 0; j < dims; ++j) {
    const double v = query[j];
    if (!std::isfinite(v)) return {};
    top = std::max(top, std::abs(v));
    sq += v * v;
  }
  // The vote's float products and sums stay far from overflow, and a query of zeros ties
  // every row: both are left to the full vote.
  if (top == 0 || top * s.largest * double(dims) > 1e30) return {};
  const double scale = top / kCode;
  std::vector<int16_t> code(dims);
  double miss = 0, l1 = 0;
  for (size_t j = 0; j < dims; ++j) {
    const double c = code_of(query[j], scale);
    code[j] = int16_t(c);
    miss = std::max(miss, std::abs(query[j] - scale * c));
    l1 += std::abs(scale * c);
  }
  miss += kUlp * top;
  l1 *= 1 + double(dims) * kUlp;
  const double l2 = std::sqrt(sq) * (1 + double(dims) * kUlp);
  // A float sum of `dims` products in index order lies within gamma × Σ|q r| of the exact one
  // (at most q's length × r's), plus at most 2^-149 a step where products fall below normal.
  const double u = 0x1p-24, gamma = double(dims) * u / (1 - double(dims) * u);
  const double below_normal = 2 * double(dims) * 0x1p-149;

  std::vector<int32_t> dots(rows);
  {
    const LoopThreads threads(chunk_count(rows * dims, kCodesPerThread));
    parallel_for(rows, 256, [&](size_t b, size_t e) { code_dots(code.data(), s.codes.data(), dims, b, e, dots.data()); });
  }
  // The exact dot product lies within miss × Σ|r| + row miss × Σ|query code × scale| of the
  // codes' one; the margins of 1e-9 and 1e-15 cover the roundings of these sums and of m.
  std::vector<double> lo(rows), hi(rows);
  for (size_t i = 0; i < rows; ++i) {
    const double m = s.scale[i] * scale * double(dots[i]);
    const double e = (miss * s.l1[i] + s.miss[i] * l1 + gamma * l2 * s.l2[i] + below_normal) * (1 + 1e-9) +
                     1e-15 * std::abs(m);
    lo[i] = m - e;
    hi[i] = m + e;
  }
  // At least k rows lie at or above the k-th largest low bound, so every row that can be chosen
  // reaches it with its high bound.
  k = std::min(k, rows);
  std::vector<double> lows = lo;
  std::nth_element(lows.begin(), lows.begin() + ptrdiff_t(k - 1), lows.end(), std::greater<>());
  const double floor = lows[k - 1];
  std::vector<uint32_t> picked;
  for (size_t i = 0; i < rows; ++i)
    if (hi[i] >= floor) picked.push_back(uint32_t(i));
  return picked;
}

}  // namespace zorq::classifier
