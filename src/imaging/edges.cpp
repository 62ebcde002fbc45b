#include "imaging/edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/imgops.h"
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

using detail::for_rows;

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

// Row y of the (possibly smoothed) float plane, padded by one repeated pixel at each end
// (see sobel_row). Without smoothing the rows are converted straight from the bytes.
// With smoothing, the plane is blurred exactly as gaussian_blur does it (same normalised
// taps, borders and row kernels), but only its horizontal pass is kept as a plane: the
// vertical pass makes each row when the gradient needs it, so no float copy of the
// picture and no blurred plane are ever allocated.
struct PaddedRows {
  const Gray& plane;
  std::unique_ptr<ScratchPlane<float>> across;  // horizontal pass; null without smoothing
  std::vector<float> taps;
  int64_t radius = 0;

  void row(size_t y, float* line, std::vector<const float*>& scratch) const {
    const size_t w = plane.width;
    if (!across) {
      const uint8_t* r = plane.pixels.data() + y * w;
      for (size_t x = 0; x < w; ++x) line[x + 1] = float(r[x]);
    } else {
      scratch.resize(taps.size());
      for (size_t j = 0; j < taps.size(); ++j)
        scratch[j] = across->data() + detail::reflect_index(int64_t(y) + int64_t(j) - radius, int64_t(plane.height)) * w;
      kernels::fir_rows(scratch.data(), taps.data(), taps.size(), w, line + 1);
    }
    line[0] = line[1];
    line[w + 1] = line[w];
  }
};

