#include "imaging/distance.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/plane_check.h"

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
  std::vector<double> plane(n);

  // Column pass. Every value is 0 or kFar, so wherever a column holds a clear pixel its
  // envelope is the squared distance to the nearest clear pixel of the column: two scans
  // over strips of whole rows give that, cache-friendly. A column with no clear pixel at
  // all takes the envelope itself, whose rounding near kFar the scans would not copy.
  constexpr size_t kStrip = 256;
  parallel_for(width, kStrip, [&](size_t x0, size_t x1) {
    const size_t sw = x1 - x0;
    std::vector<size_t> last(sw, std::numeric_limits<size_t>::max());  // row of the last clear pixel
    for (size_t y = 0; y < height; ++y) {
      const uint8_t* m = mask.data() + y * width + x0;
      double* row = plane.data() + y * width + x0;
      for (size_t j = 0; j < sw; ++j) {
        if (m[j] == 0) last[j] = y;
        const double d = double(y - last[j]);
        row[j] = last[j] == std::numeric_limits<size_t>::max() ? kFar : d * d;
      }
    }
    std::fill(last.begin(), last.end(), std::numeric_limits<size_t>::max());
    for (size_t y = height; y-- > 0;) {
      const uint8_t* m = mask.data() + y * width + x0;
      double* row = plane.data() + y * width + x0;
      for (size_t j = 0; j < sw; ++j) {
        if (m[j] == 0) last[j] = y;
        if (last[j] != std::numeric_limits<size_t>::max()) {
          const double d = double(last[j] - y);
          row[j] = std::min(row[j], d * d);
        }
      }
    }
    std::vector<double> column;
    std::vector<size_t> v;
    std::vector<double> z;
    for (size_t j = 0; j < sw; ++j) {
      if (last[j] != std::numeric_limits<size_t>::max()) continue;  // the column has a clear pixel
      column.assign(height, kFar);
      v.resize(height);
      z.resize(height + 1);
      envelope(column.data(), 1, plane.data() + x0 + j, width, height, v.data(), z.data());
    }
  });

  // Row pass, straight into the result.
  std::vector<float> out(n);
  parallel_for(height, rows_per_chunk(width, 16384), [&](size_t y0, size_t y1) {
    std::vector<double> row(width);
    std::vector<size_t> v(width);
    std::vector<double> z(width + 1);
    for (size_t y = y0; y < y1; ++y) {
      const double* f = plane.data() + y * width;
      envelope(f, 1, row.data(), 1, width, v.data(), z.data());
      float* o = out.data() + y * width;
      for (size_t x = 0; x < width; ++x)
        o[x] = row[x] >= kNone ? std::numeric_limits<float>::max() : float(std::sqrt(row[x]));
    }
  });
  return out;
}

}  // namespace zorq::imaging
