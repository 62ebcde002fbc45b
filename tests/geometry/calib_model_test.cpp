/*
 * Projects board points through a camera and a pose and compares the pixels with values worked out
 * independently. The expected numbers come from the pinhole and distortion formulas, written out
 * again in the test instead of taken from the code under test. Rotation is checked through the
 * properties of its matrix on both sides of the small-angle switch, and the last test pins the
 * results at zero and negative depth.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/calib_model.h"

namespace zorq::geometry {
namespace {

TEST(CameraModel, ProjectsThroughPinholeAndDistortion) {
  const CameraModel cam{500, 480, 320, 240, -0.2, 0.05, 0.001, -0.002};
  const BoardPose straight{{0, 0, 0}, {0, 0, 100}};
  // Board point (30, -20) at depth 100: normalised (0.3, -0.2), worked by hand.
  const double xn = 0.3, yn = -0.2, r2 = 0.13;
  const double w = 1 - 0.2 * r2 + 0.05 * r2 * r2;
  const double xd = xn * w + 2 * 0.001 * xn * yn + -0.002 * (r2 + 2 * xn * xn);
  const double yd = yn * w + 0.001 * (r2 + 2 * yn * yn) + 2 * -0.002 * xn * yn;
  const auto [u, v] = project_board_point(cam, straight, 30, -20);
  EXPECT_NEAR(u, 500 * xd + 320, 1e-9);
  EXPECT_NEAR(v, 480 * yd + 240, 1e-9);

  // With the distortion terms zero only the pinhole part is left: 500 * 0.3 + 320 = 470 and 480 *
  // -0.2 + 240 = 144.
  const CameraModel plain{500, 480, 320, 240, 0, 0, 0, 0};
  const auto [pu, pv] = project_board_point(plain, straight, 30, -20);
  EXPECT_NEAR(pu, 470, 1e-9);
  EXPECT_NEAR(pv, 144, 1e-9);
}

TEST(CameraModel, RotationIsContinuousAcrossTheSmallAngleSwitch) {
  const CameraModel cam{600, 600, 300, 200, 0.1, 0, 0, 0};
  // The first two lengths lie just either side of 1e-12, where the switch is; the other two are
  // ordinary angles in radians.
  for (double len : {0.999e-12, 1.001e-12, 0.3, 2.5}) {
    SCOPED_TRACE(len);
    const std::array<double, 3> axis{0.6, -0.8, 0};
    const BoardPose pose{{axis[0] * len, axis[1] * len, 0}, {-10, 5, 250}};
    const Mat3d r = rotation_matrix(pose.rotation);
    // Orthonormal columns and the axis kept fixed.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double d = 0;
        for (int k = 0; k < 3; ++k) d += r[k * 3 + i] * r[k * 3 + j];
        EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-12);
      }
    EXPECT_NEAR(r[0] * axis[0] + r[1] * axis[1], axis[0], 1e-12);
    EXPECT_NEAR(r[3] * axis[0] + r[4] * axis[1], axis[1], 1e-12);
  }
  const auto below = project_board_point(cam, {{0.999e-12, 0, 0}, {0, 0, 100}}, 40, 30);
  const auto above = project_board_point(cam, {{1.001e-12, 0, 0}, {0, 0, 100}}, 40, 30);
  EXPECT_NEAR(below.first, above.first, 1e-9);
  EXPECT_NEAR(below.second, above.second, 1e-9);
}

TEST(CameraModel, DepthZeroAndBehindTheCamera) {
  const CameraModel cam{100, 100, 0, 0, 0, 0, 0, 0};
  // Depth exactly 0 projects with depth 1e-9: huge but finite.
  const auto [u, v] = project_board_point(cam, {{0, 0, 0}, {0, 0, 0}}, 1, 0);
  EXPECT_TRUE(std::isfinite(u));
  EXPECT_NEAR(u, 100 / 1e-9, 1);
  EXPECT_EQ(v, 0);
  // Behind: mirrored through the negative depth.
  const auto [bu, bv] = project_board_point(cam, {{0, 0, 0}, {0, 0, -10}}, 5, 2);
  // 100 * 5 / -10 = -50: the sign of the depth is kept, not clamped.
  EXPECT_NEAR(bu, -50, 1e-12);
  EXPECT_NEAR(bv, -20, 1e-12);
}

}  // namespace
}  // namespace zorq::geometry
