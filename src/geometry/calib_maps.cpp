/*
 * Builds per-pixel tables of source positions for two corrected views of a camera picture, and
 * resamples the picture through them. The lens view sends each ideal pixel through the forward
 * distortion. The flat view first places the pixel on the board's plane, moves it into camera
 * space by the pose, and then distorts it the same way. flat_view_scale has to run before
 * flat_view_map, as it works out the plane window and pixel size that the map is filled from. Rows
 * are computed in parallel, each chunk writing only its own entries.
 */
#include "geometry/calib_maps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/bilinear_sample.h"
#include "imaging/row_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
// The target attribute and the intrinsics header both depend on the compiler and processor, so
// other builds use the plain loop alone.
#define ZORQ_X86_SIMD 1
#include <immintrin.h>
#endif

namespace zorq::geometry {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Calls `at` once per output pixel, from several threads at once, so it must not change shared
// state.
template <class Fn>
SourceMap build_map(uint32_t width, uint32_t height, Fn&& at) {
  SourceMap map(size_t(width) * height);
  parallel_for(height, rows_per_chunk(width), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = 0; x < width; ++x) map[y * width + x] = at(double(x), double(y));
  });
  return map;
}

}  // namespace

// Normalises by the pinhole terms, distorts, then scales back. No inverse is needed, because a map
// asks where an output pixel comes from.
std::pair<float, float> lens_source_position(const CameraModel& cam, double u, double v) {
  const auto [xd, yd] = distort_normalized(cam, (u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy);
  return {float(cam.fx * xd + cam.cx), float(cam.fy * yd + cam.cy)};
}

namespace {

// The flat view's source position with the pose's matrix made once by the caller; the same
// arithmetic as project_board_point.
std::pair<float, float> flat_position(const CameraModel& cam, const Mat3d& r, const std::array<double, 3>& t,
                                      const FlatView& view, double u, double v) {
  // The half pixel moves from the pixel's corner, where the origin is defined, to its centre: with
  // origin 0 and scale 0.02, pixel 0 samples board position 0.01.
  const double x = view.origin_x + view.scale * (u + 0.5), y = view.origin_y + view.scale * (v + 0.5);
  const auto c = pose_transform(r, t, x, y);
  // Points at or behind the camera plane would project to mirrored positions, so they become NaN.
  // The negated test catches a NaN depth as well.
  if (!(c[2] > 0)) return {kNaN, kNaN};
  const double z = std::abs(c[2]) < 1e-9 ? 1e-9 : c[2];
  const auto [xd, yd] = distort_normalized(cam, c[0] / z, c[1] / z);
  return {float(cam.fx * xd + cam.cx), float(cam.fy * yd + cam.cy)};
}

#ifdef ZORQ_X86_SIMD
// Four pixels of a lens map row at a time: distort_normalized's operations in its order, in
// f64, so the entries are the plain loop's to the bit. Returns where it stopped.
__attribute__((target("avx2"))) size_t lens_row_avx2(const CameraModel& cam, const double* xn, double yn_, size_t n,
                                                     std::pair<float, float>* row) {
  const __m256d one = _mm256_set1_pd(1), two = _mm256_set1_pd(2), yn = _mm256_set1_pd(yn_);
  const __m256d k1 = _mm256_set1_pd(cam.k1), k2 = _mm256_set1_pd(cam.k2);
  const __m256d p1 = _mm256_set1_pd(cam.p1), p2 = _mm256_set1_pd(cam.p2);
  // The plain formula evaluates 2 * p1 * xn * yn from left to right, so 2 * p1 may be formed once
  // without changing any rounding. Regrouping the other factors, or fusing a multiply with an add,
  // could alter the last bit.
  const __m256d two_p1 = _mm256_mul_pd(two, p1), two_p2 = _mm256_mul_pd(two, p2);
  const __m256d fx = _mm256_set1_pd(cam.fx), fy = _mm256_set1_pd(cam.fy);
  const __m256d cx = _mm256_set1_pd(cam.cx), cy = _mm256_set1_pd(cam.cy);
  const __m256d yy = _mm256_mul_pd(yn, yn);
  const __m256d y2y = _mm256_mul_pd(_mm256_mul_pd(two, yn), yn);
  size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m256d xv = _mm256_loadu_pd(xn + x);
    const __m256d r2 = _mm256_add_pd(_mm256_mul_pd(xv, xv), yy);
    const __m256d w =
        _mm256_add_pd(_mm256_add_pd(one, _mm256_mul_pd(k1, r2)), _mm256_mul_pd(_mm256_mul_pd(k2, r2), r2));
    const __m256d xy1 = _mm256_mul_pd(_mm256_mul_pd(two_p1, xv), yn);  // 2 p1 xn yn
    const __m256d xy2 = _mm256_mul_pd(_mm256_mul_pd(two_p2, xv), yn);  // 2 p2 xn yn
    const __m256d xd = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(xv, w), xy1),
        _mm256_mul_pd(p2, _mm256_add_pd(r2, _mm256_mul_pd(_mm256_mul_pd(two, xv), xv))));
    const __m256d yd =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(yn, w), _mm256_mul_pd(p1, _mm256_add_pd(r2, y2y))), xy2);
    const __m128 sx = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(fx, xd), cx));
    const __m128 sy = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(fy, yd), cy));
    float* f = reinterpret_cast<float*>(row + x);
    // Interleaves the two vectors into the pair layout: the low half gives x0 y0 x1 y1, the high
    // half x2 y2 x3 y3.
    _mm_storeu_ps(f, _mm_unpacklo_ps(sx, sy));
    _mm_storeu_ps(f + 4, _mm_unpackhi_ps(sx, sy));
  }
  return x;
}
#endif

}  // namespace

