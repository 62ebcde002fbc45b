#include "imaging/edges.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/pixel_math.h"
#include "imaging/plane_cache.h"
#include "imaging/prefault.h"
#include "imaging/row_kernels.h"

// The Sobel row loop is vectorised in every build type and also built for AVX2.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_EDGE_KERNEL \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic")))
#elif defined(__GNUC__) && !defined(__clang__)
#define ZORQ_EDGE_KERNEL __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_EDGE_KERNEL
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZORQ_EDGE_X86 1
#endif

namespace zorq::imaging {
namespace {

void check_gray(const Gray& plane, const char* op) {
  // A plane 0 wide has rows of no values: an empty vector is whole.
  if (plane.width != 0 && plane.pixels.size() / plane.width < plane.height)
    throw Bug(fmt::format("{} needs {}x{} values, got {}", op, plane.width, plane.height, plane.pixels.size()));
}

// The Sobel sums of one row from three rows padded by one repeated pixel at each end
// (u, m, d hold w + 2 values; value x of the picture sits at index x + 1). Same operation
// order as the definition, so smoothed planes round alike on every path.
ZORQ_EDGE_KERNEL void sobel_row(const float* __restrict u, const float* __restrict m, const float* __restrict d,
                                size_t w, float s, float* __restrict gx, float* __restrict gy) {
  // Scaling by 1 changes no float, so the compensation is applied unconditionally.
  const float scale = s > 1.f ? s : 1.f;
  for (size_t x = 0; x < w; ++x) {
    const float right = 2.f * m[x + 2] + u[x + 2] + d[x + 2];
    const float left = 2.f * m[x] + u[x] + d[x];
    const float down = 2.f * d[x + 1] + d[x] + d[x + 2];
    const float up = 2.f * u[x + 1] + u[x] + u[x + 2];
    gx[x] = (right - left) * 0.25f * scale;
    gy[x] = (down - up) * 0.25f * scale;
  }
}

// hypot in single precision: a product of two floats is exact in double, so the double
// square root of the sum, rounded to float, is the hypot with no overflow. The square
// roots are done with vector instructions (the library call would keep the loop scalar
// for its errno path, which a sum of squares never needs).
#ifdef ZORQ_EDGE_X86
__attribute__((target("avx2"))) size_t magnitude_avx2(const float* gx, const float* gy, size_t w, float* mag) {
  size_t x = 0;
  for (; x + 4 <= w; x += 4) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(gx + x));
    const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(gy + x));
    const __m256d q = _mm256_add_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
    _mm_storeu_ps(mag + x, _mm256_cvtpd_ps(_mm256_sqrt_pd(q)));
  }
  return x;
}

size_t magnitude_sse2(const float* gx, const float* gy, size_t w, float* mag) {
  size_t x = 0;
  for (; x + 2 <= w; x += 2) {
    const __m128d a = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(gx + x))));
    const __m128d b = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(gy + x))));
    const __m128d q = _mm_add_pd(_mm_mul_pd(a, a), _mm_mul_pd(b, b));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(mag + x), _mm_castps_si128(_mm_cvtpd_ps(_mm_sqrt_pd(q))));
  }
  return x;
}
#endif

void magnitude_row(const float* gx, const float* gy, size_t w, float* mag) {
  size_t x = 0;
#ifdef ZORQ_EDGE_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  x = avx2 ? magnitude_avx2(gx, gy, w, mag) : magnitude_sse2(gx, gy, w, mag);
#endif
  for (; x < w; ++x) mag[x] = float(std::sqrt(double(gx[x]) * double(gx[x]) + double(gy[x]) * double(gy[x])));
}

// Rows per task of the gradient work: with smoothing, each task makes the horizontal pass of
// the rows it reads, a radius more at each end, so tasks are kept tall.
size_t gradient_band(size_t w) { return rows_per_chunk(w, size_t(1) << 17); }

// Row y of the (possibly smoothed) float plane, padded by one repeated pixel at each end
// (see sobel_row). Without smoothing the rows are converted straight from the bytes.
// With smoothing, the plane is blurred exactly as gaussian_blur does it (same normalised
// taps, borders and row kernels), but no blurred plane, no float copy of the picture and
// no plane of its horizontal pass are ever made: each task keeps the horizontal rows it
// reads in a ring, in cache.
struct PaddedRows {
  const Gray& plane;
  std::vector<float> taps;  // empty without smoothing
  int64_t radius = 0;

