/*
 * Recovers the camera and one board pose per photo from matched board and image points. A
 * homography per photo gives a closed-form focal length and starting poses, which a damped
 * least-squares loop (Levenberg-Marquardt) then refines together by shrinking the reprojection
 * error in pixels. All unknowns share one flat vector, camera values first and then six pose
 * values per photo, and the Jacobian, the step and the final unpacking all depend on that layout.
 */
#include "geometry/calib_solver.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry/align_fit.h"
#include "geometry/linalg.h"

namespace zorq::geometry {

namespace {

Mat3d mul(const Mat3d& a, const Mat3d& b) {
  Mat3d c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
  return c;
}

}  // namespace

std::optional<Mat3d> fit_board_homography(const std::vector<Point2d>& src, const std::vector<Point2d>& dst) {
  // Surplus points in the longer list are ignored.
  const size_t n = std::min(src.size(), dst.size());
  std::vector<Point2> from(n), to(n);
  for (size_t i = 0; i < n; ++i) {
    from[i] = {src[i].first, src[i].second};
    to[i] = {dst[i].first, dst[i].second};
  }
  const auto h = fit_transform(MotionKind::Perspective, from, to);
  if (!h) return std::nullopt;
  return h->m;
}

std::array<double, 3> rotation_vector(const Mat3d& r) {
  // The trace of a rotation is 1 + 2 cos(theta). Rounding can push the cosine just past 1 in
  // magnitude, where acos would return NaN, hence the clamp.
  const double theta = std::acos(std::clamp((r[0] + r[4] + r[8] - 1) * 0.5, -1.0, 1.0));
  // Equals the axis times 2 sin(theta), which is why small angles need only the factor 0.5.
  const std::array<double, 3> skew{r[7] - r[5], r[2] - r[6], r[3] - r[1]};
  if (theta < 1e-9) return {0.5 * skew[0], 0.5 * skew[1], 0.5 * skew[2]};
  // Near half a turn the sine vanishes and `skew` loses the axis, so it is read from the diagonal,
  // where r[i][i] is about 2 a[i]^2 - 1. The matrix diag(1, -1, -1) gives the axis (1, 0, 0) and
  // the result (pi, 0, 0).
  if (theta > std::numbers::pi - 1e-4) {
    std::array<double, 3> a{std::sqrt(std::max((r[0] + 1) * 0.5, 0.0)), std::sqrt(std::max((r[4] + 1) * 0.5, 0.0)),
                            std::sqrt(std::max((r[8] + 1) * 0.5, 0.0))};
    size_t k = a[1] >= a[0] ? 1 : 0;
    if (a[2] >= a[k]) k = 2;
    // Square roots lose the signs. The largest component is taken as positive, and the others take
    // their sign from their symmetric off-diagonal sum with it.
    for (size_t i = 0; i < 3; ++i)
      if (i != k && r[k * 3 + i] + r[i * 3 + k] < 0) a[i] = -a[i];
    return {theta * a[0], theta * a[1], theta * a[2]};
  }
  const double f = theta / (2 * std::sin(theta));
  return {f * skew[0], f * skew[1], f * skew[2]};
}

namespace {

// Maps the flat parameter vector to residuals, two per point (x, then y). It refers to the photos
// without copying them, and each photo needs an image point for every board point.
struct Problem {
  const std::vector<CalibrationPhoto>& photos;
  double width, height;
  bool full;
  size_t ncam;
  std::vector<size_t> offset;  // first residual of each photo
  size_t m = 0;

  CameraModel camera(const std::vector<double>& p) const {
    if (full) return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
    // The reduced model has two unknowns, one shared focal length and k1; the principal point
    // stays at the picture's centre.
    return {p[0], p[0], (width - 1) / 2, (height - 1) / 2, p[1], 0, 0, 0};
  }
  static BoardPose pose(const double* q) { return {{q[0], q[1], q[2]}, {q[3], q[4], q[5]}}; }

