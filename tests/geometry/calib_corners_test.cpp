#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "geometry/board_render.h"
#include "geometry/calib_corners.h"
#include "imaging/blur.h"
#include "imaging/row_kernels.h"

namespace zorq::geometry {
namespace {

using test::Board;
using test::TrueCamera;

const TrueCamera kCam{620, 612, 321.3, 238.7, -0.12, 0.05};
const Board kBoard{8, 6, 30};

imaging::Gray gray(std::vector<uint8_t> px, uint32_t w, uint32_t h) { return {std::move(px), w, h}; }

imaging::Gray blurred(const imaging::Gray& g, float sigma) {
  std::vector<float> f(g.pixels.begin(), g.pixels.end());
  const auto b = imaging::gaussian_blur(f, g.width, g.height, sigma);
  imaging::Gray out = g;
  for (size_t i = 0; i < b.size(); ++i) out.pixels[i] = uint8_t(std::lround(b[i]));
  return out;
}

TEST(BoardCorners, WithinATenthOfAPixelOfTheTruth) {
  struct Case {
    std::string name;
    test::TruePose pose;
    double blur, noise;
    size_t cols, rows;  // as the board lies in the picture
  };
  const Case cases[] = {
      {"upright", test::make_pose(10, -15, 3, {-105, -70, 520}), 0, 0, 7, 5},
      {"quarter turn", test::make_pose(-8, 12, 90, {70, -105, 500}), 0, 0, 5, 7},
      {"half turn", test::make_pose(5, 20, 180, {105, 75, 540}), 0, 0, 7, 5},
      {"blurred", test::make_pose(20, 5, -4, {-110, -70, 480}), 0.8, 0, 7, 5},
      {"noisy", test::make_pose(-15, -10, 6, {-100, -80, 560}), 0, 4, 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imaging::Gray g = gray(test::render_board(kCam, c.pose, kBoard, 640, 480, {.noise = c.noise}), 640, 480);
    if (c.blur > 0) g = blurred(g, float(c.blur));
    const auto found = find_board_corners(g, 7, 5);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->cols, c.cols);
    EXPECT_EQ(found->rows, c.rows);
    ASSERT_EQ(found->points.size(), 35u);
    EXPECT_LT(test::nearest_rms(found->points, test::true_corners(kCam, c.pose, kBoard)), 0.1);
    // Reading order: the first point is the top-left one.
    for (const auto& p : found->points) {
      EXPECT_GE(p.first + p.second, found->points.front().first + found->points.front().second - 1e-9);
    }
  }
}

TEST(BoardCorners, LargePicturesAreSearchedReduced) {
  // 2000 px and more: candidates on a plane reduced by 2, refinement at full size.
  const TrueCamera cam{1900, 1890, 1023.5, 599.5, -0.1, 0.02};
  const auto pose = test::make_pose(12, -10, 2, {-105, -70, 800});
  const imaging::Gray g = gray(test::render_board(cam, pose, kBoard, 2048, 1200, {.supersample = 3}), 2048, 1200);
  const auto found = find_board_corners(g, 7, 5);
  ASSERT_TRUE(found);
  EXPECT_LT(test::nearest_rms(found->points, test::true_corners(cam, pose, kBoard)), 0.1);
}

// The working plane written out whole: box averages of s x s, then the sigma-1.5 blur.
std::vector<Point2d> whole_plane_candidates(const imaging::Gray& g) {
  const size_t s = std::max<size_t>(1, std::max(g.width, g.height) / 1000);
  const size_t ws = g.width / s, hs = g.height / s;
  std::vector<float> f(ws * hs);
  for (size_t y = 0; y < hs; ++y)
    for (size_t x = 0; x < ws; ++x) {
      uint32_t sum = 0;
      for (size_t dy = 0; dy < s; ++dy)
        for (size_t dx = 0; dx < s; ++dx) sum += g.pixels[(y * s + dy) * g.width + x * s + dx];
      f[y * ws + x] = float(sum / (s * s));
    }
  const auto b = imaging::gaussian_blur(f, ws, hs, 1.5f);
  return saddle_candidates(b, saddle_response(b, ws, hs), ws, hs);
}

TEST(BoardCorners, BandedSearchFindsTheWholePlanesCandidates) {
  struct Case {
    uint32_t w, h;
    double f, tx, ty, z, noise;  // camera centred in the picture; board shifted by (tx, ty)
  };
  const Case cases[] = {
      {640, 480, 620, -120, -90, 520, 3},
      {640, 480, 620, -320, -240, 600, 0},  // against the top-left edge
      {1999, 300, 620, -120, -90, 520, 2},  // the last size searched whole
      {2100, 1500, 1500, -120, -90, 520, 2},  // reduced by 2
      {3000, 600, 1500, -120, -90, 700, 0},   // reduced by 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const TrueCamera cam{c.f, c.f, c.w / 2.0 - 0.5, c.h / 2.0 - 0.5, -0.1, 0.02};
    const auto pose = test::make_pose(8, -6, 5, {c.tx, c.ty, c.z});
    const imaging::Gray g = gray(test::render_board(cam, pose, kBoard, c.w, c.h, {.noise = c.noise}), c.w, c.h);
    const auto expected = whole_plane_candidates(g);
    EXPECT_GE(expected.size(), 20u);
    EXPECT_EQ(board_candidates(g), expected);
  }
}

TEST(BoardCorners, BandedSearchMatchesOnSmallAndOddPlanes) {
  // Planes a few rows high (the blur's reflection folds its window onto itself), odd row
  // counts and widths that end inside a block of columns: a noisy checker pattern.
  struct Case {
    uint32_t w, h;
  };
  const Case cases[] = {{7, 7}, {8, 13}, {20, 7}, {33, 12}, {130, 11}, {257, 70}, {300, 129}, {1999, 9}};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> px(size_t(c.w) * c.h);
    for (size_t y = 0; y < c.h; ++y)
      for (size_t x = 0; x < c.w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        px[y * c.w + x] = uint8_t(((x / 5 + y / 4) % 2) * 200 + (seed >> 24) % 40);
      }
    const imaging::Gray g = gray(std::move(px), c.w, c.h);
    const auto expected = whole_plane_candidates(g);
    if (c.h >= 11 && c.w >= 20) {
      EXPECT_FALSE(expected.empty());
    }
    EXPECT_EQ(board_candidates(g), expected);
  }
}

TEST(BoardCorners, RefinedOnCropsAsOnTheWholePicture) {
  // Centred, and pushed against the top-left and the bottom-right edges so that crops meet
  // the picture's border (on the right, a crop widened to whole vector blocks moves left).
  struct Case {
    test::TruePose pose;
    bool at_border;
  };
  const Case cases[] = {{test::make_pose(10, -15, 3, {-105, -70, 520}), false},
                        {test::make_pose(0, 0, 0, {-310, -230, 600}), true},
                        {test::make_pose(0, 0, 0, {135, 110, 600}), true}};
  for (const auto& [pose, at_border] : cases) {
    const imaging::Gray g = gray(test::render_board(kCam, pose, kBoard, 640, 480), 640, 480);
    const auto found = find_board_corners(g, 7, 5);
    ASSERT_TRUE(found);
    std::vector<float> f(g.pixels.begin(), g.pixels.end());
    const auto b = imaging::gaussian_blur(f, 640, 480, 1.5f);
    const auto grid = assemble_board_grid(saddle_candidates(b, saddle_response(b, 640, 480), 640, 480), 7, 5);
    ASSERT_TRUE(grid);
    const auto whole = imaging::gaussian_blur(f, 640, 480, 1.0f);
    double nearest_edge = 1e9;
    for (size_t i = 0; i < grid->points.size(); ++i) {
      const auto p = refine_board_corner(whole, 640, 480, grid->points[i].first, grid->points[i].second, 4);
      ASSERT_TRUE(p);
      EXPECT_NEAR(p->first, found->points[i].first, 1e-6);
      EXPECT_NEAR(p->second, found->points[i].second, 1e-6);
      nearest_edge = std::min({nearest_edge, p->first, p->second, 639 - p->first, 479 - p->second});
    }
    if (at_border) {
      EXPECT_LT(nearest_edge, 14);  // the crop reached the border
    }
  }
}

TEST(BoardCorners, NothingWithoutTheWholeBoard) {
  const auto pose = test::make_pose(10, -15, 3, {-105, -70, 520});
  const imaging::Gray g = gray(test::render_board(kCam, pose, kBoard, 640, 480), 640, 480);
  EXPECT_FALSE(find_board_corners(g, 8, 5));  // more corners than the board has
  EXPECT_FALSE(find_board_corners(g, 6, 5));  // fewer: the lattice grows past them
  EXPECT_FALSE(find_board_corners(gray(std::vector<uint8_t>(640 * 480, 128), 640, 480), 7, 5));
  EXPECT_FALSE(find_board_corners(gray(std::vector<uint8_t>(36, 0), 6, 6), 2, 2));
  // A 2000 px long picture whose other side is below the reduction factor.
  EXPECT_FALSE(find_board_corners(gray(std::vector<uint8_t>(2000, 0), 2000, 1), 2, 2));
}

TEST(BoardCorners, EdgesAndLowContrastAreNoCorners) {
  // A vertical edge: two regions meet, the ring changes twice.
  std::vector<uint8_t> edge(64 * 64);
  for (size_t i = 0; i < edge.size(); ++i) edge[i] = (i % 64) < 32 ? 20 : 230;
  std::vector<float> f(edge.begin(), edge.end());
  const auto b = imaging::gaussian_blur(f, 64, 64, 1.5f);
  EXPECT_TRUE(saddle_candidates(b, saddle_response(b, 64, 64), 64, 64).empty());
  // One corner of four quadrants, at contrast 40 and at contrast 20 (below the ring's 25).
  for (int contrast : {40, 20}) {
    std::vector<float> q(64 * 64);
    for (size_t y = 0; y < 64; ++y)
      for (size_t x = 0; x < 64; ++x) q[y * 64 + x] = ((x < 32) != (y < 32)) ? 100.f + float(contrast) : 100.f;
    const auto bq = imaging::gaussian_blur(q, 64, 64, 1.5f);
    const auto c = saddle_candidates(bq, saddle_response(bq, 64, 64), 64, 64);
    if (contrast == 40) {
      ASSERT_EQ(c.size(), 1u);
      EXPECT_NEAR(c[0].first, 31.5, 0.6);
    } else {
      EXPECT_TRUE(c.empty());
    }
  }
}

// The vector paths' response against the plain loop's, bit for bit, on a row length that
// leaves a tail for each, with saddles, flat stretches and NaN.
TEST(BoardCorners, ResponseIsTheSameOnEveryPath) {
  constexpr size_t W = 203, H = 6;
  std::vector<float> plane(W * H);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = float((i * 7919) % 251) * 0.37f;
  std::fill_n(plane.begin() + W + 40, 30, 12.f);
  plane[3 * W + 100] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> plain;
  for (bool simd : {false, true}) {
    imaging::kernels::set_simd(simd);
    const auto resp = saddle_response(plane, W, H);
    if (!simd) {
      plain = resp;
      continue;
    }
    for (size_t i = 0; i < resp.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(resp[i]), std::bit_cast<uint32_t>(plain[i])) << i % W << ", " << i / W;
  }
  imaging::kernels::set_simd(true);
  EXPECT_GT(std::count_if(plain.begin(), plain.end(), [](float v) { return v > 0.f; }), 50);
}

TEST(BoardCorners, RefinementFailsOnAFlatWindow) {
  const std::vector<float> flat(32 * 32, 50.f);
  EXPECT_FALSE(refine_board_corner(flat, 32, 32, 16, 16, 4));
}

}  // namespace
}  // namespace zorq::geometry
