// Pyramids and Lucas-Kanade tracking on rendered textures moved by known sub-pixel amounts.
#include "geometry/motion_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/error.h"

namespace zorq::geometry {
namespace {

// A band-limited texture (random plane waves, 20 to 50 px long) seen with its content moved
// by (sx, sy), rendered to bytes.
std::vector<uint8_t> texture(size_t w, size_t h, double sx = 0, double sy = 0) {
  struct Wave {
    double kx, ky, phase;
  };
  // Drawn once from a fixed seed and shared by all calls, so two textures differ just by their
  // shift. Without that, the tracking tests would compare unrelated pictures.
  static const std::vector<Wave> waves = [] {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Wave> out;
    for (int i = 0; i < 24; ++i) {
      const double angle = u(gen) * 2 * M_PI, length = 20 + 30 * u(gen);
      // The wave vector has length 2 pi / length, pointing along angle.
      out.push_back({std::cos(angle) * 2 * M_PI / length, std::sin(angle) * 2 * M_PI / length, u(gen) * 2 * M_PI});
    }
    return out;
  }();
  std::vector<uint8_t> out(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // Subtracting the shift moves the content forwards: what was at x = 10 appears at 10 + sx,
      // so the tracker should report +sx.
      const double u = double(x) - sx, v = double(y) - sy;
      double f = 128;
      for (const Wave& q : waves) f += 12 * std::sin(q.kx * u + q.ky * v + q.phase);
      // 24 waves of amplitude 12 around 128 could leave the byte range, hence the clamp before the
      // cast.
      out[y * w + x] = uint8_t(std::lround(std::clamp(f, 0.0, 255.0)));
    }
  return out;
}

TEST(BuildPyramid, LevelsStopAtFourOrBelowSixtyFourPixels) {
  struct Case {
    size_t w, h;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
  };
  // A level is halved while both sides have at least 64 pixels and there are fewer than four
  // levels. 63 x 200 stops at once because of its short side; 1920 x 1080 stops at four although
  // 240 x 135 could still be halved.
  const Case cases[] = {
      {40, 30, {{40, 30}}},
      {63, 200, {{63, 200}}},
      {65, 65, {{65, 65}, {32, 32}}},
      {640, 480, {{640, 480}, {320, 240}, {160, 120}, {80, 60}}},
      {1920, 1080, {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}}},
  };
  for (const Case& c : cases) {
    const auto levels = build_pyramid(std::vector<uint8_t>(c.w * c.h, 7), c.w, c.h);
    ASSERT_EQ(levels.size(), c.sizes.size()) << c.w << "x" << c.h;
    for (size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(levels[i].width, c.sizes[i].first);
      EXPECT_EQ(levels[i].height, c.sizes[i].second);
      EXPECT_EQ(levels[i].pixels.size(), size_t(levels[i].width) * levels[i].height);
      EXPECT_EQ(levels[i].grad_x.size(), levels[i].pixels.size());
    }
  }
}

TEST(BuildPyramid, GradientsAreCentralDifferencesWithZeroBorders) {
  // A ramp rising 2 per column stays a ramp under the blur away from the sides.
  const size_t w = 30, h = 9;
  std::vector<uint8_t> ramp(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) ramp[y * w + x] = uint8_t(2 * x + 10);
  const auto levels = build_pyramid(ramp, w, h);
  ASSERT_EQ(levels.size(), 1u);
  const PyramidLevel& l = levels[0];
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
        EXPECT_EQ(l.grad_x[i], 0.f);
        EXPECT_EQ(l.grad_y[i], 0.f);
      } else {
        EXPECT_NEAR(l.grad_y[i], 0.f, 1e-4);
        // Near the left and right sides the blur mixes in values from beyond the border and bends
        // the ramp, so the slope is checked five columns in. The expected 2 per pixel means the
        // central difference is halved.
        if (x >= 5 && x + 5 < w) {
          EXPECT_NEAR(l.grad_x[i], 2.f, 1e-3) << x;
        }
      }
    }
}

