/*
 * Checks polygon filling, outlines, segments, circles and the profile chart against hand-written
 * pictures or slow, direct reference code. Masks hold one byte per pixel in row order and pictures
 * hold three; painted turns a picture into a mask by matching one colour, and rows_of turns a mask
 * into text, so a mismatch prints as a small drawing. centre_inside is the reference for filled
 * shapes and reference_outline the one for outlines. Random shapes come from generators with fixed
 * seeds, so an extra draw in a test changes every shape after it.
 */
#include "imaging/draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <random>
#include <vector>

#include "core/pool.h"

namespace zorq::imaging {
namespace {

using Pt = std::array<double, 2>;
// The low byte is the first channel: 0xFF, 0xD6, 0x00 lands in the picture as 255, 214, 0.
constexpr uint32_t kAmber = 0x00D6FF;

std::vector<std::string> rows_of(const std::vector<uint8_t>& mask, size_t w, size_t h) {
  std::vector<std::string> out;
  for (size_t y = 0; y < h; ++y) {
    std::string r;
    for (size_t x = 0; x < w; ++x) r += mask[y * w + x] ? '#' : '.';
    out.push_back(r);
  }
  return out;
}

// Which pixels of an RGB picture carry the colour.
std::vector<uint8_t> painted(const std::vector<uint8_t>& rgb, uint32_t colour) {
  // The pictures start out all zero, so the colour passed in must not be black, or untouched
  // pixels would count as painted.
  std::vector<uint8_t> m(rgb.size() / 3);
  for (size_t i = 0; i < m.size(); ++i)
    m[i] = rgb[3 * i] == (colour & 0xFF) && rgb[3 * i + 1] == ((colour >> 8) & 0xFF) &&
           rgb[3 * i + 2] == ((colour >> 16) & 0xFF);
  return m;
}

TEST(FillPolygon, SquareCoversThePixelsWhoseCentresItHolds) {
  const std::vector<Pt> sq{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const auto m = fill_polygon(sq, 10, 10);
  for (size_t y = 0; y < 10; ++y)
    for (size_t x = 0; x < 10; ++x) ASSERT_EQ(m[y * 10 + x], x < 4 && y < 4 ? 1 : 0) << x << "," << y;
  // This diagonal runs through pixel centres such as (0.5, 0.5), and a run includes both its ends,
  // so pairing its two equal crossings would paint it. Two points must still give an empty mask.
  EXPECT_EQ(fill_polygon(std::vector<Pt>{{0, 0}, {9, 9}}, 10, 10), std::vector<uint8_t>(100, 0));
  // Centres on an upright edge count as inside, at either end of a run.
  const std::vector<Pt> on_centres{{1.5, 0}, {4.5, 0}, {4.5, 2}, {1.5, 2}};
  EXPECT_EQ(rows_of(fill_polygon(on_centres, 6, 2), 6, 2), std::vector<std::string>(2, ".####."));
}

TEST(FillPolygon, ClipsAtThePictureAndStartsLeftCrossingsAtColumnZero) {
  // Reaches from far left to x = 7 and from above the picture to below it.
  const std::vector<Pt> tri{{-10, 3}, {7, -20}, {7, 26}};
  // The left crossings are all negative, about -8.2 at y = 0.5, so each run starts at column 0.
  // The right edge at 7 takes in centre 6.5 but not 7.5, which leaves the last column bare.
  EXPECT_EQ(rows_of(fill_polygon(tri, 8, 6), 8, 6), std::vector<std::string>(6, "#######."));
  const std::vector<Pt> wide{{-10, 3}, {70, -20}, {70, 26}};
  EXPECT_EQ(rows_of(fill_polygon(wide, 8, 6), 8, 6), std::vector<std::string>(6, "########"));
  const std::vector<Pt> left{{-10, 0}, {-2, 0}, {-2, 6}};
  // Here both ends of every run are negative. Moving the left end to column 0 must not turn such a
  // run into a painted pixel.
  EXPECT_EQ(fill_polygon(left, 8, 6), std::vector<uint8_t>(48, 0));
}

// Each pixel on its own: is its centre inside by the even-odd rule (ray to the right)?
bool centre_inside(const std::vector<Pt>& poly, double cx, double cy) {
  bool in = false;
  // Starting j at the last corner brings in the closing edge.
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Pt& a = poly[i];
    const Pt& b = poly[j];
    // A corner exactly at cy counts as not above, so two edges meeting there and passing through
    // the line flip the result once, not twice. The first test also drops horizontal edges, which
    // would otherwise divide by zero.
    if ((a[1] > cy) != (b[1] > cy) && cx < (b[0] - a[0]) * (cy - a[1]) / (b[1] - a[1]) + a[0]) in = !in;
  }
  return in;
}

TEST(FillPolygon, AgreesWithAPerPixelEvenOddTestOnRandomPolygons) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> c(-8.0, 48.0);
  for (int round = 0; round < 40; ++round) {
    std::vector<Pt> poly(3 + rng() % 30);
    // Every other polygon has its corners on pixel centres' lines, where an edge starts or
    // stops crossing exactly at a line.
    const bool on_lines = round % 2 == 1;
    // Corners range from -8 to 48 around a 40 by 37 picture, so clipping is exercised too. A y
    // such as 12.3 becomes 12.5, exactly the line that row 12 is sampled on.
    for (Pt& p : poly) p = {c(rng), on_lines ? std::floor(c(rng)) + 0.5 : c(rng)};
    const auto m = fill_polygon(poly, 40, 37);
    for (size_t y = 0; y < 37; ++y)
      for (size_t x = 0; x < 40; ++x)
        ASSERT_EQ(m[y * 40 + x], centre_inside(poly, double(x) + 0.5, double(y) + 0.5) ? 1 : 0)
            << "polygon " << round << " at " << x << "," << y;
  }
}

// NaN corners: each line's crossings in total order (NaN after every number, -NaN before),
// paired in order, pairs with a NaN left empty.
TEST(FillPolygon, NaNCornersTakeTheCrossingsInTotalOrder) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> c(-4.0, 28.0);
  for (int round = 0; round < 30; ++round) {
    std::vector<Pt> poly(4 + rng() % 12);
    for (Pt& p : poly) p = {c(rng), c(rng)};
    // Both values may land on the same coordinate, in which case only the second remains.
    for (double nan : {NAN, -NAN}) poly[rng() % poly.size()][rng() % 2] = nan;
    std::vector<uint8_t> want(24 * 21, 0);
    for (size_t y = 0; y < 21; ++y) {
      std::vector<double> xs = polygon_crossings(poly, double(y) + 0.5);
      // Plain < is not a valid ordering for std::sort once a NaN is present; strong_order gives
      // every value a place.
      std::sort(xs.begin(), xs.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
      // Comparisons with a NaN bound are false, so that pair paints nothing, and an odd crossing
      // at the end has no partner. With -NaN, 3 and 8, the pair (-NaN, 3) stays empty and 8 is
      // left over.
      for (size_t k = 0; k + 1 < xs.size(); k += 2)
        for (size_t x = 0; x < 24; ++x)
          if (double(x) + 0.5 >= xs[k] && double(x) + 0.5 <= xs[k + 1]) want[y * 24 + x] = 1;
    }
    ASSERT_EQ(rows_of(fill_polygon(poly, 24, 21), 24, 21), rows_of(want, 24, 21)) << "polygon " << round;
  }
}

TEST(PolygonCrossings, VertexOnTheLineCountsAsAbove) {
  // The vertex (5, 2) lies on y = 2: edge 0 ends above-or-on, edge 1 starts there.
  const std::vector<Pt> poly{{0, 0}, {5, 2}, {0, 4}};
  // Crossings come in edge order, not sorted: 5 from the corner, counted once, then 0 from the
  // closing edge.
  EXPECT_EQ(polygon_crossings(poly, 2.0), (std::vector<double>{5.0, 0.0}));
  EXPECT_EQ(polygon_crossings(poly, 1.0), (std::vector<double>{2.5, 0.0}));
  // Horizontal edges never cross.
  EXPECT_TRUE(polygon_crossings(std::vector<Pt>{{0, 3}, {9, 3}}, 3.0).empty());
}

TEST(DrawPolygon, PenSidesFollowTheThickness) {
  struct Case {
    int64_t thickness;
    size_t painted;
  };
  // The pen reaches thickness / 2 pixels, truncated toward zero, to each side of its centre. So 2
  // and 3 both give 3 by 3, 4 gives 5 by 5, and -1 still gives one pixel, while -2 gives a reach
  // of -1 and an empty square.
  for (const Case c : {Case{1, 1}, Case{2, 9}, Case{3, 9}, Case{4, 25}, Case{0, 1}, Case{-1, 1}, Case{-2, 0}}) {
    std::vector<uint8_t> rgb(15 * 15 * 3, 0);
    draw_polygon(rgb, 15, 15, std::vector<Pt>{{7, 7}}, kAmber, c.thickness);
    const auto m = painted(rgb, kAmber);
    EXPECT_EQ(size_t(std::count(m.begin(), m.end(), 1)), c.painted) << "thickness " << c.thickness;
  }
  std::vector<uint8_t> rgb(4 * 4 * 3, 0);
  draw_polygon(rgb, 4, 4, std::vector<Pt>{{1, 1}}, kAmber, 2);
  EXPECT_EQ(rgb[0], 255);
  EXPECT_EQ(rgb[1], 214);
  EXPECT_EQ(rgb[2], 0);
}

TEST(DrawPolygon, OutlineStepsRoundHalfAwayFromZero) {
  std::vector<uint8_t> rgb(8 * 5 * 3, 0);
  draw_polygon(rgb, 8, 5, std::vector<Pt>{{0.5, 0.5}, {6.5, 0.5}, {6.5, 3.5}}, kAmber, 1);
  // The closing edge takes six steps from (6.5, 3.5). Its second point, (5.5, 3), becomes (6, 3)
  // and its third, (4.5, 2.5), becomes (5, 3), which is why row 3 is filled from column 5 to 7.
  EXPECT_EQ(rows_of(painted(rgb, kAmber), 8, 5), (std::vector<std::string>{
                                                     "........",
                                                     ".#######",
                                                     "...##..#",
                                                     ".....###",
                                                     ".......#",
                                                 }));
}

// Stamping every pen square one by one, as the definition reads.
std::vector<uint8_t> reference_outline(size_t w, size_t h, const std::vector<Pt>& poly, int64_t thickness) {
  std::vector<uint8_t> m(w * h, 0);
  const int64_t half = thickness / 2;
  for (size_t i = 0; i < poly.size(); ++i) {
    // The modulo closes the outline; a single point becomes an edge to itself.
    const Pt a = poly[i], b = poly[(i + 1) % poly.size()];
    // With as many steps as the longer axis has pixels, no step moves more than one pixel on
    // either axis. The minimum of 1 keeps k / n defined for an edge of no length.
    const double n = std::max(std::ceil(std::max(std::fabs(b[0] - a[0]), std::fabs(b[1] - a[1]))), 1.0);
    for (double k = 0; k <= n; ++k) {
      const int64_t px = int64_t(std::round(a[0] + k / n * (b[0] - a[0])));
      const int64_t py = int64_t(std::round(a[1] + k / n * (b[1] - a[1])));
      for (int64_t y = py - half; y <= py + half; ++y)
        for (int64_t x = px - half; x <= px + half; ++x)
          if (x >= 0 && y >= 0 && x < int64_t(w) && y < int64_t(h)) m[size_t(y) * w + size_t(x)] = 1;
    }
  }
  return m;
}

TEST(DrawPolygon, ThickPensAndFarPointsPaintTheUnionOfStamps) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> c(-30.0, 90.0);
  // Corners may lie up to 30 pixels before the picture's origin. Thickness 41 reaches 20 pixels,
  // so pens centred outside still paint inside.
  for (int64_t thickness : {1, 3, 6, 17, 18, 41}) {
    std::vector<Pt> poly(2 + rng() % 5);
    for (Pt& p : poly) p = {c(rng), c(rng)};
    std::vector<uint8_t> rgb(61 * 47 * 3, 0);
    draw_polygon(rgb, 61, 47, poly, 0xFFFFFF, thickness);
    EXPECT_EQ(painted(rgb, 0xFFFFFF), reference_outline(61, 47, poly, thickness)) << "thickness " << thickness;
  }
  // A line from far away to far away costs no more than the picture it crosses, also where
  // the picture lies more steps along it than a double counts in whole numbers (2^53).
  for (double far : {1e15, 1e17, 1e300}) {
    for (bool steep : {false, true}) {
      std::vector<uint8_t> rgb(50 * 50 * 3, 0);
      const std::vector<Pt> line =
          steep ? std::vector<Pt>{{5, -far}, {5, far}} : std::vector<Pt>{{-far, 5}, {far, 5}};
      draw_polygon(rgb, 50, 50, line, kAmber, 1);
      const auto m = painted(rgb, kAmber);
      // reference_outline cannot serve here: its counter k is a double and stops growing at 2^53,
      // so the longer lines would never finish. Instead the whole row or column 5 must be painted,
      // and the count of 50 rules out any other pixel.
      for (size_t i = 0; i < 50; ++i) EXPECT_EQ(m[steep ? i * 50 + 5 : 5 * 50 + i], 1) << far << " " << i;
      EXPECT_EQ(std::count(m.begin(), m.end(), 1), 50) << far;
    }
  }
}

