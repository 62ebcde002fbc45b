#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "geometry/board_render.h"
#include "geometry/calib_corners.h"
#include "geometry/calib_maps.h"
#include "imaging/row_kernels.h"

namespace zorq::geometry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<uint8_t> ramp_rgb(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37 + i / 3) % 251);
  return px;
}

TEST(LensMap, WithoutDistortionIsTheIdentity) {
  const CameraModel cam{500, 480, 160.25, 119.5, 0, 0, 0, 0};
  const SourceMap map = lens_map(cam, 320, 240);
  ASSERT_EQ(map.size(), 320u * 240u);
  for (size_t i = 0; i < map.size(); ++i) {
    ASSERT_NEAR(map[i].first, float(i % 320), 1e-3f) << i;
    ASSERT_NEAR(map[i].second, float(i / 320), 1e-3f) << i;
  }
  const auto rgb = ramp_rgb(320, 240);
  const PixelBytes out = undistort_image(rgb, 320, 240, map, 320);
  EXPECT_TRUE(out == rgb);
}

TEST(LensMap, BarrelDistortionPullsTheCornersOut) {
  const CameraModel cam{300, 300, 159.5, 119.5, -0.2, 0, 0, 0};
  const SourceMap map = lens_map(cam, 320, 240);
  // The centre stays; a corner pixel of the straight view lies further in on the photo.
  EXPECT_NEAR(map[119 * 320 + 159].first, 159, 1e-3);
  EXPECT_GT(map[0].first, 0.5f);
  EXPECT_GT(map[0].second, 0.5f);
  const auto [u, v] = lens_source_position(cam, 0, 0);
  EXPECT_EQ(u, map[0].first);
  EXPECT_EQ(v, map[0].second);
}

TEST(LensMap, EveryEntryIsTheSinglePositionOnBothPaths) {
  const CameraModel cam{410, 395, 170.3, 118.6, -0.21, 0.07, 0.004, -0.003};
  for (bool simd : {true, false}) {
    imaging::kernels::set_simd(simd);
    const SourceMap map = lens_map(cam, 203, 61);  // rows that are not a whole number of vectors
    for (size_t i = 0; i < map.size(); ++i) {
      const auto [u, v] = lens_source_position(cam, double(i % 203), double(i / 203));
      ASSERT_EQ(map[i].first, u) << i << " simd " << simd;
      ASSERT_EQ(map[i].second, v) << i << " simd " << simd;
    }
  }
  imaging::kernels::set_simd(true);
}

TEST(UndistortImage, SamplingBordersAndEdges) {
  // 3 x 2 picture; pixel (x, y) has red 10 * (x + 1) + 100 * y.
  std::vector<uint8_t> rgb(3 * 2 * 3, 0);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) rgb[(y * 3 + x) * 3] = uint8_t(10 * (x + 1) + 100 * y);
  struct Case {
    float x, y;
    uint8_t red;
  };
  const Case cases[] = {
      {-0.5f, 0, 0},       // exactly on the outer border: black
      {-0.49f, 0, 10},     // inside: the first column
      {2.5f, 0, 0},        // W - 0.5: black
      {2.4f, 1, 130},      // last column sampled twice
      {0.5f, 0.5f, 65},    // halfway between four pixels
      {kNaN, kNaN, 0},     // shows nothing
      {1, -0.6f, 0},
  };
  SourceMap map;
  for (const Case& c : cases) map.emplace_back(c.x, c.y);
  const PixelBytes out = undistort_image(rgb, 3, 2, map, uint32_t(map.size()));
  for (size_t i = 0; i < map.size(); ++i) EXPECT_EQ(out[i * 3], cases[i].red) << i;
}

const test::TrueCamera kCam{620, 612, 321.3, 238.7, -0.12, 0.05};
const test::Board kBoard{8, 6, 30};

