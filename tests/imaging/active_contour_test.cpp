#include "imaging/active_contour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "core/error.h"
#include "support/counting_stop.h"

namespace zorq::imaging {

static void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace {

using Pts = std::vector<Point>;

double area(const Pts& p) {
  double s = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const Point a = p[i], b = p[(i + 1) % p.size()];
    s += a.x * b.y - b.x * a.y;
  }
  return std::fabs(s) / 2;
}

Pts square(double x0, double y0, double side, bool clockwise_on_screen = true) {
  Pts p{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
  if (!clockwise_on_screen) std::swap(p[1], p[3]);
  return p;
}

TEST(ActiveContour, ResamplesByArcLength) {
  const std::vector<float> flat(100 * 100, 0.f);
  // Perimeter 300: 100 points, 3 px apart from the first point, in order.
  const Pts a = active_contour(flat, 100, 100, square(10, 10, 75), 0, 0.2, 1.0);
  ASSERT_EQ(a.size(), 100u);
  EXPECT_EQ(a[0], (Point{10, 10}));
  EXPECT_EQ(a[1], (Point{13, 10}));
  EXPECT_EQ(a[25], (Point{85, 10}));
  EXPECT_EQ(a[26], (Point{85, 13}));
  EXPECT_EQ(a[99], (Point{10, 13}));
  // Perimeter 12 would give 4 points: raised to 8.
  const Pts b = active_contour(flat, 100, 100, Pts{{0, 0}, {4, 0}, {4, 3}}, 0, 0.2, 1.0);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(b[1], (Point{1.5, 0}));
  EXPECT_EQ(b[3], (Point{4, 0.5}));
}

// On a flat picture, with no stiffness, every point moves out (or in) by half the balloon a
// step, whichever way round the outline is listed.
TEST(ActiveContour, BalloonGrowsOrShrinksBothOrientations) {
  const std::vector<float> flat(200 * 200, 0.f);
  for (bool clockwise : {true, false}) {
    const Pts start = square(50, 50, 90, clockwise);
    const Pts grown = active_contour(flat, 200, 200, start, 1, 0.0, 1.0);
    const Pts shrunk = active_contour(flat, 200, 200, start, 1, 0.0, -1.0);
    // The middle of the top edge moves straight up or down by 0.5.
    const Pts s0 = active_contour(flat, 200, 200, start, 0, 0.0, 1.0);
    size_t top = 0;
    for (size_t i = 0; i < s0.size(); ++i)
      if (s0[i].y == 50 && std::fabs(s0[i].x - 95) < 1.6) top = i;
    EXPECT_DOUBLE_EQ(grown[top].y, 49.5) << clockwise;
    EXPECT_DOUBLE_EQ(shrunk[top].y, 50.5) << clockwise;
    EXPECT_GT(area(grown), area(s0));
    EXPECT_LT(area(shrunk), area(s0));
  }
}

TEST(ActiveContour, SettlesOnARing) {
  const size_t w = 120, h = 120;
  std::vector<float> ring(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const double r = std::hypot(double(x) - 60, double(y) - 60);
      ring[y * w + x] = float(std::exp(-(r - 25) * (r - 25) / 8.0) * 50.0);
    }
  const Pts out = active_contour(ring, w, h, square(20, 20, 80), 400, 0.2, -1.0);
  ASSERT_GE(out.size(), 8u);
  for (const Point& p : out) EXPECT_NEAR(std::hypot(p.x - 60, p.y - 60), 25.0, 2.5) << p.x << "," << p.y;
}

TEST(ActiveContour, StaysInsideAndRespaces) {
  const std::vector<float> flat(64 * 48, 0.f);
  const Pts out = active_contour(flat, 64, 48, square(28, 20, 6), 200, 0.0, 1.0);
  for (size_t i = 0; i < out.size(); ++i) {
    const Point p = out[i];
    EXPECT_TRUE(p.x >= 0 && p.x <= 63 && p.y >= 0 && p.y <= 47) << p.x << "," << p.y;
  }
  EXPECT_GT(out.size(), 8u);
  EXPECT_GT(area(out), 40.0 * 30.0);  // grew out to (nearly) the border
  // A balloon push below the quiet limit stops after five steps, not after 1000.
  const Pts start = square(20, 14, 24);
  const Pts s0 = active_contour(flat, 64, 48, start, 0, 0.0, 0.04);
  const Pts slow = active_contour(flat, 64, 48, start, 1000, 0.0, 0.04);
  const double side = std::sqrt(area(slow));
  EXPECT_NEAR(side, std::sqrt(area(s0)) + 2 * 5 * 0.02, 0.02);
}

TEST(ActiveContour, BoundsHoldForHugeInputs) {
  const std::vector<float> flat(50 * 40, 0.f);
  // Steps are capped; at the border the push never settles, so the cap is what ends it.
  const Pts out = active_contour(flat, 50, 40, square(10, 10, 20), std::numeric_limits<size_t>::max(), 0.1, 1.0);
  EXPECT_LE(out.size(), contour_max_points(50, 40));
  // A far-away, huge outline is resampled to at most the point cap.
  const Pts far = active_contour(flat, 50, 40, Pts{{0, 0}, {1e15, 0}, {1e15, 1e15}}, 0, 0.1, 1.0);
  EXPECT_EQ(far.size(), contour_max_points(50, 40));
  const double inf = std::numeric_limits<double>::infinity();
  const Pts odd = active_contour(flat, 50, 40, Pts{{inf, 3}, {std::nan(""), 5}, {9, 9}}, 3, 0.1, 1.0);
  for (const Point& p : odd) EXPECT_TRUE(p.x >= 0 && p.x <= 49 && p.y >= 0 && p.y <= 39);
  EXPECT_THROW(active_contour(flat, 50, 41, square(1, 1, 5), 1, 0.1, 1.0), Bug);
}

// The check is asked before every step: one that says stop at call k + 1 ends the outline
// after k steps; one that never does changes nothing.
TEST(ActiveContour, StopsBeforeTheStepItsCheckRefuses) {
  const std::vector<float> flat(50 * 40, 0.f);
  // At the border the push never settles: all 40 steps are taken.
  const Pts plain = active_contour(flat, 50, 40, square(10, 10, 20), 40, 0.1, 1.0);
  test::CountingStop never;
  EXPECT_EQ(active_contour(flat, 50, 40, square(10, 10, 20), 40, 0.1, 1.0, never.check()), plain);
  EXPECT_EQ(never.calls(), 40u);
  for (size_t done : {0u, 17u, 39u}) {
    SCOPED_TRACE(done);
    test::CountingStop at(done + 1);
    EXPECT_THROW(active_contour(flat, 50, 40, square(10, 10, 20), 40, 0.1, 1.0, at.check()), Stopped);
    EXPECT_EQ(at.calls(), done + 1);
  }
}

TEST(BoxMaxMagnitude, IgnoresNanAndHasAFloor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> m{0, nan, 3, -1, 7, 2};
  EXPECT_EQ(box_max_magnitude(m, 3, 0, 1, 0, 1), 7.f);
  EXPECT_EQ(box_max_magnitude(m, 3, 1, 1, 0, 0), 1e-6f);
  EXPECT_EQ(box_max_magnitude(std::vector<float>(4, 0.f), 2, 0, 1, 0, 1), 1e-6f);
}

}  // namespace
}  // namespace zorq::imaging