TEST(DrawPolygon, LongEdgesAndStepsOverZeroPaintTheUnionOfStamps) {
  struct Case {
    const char* what;
    size_t w, h;
    std::vector<Pt> poly;
  };
  // In the first case x runs 2.5, 1.5, 0.5, -0.5, -1.5 and rounds to 3, 2, 1, -1, -2.
  const std::vector<Case> cases = {
      // Rounding half away from zero steps from 1 to -1: a 1-pixel pen leaves column 0 or
      // row 0 bare.
      {"over column 0", 6, 4, {{2.5, 1}, {-1.5, 1}}},
      {"over row 0", 4, 6, {{1, 2.5}, {1, -1.5}}},
      {"over both", 6, 6, {{3.5, 3.5}, {-1.5, -1.5}}},
      // Hundreds of steps, flat and steep, in both directions.
      {"long flat", 620, 40, {{-5.0, 3.3}, {611.7, 31.2}, {300.2, 38.9}}},
      {"long steep", 40, 620, {{3.3, -5.0}, {31.2, 611.7}, {38.9, 300.2}}},
  };
  // Thickness 2 and 5 reach at least one pixel sideways, so the pen at column 1 covers the column
  // that thickness 1 leaves bare.
  for (const Case& c : cases)
    for (int64_t thickness : {1, 2, 5}) {
      std::vector<uint8_t> rgb(c.w * c.h * 3, 0);
      draw_polygon(rgb, c.w, c.h, c.poly, kAmber, thickness);
      EXPECT_EQ(painted(rgb, kAmber), reference_outline(c.w, c.h, c.poly, thickness))
          << c.what << ", thickness " << thickness;
    }
}