TEST(BuildPyramid, DownsampleAveragesTwoByTwoAndDropsTheOddEdge) {
  PyramidLevel l;
  l.width = 5;
  l.height = 3;
  // The 100s fill the odd last column and row, so using any of them would spoil the result. The
  // blocks average (1 + 2 + 5 + 6) / 4 = 3.5 and (3 + 4 + 7 + 8) / 4 = 5.5.
  l.pixels = {1, 2, 3, 4, 100, 5, 6, 7, 8, 100, 100, 100, 100, 100, 100};
  EXPECT_EQ(pyramid_downsample(l), (std::vector<float>{3.5f, 5.5f}));
}

TEST(BuildPyramid, RefusesTooFewBytesAndKeepsAnEmptyPicture) {
  // 4 x 3 needs 12 bytes. An empty picture is accepted instead: it gives one level, on which
  // tracking finds nothing.
  EXPECT_THROW(build_pyramid(std::vector<uint8_t>(10), 4, 3), Error);
  const auto empty = build_pyramid({}, 5, 0);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_FALSE(lucas_kanade_point(empty, empty, 0, 0, 0).has_value());
}

TEST(BuildPyramid, ReusedStorageHoldsNothingOfTheLastPicture) {
  // Same size, smaller, one level, empty, larger again: each build into the kept levels
  // equals a fresh build, borders and level count included.
  struct Case {
    size_t w, h;
    double shift;
  };
  const Case cases[] = {{200, 150, 0}, {200, 150, 3.5}, {70, 300, 1}, {40, 30, 0}, {0, 0, 0}, {129, 66, 2}};
  std::vector<PyramidLevel> kept;
  for (const Case& c : cases) {
    const std::vector<uint8_t> gray = texture(c.w, c.h, c.shift, -c.shift);
    // This overload rebuilds into the levels left by the previous case, so stale pixels, border
    // gradients or surplus levels would differ from the fresh build.
    build_pyramid(gray, c.w, c.h, kept);
    const auto fresh = build_pyramid(gray, c.w, c.h);
    ASSERT_EQ(kept.size(), fresh.size()) << c.w << "x" << c.h;
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].width, fresh[i].width);
      EXPECT_EQ(kept[i].height, fresh[i].height);
      EXPECT_EQ(kept[i].pixels, fresh[i].pixels) << c.w << "x" << c.h << " level " << i;
      EXPECT_EQ(kept[i].grad_x, fresh[i].grad_x) << c.w << "x" << c.h << " level " << i;
      EXPECT_EQ(kept[i].grad_y, fresh[i].grad_y) << c.w << "x" << c.h << " level " << i;
    }
  }
  // A copy, since the failing call is handed the same storage and must refuse before writing to
  // it.
  const auto before = kept[0].pixels;
  EXPECT_THROW(build_pyramid(std::vector<uint8_t>(10), 4, 3, kept), Error);
  EXPECT_EQ(kept[0].pixels, before) << "a refused picture leaves the kept levels alone";
}

struct Shift {
  double sx, sy;
};

// Bilinear sampling leaves each window a small bias of its own (up to about 0.1 px on this
// texture); over the grid they average out.
TEST(LucasKanade, FollowsSubPixelShiftsWithinFiveHundredthsOnAverage) {
  const size_t w = 320, h = 240;
  const auto prev = build_pyramid(texture(w, h), w, h);
  ASSERT_EQ(prev.size(), 3u);
  for (const Shift s : {Shift{0.25, 0}, Shift{0, -0.6}, Shift{1.5, -0.75}, Shift{3.3, 2.6}, Shift{-6.4, 4.2},
                        Shift{11.7, -9.2}}) {
    SCOPED_TRACE(testing::Message() << s.sx << "," << s.sy);
    const auto next = build_pyramid(texture(w, h, s.sx, s.sy), w, h);
    size_t n = 0;
    double sum_x = 0, sum_y = 0;
    for (float y = 30; y < h - 30; y += 20)
      for (float x = 30; x < w - 30; x += 20) {
        // Starts at level 2, the coarsest of the three, where the largest shift of 11.7 pixels
        // shrinks to about 2.9.
        const auto f = lucas_kanade_point(prev, next, 2, x, y);
        ASSERT_TRUE(f.has_value()) << x << "," << y;
        EXPECT_EQ(f->x, x);
        EXPECT_EQ(f->y, y);
        // Single points get a looser bound than the mean below; the grid has 13 x 9 = 117 of them.
        EXPECT_NEAR(f->dx, s.sx, 0.15) << x << "," << y;
        EXPECT_NEAR(f->dy, s.sy, 0.15) << x << "," << y;
        sum_x += f->dx;
        sum_y += f->dy;
        ++n;
      }
    ASSERT_GT(n, 100u);
    EXPECT_NEAR(sum_x / double(n), s.sx, 0.05);
    EXPECT_NEAR(sum_y / double(n), s.sy, 0.05);
  }
}