  // Makes the rows of one task, asked for in rising order: with smoothing two at a time (the
  // vertical taps load each horizontal row once for both), the second kept for the next call.
  class Reader {
   public:
    explicit Reader(const PaddedRows& src) : src_(src) {
      if (src.taps.empty()) return;
      const size_t w = src.plane.width, slots = src.taps.size() + 1;
      line_.resize(w + 2 * size_t(src.radius));
      ring_.resize(slots * w);
      held_.assign(slots, SIZE_MAX);
      spare_.resize(w + 2);
    }

    void row(size_t y, float* line) {
      const size_t w = src_.plane.width, h = src_.plane.height;
      if (src_.taps.empty()) {
        const uint8_t* r = src_.plane.pixels.data() + y * w;
        for (size_t x = 0; x < w; ++x) line[x + 1] = float(r[x]);
      } else if (y == spare_y_) {
        std::memcpy(line, spare_.data(), (w + 2) * sizeof(float));
        return;
      } else {
        const size_t n = src_.taps.size(), count = y + 1 < h ? n + 1 : n;
        rows_.resize(count);
        for (size_t j = 0; j < count; ++j)
          rows_[j] = across(detail::reflect_index(int64_t(y) + int64_t(j) - src_.radius, int64_t(h)));
        if (count > n) {
          // The horizontal values are never negative, as fir_rows2 wants.
          kernels::fir_rows2(rows_.data(), src_.taps.data(), n, w, line + 1, spare_.data() + 1);
          spare_[0] = spare_[1];
          spare_[w + 1] = spare_[w];
          spare_y_ = y + 1;
        } else {
          kernels::fir_rows(rows_.data(), src_.taps.data(), n, w, line + 1);
        }
      }
      line[0] = line[1];
      line[w + 1] = line[w];
    }

   private:
    // The horizontal pass of picture row sy. The rows one call reads lie within taps + 1
    // consecutive rows (reflection folds the window onto itself), so slot (row mod slots)
    // never evicts a row the call still needs.
    const float* across(size_t sy) {
      const size_t w = src_.plane.width, slot = sy % held_.size();
      float* out = ring_.data() + slot * w;
      if (held_[slot] == sy) return out;
      const uint8_t* s = src_.plane.pixels.data() + sy * w;
      const int64_t r = src_.radius;
      const size_t pad = size_t(r);
      for (size_t i = 0; i < pad; ++i) {
        line_[i] = float(s[detail::reflect_index(int64_t(i) - r, int64_t(w))]);
        line_[pad + w + i] = float(s[detail::reflect_index(int64_t(w + i), int64_t(w))]);
      }
      for (size_t x = 0; x < w; ++x) line_[pad + x] = float(s[x]);
      kernels::fir_row(line_.data(), src_.taps.data(), src_.taps.size(), w, out);
      held_[slot] = sy;
      return out;
    }

    const PaddedRows& src_;
    std::vector<float> line_, ring_, spare_;
    std::vector<size_t> held_;
    size_t spare_y_ = SIZE_MAX;
    std::vector<const float*> rows_;
  };
};

PaddedRows source_rows(const Gray& plane, float sigma) {
  PaddedRows rows{plane, {}, 0};
  if (!(sigma > 0.f)) return rows;
  const int64_t r = std::max<int64_t>(saturating_cast<int64_t>(std::ceil(3.f * sigma)), 1);
  rows.taps = gaussian_kernel(sigma, -r, r);
  float sum = 0.f;
  for (float v : rows.taps) sum += v;
  for (float& v : rows.taps) v /= sum;
  rows.radius = r;
  return rows;
}

// Computes every row's gradient on the pool: rows(y) gives where row y's gx, gy and
// magnitude go (null: into scratch lines of the task), then done(y, gx, gy, magnitude)
// sees them.
template <class Rows, class Done>
void gradient_rows(const Gray& plane, float sigma, Rows&& rows, Done&& done) {
  const size_t w = plane.width, h = plane.height;
  const PaddedRows src = source_rows(plane, sigma);
  const float s = std::max(1.0f, sigma * 2.5066283f * 0.5f);
  parallel_for(h, src.taps.empty() ? rows_per_chunk(w) : gradient_band(w), [&](size_t y0, size_t y1) {
    auto lines = std::make_unique_for_overwrite<float[]>(3 * (w + 2) + 3 * w);
    PaddedRows::Reader reader(src);
    float* u = lines.get();
    float* m = u + (w + 2);
    float* d = m + (w + 2);
    float* scratch = d + (w + 2);
    // Rolling window: each source row is converted once per chunk plus two.
    reader.row(y0 == 0 ? 0 : y0 - 1, u);
    reader.row(y0, m);
    for (size_t y = y0; y < y1; ++y) {
      reader.row(std::min(y + 1, h - 1), d);
      std::array<float*, 3> out = rows(y);
      if (!out[0]) out[0] = scratch, out[1] = scratch + w;
      if (!out[2]) out[2] = scratch + 2 * w;
      sobel_row(u, m, d, w, s, out[0], out[1]);
      magnitude_row(out[0], out[1], w, out[2]);
      done(y, out[0], out[1], out[2]);
      std::swap(u, m);
      std::swap(m, d);
    }
  });
}