SourceMap lens_map(const CameraModel& cam, uint32_t width, uint32_t height) {
  // The normalised coordinates depend on the column or the row alone: computed once each.
  std::vector<double> xn(width);
  for (uint32_t x = 0; x < width; ++x) xn[x] = (double(x) - cam.cx) / cam.fx;
  SourceMap map(size_t(width) * height);
  parallel_for(height, rows_per_chunk(width), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const double yn = (double(y) - cam.cy) / cam.fy;
      auto* row = map.data() + y * width;
      size_t x = 0;
#ifdef ZORQ_X86_SIMD
      // The vector code handles whole groups of four and the loop below finishes the row: for a
      // width of 10 it stops at 8, leaving pixels 8 and 9.
      if (imaging::kernels::simd_enabled()) x = lens_row_avx2(cam, xn.data(), yn, width, row);
#endif
      for (; x < width; ++x) {
        const auto [xd, yd] = distort_normalized(cam, xn[x], yn);
        row[x] = {float(cam.fx * xd + cam.cx), float(cam.fy * yd + cam.cy)};
      }
    }
  });
  return map;
}

FlatView flat_view_scale(const CameraModel& cam, const BoardPose& pose, uint32_t fw, uint32_t fh, double bw,
                         double bh, uint32_t max_side) {
  // Projects the board's centre and the points one board unit along each axis; the distances
  // between them are the picture's pixels per board unit there.
  const auto p0 = project_board_point(cam, pose, bw / 2, bh / 2);
  const auto p1 = project_board_point(cam, pose, bw / 2 + 1, bh / 2);
  const auto p2 = project_board_point(cam, pose, bw / 2, bh / 2 + 1);
  const double ax = std::hypot(p1.first - p0.first, p1.second - p0.second);
  const double ay = std::hypot(p2.first - p0.first, p2.second - p0.second);
  const double margin = 4 * std::fmax(bw, bh);  // fmax: one NaN side gives the other

  const Mat3d r = rotation_matrix(pose.rotation);
  const auto& t = pose.translation;
  // q is the translation rotated into board axes (transpose of r times t), so a camera-space point
  // s * d has board coordinates r^T (s * d) - q.
  const double q0 = r[0] * t[0] + r[3] * t[1] + r[6] * t[2];
  const double q1 = r[1] * t[0] + r[4] * t[1] + r[7] * t[2];
  const double q2 = r[2] * t[0] + r[5] * t[1] + r[8] * t[2];

  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
  bool kept = false;
  auto sample = [&](double x, double y) {
    const double xd = (x - cam.cx) / cam.fx, yd = (y - cam.cy) / cam.fy;
    double px = xd, py = yd;
    // Fixed-point inversion of the distortion: each round subtracts the error that the current
    // guess produces when distorted forwards.
    for (int i = 0; i < 20; ++i) {
      const auto [dx, dy] = distort_normalized(cam, px, py);
      px -= dx - xd;
      py -= dy - yd;
    }
    // Intersects the viewing ray with the board plane, where the board's third coordinate is 0,
    // giving s = q2 / den. A ray nearly parallel to the plane, or one meeting it behind the camera
    // (s <= 0), adds nothing.
    const double den = r[2] * px + r[5] * py + r[8];
    if (std::abs(den) < 1e-12) return;
    const double s = q2 / den;
    if (!(s > 0)) return;
    double bx = s * (r[0] * px + r[3] * py + r[6]) - q0;
    double by = s * (r[1] * px + r[4] * py + r[7]) - q1;
    // Rays close to the plane's horizon land arbitrarily far away, so hits are held to four times
    // the longer board side beyond the board: for an 8 x 5 board, bx stays within -32 to 40.
    bx = std::clamp(bx, -margin, bw + margin);
    by = std::clamp(by, -margin, bh + margin);
    kept = true;
    if (!std::isnan(bx)) {
      xmin = std::min(xmin, bx);
      xmax = std::max(xmax, bx);
    }
    if (!std::isnan(by)) {
      ymin = std::min(ymin, by);
      ymax = std::max(ymax, by);
    }
  };
  const double W = fw, H = fh;
  for (uint32_t i = 0; i <= fw / 8; ++i) {
    // The cap keeps the last step inside the frame: at a width of 1920, i = 240 gives 1920 and is
    // cut to 1919.
    const double x = std::min(8.0 * i, W - 1);
    sample(x, 0);
    sample(x, H - 1);
  }
  for (uint32_t j = 0; j <= fh / 8; ++j) {
    const double y = std::min(8.0 * j, H - 1);
    sample(0, y);
    sample(W - 1, y);
  }
  double ox = 0, oy = 0, ex = bw, ey = bh;
  // With no usable border ray the window stays the board's own rectangle.
  if (kept && xmin <= xmax && ymin <= ymax) {
    ox = xmin;
    oy = ymin;
    ex = xmax - xmin;
    ey = ymax - ymin;
  }
  double unit = 1 / std::max((ax + ay) / 2, 1e-9);
  const double longer = std::fmax(ex, ey) / unit;
  const double side = std::max<uint32_t>(max_side, 1);
  // Coarsens the scale until the longer side fits. At 0.02 units per pixel, 100 units need 5000
  // pixels; with a limit of 4000 the scale becomes 0.025.
  if (longer > side) unit = unit * longer / side;
  FlatView v;
  v.origin_x = ox;
  v.origin_y = oy;
  v.scale = unit;
  v.width = std::max<uint32_t>(saturating_cast<uint32_t>(std::ceil(ex / unit)), 1);
  v.height = std::max<uint32_t>(saturating_cast<uint32_t>(std::ceil(ey / unit)), 1);
  return v;
}

SourceMap flat_view_map(const CameraModel& cam, const BoardPose& pose, const FlatView& view) {
  // The matrix is the same for the whole view, so it is made once here rather than per pixel.
  const Mat3d r = rotation_matrix(pose.rotation);
  return build_map(view.width, view.height,
                   [&](double x, double y) { return flat_position(cam, r, pose.translation, view, x, y); });
}

PixelBytes undistort_image(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, const SourceMap& map,
                           uint32_t out_width) {
  PixelBytes out(map.size() * 3);
  if (map.empty()) return out;
  const size_t ow = std::max<uint32_t>(out_width, 1);
  // Rounds up so that a short last row is still covered: 10 entries at a width of 4 make 3 rows,
  // and the cap on `end` stops the last one after 2 entries.
  const size_t rows = (map.size() + ow - 1) / ow;
  parallel_for(rows, rows_per_chunk(ow), [&](size_t r0, size_t r1) {
    const size_t begin = r0 * ow, end = std::min(map.size(), r1 * ow);
    imaging::kernels::bilinear_rgb_run(rgb.data(), width, height, map.data() + begin, end - begin, out.data() + begin * 3);
  });
  return out;
}

}  // namespace zorq::geometry
