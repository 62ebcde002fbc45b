#include "imaging/distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/plane_check.h"

// The column scans are plain loops for the vectoriser, also in -O2 builds, with an AVX2
// build picked at load time on x86-64.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_DT_KERNEL \
  __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize", "vect-cost-model=dynamic")))
#elif defined(__GNUC__) && !defined(__clang__)
#define ZORQ_DT_KERNEL __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_DT_KERNEL
#endif

namespace zorq::imaging {
namespace {

constexpr double kFar = 1e20;  // the squared distance a set pixel starts from
constexpr double kNone = 5e19;  // at least this far: no clear pixel anywhere

// The envelope over f[0..n) read with a stride, written to out[0..n) with a stride.
// v and z are scratch of n and n + 1 entries.
void envelope(const double* f, size_t fstride, double* out, size_t ostride, size_t n, size_t* v, double* z) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  size_t k = 0;
  v[0] = 0;
  z[0] = -inf;
  z[1] = inf;
  for (size_t q = 1; q < n; ++q) {
    const double fq = f[q * fstride] + double(q) * double(q);
    double s;
    for (;;) {
      const double p = double(v[k]);
      s = (fq - (f[v[k] * fstride] + p * p)) / (2.0 * double(q) - 2.0 * p);
      if (s <= z[k] && k > 0) {
        --k;
        continue;
      }
      break;
    }
    if (s <= z[k]) {
      // Only z[0] = -inf remains, which no s is at or below; kept for NaN inputs.
      v[k] = q;
      continue;
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = inf;
  }
  k = 0;
  for (size_t q = 0; q < n; ++q) {
    while (z[k + 1] < double(q)) ++k;
    const double d = double(q) - double(v[k]);
    out[q * ostride] = d * d + f[v[k] * fstride];
  }
}

// One row of a strip of columns, top down (then bottom up): the run counts rows since the
// last clear pixel, and the row gets its square, or kFar while no clear pixel was met.
// Branch-free, so the loops vectorise.
constexpr int32_t kNoClear = 1 << 30;

ZORQ_DT_KERNEL void scan_down(const uint8_t* m, int32_t* run, double* row, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    int32_t r = run[j] + 1;
    r = r < kNoClear ? r : kNoClear;
    r = m[j] != 0 ? r : 0;
    run[j] = r;
    const double d = double(r);
    row[j] = r < kNoClear ? d * d : kFar;
  }
}

ZORQ_DT_KERNEL void scan_up(const uint8_t* m, int32_t* run, double* row, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    int32_t r = run[j] + 1;
    r = r < kNoClear ? r : kNoClear;
    r = m[j] != 0 ? r : 0;
    run[j] = r;
    const double d = double(r);
    const double up = r < kNoClear ? d * d : kFar;
    row[j] = up < row[j] ? up : row[j];
  }
}

}  // namespace

std::vector<double> squared_distance_1d(std::span<const double> values) {
  const size_t n = values.size();
  if (n == 0) throw Bug("squared_distance_1d needs at least one value");
  std::vector<double> out(n);
  std::vector<size_t> v(n);
  std::vector<double> z(n + 1);
  envelope(values.data(), 1, out.data(), 1, n, v.data(), z.data());
  return out;
}

std::vector<float> distance_transform(std::span<const uint8_t> mask, size_t width, size_t height) {
  if (width == 0 || height == 0) throw Bug("distance_transform needs a mask of at least one pixel");
  detail::require_plane(mask.size(), width, height, "distance_transform");
  const size_t n = width * height;
  auto plane = std::make_unique_for_overwrite<double[]>(n);  // every entry is written below

  // Column pass. Every value is 0 or kFar, so wherever a column holds a clear pixel its
  // envelope is the squared distance to the nearest clear pixel of the column: two scans
  // over strips of whole rows give that, cache-friendly. A column with no clear pixel at
  // all takes the envelope itself, whose rounding near kFar the scans would not copy.
  constexpr size_t kStrip = 256;
  if (height >= size_t(kNoClear)) throw Bug("distance_transform: the mask is too tall");
  parallel_for(width, kStrip, [&](size_t x0, size_t x1) {
    const size_t sw = x1 - x0;
    std::vector<int32_t> run(sw, kNoClear);
    for (size_t y = 0; y < height; ++y)
      scan_down(mask.data() + y * width + x0, run.data(), plane.get() + y * width + x0, sw);
    std::fill(run.begin(), run.end(), kNoClear);
    for (size_t y = height; y-- > 0;)
      scan_up(mask.data() + y * width + x0, run.data(), plane.get() + y * width + x0, sw);
    std::vector<double> column;
    std::vector<size_t> v;
    std::vector<double> z;
    for (size_t j = 0; j < sw; ++j) {
      if (run[j] != kNoClear) continue;  // the column has a clear pixel
      column.assign(height, kFar);
      v.resize(height);
      z.resize(height + 1);
      envelope(column.data(), 1, plane.get() + x0 + j, width, height, v.data(), z.data());
    }
  });

  // Row pass, straight into the result. A clear pixel is its own nearest parabola (value
  // 0), and no parabola beyond a clear pixel can beat it, so each run of set pixels takes
  // the envelope of the run with its bounding clear pixels: the same minima as the whole
  // row gives, for a fraction of the work where the mask is mostly clear.
  std::vector<float> out(n);
  parallel_for(height, rows_per_chunk(width, 16384), [&](size_t y0, size_t y1) {
    std::vector<double> run(width);
    std::vector<size_t> v(width);
    std::vector<double> z(width + 1);
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* m = mask.data() + y * width;
      const double* f = plane.get() + y * width;
      float* o = out.data() + y * width;
      size_t x = 0;
      while (x < width) {
        if (m[x] == 0) {
          o[x++] = 0.f;
          continue;
        }
        size_t e = x;
        while (e < width && m[e] != 0) ++e;
        const size_t lo = x > 0 ? x - 1 : 0;
        const size_t hi = e < width ? e : width - 1;
        envelope(f + lo, 1, run.data(), 1, hi - lo + 1, v.data(), z.data());
        for (size_t i = x; i < e; ++i) {
          const double d = run[i - lo];
          o[i] = d >= kNone ? std::numeric_limits<float>::max() : float(std::sqrt(d));
        }
        x = e;
      }
    }
  });
  return out;
}

}  // namespace zorq::imaging