PaddedRows source_rows(const Gray& plane, float sigma) {
  PaddedRows rows{plane, nullptr, {}, 0};
  if (!(sigma > 0.f)) return rows;
  const size_t w = plane.width, h = plane.height;
  const int64_t r = std::max<int64_t>(saturating_cast<int64_t>(std::ceil(3.f * sigma)), 1);
  rows.taps = gaussian_kernel(sigma, -r, r);
  float sum = 0.f;
  for (float v : rows.taps) sum += v;
  for (float& v : rows.taps) v /= sum;
  rows.radius = r;
  rows.across = std::make_unique<ScratchPlane<float>>(w * h);
  const size_t pad = size_t(r);
  for_rows(w, h, [&](size_t y0, size_t y1) {
    std::vector<float> line(w + 2 * pad);
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* s = plane.pixels.data() + y * w;
      for (size_t i = 0; i < pad; ++i) {
        line[i] = float(s[detail::reflect_index(int64_t(i) - r, int64_t(w))]);
        line[pad + w + i] = float(s[detail::reflect_index(int64_t(w + i), int64_t(w))]);
      }
      for (size_t x = 0; x < w; ++x) line[pad + x] = float(s[x]);
      kernels::fir_row(line.data(), rows.taps.data(), rows.taps.size(), w, rows.across->data() + y * w);
    }
  });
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
  for_rows(w, h, [&](size_t y0, size_t y1) {
    auto lines = std::make_unique_for_overwrite<float[]>(3 * (w + 2) + 3 * w);
    std::vector<const float*> scratch_rows;
    float* u = lines.get();
    float* m = u + (w + 2);
    float* d = m + (w + 2);
    float* scratch = d + (w + 2);
    // Rolling window: each source row is converted once per chunk plus two.
    src.row(y0 == 0 ? 0 : y0 - 1, u, scratch_rows);
    src.row(y0, m, scratch_rows);
    for (size_t y = y0; y < y1; ++y) {
      src.row(std::min(y + 1, h - 1), d, scratch_rows);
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

// The same sectors from the tangent of the angle where it lies clearly inside one; the
// few gradients near a boundary take the angle itself, so both agree bit for bit.
Step gradient_step(float gx, float gy) {
  const float ax = std::fabs(gx), ay = std::fabs(gy);
  constexpr float kLow = 0.41421356f, kHigh = 2.41421356f, kMargin = 1e-3f;
  if (ay < ax * (kLow * (1.f - kMargin))) return {1, 0};
  if (ay > ax * (kHigh * (1.f + kMargin))) return {0, 1};
  if (ay > ax * (kLow * (1.f + kMargin)) && ay < ax * (kHigh * (1.f - kMargin)))
    return (gx > 0.f) == (gy > 0.f) ? Step{1, 1} : Step{-1, 1};
  return exact_step(gx, gy);
}

}  // namespace

Gradients gradients(const Gray& plane, float sigma) {
  check_gray(plane, "gradients");
  const size_t w = plane.width, h = plane.height, n = w * h;
  Gradients g;
  if (n == 0) return g;
  g.magnitude.resize(n);
  g.gx.resize(n);
  g.gy.resize(n);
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
// there, so no whole magnitude plane is made. The flood over the class bytes is
// hysteresis_mask's, seed by seed in pixel order.
namespace {

// The edge map; with gx_out and gy_out, also the gradient planes of the same rows.
std::vector<uint8_t> canny_impl(const Gray& plane, float sigma, float low, float high, float* gx_out,
                                float* gy_out) {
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
    // Locals, so the byte stores cannot make the compiler reload the captures.
    const float* __restrict u = up;
    const float* __restrict c = cur;
    const float* __restrict d = down;
    const uint8_t* __restrict sr = steps;
    uint8_t* __restrict o = out;
    const float lo = low, lw = lower, hi = high;
    const uint8_t zero = below;
    for (size_t x = 1; x + 1 < w; ++x) {
      const float m = c[x];
      if (m < lo) {
        o[x] = zero;
        continue;
      }
      const Step st = kSteps[sr[x]];
      const float f = (st.dy ? d : c)[ptrdiff_t(x) + st.dx];
      const float b = (st.dy ? u : c)[ptrdiff_t(x) - st.dx];
      const float v = f < m && b <= m ? m : 0.f;
      o[x] = uint8_t((v >= lw ? 1 : 0) | (v >= hi ? 2 : 0));
    }
  };

  parallel_for(h, rows_per_chunk(w, 65536), [&](size_t y0, size_t y1) {
    // Source lines (u, m, d), gradient scratch (gx, gy) and a ring of three gradient
    // rows (magnitude and step) for rows y - 1, y, y + 1.
    auto buf = std::make_unique_for_overwrite<float[]>(3 * (w + 2) + 2 * w + 3 * w);
    auto steps = std::make_unique_for_overwrite<uint8_t[]>(3 * w);
    std::vector<const float*> scratch_rows;
    float* u = buf.get();
    float* m = u + (w + 2);
    float* d = m + (w + 2);
    float* gx = d + (w + 2);
    float* gy = gx + w;
    float* ring = gy + w;
    const size_t first = y0 == 0 ? 0 : y0 - 1, last = std::min(y1, h - 1);
    src.row(first == 0 ? 0 : first - 1, u, scratch_rows);
    src.row(first, m, scratch_rows);
    auto mag_row = [&](size_t y) { return ring + (y % 3) * w; };
    auto step_row = [&](size_t y) { return steps.get() + (y % 3) * w; };
    for (size_t y = first; y <= last; ++y) {
      src.row(std::min(y + 1, h - 1), d, scratch_rows);
      sobel_row(u, m, d, w, s, gx, gy);
      if (gx_out && y >= y0 && y < y1) {
        std::memcpy(gx_out + y * w, gx, w * sizeof(float));
        std::memcpy(gy_out + y * w, gy, w * sizeof(float));
      }
      float* mr = mag_row(y);
      magnitude_row(gx, gy, w, mr);
      uint8_t* __restrict st = step_row(y);
      const float lo = low;
      for (size_t x = 0; x < w; ++x) st[x] = mr[x] < lo ? 0 : step_index(gradient_step(gx[x], gy[x]));
      std::swap(u, m);
      std::swap(m, d);
      // Row y - 1 has both neighbours now; the last row of the picture has none below.
      if (y >= 1 && y - 1 >= y0 && y - 1 < y1)
        classify(y >= 2 ? mag_row(y - 2) : nullptr, mag_row(y - 1), mr, step_row(y - 1), cls + (y - 1) * w);
      if (y + 1 == h && y >= y0 && y < y1)
        classify(y >= 1 ? mag_row(y - 1) : nullptr, mr, nullptr, step_row(y), cls + y * w);
    }
  });

  std::vector<uint8_t> edges(n, 0);
  std::vector<size_t> stack;
  for (size_t i = 0; i < n; ++i) {
    // Seeds are rare: skip eight class bytes at a time while none has bit 1.
    if (i % 8 == 0) {
      while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, cls + i, 8);
        if (word & 0x0202020202020202ull) break;
        i += 8;
      }
      if (i >= n) break;
    }
    if (!(cls[i] & 2)) continue;
    edges[i] = 1;
    stack.push_back(i);
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      const size_t px = p % w, py = p / w;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx == 0 && dy == 0) || (dx < 0 && px == 0) || (dx > 0 && px + 1 == w) || (dy < 0 && py == 0) ||
              (dy > 0 && py + 1 == h))
            continue;
          const size_t q = size_t(ptrdiff_t(p) + ptrdiff_t(dy) * ptrdiff_t(w) + dx);
          if (edges[q] == 0 && (cls[q] & 1)) {
            edges[q] = 1;
            stack.push_back(q);
          }
        }
    }
  }
  return edges;
}

}  // namespace

std::vector<uint8_t> canny_edges(const Gray& plane, float sigma, float low, float high) {
  check_gray(plane, "canny_edges");
  if (plane.width * plane.height == 0) return {};
  return canny_impl(plane, sigma, low, high, nullptr, nullptr);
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
    if (g->capacity() < n) {
      *g = {};
      g->reserve(n);
      prefault(g->data(), n * sizeof(float));
    }
    g->resize(n);
  }
  out.edges = canny_impl(plane, sigma, low, high, out.gx.data(), out.gy.data());
}

}  // namespace zorq::imaging