// The step along the gradient for non-maximum suppression, from the angle of (gx, gy)
// reduced to [0, 180) degrees: sectors of 45 degrees centred on 0, 45, 90 and 135.
struct Step {
  int dx, dy;
};

constexpr Step kSteps[4] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};

uint8_t step_index(Step st) { return st.dy == 0 ? 0 : st.dx == 1 ? 1 : st.dx == 0 ? 2 : 3; }

Step exact_step(float gx, float gy) {
  float t = std::fmod(std::atan2(gy, gx) * 57.29578f, 180.f);
  if (t < 0.f) t += 180.f;
  if (t < 22.5f || t >= 157.5f) return {1, 0};
  if (t < 67.5f) return {1, 1};
  if (t < 112.5f) return {0, 1};
  return {-1, 1};
}

// Step indexes of a row from the tangent of the angle where it lies clearly inside one
// sector, without branches so the loop is vectorised; kAmbiguous for the few gradients
// near a boundary, which take the angle itself (exact_step), so both agree bit for bit.
// Pixels under `low` are never looked at again and may keep any index.
constexpr uint8_t kAmbiguous = 4;

constexpr float kTanLow = 0.41421356f, kTanHigh = 2.41421356f, kTanMargin = 1e-3f;
constexpr float kFlatBelow = kTanLow * (1.f - kTanMargin), kSteepAbove = kTanHigh * (1.f + kTanMargin);
constexpr float kMidAbove = kTanLow * (1.f + kTanMargin), kMidBelow = kTanHigh * (1.f - kTanMargin);

inline uint8_t clear_step(float gx, float gy) {
  const float ax = std::fabs(gx), ay = std::fabs(gy);
  if (ay < ax * kFlatBelow) return 0;
  if (ay > ax * kSteepAbove) return 2;
  if (ay > ax * kMidAbove && ay < ax * kMidBelow) return (gx > 0.f) == (gy > 0.f) ? 1 : 3;
  return kAmbiguous;
}

// Suppressed class of pixel x, whose row has rows above (u) and below (d); st is its step.
inline uint8_t inner_class(const float* u, const float* c, const float* d, uint8_t st, size_t x, float lo, float lw,
                           float hi) {
  const float m = c[x];
  // Steps (1, 0), (1, 1), (0, 1), (-1, 1): forward at x + dx of the row dy below.
  const float f = st == 0 ? c[x + 1] : st == 1 ? d[x + 1] : st == 2 ? d[x] : d[x - 1];
  const float b = st == 0 ? c[x - 1] : st == 1 ? u[x - 1] : st == 2 ? u[x] : u[x + 1];
  const float v = !(m < lo) && f < m && b <= m ? m : 0.f;
  return uint8_t((v >= lw ? 1 : 0) | (v >= hi ? 2 : 0));
}

