/*
 * Turns a rotation vector into a matrix, moves board points into camera space with it, and
 * projects them through the distortion to pixels.
 */
#include "geometry/calib_model.h"

#include <cmath>

namespace zorq::geometry {

Mat3d rotation_matrix(const std::array<double, 3>& r) {
  const double theta = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  // Returns before the divisions by theta, which would give NaN for a zero vector; that input
  // yields exactly the identity.
  if (theta < 1e-12) return {1, -r[2], r[1], r[2], 1, -r[0], -r[1], r[0], 1};
  const double kx = r[0] / theta, ky = r[1] / theta, kz = r[2] / theta;
  const double c = std::cos(theta), s = std::sin(theta), v = 1 - c;
  return {c + v * kx * kx,      v * kx * ky - s * kz, v * kx * kz + s * ky,
          v * kx * ky + s * kz, c + v * ky * ky,      v * ky * kz - s * kx,
          v * kx * kz - s * ky, v * ky * kz + s * kx, c + v * kz * kz};
}

std::array<double, 3> pose_transform(const Mat3d& r, const std::array<double, 3>& t, double x, double y) {
  // The matrix's third column is left out because board points have a third coordinate of 0.
  return {r[0] * x + r[1] * y + t[0], r[3] * x + r[4] * y + t[1], r[6] * x + r[7] * y + t[2]};
}

std::pair<double, double> project_board_point(const CameraModel& cam, const BoardPose& pose, double x, double y) {
  const auto p = pose_transform(rotation_matrix(pose.rotation), pose.translation, x, y);
  // Keeps the division finite for a point on the camera plane.
  const double z = std::abs(p[2]) < 1e-9 ? 1e-9 : p[2];
  const auto [xd, yd] = distort_normalized(cam, p[0] / z, p[1] / z);
  return {cam.fx * xd + cam.cx, cam.fy * yd + cam.cy};
}

}  // namespace zorq::geometry