TEST(DrawSegment, StampsEveryStepFromStartToEnd) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> c(-20.0, 70.0);
  for (int64_t thickness : {1, 2, 19}) {
    for (int i = 0; i < 20; ++i) {
      const Pt a{c(rng), c(rng)}, b{c(rng), c(rng)};
      std::vector<uint8_t> rgb(53 * 41 * 3, 0);
      draw_segment(rgb, 53, 41, a, b, kAmber, thickness);
      // A one-point "polygon" stamps the pen once: the union over the segment's steps.
      std::vector<uint8_t> want(53 * 41 * 3, 0);
      const double n = std::max(std::ceil(std::max(std::fabs(b[0] - a[0]), std::fabs(b[1] - a[1]))), 1.0);
      for (double k = 0; k <= n; ++k) {
        // The point is rounded before it is stamped, so draw_polygon receives whole numbers and
        // its own rounding changes nothing.
        const Pt p{std::round(a[0] + k / n * (b[0] - a[0])), std::round(a[1] + k / n * (b[1] - a[1]))};
        draw_polygon(want, 53, 41, std::vector<Pt>{p}, kAmber, thickness);
      }
      EXPECT_EQ(painted(rgb, kAmber), painted(want, kAmber)) << "thickness " << thickness;
    }
  }
  std::vector<uint8_t> rgb(12 * 3 * 3, 0);
  draw_segment(rgb, 12, 3, {2, 1}, {9, 1}, kAmber, 2);
  // The pen reaches one pixel past both ends, so a segment from column 2 to 9 paints columns 1 to
  // 10, on rows 0 to 2.
  EXPECT_EQ(rows_of(painted(rgb, kAmber), 12, 3),
            (std::vector<std::string>{".##########.", ".##########.", ".##########."}));
}