#ifdef ZORQ_EDGE_X86
inline __m128 select_ps(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline __m128i select_epi32(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline void store4_u8(__m128i v, uint8_t* out) {
  const __m128i p = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
  const int word = _mm_cvtsi128_si32(p);
  std::memcpy(out, &word, 4);
}
#endif

// The step index of every pixel of a row that reaches `low` (others may keep any index).
void row_steps(const float* gx, const float* gy, const float* mag, float low, size_t w, uint8_t* st) {
  size_t x = 0;
#ifdef ZORQ_EDGE_X86
  const __m128 sign = _mm_set1_ps(-0.f), zero = _mm_setzero_ps();
  const __m128 flat_k = _mm_set1_ps(kFlatBelow), steep_k = _mm_set1_ps(kSteepAbove);
  const __m128 mid_lo = _mm_set1_ps(kMidAbove), mid_hi = _mm_set1_ps(kMidBelow);
  const __m128i two = _mm_set1_epi32(2), three = _mm_set1_epi32(3), ambiguous = _mm_set1_epi32(kAmbiguous);
  const __m128 vlow = _mm_set1_ps(low);
  for (; x + 4 <= w; x += 4) {
    // Most pixels of a picture lie under `low`: four of them need no step.
    const __m128 wanted = _mm_cmpnlt_ps(_mm_loadu_ps(mag + x), vlow);
    if (_mm_movemask_ps(wanted) == 0) continue;
    const __m128 vx = _mm_loadu_ps(gx + x), vy = _mm_loadu_ps(gy + x);
    const __m128 ax = _mm_andnot_ps(sign, vx), ay = _mm_andnot_ps(sign, vy);
    const __m128i flat = _mm_castps_si128(_mm_cmplt_ps(ay, _mm_mul_ps(ax, flat_k)));
    const __m128i steep = _mm_castps_si128(_mm_cmpgt_ps(ay, _mm_mul_ps(ax, steep_k)));
    const __m128i mid = _mm_castps_si128(
        _mm_and_ps(_mm_cmpgt_ps(ay, _mm_mul_ps(ax, mid_lo)), _mm_cmplt_ps(ay, _mm_mul_ps(ax, mid_hi))));
    // Both positive or neither: 1, else 3.
    const __m128i same = _mm_castps_si128(
        _mm_xor_ps(_mm_xor_ps(_mm_cmpgt_ps(vx, zero), _mm_cmpgt_ps(vy, zero)), _mm_castsi128_ps(_mm_set1_epi32(-1))));
    const __m128i diagonal = _mm_add_epi32(three, _mm_add_epi32(same, same));
    __m128i r = select_epi32(mid, diagonal, ambiguous);
    r = select_epi32(steep, two, r);
    r = _mm_andnot_si128(flat, r);
    store4_u8(r, st + x);
    // Near a sector boundary the angle decides (rare).
    int near = _mm_movemask_ps(_mm_and_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(r, ambiguous)), wanted));
    while (near) {
      const int l = std::countr_zero(unsigned(near));
      near &= near - 1;
      st[x + size_t(l)] = step_index(exact_step(gx[x + size_t(l)], gy[x + size_t(l)]));
    }
  }
#endif
  for (; x < w; ++x) {
    st[x] = clear_step(gx[x], gy[x]);
    if (st[x] == kAmbiguous && !(mag[x] < low)) st[x] = step_index(exact_step(gx[x], gy[x]));
  }
}

// One row of the edge map's gradient work: gx and gy (into the given rows, which are also the
// scratch of the plain path), the magnitude and the step of every pixel reaching `low`.
// The AVX2 path does it in one pass and makes the exact magnitude only where it can reach
// `low`, leaving 0 elsewhere: a value under `low` is suppressed whatever it is, and as a
// neighbour it loses to every value that is not, so both paths give the same classes.
#ifdef ZORQ_EDGE_X86
__attribute__((target("avx2"))) inline __m256i step_lanes_avx2(__m256 vx, __m256 vy) {
  const __m256 sign = _mm256_set1_ps(-0.f), zero = _mm256_setzero_ps();
  const __m256 ax = _mm256_andnot_ps(sign, vx), ay = _mm256_andnot_ps(sign, vy);
  const __m256i flat =
      _mm256_castps_si256(_mm256_cmp_ps(ay, _mm256_mul_ps(ax, _mm256_set1_ps(kFlatBelow)), _CMP_LT_OQ));
  const __m256i steep =
      _mm256_castps_si256(_mm256_cmp_ps(ay, _mm256_mul_ps(ax, _mm256_set1_ps(kSteepAbove)), _CMP_GT_OQ));
  const __m256i mid = _mm256_castps_si256(
      _mm256_and_ps(_mm256_cmp_ps(ay, _mm256_mul_ps(ax, _mm256_set1_ps(kMidAbove)), _CMP_GT_OQ),
                    _mm256_cmp_ps(ay, _mm256_mul_ps(ax, _mm256_set1_ps(kMidBelow)), _CMP_LT_OQ)));
  // Both positive or neither: 1, else 3.
  const __m256i differ = _mm256_castps_si256(
      _mm256_xor_ps(_mm256_cmp_ps(vx, zero, _CMP_GT_OQ), _mm256_cmp_ps(vy, zero, _CMP_GT_OQ)));
  const __m256i diagonal = _mm256_sub_epi32(_mm256_set1_epi32(1), _mm256_add_epi32(differ, differ));
  __m256i r = _mm256_blendv_epi8(_mm256_set1_epi32(kAmbiguous), diagonal, mid);
  r = _mm256_blendv_epi8(r, _mm256_set1_epi32(2), steep);
  return _mm256_andnot_si256(flat, r);
}

__attribute__((target("avx2"))) inline void store8_u8(__m256i v, uint8_t* out) {
  const __m128i p = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(p, p));
}

// The hypot as magnitude_row makes it, four lanes in double.
__attribute__((target("avx2"))) inline __m128 hypot4_avx2(__m128 a, __m128 b) {
  const __m256d da = _mm256_cvtps_pd(a), db = _mm256_cvtps_pd(b);
  return _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(da, da), _mm256_mul_pd(db, db))));
}