TEST(LucasKanade, FlatAreaIsNotTracked) {
  const size_t w = 200, h = 100;
  std::vector<uint8_t> a = texture(w, h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 100; x < w; ++x) a[y * w + x] = 90;
  // 200 x 100 gives two levels, so tracking starts at level 1. The point at x = 160 lies 60 pixels
  // inside the flat half, 30 on the coarse level, and the textured point at x = 40 shows that the
  // pyramid itself can be tracked.
  const auto p = build_pyramid(a, w, h);
  EXPECT_TRUE(lucas_kanade_point(p, p, 1, 40, 50).has_value());
  EXPECT_FALSE(lucas_kanade_point(p, p, 1, 160, 50).has_value());
}

TEST(LucasKanade, BorderPointsAreKeptWhileTheMovedPointStaysInside) {
  const size_t w = 160, h = 120;
  const auto prev = build_pyramid(texture(w, h), w, h);
  const auto next = build_pyramid(texture(w, h, -2.5, 1.5), w, h);
  struct Case {
    float x, y;
    bool kept;
  };
  // The windows of these points reach past the edge and sample clamped positions.
  for (const Case c : {Case{5, 60, true}, Case{1.5f, 60, false}, Case{80, 3, true}, Case{80, h - 1.f, false}}) {
    const auto f = lucas_kanade_point(prev, next, 0, c.x, c.y);
    EXPECT_EQ(f.has_value(), c.kept) << c.x << "," << c.y;
    if (f && c.kept) {
      EXPECT_NEAR(f->dx, -2.5, 0.6);  // the clamped part of the window does not move
      EXPECT_NEAR(f->dy, 1.5, 0.6);
    }
  }
}

TEST(LucasKanade, WeakCoarseLevelOnlySkipsThatLevel) {
  const size_t w = 256, h = 256;
  auto prev = build_pyramid(texture(w, h), w, h);
  const auto next = build_pyramid(texture(w, h, 1.2, -0.8), w, h);
  ASSERT_EQ(prev.size(), 4u);
  // Without gradients levels 1 to 3 cannot yield a motion, so level 0 has to find the small shift
  // from a zero start.
  for (size_t c = 1; c < prev.size(); ++c) {
    std::fill(prev[c].grad_x.begin(), prev[c].grad_x.end(), 0.f);
    std::fill(prev[c].grad_y.begin(), prev[c].grad_y.end(), 0.f);
  }
  const auto f = lucas_kanade_point(prev, next, 3, 128, 128);
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->dx, 1.2, 0.05);
  EXPECT_NEAR(f->dy, -0.8, 0.05);
  // Losing grad_x alone is enough: the 2 x 2 gradient system becomes singular, and a failure on
  // the finest level means no result.
  std::fill(prev[0].grad_x.begin(), prev[0].grad_x.end(), 0.f);
  EXPECT_FALSE(lucas_kanade_point(prev, next, 3, 128, 128).has_value());
}

TEST(LucasKanade, PyramidsThatDoNotFitGiveNothing) {
  const auto a = build_pyramid(texture(128, 128), 128, 128);
  const auto b = build_pyramid(texture(130, 128), 130, 128);
  // Equal level counts are not enough: widths of 128 and 130 do not fit together.
  EXPECT_FALSE(lucas_kanade_point(a, b, 0, 60, 60).has_value());
  EXPECT_FALSE(lucas_kanade_point(a, a, 3, 60, 60).has_value()) << "only three levels exist";
  EXPECT_TRUE(lucas_kanade_point(a, a, 2, 60, 60).has_value());
}

}  // namespace
}  // namespace zorq::geometry
