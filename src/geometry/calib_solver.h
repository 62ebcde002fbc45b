#pragma once
// Lens calibration: one camera and one board pose per photo fitted to the detected corners by
// Levenberg-Marquardt on the reprojection error, started from per-photo homographies.
#include <cstdint>
#include <optional>
#include <vector>

#include "geometry/calib_grid.h"
#include "geometry/calib_model.h"

namespace zorq::geometry {

struct CalibrationPhoto {
  std::vector<Point2d> board_points;  // board plane, board units
  std::vector<Point2d> image_points;  // pixels, same order
};

struct Calibration {
  std::vector<BoardPose> poses;       // one per photo, input order
  std::vector<double> photo_errors;   // rms pixels per photo
  CameraModel camera;
  double rms = 0;                     // over all corners, pixels
  bool full_model = false;            // false: one focal length, fixed centre, k1 only
};

// The projective map of board points onto image points (row-major, last entry 1): the
// normalised direct linear transform. Nothing for fewer than 4 pairs or a degenerate set.
std::optional<Mat3d> fit_board_homography(const std::vector<Point2d>& src, const std::vector<Point2d>& dst);

// The rotation vector of a rotation matrix (its angle times its axis), also near a half turn.
std::array<double, 3> rotation_vector(const Mat3d& r);

std::optional<Calibration> solve_calibration(const std::vector<CalibrationPhoto>& photos, uint32_t width,
                                             uint32_t height);

}  // namespace zorq::geometry