// Pixels [0, returned) of the row; Store says whether gx and gy are wanted.
template <bool Store>
__attribute__((target("avx2"))) size_t gradient_row_avx2(const float* u, const float* m, const float* d, size_t w,
                                                         float s, float low, float* gx, float* gy, float* mag,
                                                         uint8_t* st) {
  const __m256 two = _mm256_set1_ps(2.f), quarter = _mm256_set1_ps(0.25f), scale = _mm256_set1_ps(s);
  // A square sum under low^2 less a margin far wider than its rounding has a root under low.
  const __m256 reach = _mm256_set1_ps(low > 0.f ? low * low * (1.f - 1e-4f) : -1.f);
  const __m256 vlow = _mm256_set1_ps(low);
  size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256 u0 = _mm256_loadu_ps(u + x), u1 = _mm256_loadu_ps(u + x + 1), u2 = _mm256_loadu_ps(u + x + 2);
    const __m256 m0 = _mm256_loadu_ps(m + x), m2 = _mm256_loadu_ps(m + x + 2);
    const __m256 d0 = _mm256_loadu_ps(d + x), d1 = _mm256_loadu_ps(d + x + 1), d2 = _mm256_loadu_ps(d + x + 2);
    // sobel_row's sums in its order.
    const __m256 right = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, m2), u2), d2);
    const __m256 left = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, m0), u0), d0);
    const __m256 down = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, d1), d0), d2);
    const __m256 up = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, u1), u0), u2);
    const __m256 vx = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(right, left), quarter), scale);
    const __m256 vy = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(down, up), quarter), scale);
    if constexpr (Store) {
      _mm256_storeu_ps(gx + x, vx);
      _mm256_storeu_ps(gy + x, vy);
    }
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(vx, vx), _mm256_mul_ps(vy, vy));
    if (_mm256_movemask_ps(_mm256_cmp_ps(q, reach, _CMP_GE_OQ)) == 0) {
      _mm256_storeu_ps(mag + x, _mm256_setzero_ps());
      continue;
    }
    const __m256 vm = _mm256_set_m128(hypot4_avx2(_mm256_extractf128_ps(vx, 1), _mm256_extractf128_ps(vy, 1)),
                                      hypot4_avx2(_mm256_castps256_ps128(vx), _mm256_castps256_ps128(vy)));
    _mm256_storeu_ps(mag + x, vm);
    const __m256 wanted = _mm256_cmp_ps(vm, vlow, _CMP_NLT_UQ);
    if (_mm256_movemask_ps(wanted) == 0) continue;
    const __m256i r = step_lanes_avx2(vx, vy);
    store8_u8(r, st + x);
    int near = _mm256_movemask_ps(
        _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(r, _mm256_set1_epi32(kAmbiguous))), wanted));
    while (near) {
      const size_t l = size_t(std::countr_zero(unsigned(near)));
      near &= near - 1;
      float lx[8], ly[8];
      _mm256_storeu_ps(lx, vx);
      _mm256_storeu_ps(ly, vy);
      st[x + l] = step_index(exact_step(lx[l], ly[l]));
    }
  }
  return x;
}

// classify_inner, eight pixels at a time: pixels [1, returned).
__attribute__((target("avx2"))) size_t classify_inner_avx2(const float* u, const float* c, const float* d,
                                                           const uint8_t* sr, size_t w, float lo, float lw, float hi,
                                                           uint8_t* o) {
  const __m256 vlo = _mm256_set1_ps(lo), vlw = _mm256_set1_ps(lw), vhi = _mm256_set1_ps(hi);
  const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2), zero = _mm256_setzero_si256();
  // The class of a suppressed pixel (value 0), eight times.
  const uint64_t below = (0.f >= hi ? 0x0202020202020202ull : 0) | (0.f >= lw ? 0x0101010101010101ull : 0);
  size_t x = 1;
  for (; x + 9 <= w; x += 8) {
    const __m256 mv = _mm256_loadu_ps(c + x);
    const __m256 reach = _mm256_cmp_ps(mv, vlo, _CMP_NLT_UQ);
    if (_mm256_movemask_ps(reach) == 0) {
      std::memcpy(o + x, &below, 8);
      continue;
    }
    const __m256i st = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sr + x)));
    const __m256 e0 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(st, zero));
    const __m256 e1 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(st, one));
    const __m256 e2 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(st, two));
    __m256 f = _mm256_loadu_ps(d + x - 1);
    f = _mm256_blendv_ps(f, _mm256_loadu_ps(d + x), e2);
    f = _mm256_blendv_ps(f, _mm256_loadu_ps(d + x + 1), e1);
    f = _mm256_blendv_ps(f, _mm256_loadu_ps(c + x + 1), e0);
    __m256 b = _mm256_loadu_ps(u + x + 1);
    b = _mm256_blendv_ps(b, _mm256_loadu_ps(u + x), e2);
    b = _mm256_blendv_ps(b, _mm256_loadu_ps(u + x - 1), e1);
    b = _mm256_blendv_ps(b, _mm256_loadu_ps(c + x - 1), e0);
    const __m256 keep =
        _mm256_and_ps(reach, _mm256_and_ps(_mm256_cmp_ps(f, mv, _CMP_LT_OQ), _mm256_cmp_ps(b, mv, _CMP_LE_OQ)));
    const __m256 v = _mm256_and_ps(keep, mv);
    const __m256i cls = _mm256_or_si256(_mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(v, vlw, _CMP_GE_OQ)), one),
                                        _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(v, vhi, _CMP_GE_OQ)), two));
    store8_u8(cls, o + x);
  }
  return x;
}
#endif

