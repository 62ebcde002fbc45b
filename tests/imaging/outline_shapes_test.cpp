#include "imaging/outline_shapes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "imaging/opencv_peer.h"

namespace zorq::imaging {

static void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace {

using Pts = std::vector<Point>;

TEST(ConvexHull, PinnedCases) {
  struct Case {
    Pts in, hull;
  };
  for (const Case& c : {
           Case{{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
           Case{{{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {2, 2}}},                                  // collinear: the ends
           Case{{{3, 1}, {0, 0}, {3, 1}, {1, 2}, {0, 0}}, {{0, 0}, {3, 1}, {1, 2}}},          // duplicates once
           Case{{{0, 0}, {2, 0}, {4, 0}, {4, 2}, {0, 2}}, {{0, 0}, {4, 0}, {4, 2}, {0, 2}}},  // points on edges dropped
           Case{{{5, 5}}, {{5, 5}}},
           Case{{}, {}},
       }) {
    EXPECT_EQ(convex_hull(c.in), c.hull);
  }
}

TEST(MinAreaRect, PinnedCases) {
  struct Case {
    Pts in;
    double cx, cy, length, width, angle;
  };
  const double r2 = std::sqrt(2.0);
  for (const Case& c : {
           Case{{{0, 0}, {4, 0}, {4, 2}, {0, 2}}, 2, 1, 4, 2, 0},
           Case{{{0, 0}, {2, 0}, {2, 4}, {0, 4}}, 1, 2, 4, 2, 90},  // -90 folds to 90
           Case{{{1, 0}, {2, 1}, {1, 2}, {0, 1}}, 1, 1, r2, r2, -45},
           Case{{{3, 7}}, 3, 7, 0, 0, 0},
           Case{{}, 0, 0, 0, 0, 0},
           // Long enough to scan points in groups: the top edge's points only in the last one.
           Case{{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {8, 2}, {0, 2}}, 4, 1, 8, 2, 0},
           // A NaN corner: its two edges give no rectangle and it widens no extent.
           Case{{{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}, {8, 2}, {NAN, 1}, {4, 2}, {0, 2}}, 4, 1, 8, 2, 0},
       }) {
    const RotatedRect r = min_area_rect(c.in);
    EXPECT_NEAR(r.centre.x, c.cx, 1e-12);
    EXPECT_NEAR(r.centre.y, c.cy, 1e-12);
    EXPECT_NEAR(r.length, c.length, 1e-12);
    EXPECT_NEAR(r.width, c.width, 1e-12);
    EXPECT_NEAR(r.angle, c.angle, 1e-12);
  }
}

// Hull corners and the rectangle's area against OpenCV on scattered points.
TEST(ShapeAnalysis, AgreesWithOpenCv) {
  std::mt19937 rng(11);
  std::normal_distribution<double> spread(0.0, 30.0);
  std::vector<double> xy;
  Pts pts;
  for (int i = 0; i < 200; ++i) {
    const double x = std::round(100 + spread(rng) * 1.6);
    const double y = std::round(80 + spread(rng) * 0.7 + 0.4 * x);
    pts.push_back({x, y});
    xy.push_back(x);
    xy.push_back(y);
  }
  const Pts hull = convex_hull(pts);
  const auto peer = test::run_opencv<double>(
      "p = np.frombuffer(src, np.float64).reshape(-1, 2).astype(np.float32)\n"
      "h = cv2.convexHull(p).reshape(-1, 2)\n"
      "(cx, cy), (w, hh), a = cv2.minAreaRect(p)\n"
      "out = np.concatenate([[len(h), w * hh, max(w, hh), min(w, hh)], h.astype(np.float64).ravel()])",
      xy.data(), xy.size() * sizeof(double));
  ASSERT_GE(peer.size(), 4u);
  ASSERT_EQ(size_t(peer[0]), hull.size());
  Pts theirs;
  for (size_t i = 0; i < hull.size(); ++i) theirs.push_back({peer[4 + 2 * i], peer[5 + 2 * i]});
  auto by_xy = [](const Point& a, const Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
  Pts ours = hull;
  std::sort(ours.begin(), ours.end(), by_xy);
  std::sort(theirs.begin(), theirs.end(), by_xy);
  EXPECT_EQ(ours, theirs);
  const RotatedRect r = min_area_rect(hull);
  EXPECT_NEAR(r.length * r.width, peer[1], 1e-3 * peer[1]);
  EXPECT_NEAR(r.length, peer[2], 1e-3 * peer[2]);
  EXPECT_NEAR(r.width, peer[3], 1e-3 * peer[3]);
}

TEST(SimplifyPolygon, PinnedCases) {
  struct Case {
    Pts in;
    double tolerance;
    Pts out;
  };
  for (const Case& c : {
           Case{{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}, 1, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
           // Split at (0, 10) (a tie with (10, 10), the later wins); clean-up drops (5, 0).
           Case{{{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 1, {{10, 0}, {10, 10}, {0, 10}, {0, 0}}},
           Case{{{0, 0}, {1, 5}, {2, 0}}, 100, {{0, 0}, {1, 5}, {2, 0}}},  // three points stay
           // A dent of 0.5 goes at tolerance 1 and stays at 0.25.
           Case{{{0, 0}, {4, 0.5}, {8, 0}, {8, 8}, {0, 8}}, 1, {{0, 0}, {8, 0}, {8, 8}, {0, 8}}},
           Case{{{0, 0}, {4, 0.5}, {8, 0}, {8, 8}, {0, 8}}, 0.25, {{0, 0}, {4, 0.5}, {8, 0}, {8, 8}, {0, 8}}},
           // (3, 2) and (6, 2) lie equally far from the first range's chord: the later stays.
           Case{{{0, 0}, {3, 2}, {6, 2}, {10, 0}, {5, -1}}, 1, {{0, 0}, {6, 2}, {10, 0}}},
           // Two dents on a long edge, equally deep: the corners, found in blocks of points.
           Case{{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, -3}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, -3},
                 {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}, {16, 16}, {0, 16}},
                1,
                {{0, 0}, {3, 0}, {4, -3}, {5, 0}, {10, 0}, {11, -3}, {12, 0}, {16, 0}, {16, 16}, {0, 16}}},
           // A huge tolerance leaves the first point and the split point.
           Case{{{0, 0}, {4, 0}, {8, 0}, {8, 8}, {4, 8}, {0, 8}}, 1000, {{0, 0}, {8, 8}}},
       }) {
    EXPECT_EQ(simplify_polygon(c.in, c.tolerance), c.out) << "tolerance " << c.tolerance;
  }
}

// A traced circle of many points keeps a handful of corners, in input order.
TEST(SimplifyPolygon, LongOutlineKeepsCornersInOrder) {
  Pts circle;
  for (int i = 0; i < 5000; ++i) {
    const double a = 2 * M_PI * i / 5000;
    circle.push_back({500 + 400 * std::cos(a), 500 + 400 * std::sin(a)});
  }
  const Pts out = simplify_polygon(circle, 5.0);
  EXPECT_GE(out.size(), 12u);
  EXPECT_LE(out.size(), 40u);
  size_t at = 0;
  for (const Point& p : out) {
    while (at < circle.size() && !(circle[at] == p)) ++at;
    ASSERT_LT(at, circle.size()) << "a point that is not in the input, or out of order";
  }
}

TEST(CountHoles, PinnedCases) {
  struct Case {
    std::vector<std::string> rows;
    size_t holes;
  };
  for (const Case& c : {
           Case{{"#####", "#####", "##.##", "#####", "#####"}, 1},
           Case{{"####.", "#####", "##.##", "#####", "#####"}, 1},  // a clear corner is outside
           Case{{"###", "#.#", "##."}, 1},                          // touching outside only at a corner
           Case{{"#####", "#.#.#", "#####"}, 2},
           Case{{"..."}, 0},
           Case{{"#"}, 0},
       }) {
    std::vector<uint8_t> m;
    for (const auto& r : c.rows)
      for (char ch : r) m.push_back(ch == '#');
    EXPECT_EQ(count_holes(m, c.rows[0].size(), c.rows.size()), c.holes) << c.rows[0];
  }
  // Bytes other than 1 are background: a ring of 2s encloses nothing.
  EXPECT_EQ(count_holes(std::vector<uint8_t>{2, 2, 2, 2, 0, 2, 2, 2, 2}, 3, 3), 0u);
  EXPECT_EQ(count_holes(std::vector<uint8_t>{1, 1, 1, 1, 2, 1, 1, 1, 1}, 3, 3), 1u);
  EXPECT_THROW(count_holes(std::vector<uint8_t>(4), 3, 3), Bug);
}

}  // namespace
}  // namespace zorq::imaging