  // Residuals of photo i into out[0 .. 2n).
  void photo_residuals(const CameraModel& cam, const BoardPose& pose, size_t i, double* out) const {
    const Mat3d r = rotation_matrix(pose.rotation);
    const auto& ph = photos[i];
    for (size_t j = 0; j < ph.board_points.size(); ++j) {
      const auto c = pose_transform(r, pose.translation, ph.board_points[j].first, ph.board_points[j].second);
      const double z = std::abs(c[2]) < 1e-9 ? 1e-9 : c[2];
      const auto [xd, yd] = distort_normalized(cam, c[0] / z, c[1] / z);
      out[2 * j] = cam.fx * xd + cam.cx - ph.image_points[j].first;
      out[2 * j + 1] = cam.fy * yd + cam.cy - ph.image_points[j].second;
    }
  }
  void residuals(const std::vector<double>& p, std::vector<double>& out) const {
    out.resize(m);
    const CameraModel cam = camera(p);
    for (size_t i = 0; i < photos.size(); ++i) photo_residuals(cam, pose(&p[ncam + 6 * i]), i, &out[offset[i]]);
  }
};

double cost_of(const std::vector<double>& r) {
  double s = 0;
  for (double v : r) s += v * v;
  return s;
}

}  // namespace

// Returns nothing when there are no photos, when a single homography fails, or when the refined
// result is unusable.
std::optional<Calibration> solve_calibration(const std::vector<CalibrationPhoto>& photos, uint32_t width,
                                             uint32_t height) {
  if (photos.empty()) return std::nullopt;
  std::vector<Mat3d> hs;
  for (const auto& ph : photos) {
    auto h = fit_board_homography(ph.board_points, ph.image_points);
    if (!h) return std::nullopt;
    hs.push_back(*h);
  }
  const double w = width, h = height;
  const double cx0 = (w - 1) * 0.5, cy0 = (h - 1) * 0.5;
  // Moves the picture's centre to the origin, so that the focal length is the only camera unknown
  // left in the estimate below.
  const Mat3d t{1, 0, -cx0, 0, 1, -cy0, 0, 0, 1};
  double sa = 0, sb = 0;
  for (const Mat3d& hi : hs) {
    Mat3d m = mul(t, hi);
    const double n = std::max(std::sqrt(m[0] * m[0] + m[3] * m[3]), 1e-12);
    for (double& e : m) e /= n;
    // The first two board axes are perpendicular and equally long, so with q = 1 / f^2 each photo
    // gives a * q + c = 0 and b * q + d = 0. The sums solve these for q by least squares over all
    // photos.
    const double a = m[0] * m[1] + m[3] * m[4];
    const double b = m[0] * m[0] + m[3] * m[3] - m[1] * m[1] - m[4] * m[4];
    const double c = m[6] * m[7];
    const double d = m[6] * m[6] - m[7] * m[7];
    sa += a * a + b * b;
    sb += c * a + d * b;
  }
  const double q = -sb / std::max(sa, 1e-30);
  const double dd = 1.2 * std::max(w, h);
  // A board seen square-on has c = d = 0 and says nothing about focal length, so q is not positive
  // and the default dd is used. For a 1920 x 1080 picture dd is 2304 and estimates are held
  // between 384 and 23040.
  const double f0 = (q > 0 && std::isfinite(q)) ? std::min(10 * dd, std::max(dd / 6, 1 / std::sqrt(q))) : dd;

  const bool full = photos.size() >= 3;
  Problem pr{photos, w, h, full, size_t(full ? 8 : 2), {}, 0};
  for (const auto& ph : photos) {
    pr.offset.push_back(pr.m);
    pr.m += 2 * ph.board_points.size();
  }
  std::vector<double> p;
  if (full)
    p = {f0, f0, cx0, cy0, 0, 0, 0, 0};
  else
    p = {f0, 0};
  for (const Mat3d& H : hs) {
    const double fx = f0, fy = f0, cx = cx0, cy = cy0;
    // Removing the camera terms from the homography leaves its columns proportional to the first
    // two rotation columns and the translation.
    const std::array<double, 3> c1{(H[0] - cx * H[6]) / fx, (H[3] - cy * H[6]) / fy, H[6]};
    const std::array<double, 3> c2{(H[1] - cx * H[7]) / fx, (H[4] - cy * H[7]) / fy, H[7]};
    auto norm = [](const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    double s = 2 / (norm(c1) + norm(c2));
    // A homography's sign is arbitrary; this choice puts the board's origin in front of the
    // camera.
    if (H[8] * s < 0) s = -s;
    std::array<double, 3> r1{s * c1[0], s * c1[1], s * c1[2]};
    const double n1 = norm(r1);
    for (double& e : r1) e /= n1;
    const std::array<double, 3> sc2{s * c2[0], s * c2[1], s * c2[2]};
    // Noise leaves the two columns not quite perpendicular, so the part along r1 is taken out of
    // the second. The cross product then completes a proper rotation, as rotation_vector expects.
    const double dot = r1[0] * sc2[0] + r1[1] * sc2[1] + r1[2] * sc2[2];
    std::array<double, 3> r2{sc2[0] - dot * r1[0], sc2[1] - dot * r1[1], sc2[2] - dot * r1[2]};
    const double n2 = norm(r2);
    for (double& e : r2) e /= n2;
    const std::array<double, 3> r3{r1[1] * r2[2] - r1[2] * r2[1], r1[2] * r2[0] - r1[0] * r2[2],
                                   r1[0] * r2[1] - r1[1] * r2[0]};
    const Mat3d rm{r1[0], r2[0], r3[0], r1[1], r2[1], r3[1], r1[2], r2[2], r3[2]};
    const auto rv = rotation_vector(rm);
    p.insert(p.end(), rv.begin(), rv.end());
    p.insert(p.end(), {s * (H[2] - cx * H[8]) / fx, s * (H[5] - cy * H[8]) / fy, s * H[8]});
  }

  const size_t P = p.size(), nc = pr.ncam, m = pr.m;
  std::vector<double> res, cand_res, tmp(m);
  pr.residuals(p, res);
  double u = cost_of(res);
  double lambda = 0.001;
  // Each row has non-zeros only in the camera columns and its photo's six pose columns.
  const size_t width_j = nc + 6;
  // Rows are stored compactly: ten photos with the full model have 68 unknowns, but each row holds
  // only 14 entries.
  std::vector<double> jac(m * width_j);
  std::vector<size_t> photo_of_row(m);
  for (size_t i = 0; i < photos.size(); ++i)
    std::fill(photo_of_row.begin() + ptrdiff_t(pr.offset[i]),
              photo_of_row.begin() + ptrdiff_t(pr.offset[i] + 2 * photos[i].board_points.size()), i);

  for (int iter = 0; iter < 200; ++iter) {
    for (size_t c = 0; c < nc; ++c) {
      std::vector<double> q = p;
      // The forward-difference step grows with the value but never drops below 1e-6, so a
      // coefficient at 0 still moves: a focal length of 2000 steps by 0.002.
      const double step = std::max(std::abs(p[c]), 1.0) * 1e-6;
      q[c] = p[c] + step;
      pr.residuals(q, tmp);
      for (size_t r = 0; r < m; ++r) jac[r * width_j + c] = (tmp[r] - res[r]) / step;
    }
    const CameraModel cam = pr.camera(p);
    for (size_t i = 0; i < photos.size(); ++i) {
      const size_t base = nc + 6 * i, off = pr.offset[i], cnt = 2 * photos[i].board_points.size();
      for (size_t k = 0; k < 6; ++k) {
        double qv[6];
        std::copy_n(&p[base], 6, qv);
        const double step = std::max(std::abs(p[base + k]), 1.0) * 1e-6;
        qv[k] = p[base + k] + step;
        // Only this photo's part of tmp is rewritten; the rest is stale, so the difference loop
        // must stay within off to off + cnt.
        pr.photo_residuals(cam, Problem::pose(qv), i, &tmp[off]);
        for (size_t r = off; r < off + cnt; ++r) jac[r * width_j + nc + k] = (tmp[r] - res[r]) / step;
      }
    }
    std::vector<double> nmat(P * P, 0.0), g(P, 0.0);
    std::vector<size_t> cols(width_j);
    for (size_t r = 0; r < m; ++r) {
      const double* row = &jac[r * width_j];
      const size_t base = nc + 6 * photo_of_row[r];
      for (size_t c = 0; c < nc; ++c) cols[c] = c;
      // Translates compact column numbers into positions in the full parameter vector, so the
      // normal matrix couples a photo's pose with the camera but not with other poses.
      for (size_t k = 0; k < 6; ++k) cols[nc + k] = base + k;
      for (size_t a = 0; a < width_j; ++a) {
        if (row[a] == 0.0) continue;
        for (size_t b = 0; b < width_j; ++b) {
          if (row[b] == 0.0) continue;
          nmat[cols[a] * P + cols[b]] += row[a] * row[b];
        }
        g[cols[a]] += row[a] * res[r];
      }
    }
    bool accepted = false;
    double v = 0;
    std::vector<double> cand;
    // Raises the damping tenfold until a step lowers the cost. A failed solve or a NaN cost counts
    // as a rejection, and reaching 1e12 ends the refinement with the last accepted parameters.
    while (lambda < 1e12) {
      std::vector<double> a = nmat;
      // Damping in proportion to the diagonal suits unknowns of very different size; the 1e-9
      // floor still damps one that has no effect on the residuals.
      for (size_t j = 0; j < P; ++j) a[j * P + j] = nmat[j * P + j] + lambda * std::max(nmat[j * P + j], 1e-9);
      std::vector<double> rhs(P);
      for (size_t j = 0; j < P; ++j) rhs[j] = -g[j];
      auto delta = solve_linear(std::move(a), std::move(rhs), P, 1e-15);
      if (!delta) {
        lambda *= 10;
        continue;
      }
      cand = p;
      for (size_t j = 0; j < P; ++j) cand[j] += (*delta)[j];
      pr.residuals(cand, cand_res);
      v = cost_of(cand_res);
      if (v < u) {
        accepted = true;
        break;
      }
      lambda *= 10;
    }
    if (!accepted) break;
    const double rel = (u - v) / std::max(u, 1e-30);
    p = std::move(cand);
    // res must always belong to p, since the next round's differences are taken against it.
    res.swap(cand_res);
    u = v;
    // The improvement is kept even when it is small enough to stop the loop.
    if (!(rel > 1e-12)) break;
    lambda = std::max(lambda / 10, 1e-12);
  }

  Calibration out;
  out.camera = pr.camera(p);
  out.full_model = full;
  for (size_t i = 0; i < photos.size(); ++i) {
    out.poses.push_back(Problem::pose(&p[nc + 6 * i]));
    const size_t n = photos[i].board_points.size();
    double s = 0;
    for (size_t r = pr.offset[i]; r < pr.offset[i] + 2 * n; ++r) s += res[r] * res[r];
    // Divides by points, not coordinates, so the value is a pixel distance: two points each off by
    // (3, 4) give sqrt(50 / 2) = 5. The overall rms halves m for the same reason.
    out.photo_errors.push_back(std::sqrt(s / double(n)));
  }
  out.rms = std::sqrt(u / (double(m) / 2));
  // The negated comparisons reject NaN focal lengths along with zero and negative ones.
  if (!(out.camera.fx > 0) || !(out.camera.fy > 0) || !std::isfinite(out.rms)) return std::nullopt;
  return out;
}

}  // namespace zorq::geometry