void gradient_row(const float* u, const float* m, const float* d, size_t w, float s, float low, bool store, float* gx,
                  float* gy, float* mag, uint8_t* st) {
  size_t x = 0;
#ifdef ZORQ_EDGE_X86
  if (kernels::simd_enabled())
    x = store ? gradient_row_avx2<true>(u, m, d, w, s, low, gx, gy, mag, st)
              : gradient_row_avx2<false>(u, m, d, w, s, low, gx, gy, mag, st);
#endif
  if (x == w) return;
  sobel_row(u + x, m + x, d + x, w - x, s, gx + x, gy + x);
  magnitude_row(gx + x, gy + x, w - x, mag + x);
  row_steps(gx + x, gy + x, mag + x, low, w - x, st + x);
}

// The classes of pixels 1 .. w - 2 of a row with rows above and below: every neighbour a
// step can pick is loaded and the step's two selected, four pixels at a time.
void classify_inner(const float* u, const float* c, const float* d, const uint8_t* sr, size_t w, float lo, float lw,
                    float hi, uint8_t* o) {
  size_t x = 1;
#ifdef ZORQ_EDGE_X86
  if (kernels::simd_enabled()) x = classify_inner_avx2(u, c, d, sr, w, lo, lw, hi, o);
  const __m128 vlo = _mm_set1_ps(lo), vlw = _mm_set1_ps(lw), vhi = _mm_set1_ps(hi);
  const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2), zero = _mm_setzero_si128();
  for (; x + 5 <= w; x += 4) {
    const __m128 m = _mm_loadu_ps(c + x);
    const __m128 reach = _mm_cmpnlt_ps(m, vlo);
    if (_mm_movemask_ps(reach) == 0) {  // all four suppressed by the threshold
      store4_u8(_mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(_mm_setzero_ps(), vhi)), two), o + x);
      continue;
    }
    int word;
    std::memcpy(&word, sr + x, 4);
    const __m128i st = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
    const __m128 e0 = _mm_castsi128_ps(_mm_cmpeq_epi32(st, zero));
    const __m128 e1 = _mm_castsi128_ps(_mm_cmpeq_epi32(st, one));
    const __m128 e2 = _mm_castsi128_ps(_mm_cmpeq_epi32(st, two));
    __m128 f = _mm_loadu_ps(d + x - 1);
    f = select_ps(e2, _mm_loadu_ps(d + x), f);
    f = select_ps(e1, _mm_loadu_ps(d + x + 1), f);
    f = select_ps(e0, _mm_loadu_ps(c + x + 1), f);
    __m128 b = _mm_loadu_ps(u + x + 1);
    b = select_ps(e2, _mm_loadu_ps(u + x), b);
    b = select_ps(e1, _mm_loadu_ps(u + x - 1), b);
    b = select_ps(e0, _mm_loadu_ps(c + x - 1), b);
    const __m128 keep = _mm_and_ps(reach, _mm_and_ps(_mm_cmplt_ps(f, m), _mm_cmple_ps(b, m)));
    const __m128 v = _mm_and_ps(keep, m);
    const __m128i cls = _mm_or_si128(_mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(v, vlw)), one),
                                     _mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(v, vhi)), two));
    store4_u8(cls, o + x);
  }
#endif
  for (; x + 1 < w; ++x) o[x] = inner_class(u, c, d, sr[x], x, lo, lw, hi);
}


}  // namespace

