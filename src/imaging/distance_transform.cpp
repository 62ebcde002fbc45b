#include "imaging/distance_transform.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/plane_cache.h"
#include "imaging/plane_check.h"
#include "imaging/prefault.h"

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
// last clear pixel, capped at `none` while no clear pixel was met, and the plane keeps the
// smaller of the two runs: the distance to the nearest clear pixel of the column. Plain
// integer loops, so they vectorise; T is 16 bits wherever the mask is short enough.
template <class T>
ZORQ_DT_KERNEL void scan_down(const uint8_t* m, T* run, T* row, size_t n) {
  constexpr T none = std::numeric_limits<T>::max();
  for (size_t j = 0; j < n; ++j) {
    const T r = m[j] != 0 ? T(run[j] + T(run[j] != none)) : T(0);
    run[j] = r;
    row[j] = r;
  }
}

template <class T>
ZORQ_DT_KERNEL void scan_up(const uint8_t* m, T* run, T* row, size_t n) {
  constexpr T none = std::numeric_limits<T>::max();
  for (size_t j = 0; j < n; ++j) {
    const T r = m[j] != 0 ? T(run[j] + T(run[j] != none)) : T(0);
    run[j] = r;
    row[j] = r < row[j] ? r : row[j];
  }
}

template <class T>
void transform(std::span<const uint8_t> mask, size_t width, size_t height, float* out) {
  constexpr T none = std::numeric_limits<T>::max();
  const ScratchPlane<T> columns(width * height);
  T* plane = columns.data();  // every entry is written below

  // Column pass: two scans over strips of whole rows, cache-friendly. Every run below
  // `none` is exact, as the mask is shorter than that; `none` marks a column without a
  // clear pixel, whose squared distances stay kFar in the row pass.
  constexpr size_t kStrip = 128;
  parallel_for(width, kStrip, [&](size_t x0, size_t x1) {
    const size_t sw = x1 - x0;
    std::vector<T> run(sw, none);
    for (size_t y = 0; y < height; ++y) scan_down<T>(mask.data() + y * width + x0, run.data(), plane + y * width + x0, sw);
    std::fill(run.begin(), run.end(), none);
    for (size_t y = height; y-- > 0;) scan_up<T>(mask.data() + y * width + x0, run.data(), plane + y * width + x0, sw);
  });

  // Row pass, straight into the result. A clear pixel is its own nearest parabola (value
  // 0), and no parabola beyond a clear pixel can beat it, so each run of set pixels takes
  // the envelope of the run with its bounding clear pixels: the same minima as the whole
  // row gives, for a fraction of the work where the mask is mostly clear.
  parallel_for(height, rows_per_chunk(width, 16384), [&](size_t y0, size_t y1) {
    std::vector<double> f(width), run(width);
    std::vector<size_t> v(width);
    std::vector<double> z(width + 1);
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* m = mask.data() + y * width;
      const T* g = plane + y * width;
      float* o = out + y * width;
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
        const size_t len = hi - lo + 1;
        for (size_t i = 0; i < len; ++i) {
          const double d = double(g[lo + i]);
          f[i] = g[lo + i] == none ? kFar : d * d;
        }
        envelope(f.data(), 1, run.data(), 1, len, v.data(), z.data());
        for (size_t i = x; i < e; ++i) {
          const double d = run[i - lo];
          o[i] = d >= kNone ? std::numeric_limits<float>::max() : float(std::sqrt(d));
        }
        x = e;
      }
    }
  });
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
  std::vector<float> out = prefaulted_vector<float>(width * height);
  distance_transform(mask, width, height, out);
  return out;
}

void distance_transform(std::span<const uint8_t> mask, size_t width, size_t height, std::span<float> out) {
  if (width == 0 || height == 0) throw Bug("distance_transform needs a mask of at least one pixel");
  detail::require_plane(mask.size(), width, height, "distance_transform");
  detail::require_plane(out.size(), width, height, "distance_transform");
  if (height < size_t(std::numeric_limits<uint16_t>::max()))
    transform<uint16_t>(mask, width, height, out.data());
  else if (height < size_t(std::numeric_limits<uint32_t>::max()))
    transform<uint32_t>(mask, width, height, out.data());
  else
    throw Bug("distance_transform: the mask is too tall");
}

}  // namespace zorq::imaging
