// measure_region against its definition written out plainly: every field equal to the
// last bit on random masks, where the hull, the moments and the edge counts all vary.
#include "imaging/components.h"
#include "imaging/region_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/error.h"
#include "imaging/mask_text.h"

namespace zorq::imaging {
namespace {

// The hull area of the boundary pixels: every boundary pixel sorted, the monotone chain,
// then the hull scanned row by row.
int64_t reference_hull_area(const std::vector<uint8_t>& mask, size_t w, size_t h, const Component& c) {
  struct P {
    int64_t x, y;
  };
  std::vector<P> pts;
  for (size_t i : c) {
    const size_t x = i % w, y = i / w;
    // The border test comes before each neighbour lookup, and short-circuiting keeps the index
    // inside the mask. A pixel counts as boundary when at least one of its four sides is open.
    const bool open = y == 0 || !mask[i - w] || x == 0 || !mask[i - 1] || x + 1 == w || !mask[i + 1] ||
                      y + 1 == h || !mask[i + w];
    if (open) pts.push_back({int64_t(x), int64_t(y)});
  }
  // The monotone chain needs its points ordered by x and then y, because it builds one side of the
  // hull going forward and the other going back.
  std::sort(pts.begin(), pts.end(), [](P a, P b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  pts.erase(std::unique(pts.begin(), pts.end(), [](P a, P b) { return a.x == b.x && a.y == b.y; }), pts.end());
  // Zero stands for no hull; reference_region turns it into a solidity of 1.
  if (pts.size() < 3) return 0;
  auto cross = [](P o, P a, P b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
  std::vector<P> hull;
  // A cross product of zero also pops, so points in the middle of a straight edge are dropped and
  // only true corners remain.
  for (P p : pts) {
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
    hull.push_back(p);
  }
  // The way back may not pop below this size, which protects the last point of the finished first
  // chain.
  const size_t lower = hull.size() + 1;
  // The last point is already on the hull, so the loop body starts at index size - 2 and still
  // runs for index 0.
  for (size_t k = pts.size() - 1; k-- > 0;) {
    while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), pts[k]) <= 0) hull.pop_back();
    hull.push_back(pts[k]);
  }
  // The way back ends on the starting point, which is now in the list twice.
  hull.pop_back();
  // Points on one line leave just their two ends here.
  if (hull.size() < 3) return 0;
  int64_t area = 0;
  int64_t ylo = hull[0].y, yhi = hull[0].y;
  for (P p : hull) ylo = std::min(ylo, p.y), yhi = std::max(yhi, p.y);
  for (int64_t y = ylo; y <= yhi; ++y) {
    // The range starts out inverted, so a row that no edge reaches would fail the hi >= lo test
    // and add nothing.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t e = 0; e < hull.size(); ++e) {
      const P a = hull[e], b = hull[(e + 1) % hull.size()];
      if (y < std::min(a.y, b.y) || y > std::max(a.y, b.y)) continue;
      if (a.y == b.y) {
        lo = std::min({lo, double(a.x), double(b.x)});
        hi = std::max({hi, double(a.x), double(b.x)});
      } else {
        // Where the edge meets this row. For the triangle (0,0) (0,2) (2,2), row 1 meets the
        // slanted edge at x = 1 and counts 2 centres; the three rows give 1 + 2 + 3 = 6.
        const double x = double(a.x) + double(b.x - a.x) * double(y - a.y) / double(b.y - a.y);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    }
    // The small margin keeps a crossing that should be a whole number, but was computed a hair
    // off, from losing its pixel.
    if (hi >= lo) area += int64_t(std::floor(hi + 1e-9)) - int64_t(std::ceil(lo - 1e-9)) + 1;
  }
  return area;
}

Region reference_region(const std::vector<uint8_t>& mask, size_t w, size_t h, const Component& c) {
  Region r;
  r.area = c.size();
  r.min_x = r.min_y = std::numeric_limits<size_t>::max();
  double sx = 0, sy = 0;
  for (size_t i : c) {
    const size_t x = i % w, y = i / w;
    r.min_x = std::min(r.min_x, x), r.max_x = std::max(r.max_x, x);
    r.min_y = std::min(r.min_y, y), r.max_y = std::max(r.max_y, y);
    // These are sums of whole numbers, exact in a double at such sizes. The squared sums below do
    // round, so there the order of pixels can change the last bit.
    sx += double(x), sy += double(y);
  }
  const double area = double(r.area);
  r.centroid_x = sx / area;
  r.centroid_y = sy / area;
  size_t exposed = 0;
  double sxx = 0, syy = 0, sxy = 0;
  // A second pass is needed because the deviations are taken from the finished centroid.
  for (size_t i : c) {
    const size_t x = i % w, y = i / w;
    // Counts open sides, not pixels: a lone pixel adds 4, and the sides facing a hole count as
    // well.
    exposed += (y == 0 || !mask[i - w]) + (x == 0 || !mask[i - 1]) + (x + 1 == w || !mask[i + 1]) +
               (y + 1 == h || !mask[i + w]);
    const double dx = double(x) - r.centroid_x, dy = double(y) - r.centroid_y;
    sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
  }
  // 1/12 is the variance of a pixel one unit wide. Without it a single pixel or a thin line would
  // have an axis of length 0.
  const double mxx = sxx / area + 1.0 / 12.0, myy = syy / area + 1.0 / 12.0, mxy = sxy / area;
  // Image y grows downwards, so the sign is flipped to make counter-clockwise angles positive. The
  // last factor converts radians to degrees.
  r.angle = -0.5 * std::atan2(2.0 * mxy, mxx - myy) * 57.29577951308232;
  const double m = (mxx + myy) / 2.0, half = (mxx - myy) / 2.0;
  // m + q and m - q are the two eigenvalues of the covariance matrix, the variances along the long
  // and the short axis.
  const double q = std::sqrt(mxy * mxy + half * half);
  r.major_axis = 4.0 * std::sqrt(m + q);
  // For a thin shape rounding can push m - q slightly below zero, and the square root would then
  // be NaN.
  r.minor_axis = 4.0 * std::sqrt(std::max(m - q, 0.0));
  // Each open side counts as pi / 4, so a lone pixel with 4 sides has perimeter pi.
  r.perimeter = double(exposed) * 0.7853981633974483;
  r.circularity = std::min(1.0, 12.566370614359172 * area / std::max(r.perimeter * r.perimeter, 1e-9));
  const int64_t hull = reference_hull_area(mask, w, h, c);
  // The ratio is used only when it is below 1; a missing hull, or one holding no more centres than
  // the region has pixels, gives exactly 1.
  r.solidity = hull > 0 && area / double(hull) < 1.0 ? area / double(hull) : 1.0;
  r.touches_border = r.min_x == 0 || r.min_y == 0 || r.max_x + 1 == w || r.max_y + 1 == h;
  return r;
}

TEST(MeasureRegion, MatchesTheDefinitionBitForBit) {
  // Sparse masks give specks and thin lines, dense ones large ragged regions with holes.
  struct Case {
    size_t w, h;
    double density;
    unsigned seed;
  };
  // The strips one pixel wide or high give regions on a single line, where the hull collapses and
  // solidity falls back to 1.
  for (const Case& c : {Case{1, 1, 1.0, 1}, Case{1, 40, 0.7, 2}, Case{40, 1, 0.7, 3}, Case{37, 23, 0.3, 4},
                        Case{64, 48, 0.55, 5}, Case{90, 70, 0.6, 6}, Case{120, 80, 0.45, 7}}) {
    // A fixed seed per case lets a failing mask be produced again.
    std::mt19937 rng(c.seed);
    std::bernoulli_distribution on(c.density);
    Mask m{std::vector<uint8_t>(c.w * c.h), c.w, c.h};
    for (uint8_t& p : m.pixels) p = on(rng) ? 1 : 0;
    for (const Component& comp : connected_components(m, true)) {
      const Region want = reference_region(m.pixels, c.w, c.h, comp);
      const Region got = measure_region(m.pixels, c.w, c.h, comp);
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " seed " << c.seed << " region at " << comp[0]);
      EXPECT_EQ(got.pixel_indexes, comp);
      EXPECT_EQ(got.area, want.area);
      EXPECT_EQ(got.min_x, want.min_x);
      EXPECT_EQ(got.min_y, want.min_y);
      EXPECT_EQ(got.max_x, want.max_x);
      EXPECT_EQ(got.max_y, want.max_y);
      EXPECT_EQ(got.touches_border, want.touches_border);
      // Exact equality: the fields must not drift with the way they are summed.
      for (const auto& [a, b] : {std::pair{got.centroid_x, want.centroid_x}, {got.centroid_y, want.centroid_y},
                                 {got.perimeter, want.perimeter}, {got.circularity, want.circularity},
                                 {got.major_axis, want.major_axis}, {got.minor_axis, want.minor_axis},
                                 {got.angle, want.angle}, {got.solidity, want.solidity}})
        EXPECT_EQ(a, b);
    }
  }
}

using test::parse_mask;

Region measure(const Mask& m) {
  auto comps = connected_components(m, true);
  // The shape must form one region. If there is none, at(0) throws instead of reading past the
  // end.
  EXPECT_EQ(comps.size(), 1u);
  return measure_region(m.pixels, m.width, m.height, comps.at(0));
}

// The rectangle must fit inside w x h, since pixels are written without a check.
Mask rect_mask(size_t w, size_t h, size_t x0, size_t y0, size_t rw, size_t rh) {
  Mask m{std::vector<uint8_t>(w * h, 0), w, h};
  for (size_t y = y0; y < y0 + rh; ++y)
    for (size_t x = x0; x < x0 + rw; ++x) m.pixels[y * w + x] = 1;
  return m;
}

TEST(MeasureRegion, SinglePixel) {
  const Region r = measure(rect_mask(5, 5, 2, 3, 1, 1));
  EXPECT_EQ(r.area, 1u);
  // Indexes run row by row: 3 * 5 + 2 = 17.
  EXPECT_EQ(r.pixel_indexes, std::vector<size_t>{17});
  EXPECT_EQ(r.min_x, 2u);
  EXPECT_EQ(r.max_y, 3u);
  EXPECT_DOUBLE_EQ(r.centroid_x, 2.0);
  EXPECT_DOUBLE_EQ(r.centroid_y, 3.0);
  EXPECT_DOUBLE_EQ(r.perimeter, M_PI);
  EXPECT_DOUBLE_EQ(r.circularity, 1.0);
  EXPECT_NEAR(r.major_axis, 4 * std::sqrt(1.0 / 12), 1e-12);
  EXPECT_NEAR(r.minor_axis, 4 * std::sqrt(1.0 / 12), 1e-12);
  EXPECT_DOUBLE_EQ(r.angle, 0.0);
  EXPECT_DOUBLE_EQ(r.solidity, 1.0);
  EXPECT_FALSE(r.touches_border);
}

TEST(MeasureRegion, SquareAndBars) {
  const Region sq = measure(rect_mask(20, 20, 5, 5, 10, 10));
  EXPECT_NEAR(sq.perimeter, 40 * M_PI / 4, 1e-9);
  EXPECT_DOUBLE_EQ(sq.circularity, 1.0) << "4 pi 100 / (10 pi)^2 > 1 is clamped";
  // n pixels in a row have variance (n * n - 1) / 12, so 10 give 99 / 12; the pixel's own 1 / 12
  // is then added.
  EXPECT_NEAR(sq.major_axis, 4 * std::sqrt(99.0 / 12 + 1.0 / 12), 1e-9);
  EXPECT_NEAR(sq.minor_axis, sq.major_axis, 1e-9);
  EXPECT_DOUBLE_EQ(sq.solidity, 1.0);
  EXPECT_DOUBLE_EQ(sq.centroid_x, 9.5);

  const Region bar = measure(rect_mask(30, 10, 3, 4, 20, 2));
  // The formula negates an angle of zero, and EXPECT_DOUBLE_EQ treats -0.0 and 0.0 as equal.
  EXPECT_DOUBLE_EQ(bar.angle, -0.0);
  EXPECT_NEAR(bar.major_axis, 4 * std::sqrt(399.0 / 12 + 1.0 / 12), 1e-9);  // about 23.1
  EXPECT_NEAR(bar.minor_axis, 4 * std::sqrt(0.25 + 1.0 / 12), 1e-9);        // about 2.31
  // A 20 x 2 bar has 2 * (20 + 2) = 44 open sides.
  EXPECT_NEAR(bar.perimeter, 44 * M_PI / 4, 1e-9);
  EXPECT_LT(bar.circularity, 1.0);

  // Rising to the right on screen (y falls as x grows): counter-clockwise, about +45.
  Mask diag{std::vector<uint8_t>(30 * 30, 0), 30, 30};
  // Each step goes one row up and one column right, two pixels wide, from row 24 to row 5.
  for (size_t i = 0; i < 20; ++i)
    for (size_t t = 0; t < 2; ++t) diag.pixels[(24 - i) * 30 + 3 + i + t] = 1;
  const Region d = measure(diag);
  // The two-pixel width adds 0.25 to the variance in x only, so the angle comes out near 44.9
  // rather than exactly 45.
  EXPECT_NEAR(d.angle, 45.0, 0.5);
  EXPECT_GT(d.major_axis, 5 * d.minor_axis);
}

TEST(MeasureRegion, HullSolidityAndBorder) {
  // An L of 5 pixels: its hull is the triangle (0,0) (0,2) (2,2) holding 6 pixel centres.
  const Region l = measure(parse_mask({
      ".......",  //
      ".......",  //
      "..#....",  //
      "..#....",  //
      "..###..",  //
      ".......",  //
  }));
  EXPECT_DOUBLE_EQ(l.solidity, 5.0 / 6.0);
  EXPECT_FALSE(l.touches_border);
  // A plus: hull is the diamond of 4 vertices holding 5 centres, the area: solidity 1.
  const Region plus = measure(parse_mask({".....", "..#..", ".###.", "..#..", "....."}));
  EXPECT_DOUBLE_EQ(plus.solidity, 1.0);
  // A ring leaves its hole inside the hull.
  const Region ring =
      measure(parse_mask({".......", ".#####.", ".#...#.", ".#...#.", ".#...#.", ".#####.", "......."}));
  // The 5 x 5 square holds 25 centres, and the ring covers 16 of them.
  EXPECT_DOUBLE_EQ(ring.solidity, 16.0 / 25.0);
  for (const auto& rows : std::vector<std::vector<std::string>>{
           {"#..", "...", "..."}, {"...", "...", "..#"}, {".#.", "...", "..."}, {"...", "..#", "..."}}) {
    EXPECT_TRUE(measure(parse_mask(rows)).touches_border) << rows[0] << rows[1] << rows[2];
  }
  // A region without pixels, and one whose index 4 lies past the last pixel 3 of a 2 x 2 mask, are
  // both rejected as a Bug.
  EXPECT_THROW(measure_region(std::vector<uint8_t>(4, 0), 2, 2, {}), Bug);
  EXPECT_THROW(measure_region(std::vector<uint8_t>(4, 0), 2, 2, {4}), Bug);
}

}  // namespace
}  // namespace zorq::imaging