TEST(FlatView, ShowsTheBoardWithSquareCells) {
  const test::TruePose truth = test::make_pose(25, -15, 4, {-110, -70, 520});
  const CameraModel cam{kCam.fx, kCam.fy, kCam.cx, kCam.cy, kCam.k1, kCam.k2, 0, 0};
  // The pose as a rotation vector; the truth's matrix is exact, so take its vector form.
  BoardPose pose;
  {
    const auto& r = truth.r;
    const double th = std::acos(std::clamp((r[0] + r[4] + r[8] - 1) / 2, -1.0, 1.0));
    const double k = th / (2 * std::sin(th));
    pose.rotation = {k * (r[7] - r[5]), k * (r[2] - r[6]), k * (r[3] - r[1])};
    pose.translation = truth.t;
  }
  const auto gray = test::render_board(kCam, truth, kBoard, 640, 480);
  std::vector<uint8_t> rgb(gray.size() * 3);
  for (size_t i = 0; i < gray.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = gray[i];

  const FlatView view = flat_view_scale(cam, pose, 640, 480, 6 * 30.0, 4 * 30.0, 2000);
  EXPECT_GT(view.scale, 0);
  const SourceMap map = flat_view_map(cam, pose, view);
  ASSERT_EQ(map.size(), size_t(view.width) * view.height);
  const PixelBytes out = undistort_image(rgb, 640, 480, map, view.width);
  imaging::Gray flat{std::vector<uint8_t>(map.size()), view.width, view.height};
  for (size_t i = 0; i < map.size(); ++i) flat.pixels[i] = out[3 * i];
  const auto found = find_board_corners(flat, 7, 5);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->cols, 7u);
  // Corner (i, j) sits at ((i * 30 - origin) / scale - 0.5, ...) in the flat view: square cells.
  double worst = 0;
  for (size_t j = 0; j < 5; ++j)
    for (size_t i = 0; i < 7; ++i) {
      const auto [x, y] = found->points[j * 7 + i];
      worst = std::max(worst, std::abs(x - ((i * 30.0 - view.origin_x) / view.scale - 0.5)));
      worst = std::max(worst, std::abs(y - ((j * 30.0 - view.origin_y) / view.scale - 0.5)));
    }
  EXPECT_LT(worst, 0.3);
}

TEST(FlatView, WindowAndSizeLimits) {
  const CameraModel cam{600, 600, 319.5, 239.5, 0, 0, 0, 0};
  const BoardPose straight{{0, 0, 0}, {-90, -60, 600}};
  const FlatView natural = flat_view_scale(cam, straight, 640, 480, 180, 120, 8000);
  // Straight above: one picture pixel covers 1 unit at depth 600, the view is the frame.
  EXPECT_NEAR(natural.scale, 1.0, 1e-9);
  EXPECT_NEAR(natural.width, 640, 1);
  EXPECT_NEAR(natural.height, 480, 1);
  EXPECT_NEAR(natural.origin_x, -319.5 + 90, 1e-6);
  const FlatView small = flat_view_scale(cam, straight, 640, 480, 180, 120, 320);
  EXPECT_NEAR(small.scale, 2.0, 0.01);
  EXPECT_LE(small.width, 321u);
  EXPECT_NEAR(small.height, 240, 1);

  // The board's plane behind the camera: no border ray meets it, the corner grid itself.
  const BoardPose behind{{0, 0, 0}, {0, 0, -600}};
  const FlatView grid = flat_view_scale(cam, behind, 640, 480, 180, 120, 8000);
  EXPECT_EQ(grid.origin_x, 0);
  EXPECT_EQ(grid.origin_y, 0);
  const SourceMap map = flat_view_map(cam, behind, grid);
  for (const auto& [x, y] : map) EXPECT_TRUE(std::isnan(x) && std::isnan(y));

  // Seen at a grazing angle, rays above the horizon are dropped and the rest held to the margin.
  const BoardPose grazing{{1.45, 0, 0}, {-90, -60, 600}};
  const FlatView g = flat_view_scale(cam, grazing, 640, 480, 180, 120, 1000);
  EXPECT_GE(g.origin_x, -4 * 180 - 1e-9);
  EXPECT_LE(std::max(g.width, g.height), 1001u);
}

}  // namespace
}  // namespace zorq::geometry