Gradients gradients(const Gray& plane, float sigma) {
  check_gray(plane, "gradients");
  const size_t w = plane.width, h = plane.height, n = w * h;
  Gradients g;
  if (n == 0) return g;
  for (GradientPlane* p : {&g.magnitude, &g.gx, &g.gy}) p->resize(n);
  gradient_rows(
      plane, sigma,
      [&](size_t y) {
        return std::array<float*, 3>{g.gx.data() + y * w, g.gy.data() + y * w, g.magnitude.data() + y * w};
      },
      [](size_t, const float*, const float*, const float*) {});
  return g;
}

std::vector<uint8_t> gradient_strength(const Gray& plane, float sigma) {
  check_gray(plane, "gradient_strength");
  const size_t w = plane.width, n = w * plane.height;
  std::vector<uint8_t> out(n);
  if (n == 0) return out;
  gradient_rows(
      plane, sigma, [](size_t) { return std::array<float*, 3>{nullptr, nullptr, nullptr}; },
      [&](size_t y, const float*, const float*, const float* magnitude) {
        uint8_t* o = out.data() + y * w;
        for (size_t x = 0; x < w; ++x) o[x] = to_u8(magnitude[x]);
      });
  return out;
}

// The edge map keeps only what the suppression and the hysteresis need: one class byte
// per pixel (bit 0: the suppressed value reaches the lower threshold, bit 1: it reaches
// `high`). Each task computes the gradient rows of its chunk, plus the row above and the
// row below, in a ring of three rows, and classifies every row once its neighbours are
// there, so no whole magnitude plane is made. The flood over the class bytes gives
// hysteresis_mask's set: it starts in each task's own rows while they are in cache, and
// the pixels beside the task borders then grow across them.
namespace {

// The edge map into `edges` (n bytes, all written); with gx_out and gy_out, also the
// gradient planes of the same rows.
void canny_impl(const Gray& plane, float sigma, float low, float high, uint8_t* edges, float* gx_out, float* gy_out) {
  const size_t w = plane.width, h = plane.height, n = w * h;
  const PaddedRows src = source_rows(plane, sigma);
  const float s = std::max(1.0f, sigma * 2.5066283f * 0.5f);
  const float lower = std::max(low, 1.1754944e-38f);
  auto class_of = [lower, high](float v) { return uint8_t((v >= lower ? 1 : 0) | (v >= high ? 2 : 0)); };
  const uint8_t below = class_of(0.f);  // a pixel under `low` is suppressed to 0
  const ScratchPlane<uint8_t> cls_plane(n);  // written whole by the row tasks
  uint8_t* cls = cls_plane.data();

  // Row y from its magnitudes and steps and those of the rows above and below (null
  // outside the picture, where neighbours count as 0).
  auto classify = [&](const float* up, const float* cur, const float* down, const uint8_t* steps, uint8_t* out) {
    auto at = [&](const float* row, int64_t x) { return row && x >= 0 && x < int64_t(w) ? row[x] : 0.f; };
    auto edge = [&](size_t x) {
      const float m = cur[x];
      if (m < low) return below;
      const Step st = kSteps[steps[x]];
      const float f = at(st.dy ? down : cur, int64_t(x) + st.dx);
      const float b = at(st.dy ? up : cur, int64_t(x) - st.dx);
      return class_of(f < m && b <= m ? m : 0.f);
    };
    if (!up || !down || w < 3) {
      for (size_t x = 0; x < w; ++x) out[x] = edge(x);
      return;
    }
    out[0] = edge(0);
    out[w - 1] = edge(w - 1);
    classify_inner(up, cur, down, steps, w, low, lower, high, out);
  };

  // Grows the edge from pixel p (already set) through 8-neighbours with bit 0 of their
  // class, within rows y0..y1 - 1.
  uint8_t* out = edges;
  auto flood = [w, cls, out](size_t p, size_t y0, size_t y1, std::vector<size_t>& stack) {
    stack.push_back(p);
    while (!stack.empty()) {
      const size_t q = stack.back();
      stack.pop_back();
      const size_t qx = q % w, qy = q / w;
      const bool left = qx > 0, right = qx + 1 < w;
      for (int dy = -1; dy <= 1; ++dy) {
        if ((dy < 0 && qy == y0) || (dy > 0 && qy + 1 == y1)) continue;
        const size_t r = size_t(ptrdiff_t(q) + ptrdiff_t(dy) * ptrdiff_t(w));
        auto visit = [&](size_t t) {
          if (out[t] == 0 && (cls[t] & 1)) {
            out[t] = 1;
            stack.push_back(t);
          }
        };
        if (left) visit(r - 1);
        if (dy != 0) visit(r);
        if (right) visit(r + 1);
      }
    }
  };
  // The edge is the set of pixels joined to a seed, whatever order the fills take: each
  // band of rows is filled on its own first, seeds in pixel order, the fill kept inside
  // the band.
  auto fill_band = [&](size_t y0, size_t y1) {
    std::vector<size_t> stack;
    const size_t end = y1 * w;
    for (size_t i = y0 * w; i < end; ++i) {
      // Seeds are rare: skip eight class bytes at a time while none has bit 1.
      if (i % 8 == 0) {
        while (i + 8 <= end) {
          uint64_t word;
          std::memcpy(&word, cls + i, 8);
          if (word & 0x0202020202020202ull) break;
          i += 8;
        }
        if (i >= end) break;
      }
      if (!(cls[i] & 2) || out[i]) continue;
      out[i] = 1;
      flood(i, y0, y1, stack);
    }
  };
  const size_t band = gradient_band(w);

  parallel_for(h, band, [&](size_t y0, size_t y1) {
    // Source lines (u, m, d), gradient scratch (gx, gy) and a ring of three gradient
    // rows (magnitude and step) for rows y - 1, y, y + 1.
    auto buf = std::make_unique_for_overwrite<float[]>(3 * (w + 2) + 2 * w + 3 * w);
    auto steps = std::make_unique_for_overwrite<uint8_t[]>(3 * w);
    PaddedRows::Reader reader(src);
    float* u = buf.get();
    float* m = u + (w + 2);
    float* d = m + (w + 2);
    float* gx = d + (w + 2);
    float* gy = gx + w;
    float* ring = gy + w;
    const size_t first = y0 == 0 ? 0 : y0 - 1, last = std::min(y1, h - 1);
    reader.row(first == 0 ? 0 : first - 1, u);
    reader.row(first, m);
    auto mag_row = [&](size_t y) { return ring + (y % 3) * w; };
    auto step_row = [&](size_t y) { return steps.get() + (y % 3) * w; };
    for (size_t y = first; y <= last; ++y) {
      reader.row(std::min(y + 1, h - 1), d);
      // The task's own rows go straight into the gradient planes.
      const bool keep = gx_out && y >= y0 && y < y1;
      float* mr = mag_row(y);
      gradient_row(u, m, d, w, s, low, keep, keep ? gx_out + y * w : gx, keep ? gy_out + y * w : gy, mr, step_row(y));
      std::swap(u, m);
      std::swap(m, d);
      // Row y - 1 has both neighbours now; the last row of the picture has none below.
      if (y >= 1 && y - 1 >= y0 && y - 1 < y1)
        classify(y >= 2 ? mag_row(y - 2) : nullptr, mag_row(y - 1), mr, step_row(y - 1), cls + (y - 1) * w);
      if (y + 1 == h && y >= y0 && y < y1)
        classify(y >= 1 ? mag_row(y - 1) : nullptr, mr, nullptr, step_row(y), cls + y * w);
    }
    std::memset(out + y0 * w, 0, (y1 - y0) * w);
    fill_band(y0, y1);
  });

  // Fills across the band borders: every edge pixel of the two rows beside each border
  // grows through the whole picture, which reaches whatever the bands could not.
  std::vector<size_t> stack;
  for (size_t y0 = band; y0 < h; y0 += band)
    for (size_t i = (y0 - 1) * w; i < (y0 + 1) * w; ++i)
      if (out[i] == 1) flood(i, 0, h, stack);
}

}  // namespace

