#pragma once
// The pinhole camera with two radial and two tangential distortion terms, the pose of a
// checkerboard in one photo, and the projection of a board point to a pixel. Pixel centres
// sit at whole numbers; x right, y down, z forward.
#include <array>
#include <utility>

namespace zorq::geometry {

struct CameraModel {
  double fx = 1, fy = 1, cx = 0, cy = 0;
  double k1 = 0, k2 = 0, p1 = 0, p2 = 0;
};

struct BoardPose {
  std::array<double, 3> rotation{};     // axis times angle, radians
  std::array<double, 3> translation{};  // board origin in camera coordinates, board units
};

using Mat3d = std::array<double, 9>;  // row-major

// Rodrigues' formula; below an angle of 1e-12 the first-order matrix I + [r]x, unnormalised.
Mat3d rotation_matrix(const std::array<double, 3>& r);

// Camera coordinates of the board point (x, y, 0).
std::array<double, 3> pose_transform(const Mat3d& r, const std::array<double, 3>& t, double x, double y);

// The forward lens distortion of a normalised point; every use shares this one formula.
// Inline: the correction maps call it once per pixel.
inline std::pair<double, double> distort_normalized(const CameraModel& cam, double xn, double yn) {
  const double r2 = xn * xn + yn * yn;
  const double w = 1 + cam.k1 * r2 + cam.k2 * r2 * r2;
  const double xd = xn * w + 2 * cam.p1 * xn * yn + cam.p2 * (r2 + 2 * xn * xn);
  const double yd = yn * w + cam.p1 * (r2 + 2 * yn * yn) + 2 * cam.p2 * xn * yn;
  return {xd, yd};
}

// The pixel at which the camera sees board point (x, y). A depth below 1e-9 in magnitude is
// taken as +1e-9; a point behind the camera is projected through its negative depth.
std::pair<double, double> project_board_point(const CameraModel& cam, const BoardPose& pose, double x, double y);

}  // namespace zorq::geometry