TEST(DrawCircle, IsThePolygonOfMaxTwelveOrCeilPiRPoints) {
  struct Case {
    double r;
    int n;
  };
  // One radius for each side of the maximum: pi * 2 rounds up to 7, so 12 points win, while pi *
  // 10 rounds up to 32.
  for (const Case c : {Case{2.0, 12}, Case{10.0, 32}}) {
    const double r = c.r;
    const int n = c.n;
    std::vector<Pt> poly(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const double a = 2.0 * 3.141592653589793 * i / n;
      poly[size_t(i)] = {20.0 + r * std::cos(a), 18.0 + r * std::sin(a)};
    }
    std::vector<uint8_t> want(40 * 36 * 3, 0), got(40 * 36 * 3, 0);
    draw_polygon(want, 40, 36, poly, kAmber, 2);
    draw_circle(got, 40, 36, Circle{20.0, 18.0, r, 1.0}, kAmber, 2);
    EXPECT_EQ(got, want) << "radius " << r;
  }
}

TEST(ProfileChart, GridCurveAndClamping) {
  const RgbImage flat = profile_chart(std::vector<double>{5, 5, 5}, 5, 5);
  // The px helper below multiplies rows by 640, so a different width must stop the test before any
  // pixel is read.
  ASSERT_EQ(flat.width, 640u);
  ASSERT_EQ(flat.height, 240u);
  auto px = [](const RgbImage& img, size_t x, size_t y) {
    const uint8_t* p = img.pixels.data() + (y * 640 + x) * 3;
    return std::array<uint8_t, 3>{p[0], p[1], p[2]};
  };
  const std::array<uint8_t, 3> amber{255, 214, 0}, grid{55, 55, 55}, ground{18, 18, 18};
  // All values at min: a 3-pixel-high amber band around row 232.
  for (size_t x : {0u, 300u, 639u}) {
    EXPECT_EQ(px(flat, x, 231), amber);
    EXPECT_EQ(px(flat, x, 233), amber);
    EXPECT_EQ(px(flat, x, 229), ground);
  }
  // Grid rows lie 56 apart, quarters of the span from row 8 at the maximum to row 232 at the
  // minimum.
  for (size_t row : {8u, 64u, 120u, 176u}) EXPECT_EQ(px(flat, 100, row), grid) << row;
  // Values beyond the limits are drawn at the limit: 500 sits on row 8 in the first column and
  // -500 on row 232 in the last.
  const RgbImage clamped = profile_chart(std::vector<double>{500, 500, -500}, 0, 255);
  EXPECT_EQ(px(clamped, 0, 8), amber);
  EXPECT_EQ(px(clamped, 639, 232), amber);
  const RgbImage single = profile_chart(std::vector<double>{1}, 0, 2);
  // The value 1 is halfway between 0 and 2, which would be row 120, yet the grid shows there and
  // no byte is 255: a single value draws no curve.
  EXPECT_EQ(px(single, 320, 120), grid);
  EXPECT_EQ(std::count(single.pixels.begin(), single.pixels.end(), 255), 0);
}