std::vector<uint8_t> canny_edges(const Gray& plane, float sigma, float low, float high) {
  std::vector<uint8_t> out;
  canny_edges(plane, sigma, low, high, out);
  return out;
}

void canny_edges(const Gray& plane, float sigma, float low, float high, std::vector<uint8_t>& out) {
  check_gray(plane, "canny_edges");
  const size_t n = plane.width * plane.height;
  out.resize(n);
  if (n != 0) canny_impl(plane, sigma, low, high, out.data(), nullptr, nullptr);
}

EdgeGradients canny_with_gradients(const Gray& plane, float sigma, float low, float high) {
  EdgeGradients out;
  canny_with_gradients(plane, sigma, low, high, out);
  return out;
}

void canny_with_gradients(const Gray& plane, float sigma, float low, float high, EdgeGradients& out) {
  check_gray(plane, "canny_with_gradients");
  const size_t n = plane.width * plane.height;
  if (n == 0) {
    out = EdgeGradients{};
    return;
  }
  // Every value is copied in below; planes of the last picture's size are taken as they are.
  for (std::vector<float>* g : {&out.gx, &out.gy}) {
    if (g->capacity() < n) *g = prefaulted_vector<float>(n);
    else g->resize(n);
  }
  out.edges.resize(n);
  canny_impl(plane, sigma, low, high, out.edges.data(), out.gx.data(), out.gy.data());
}

}  // namespace zorq::imaging
