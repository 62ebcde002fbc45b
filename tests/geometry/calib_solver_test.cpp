/*
 * Builds calibration photos whose camera and poses are known and checks that the solver finds them
 * again. A photo is a pair of equally long lists, board points and image points, matched by index.
 * Several tests fill them with exact projections, while the last one renders noisy pictures and
 * runs corner detection first. The other cases cover the reduced model for few photos, the error
 * figures, inputs that must be refused, and the helpers for homographies and rotation vectors.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/board_render.h"
#include "geometry/calib_corners.h"
#include "geometry/calib_solver.h"

namespace zorq::geometry {
namespace {

using test::Board;
using test::TrueCamera;

// fx and fy differ and the centre is off 319.5, 239.5, so the reduced model used for one or two
// photos could not match this camera.
const TrueCamera kCam{620, 612, 321.3, 238.7, -0.12, 0.05};
const Board kBoard{8, 6, 30};

// Poses that spread the board over the picture and tilt it both ways.
std::vector<test::TruePose> poses(size_t n) {
  const std::vector<test::TruePose> all{
      test::make_pose(10, -15, 3, {-105, -70, 520}),   test::make_pose(-20, 12, -5, {-60, -90, 480}),
      test::make_pose(15, 25, 90, {40, -110, 560}),     test::make_pose(-10, -25, 180, {150, 60, 500}),
      test::make_pose(25, 5, 8, {-170, -110, 600}),     test::make_pose(-25, -8, -10, {-40, -20, 540}),
      test::make_pose(5, 30, 4, {-120, -40, 470}),      test::make_pose(-30, 18, 2, {-90, -100, 620}),
      test::make_pose(18, -28, 270, {-60, 120, 530}),   test::make_pose(-12, 22, 6, {-150, -60, 590}),
      test::make_pose(28, -12, -3, {-80, -120, 650}),   test::make_pose(-6, -30, 1, {-100, -80, 500}),
  };
  // Returns a prefix of the list, so an index names the same pose whatever n is; n must not exceed
  // the twelve poses listed.
  return {all.begin(), all.begin() + ptrdiff_t(n)};
}

CalibrationPhoto exact_photo(const TrueCamera& cam, const test::TruePose& pose) {
  CalibrationPhoto ph;
  for (int j = 0; j < kBoard.rows(); ++j)
    for (int i = 0; i < kBoard.cols(); ++i) {
      ph.board_points.emplace_back(i * kBoard.square, j * kBoard.square);
      ph.image_points.push_back(test::true_project(cam, pose, i * kBoard.square, j * kBoard.square));
    }
  return ph;
}

TEST(CalibrationSolver, RecoversTheCameraFromExactCorners) {
  std::vector<CalibrationPhoto> photos;
  for (const auto& p : poses(5)) photos.push_back(exact_photo(kCam, p));
  const auto fit = solve_calibration(photos, 640, 480);
  ASSERT_TRUE(fit);
  EXPECT_TRUE(fit->full_model);
  EXPECT_LT(fit->rms, 1e-4);
  EXPECT_NEAR(fit->camera.fx, kCam.fx, 0.01);
  EXPECT_NEAR(fit->camera.fy, kCam.fy, 0.01);
  EXPECT_NEAR(fit->camera.cx, kCam.cx, 0.01);
  EXPECT_NEAR(fit->camera.cy, kCam.cy, 0.01);
  EXPECT_NEAR(fit->camera.k1, kCam.k1, 1e-4);
  EXPECT_NEAR(fit->camera.k2, kCam.k2, 1e-3);
  ASSERT_EQ(fit->poses.size(), 5u);
  const auto [u, v] = project_board_point(fit->camera, fit->poses[2], 60, 30);
  const auto [tu, tv] = test::true_project(kCam, poses(5)[2], 60, 30);
  EXPECT_NEAR(u, tu, 1e-3);
  EXPECT_NEAR(v, tv, 1e-3);
}

TEST(CalibrationSolver, OneOrTwoPhotosFitTheSimpleModel) {
  // This camera fits inside the reduced model: one focal length, the centre at (640 - 1) / 2 and
  // (480 - 1) / 2, and k2 zero. The held values are compared exactly, while the fitted fx and k1
  // need a tolerance.
  const TrueCamera square{600, 600, 319.5, 239.5, -0.1, 0};
  for (size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    std::vector<CalibrationPhoto> photos;
    for (const auto& p : poses(n)) photos.push_back(exact_photo(square, p));
    const auto fit = solve_calibration(photos, 640, 480);
    ASSERT_TRUE(fit);
    EXPECT_FALSE(fit->full_model);
    EXPECT_EQ(fit->camera.cx, 319.5);
    EXPECT_EQ(fit->camera.cy, 239.5);
    EXPECT_EQ(fit->camera.fx, fit->camera.fy);
    EXPECT_EQ(fit->camera.k2, 0);
    EXPECT_EQ(fit->camera.p1, 0);
    EXPECT_EQ(fit->camera.p2, 0);
    EXPECT_NEAR(fit->camera.fx, 600, 0.5);
    EXPECT_NEAR(fit->camera.k1, -0.1, 0.005);
  }
}

TEST(CalibrationSolver, RmsIsTheCornerWeightedMeanOfThePhotoErrors) {
  std::vector<CalibrationPhoto> photos;
  for (const auto& p : poses(4)) photos.push_back(exact_photo(kCam, p));
  photos[1].image_points[3].first += 2.0;  // one bad corner
  // With equal counts a plain mean of the squared errors would pass as well. Both lists are cut so
  // that the pairs stay aligned.
  photos[2].board_points.resize(20);         // fewer corners in one photo
  photos[2].image_points.resize(20);
  const auto fit = solve_calibration(photos, 640, 480);
  ASSERT_TRUE(fit);
  ASSERT_EQ(fit->photo_errors.size(), 4u);
  double sum = 0, n = 0;
  for (size_t i = 0; i < 4; ++i) {
    const double k = double(photos[i].board_points.size());
    sum += fit->photo_errors[i] * fit->photo_errors[i] * k;
    n += k;
  }
  EXPECT_NEAR(fit->rms * fit->rms, sum / n, 1e-12);
  EXPECT_GT(fit->photo_errors[1], fit->photo_errors[0]);
}

TEST(CalibrationSolver, FailsWithoutAHomographyForEveryPhoto) {
  EXPECT_FALSE(solve_calibration({}, 640, 480));
  std::vector<CalibrationPhoto> photos{exact_photo(kCam, poses(1)[0])};
  // A homography has eight unknowns and a corner gives two equations, so three corners supply only
  // six. The first photo is usable, but one failing photo makes the whole result empty.
  photos.push_back({{{0, 0}, {30, 0}, {60, 0}}, {{1, 1}, {2, 2}, {3, 3}}});  // three corners
  EXPECT_FALSE(solve_calibration(photos, 640, 480));
  // Four board points on one line determine no perspective map.
  photos.back() = {{{0, 0}, {30, 0}, {60, 0}, {90, 0}}, {{1, 1}, {2, 2}, {3, 3}, {4, 5}}};
  EXPECT_FALSE(solve_calibration(photos, 640, 480));
}

TEST(CalibrationSolver, HomographyAndRotationVectorRoundTrip) {
  const std::vector<Point2d> src{{0, 0}, {100, 0}, {100, 80}, {0, 80}, {50, 40}};
  const Mat3d h{1.2, 0.1, 30, -0.05, 0.9, 12, 0.0004, -0.0002, 1};
  std::vector<Point2d> dst;
  for (const auto& [x, y] : src) {
    const double w = h[6] * x + h[7] * y + 1;
    dst.emplace_back((h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w);
  }
  const auto fit = fit_board_homography(src, dst);
  ASSERT_TRUE(fit);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR((*fit)[i], h[i], 1e-9) << i;

  for (const std::array<double, 3>& r : {std::array<double, 3>{0.1, -0.2, 0.3}, {0, 0, 3.14159},
                                         {2.2, 2.2, 0.5}, {1e-10, 0, 0}}) {
    const auto back = rotation_vector(rotation_matrix(r));
    // The matrices are compared, not the vectors, because one turn can have two vectors: {2.2,
    // 2.2, 0.5} is about 3.151 long, past pi, and equals a turn of about 3.132 about the opposite
    // axis.
    const Mat3d a = rotation_matrix(r), b = rotation_matrix(back);
    // Near a half turn the axis comes from square roots of the diagonal: about 1e-5 exact.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], 1e-5);
  }
}

TEST(CalibrationSolver, EndToEndFromRenderedPhotos) {
  std::vector<CalibrationPhoto> photos;
  const auto ps = poses(8);
  for (size_t i = 0; i < ps.size(); ++i) {
    const auto px = test::render_board(kCam, ps[i], kBoard, 640, 480, {.noise = 2, .seed = uint32_t(i)});
    const auto found = find_board_corners(imaging::Gray{px, 640, 480}, 7, 5);
    ASSERT_TRUE(found) << "photo " << i;
    CalibrationPhoto ph;
    // The counts come from found, so the pairs stay aligned even if a turned board is read with
    // columns and rows exchanged. Board coordinates start at whichever corner was read first, so
    // the camera is compared with the truth but the poses are not.
    for (size_t j = 0; j < found->rows; ++j)
      for (size_t k = 0; k < found->cols; ++k) ph.board_points.emplace_back(k * 30.0, j * 30.0);
    ph.image_points = found->points;
    photos.push_back(std::move(ph));
  }
  const auto fit = solve_calibration(photos, 640, 480);
  ASSERT_TRUE(fit);
  EXPECT_LT(fit->rms, 0.5);
  EXPECT_NEAR(fit->camera.fx / kCam.fx, 1, 0.005);
  EXPECT_NEAR(fit->camera.fy / kCam.fy, 1, 0.005);
  EXPECT_NEAR(fit->camera.k1, kCam.k1, 0.01);
}

}  // namespace
}  // namespace zorq::geometry