TEST(FillPolygon, SameMaskWithOneOrEightThreads) {
  // A 4K mask: several chunks of rows.
  std::vector<Pt> star;
  // The long points reach 1400 from a centre at height 1080, so the star is cut off at the top and
  // bottom of the picture.
  for (int i = 0; i < 40; ++i) {
    const double a = i * 3.141592653589793 / 20, r = i % 2 ? 600.0 : 1400.0;
    star.push_back({1920 + r * std::cos(a), 1080 + r * std::sin(a)});
  }
  std::vector<uint8_t> one, eight;
  {
    ComputeThreadLimit limit(1);
    one = fill_polygon(star, 3840, 2160);
  }
  {
    ComputeThreadLimit limit(8);
    eight = fill_polygon(star, 3840, 2160);
  }
  // Equal masks could still share the same mistake, so every 97th row is also compared with
  // centre_inside.
  EXPECT_EQ(one, eight);
  // Every chunk takes the edges that cross its rows.
  for (size_t y = 0; y < 2160; y += 97)
    for (size_t x = 0; x < 3840; ++x)
      ASSERT_EQ(one[y * 3840 + x], centre_inside(star, double(x) + 0.5, double(y) + 0.5) ? 1 : 0) << x << "," << y;
}

}  // namespace
}  // namespace zorq::imaging
