/*
 * Checks hough_lines and hough_circles on small synthetic pictures, in three ways: hand-drawn
 * shapes with known answers, comparison with slow brute-force versions written out here, and a run
 * under a limit of one thread against a run under eight. The drawing helpers fill row-major planes
 * in which the value 1 marks an edge pixel, and thin wrappers hand those planes to the functions
 * under test. The reference and thread comparisons use exact floating-point equality and compare
 * results by position, so the arithmetic, the tie-breaking and the sort order in the reference
 * code are all part of what is being tested.
 */
#include "imaging/hough.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "core/pool.h"
#include "imaging/edges.h"

namespace zorq::imaging {
namespace {

// A w by h byte mask stored row by row, starting all zero. set does no range check: an x equal to
// w would land in the next row, so callers must stay inside the picture.
struct EdgeMap {
  size_t w, h;
  std::vector<uint8_t> px;
  EdgeMap(size_t w_, size_t h_) : w(w_), h(h_), px(w_ * h_, 0) {}
  void set(size_t x, size_t y, uint8_t v = 1) { px[y * w + x] = v; }
};

std::vector<LineSegment> lines(const EdgeMap& e, double min_length, double max_gap, size_t max) {
  return hough_lines(e.px, e.w, e.h, min_length, max_gap, max);
}

TEST(HoughLines, NothingWithoutEdgePixels) {
  EdgeMap e(40, 30);
  EXPECT_TRUE(lines(e, 5, 2, 5).empty());
  for (size_t x = 0; x < 40; ++x) e.set(x, 10, 2), e.set(x, 20, 255);  // not edges: only 1 is
  EXPECT_TRUE(lines(e, 5, 2, 5).empty());
  // The gradients have a usable length everywhere, so an empty result here comes from the lack of
  // pixels equal to 1 and not from missing directions.
  const std::vector<float> g(40 * 30, 1.f);
  EXPECT_TRUE(hough_circles(e.px, g, g, 40, 30, 2, 10, 0.1, 1).empty());
}

TEST(HoughLines, HorizontalRunIsOneSegmentFromItsRightEnd) {
  EdgeMap e(100, 100);
  for (size_t x = 10; x <= 39; ++x) e.set(x, 50);
  const auto s = lines(e, 20, 3, 5);
  ASSERT_EQ(s.size(), 1u);
  // The position along a line is y*cos - x*sin. At 90 degrees that is -x, so ascending order
  // starts at x = 39 (position -39) and ends at x = 10.
  EXPECT_NEAR(s[0].x0, 39, 1e-9);
  EXPECT_NEAR(s[0].y0, 50, 1e-9);
  EXPECT_NEAR(s[0].x1, 10, 1e-9);
  EXPECT_NEAR(s[0].y1, 50, 1e-9);
  EXPECT_EQ(s[0].support, 30u);
  EXPECT_TRUE(lines(e, 20, 3, 0).empty());
}

// A run just long enough for the vote threshold (5): every point's vote must count, whatever
// the number of points and wherever the run lies, the picture's far corner included.
TEST(HoughLines, ShortRunsReachTheThresholdWithEveryVote) {
  struct Case {
    size_t x0, y0, count;
    bool vertical;
  };
  // With min_length 3 the threshold is max(5, 2.4) = 5, so a five-pixel run becomes a candidate
  // only if no vote is lost to rounding. The last case covers rows 5 to 9 of column 19 and so ends
  // in the far corner (19, 9).
  for (const Case c : {Case{2, 3, 5, false}, Case{2, 3, 6, false}, Case{11, 4, 7, false}, Case{4, 1, 5, true},
                       Case{15, 5, 5, false}, Case{19, 5, 5, true}}) {
    EdgeMap e(20, 10);
    for (size_t k = 0; k < c.count; ++k) e.set(c.vertical ? c.x0 : c.x0 + k, c.vertical ? c.y0 + k : c.y0);
    const auto s = lines(e, 3, 1, 5);
    ASSERT_EQ(s.size(), 1u) << c.x0 << "," << c.y0 << " x" << c.count;
    EXPECT_EQ(s[0].support, c.count);
  }
}

// Runs split at gaps longer than max_gap; each run must span min_length on its own. A
// vertical run, where positions along the line are exact whole numbers.
TEST(HoughLines, GapsAndLengthLimits) {
  struct Case {
    size_t hole;  // pixels removed after row 21
    double min_length, max_gap;
    size_t segments;
  };
  // Hole 5 removes rows 22 to 26 and leaves runs 10..21 (span 11) and 27..39 (span 12), a step of
  // 6 apart. Limit 11 therefore keeps both and 11.5 only the second. Hole 2 leaves a step of 24 -
  // 21 = 3, which max_gap 3 still joins, while hole 3 makes it 4 and splits. Both limits are
  // inclusive: the unbroken run spans 29 and passes min_length 29 but not 29.5.
  for (const Case c : {Case{5, 20, 3, 0}, Case{5, 10, 3, 2}, Case{5, 11, 3, 2}, Case{5, 11.5, 3, 1},
                       Case{2, 20, 3, 1}, Case{3, 20, 3, 0}, Case{0, 29, 1, 1}, Case{0, 29.5, 1, 0}}) {
    EdgeMap e(100, 100);
    for (size_t y = 10; y <= 39; ++y)
      if (y < 22 || y >= 22 + c.hole) e.set(50, y);
    const auto s = lines(e, c.min_length, c.max_gap, 5);
    EXPECT_EQ(s.size(), c.segments) << "hole " << c.hole << " min_length " << c.min_length;
  }
}

TEST(HoughLines, LongestFirstAndCutToMax) {
  EdgeMap e(200, 120);
  for (size_t x = 20; x < 180; ++x) e.set(x, 30);  // 160 long
  for (size_t y = 10; y < 110; ++y) e.set(190, y);  // 100 long
  for (size_t k = 0; k < 60; ++k) e.set(30 + k, 50 + k);  // diagonal, 83 long
  const auto all = lines(e, 40, 2, 10);
  ASSERT_EQ(all.size(), 3u);
  auto len = [](const LineSegment& s) { return std::hypot(s.x1 - s.x0, s.y1 - s.y0); };
  // Length is measured between the first and last pixel positions, so 160 pixels give 159 and the
  // 60 diagonal pixels give 59 * sqrt(2), about 83.4.
  EXPECT_NEAR(len(all[0]), 159, 1e-6);
  EXPECT_NEAR(len(all[1]), 99, 1e-6);
  EXPECT_NEAR(len(all[2]), 59 * std::sqrt(2.0), 1e-6);
  const auto two = lines(e, 40, 2, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(len(two[1]), 99, 1e-6);
}

// The definition read literally: every candidate tests every edge point.
std::vector<LineSegment> reference_lines(const EdgeMap& e, double min_length, double max_gap, size_t max) {
  // Points are gathered in row-major order. The stable sort further down falls back on this order
  // when two points share a position along the line.
  std::vector<std::array<double, 2>> pts;
  for (size_t i = 0; i < e.px.size(); ++i)
    if (e.px[i] == 1) pts.push_back({double(i % e.w), double(i / e.w)});
  // v bounds the distance of any pixel from the origin, so offsets run from -v to v and are stored
  // shifted by v. A 100 x 100 picture has a diagonal of 141.4, giving v = 142 and n = 285 offsets
  // per angle.
  const int64_t v = int64_t(std::ceil(std::hypot(double(e.w), double(e.h)))), n = 2 * v + 1;
  std::vector<uint32_t> acc(size_t(180 * n), 0);
  std::vector<double> cs(180), sn(180);
  for (int t = 0; t < 180; ++t) cs[size_t(t)] = std::cos(t * 0.017453292519943295), sn[size_t(t)] = std::sin(t * 0.017453292519943295);
  for (const auto& p : pts)
    for (int t = 0; t < 180; ++t) ++acc[size_t(t * n + int64_t(std::round(p[0] * cs[size_t(t)] + p[1] * sn[size_t(t)])) + v)];
  // The cast truncates: min_length 7 gives 5.6 and so a threshold of 5, min_length 30 gives 24.
  // The floor of 5 also keeps empty cells from passing as peaks.
  const uint32_t T = uint32_t(std::max(5.0, 0.8 * min_length));
  // Reads a neighbouring cell. Angle t + 180 with offset -rho is the same line as angle t with
  // rho, so stepping past either end of the angle range mirrors the offset: with v = 142, angle -1
  // and j = 150 (rho 8) reads angle 179 and j = 134 (rho -8). Offsets outside the table count as
  // zero votes.
  auto at = [&](int64_t t, int64_t j) -> uint32_t {
    if (t < 0 || t > 179) t = (t + 180) % 180, j = 2 * v - j;
    return j < 0 || j >= n ? 0 : acc[size_t(t * n + j)];
  };
  struct Cand { int64_t t, j; uint32_t votes; };
  std::vector<Cand> cands;
  for (int64_t t = 0; t < 180; ++t)
    for (int64_t j = 0; j < n; ++j) {
      const uint32_t V = acc[size_t(t * n + j)];
      bool peak = V >= T;
      // Neighbours before the cell must have strictly fewer votes, those after it may have equally
      // many. Of two adjacent equal cells just one can then be a peak; with the same comparison on
      // both sides, either both or neither would qualify.
      for (int64_t k = -2; k <= 2 && peak; ++k)
        for (int64_t l = -2; l <= 2 && peak; ++l)
          if (k || l) peak = (k < 0 || (k == 0 && l < 0)) ? at(t + k, j + l) < V : at(t + k, j + l) <= V;
      if (peak) cands.push_back({t, j, V});
    }
  // Stable, so candidates with equal votes stay in angle-then-offset order. That order decides
  // which candidate claims shared pixels first, and which ones survive the cut to 4 * max + 20.
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.votes > b.votes; });
  cands.resize(std::min(cands.size(), 4 * max + 20));
  // Marks points already taken by an accepted segment, so that a weaker candidate on nearly the
  // same line cannot report them again. Points of a run that was too short stay free for later
  // candidates.
  std::vector<bool> used(pts.size());
  std::vector<LineSegment> segs;
  for (const Cand& cd : cands) {
    const double c = cs[size_t(cd.t)], s = sn[size_t(cd.t)], rho = double(cd.j - v);
    std::vector<std::pair<double, size_t>> g;
    // Collects the free points at most one pixel from the line, limit included, each with its
    // signed position along the line's direction (-s, c).
    for (size_t k = 0; k < pts.size(); ++k)
      if (!used[k] && std::fabs(pts[k][0] * c + pts[k][1] * s - rho) <= 1) g.push_back({pts[k][1] * c - pts[k][0] * s, k});
    std::stable_sort(g.begin(), g.end(), [](auto& a, auto& b) { return a.first < b.first; });
    // b is the first point of the current run. k goes one past the last point so that the final
    // run is closed by the same code; with no points the body does not run at all.
    for (size_t b = 0, k = 1; k <= g.size(); ++k) {
      if (k < g.size() && g[k].first - g[k - 1].first <= max_gap) continue;
      if (g[k - 1].first - g[b].first >= min_length) {
        for (size_t q = b; q < k; ++q) used[g[q].second] = true;
        const double t0 = g[b].first, t1 = g[k - 1].first;
        // The ends are rebuilt from rho and the position along the line, so they lie on the ideal
        // line and need not be whole pixels. Support is the number of points in the run.
        segs.push_back({rho * c - t0 * s, rho * s + t0 * c, rho * c - t1 * s, rho * s + t1 * c, k - b});
      }
      b = k;
    }
    // Tested only after a candidate has been walked completely, so the list can grow past 2 * max.
    // With max 0 it stops after the first candidate, and the final resize empties the list.
    if (segs.size() >= 2 * max) break;
  }
  std::stable_sort(segs.begin(), segs.end(), [](auto& a, auto& b) {
    return std::hypot(a.x1 - a.x0, a.y1 - a.y0) > std::hypot(b.x1 - b.x0, b.y1 - b.y0);
  });
  if (segs.size() > max) segs.resize(max);
  return segs;
}

// Draws count random strokes of at least 20 pixels with roughly one sample in ten dropped, then
// scatters noise pixels. The bounds test includes y + 1 because a thick stroke also sets the pixel
// below.
EdgeMap random_lines(size_t w, size_t h, uint32_t seed, int count, int noise, bool thick) {
  std::mt19937 rng(seed);
  EdgeMap e(w, h);
  for (int k = 0; k < count; ++k) {
    const double x0 = rng() % w, y0 = rng() % h, a = (rng() % 360) * 0.0174533, len = 20 + rng() % (w / 2);
    // Half-pixel steps usually hit a pixel more than once, so a dropped sample opens a gap only if
    // no other sample lands on that pixel.
    for (double t = 0; t < len; t += 0.5) {
      const double x = x0 + t * std::cos(a), y = y0 + t * std::sin(a);
      if (x < 0 || y < 0 || x >= double(w) || y + 1 >= double(h) || rng() % 10 == 0) continue;
      e.set(size_t(x), size_t(y));
      if (thick) e.set(size_t(x), size_t(y) + 1);
    }
  }
  for (int k = 0; k < noise; ++k) e.set(rng() % w, rng() % h);
  return e;
}

// The strip walk along each line must find what testing every edge point finds,
// including the points that rounding puts just outside one pixel.
TEST(HoughLines, AgreeWithTheLiteralDefinition) {
  struct Case {
    uint32_t seed;
    bool thick;
    double min_length, max_gap;
    size_t max;
    int noise = 300;  // scattered points; dense noise fills the strips' edges
  };
  // Two cases should end with empty lists on both sides: with max_gap 0 only points at the same
  // position join, so no run can span 7, and max 0 asks for nothing.
  for (const Case c : {Case{1, false, 20, 3, 10}, Case{2, true, 30, 2, 8}, Case{3, true, 7, 0, 30},
                       Case{4, false, 60, 10, 3}, Case{5, true, 15, 1, 0}, Case{6, false, 12, 2, 30, 4000},
                       Case{7, true, 25, 4, 20, 6000}}) {
    const EdgeMap e = random_lines(160, 110, c.seed, 12, c.noise, c.thick);
    const auto ours = lines(e, c.min_length, c.max_gap, c.max);
    const auto ref = reference_lines(e, c.min_length, c.max_gap, c.max);
    ASSERT_EQ(ours.size(), ref.size()) << "seed " << c.seed;
    for (size_t i = 0; i < ours.size(); ++i) {
      // Exact equality is intended. A different but mathematically equal formula for the end
      // points could change the last bits and fail here.
      EXPECT_EQ(ours[i].x0, ref[i].x0) << "seed " << c.seed << " segment " << i;
      EXPECT_EQ(ours[i].y0, ref[i].y0);
      EXPECT_EQ(ours[i].x1, ref[i].x1);
      EXPECT_EQ(ours[i].y1, ref[i].y1);
      EXPECT_EQ(ours[i].support, ref[i].support);
    }
  }
}

TEST(HoughLines, SameSegmentsWithOneOrEightThreads) {
  std::mt19937 rng(4);
  EdgeMap e(640, 360);
  for (int k = 0; k < 20; ++k) {
    const double x0 = rng() % 640, y0 = rng() % 360, a = (rng() % 360) * 0.0174533, len = 40 + rng() % 200;
    for (double t = 0; t < len; t += 0.5) {
      const double x = x0 + t * std::cos(a), y = y0 + t * std::sin(a);
      if (x >= 0 && y >= 0 && x < 640 && y < 360 && rng() % 10) e.set(size_t(x), size_t(y));
    }
  }
  for (int k = 0; k < 3000; ++k) e.set(rng() % 640, rng() % 360);
  std::vector<LineSegment> one, eight;
  {
    // The limit object lives only to the end of its block, so the two settings do not overlap.
    ComputeThreadLimit limit(1);
    one = lines(e, 30, 3, 15);
  }
  {
    ComputeThreadLimit limit(8);
    eight = lines(e, 30, 3, 15);
  }
  ASSERT_EQ(one.size(), eight.size());
  // Guards against two empty or nearly empty lists agreeing trivially.
  ASSERT_GE(one.size(), 10u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].x0, eight[i].x0);
    EXPECT_EQ(one[i].y1, eight[i].y1);
    EXPECT_EQ(one[i].support, eight[i].support);
  }
}

// ---- circles ----

struct Picture {
  // The three planes come from one gray picture and share its size, so one index refers to the
  // same pixel in all of them.
  Gray gray;
  std::vector<uint8_t> edges;
  Gradients grad;
};

Picture disc_picture(size_t w, size_t h, std::vector<std::array<double, 3>> discs, uint8_t inside, uint8_t outside) {
  Picture p;
  p.gray = Gray{std::vector<uint8_t>(w * h, outside), w, h};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (const auto& d : discs)
        if (std::hypot(double(x) - d[0], double(y) - d[1]) <= d[2]) p.gray.pixels[y * w + x] = inside;
  p.edges = canny_edges(p.gray, 1.0f, 20.f, 60.f);
  p.grad = gradients(p.gray, 1.0f);
  return p;
}

std::vector<Circle> circles(const Picture& p, size_t rmin, size_t rmax, double sens, double dist) {
  return hough_circles(p.edges, p.grad.gx, p.grad.gy, p.gray.width, p.gray.height, rmin, rmax, sens, dist);
}

TEST(HoughCircles, BrightAndDarkDiscsAreBothFound) {
  // The gradient points opposite ways on the rims of a bright and a dark disc. Votes must go to
  // both sides of each edge pixel for both centres to be found.
  for (const auto& [in, out] : {std::pair<uint8_t, uint8_t>{220, 30}, std::pair<uint8_t, uint8_t>{30, 220}}) {
    const Picture p = disc_picture(120, 100, {{50, 45, 20}}, in, out);
    const auto c = circles(p, 10, 30, 0.5, 10);
    ASSERT_FALSE(c.empty()) << int(in);
    EXPECT_NEAR(c[0].cx, 50, 1.0);
    EXPECT_NEAR(c[0].cy, 45, 1.0);
    EXPECT_NEAR(c[0].r, 20, 1.0);
    EXPECT_GE(c[0].score, 0.5);
    EXPECT_LE(c[0].score, 1.0);
  }
}

TEST(HoughCircles, RadiusLimitsBelowTwoAndReversedAndHuge) {
  const Picture p = disc_picture(90, 80, {{40, 40, 6}}, 250, 0);
  auto same = [](const std::vector<Circle>& a, const std::vector<Circle>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].cx != b[i].cx || a[i].cy != b[i].cy || a[i].r != b[i].r || a[i].score != b[i].score) return false;
    return true;
  };
  const auto two = circles(p, 2, 10, 0.4, 5);
  ASSERT_FALSE(two.empty());
  EXPECT_TRUE(same(circles(p, 0, 10, 0.4, 5), two));
  EXPECT_TRUE(same(circles(p, 1, 10, 0.4, 5), two));
  // max below the effective minimum searches the minimum alone.
  EXPECT_TRUE(same(circles(p, 7, 3, 0.4, 5), circles(p, 7, 7, 0.4, 5)));
  // Radii past the picture's diagonal neither vote nor score: a huge limit ends at once
  // with the same circles.
  const auto wide = circles(p, 2, 121, 0.4, 5);
  // The diagonal of a 90 x 80 picture is about 120.4, so 121 is the first whole radius beyond it.
  EXPECT_TRUE(same(circles(p, 2, SIZE_MAX / 2, 0.4, 5), wide));
}

// Rings of edge pixels with radial gradients, drawn directly.
struct Rings {
  size_t w, h;
  std::vector<uint8_t> edges;
  std::vector<float> gx, gy;
  Rings(size_t w_, size_t h_) : w(w_), h(h_), edges(w_ * h_), gx(w_ * h_), gy(w_ * h_) {}
  // Sets the pixels whose rounded distance from the centre lies in r0..r1, both included. The
  // radial gradient is the plain offset from the centre, pointing outwards and not scaled to unit
  // length. With radial false the gradient is written as zero, also where an earlier ring had set
  // one.
  void ring(double cx, double cy, double r0, double r1, bool radial = true) {
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        const double dx = double(x) - cx, dy = double(y) - cy, d = std::hypot(dx, dy);
        if (std::round(d) < r0 || std::round(d) > r1) continue;
        edges[y * w + x] = 1;
        gx[y * w + x] = radial ? float(dx) : 0.f;
        gy[y * w + x] = radial ? float(dy) : 0.f;
      }
  }
  std::vector<Circle> find(size_t rmin, size_t rmax, double sens, double dist) const {
    return hough_circles(edges, gx, gy, w, h, rmin, rmax, sens, dist);
  }
};

TEST(HoughCircles, FlatGradientsCastNoVotesButStillCount) {
  Rings flat(60, 60);
  flat.ring(30, 30, 12, 13, false);
  EXPECT_TRUE(flat.find(5, 20, 0.5, 5).empty());
  // Every fourth ring pixel gets its radial gradient back and votes; the histogram still
  // counts the whole ring, which alone gives a full score.
  Rings mixed = flat;
  size_t voters = 0;
  for (size_t i = 0; i < mixed.edges.size(); ++i)
    if (mixed.edges[i] && i % 4 == 0) {
      mixed.gx[i] = float(double(i % 60) - 30.0);
      mixed.gy[i] = float(double(i / 60) - 30.0);
      ++voters;
    }
  const auto c = mixed.find(12, 12, 0.9, 5);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].cx, 30);
  EXPECT_EQ(c[0].cy, 30);
  EXPECT_EQ(c[0].score, 1.0);
  // A full score at radius 12 needs about 2 * pi * 12 = 75.4 counted pixels. With fewer voters
  // than that, the score of 1.0 must include pixels that cast no vote.
  EXPECT_LT(double(voters), 2 * 3.14159 * 12);
}

TEST(HoughCircles, ConcentricFullRingsReportTheLargerRadius) {
  Rings r(80, 80);
  r.ring(40, 40, 10, 11);
  r.ring(40, 40, 20, 21);
  const auto c = r.find(5, 30, 0.9, 5);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].cx, 40);
  // Both rings reach the cap of 1.0, and a tie between radii goes to the larger one.
  EXPECT_GE(c[0].r, 20);
}

TEST(HoughCircles, CentresCloserThanMinDistanceKeepTheBetter) {
  Rings r(120, 80);
  r.ring(40, 40, 15, 15);
  r.ring(52, 40, 15, 16);  // the fuller ring scores higher
  const auto near = r.find(10, 20, 0.6, 20);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].cx, 52);
  // The centres are exactly 12 apart, and a distance equal to the minimum is enough to keep both.
  const auto apart = r.find(10, 20, 0.6, 12);
  ASSERT_EQ(apart.size(), 2u);
}

// The definition read literally: one pass of votes, every cell tested, every edge point
// in every histogram.
std::vector<Circle> reference_circles(const std::vector<uint8_t>& edges, std::span<const float> gx,
                                      std::span<const float> gy, size_t w, size_t h, size_t min_radius,
                                      size_t max_radius, double sens, double min_distance) {
  // Limits of 0 and 1 act as 2, and a maximum below the minimum is raised to it, leaving a single
  // radius to search.
  const size_t rmin = min_radius >= 3 ? min_radius : 2, rmax = std::max(max_radius, rmin);
  std::vector<std::array<double, 2>> pts;
  for (size_t i = 0; i < w * h; ++i)
    if (edges[i] == 1) pts.push_back({double(i % w), double(i / w)});
  std::vector<uint32_t> acc(w * h, 0);
  for (const auto& p : pts) {
    const size_t i = size_t(p[1]) * w + size_t(p[0]);
    // The length is computed in float and widened afterwards. Computing it in double could shift
    // the unit vector slightly and tip a vote into the neighbouring cell.
    const double m = double(std::hypot(gx[i], gy[i]));
    if (m <= 1e-6) continue;
    const double ux = gx[i] / m, uy = gy[i] / m;
    // Each radius casts one vote on either side along the gradient. A coordinate of -0.4 rounds to
    // minus zero, passes the >= 0 test and counts in cell 0, while -0.5 rounds to -1 and is
    // dropped.
    for (size_t r = rmin; r <= rmax; ++r)
      for (const auto& c : {std::array<double, 2>{std::round(p[0] - ux * double(r)), std::round(p[1] - uy * double(r))},
                            std::array<double, 2>{std::round(p[0] + ux * double(r)), std::round(p[1] + uy * double(r))}})
        if (c[0] >= 0 && c[1] >= 0 && c[0] < double(w) && c[1] < double(h)) ++acc[size_t(c[1]) * w + size_t(c[0])];
  }
  // Based on the smallest radius alone, so larger circles face no higher bar at this stage. Radius
  // 25 with sens 0.5 gives 19.6, cut to 19; radius 5 with sens 0.3 gives 2.4, raised to 3.
  const uint32_t T = uint32_t(std::max(3.0, double(rmin) * 3.141592653589793 * sens * 0.5));
  std::vector<std::pair<size_t, uint32_t>> cands;
  for (size_t i = 0; i < w * h; ++i) {
    const uint32_t V = acc[i];
    bool peak = V >= T;
    for (int dy = -2; dy <= 2 && peak; ++dy)
      for (int dx = -2; dx <= 2 && peak; ++dx) {
        const int64_t x = int64_t(i % w) + dx, y = int64_t(i / w) + dy;
        // Neighbours outside the picture are skipped, so a centre on the border can still be a
        // peak.
        if ((!dx && !dy) || x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(h)) continue;
        const uint32_t o = acc[size_t(y) * w + size_t(x)];
        peak = (dy < 0 || (dy == 0 && dx < 0)) ? o < V : o <= V;
      }
    if (peak) cands.push_back({i, V});
  }
  std::stable_sort(cands.begin(), cands.end(), [](auto& a, auto& b) { return a.second > b.second; });
  if (cands.size() > 400) cands.resize(400);
  std::vector<Circle> found;
  for (const auto& [i, votes] : cands) {
    const double cx = double(i % w), cy = double(i / w);
    // Two extra places, because scoring radius rmax also reads the count at rmax + 1.
    std::vector<uint64_t> hist(rmax + 2, 0);
    for (const auto& p : pts) {
      const double d = std::round(std::hypot(p[0] - cx, p[1] - cy));
      if (d <= double(rmax + 1)) ++hist[size_t(d)];
    }
    double best = -1, best_r = 0;
    for (size_t r = rmin; r <= rmax; ++r) {
      // The score is the share of the circumference covered, with half weight for the next
      // distance out, but no more of it than the radius itself has. Counts of 40 at r = 10 and 15
      // at 11 give 40 + 7 (integer division) = 47, over 62.8, so about 0.75. Thick rims can exceed
      // the circumference, hence the cap.
      const double sc = std::min(1.0, double(hist[r] + std::min(hist[r], hist[r + 1]) / 2) / (6.283185307179586 * double(r)));
      // With >= the larger of two equally good radii wins.
      if (sc >= best) best = sc, best_r = double(r);
    }
    if (best >= sens) found.push_back({cx, cy, best_r, best});
  }
  std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.score > b.score; });
  std::vector<Circle> kept;
  for (const Circle& c : found) {
    bool ok = true;
    // Circles arrive best first and are compared only with those already kept, so a rejected
    // circle does not suppress others.
    for (const Circle& k : kept) ok = ok && std::hypot(c.cx - k.cx, c.cy - k.cy) >= min_distance;
    if (ok) kept.push_back(c);
  }
  return kept;
}

// Banded voting and the row-limited histograms must give what the plain definition gives,
// on real edge maps and on scattered points with arbitrary directions.
TEST(HoughCircles, AgreeWithTheLiteralDefinition) {
  const Picture p = disc_picture(150, 110, {{40, 40, 18}, {100, 60, 30}, {70, 95, 9}}, 210, 35);
  std::mt19937 rng(8);
  std::vector<uint8_t> scatter(97 * 83, 0);
  std::vector<float> sx(97 * 83), sy(97 * 83);
  std::normal_distribution<float> n(0.f, 30.f);
  for (size_t i = 0; i < scatter.size(); ++i) {
    scatter[i] = rng() % 6 == 0;
    sx[i] = n(rng);
    // Some vertical components are exactly zero, which adds purely horizontal directions to the
    // arbitrary ones.
    sy[i] = rng() % 9 == 0 ? 0.f : n(rng);
  }
  struct Case {
    size_t rmin, rmax;
    double sens, dist;
  };
  // Radius 200 exceeds the diagonals of both pictures (about 186 and 128), and 9..9 searches a
  // single radius.
  for (const Case c : {Case{5, 40, 0.3, 5}, Case{2, 200, 0.2, 3}, Case{9, 9, 0.1, 1}, Case{25, 35, 0.5, 10}}) {
    const auto ours = circles(p, c.rmin, c.rmax, c.sens, c.dist);
    const auto ref = reference_circles(p.edges, p.grad.gx, p.grad.gy, 150, 110, c.rmin, c.rmax, c.sens, c.dist);
    const auto ours2 = hough_circles(scatter, sx, sy, 97, 83, c.rmin, c.rmax, c.sens, c.dist);
    const auto ref2 = reference_circles(scatter, sx, sy, 97, 83, c.rmin, c.rmax, c.sens, c.dist);
    for (const auto& [a, b] : {std::pair{&ours, &ref}, std::pair{&ours2, &ref2}}) {
      ASSERT_EQ(a->size(), b->size()) << c.rmin << ".." << c.rmax;
      for (size_t k = 0; k < a->size(); ++k) {
        EXPECT_EQ((*a)[k].cx, (*b)[k].cx) << k;
        EXPECT_EQ((*a)[k].cy, (*b)[k].cy) << k;
        EXPECT_EQ((*a)[k].r, (*b)[k].r) << k;
        EXPECT_EQ((*a)[k].score, (*b)[k].score) << k;
      }
    }
    // Only the disc picture is required to yield circles, so that its comparison is not between
    // two empty lists.
    EXPECT_FALSE(ref.empty());
  }
}

TEST(HoughCircles, SameCirclesWithOneOrEightThreads) {
  const Picture p = disc_picture(320, 240, {{60, 60, 25}, {200, 120, 40}, {150, 190, 15}, {260, 50, 30}}, 200, 40);
  std::vector<Circle> one, eight;
  {
    ComputeThreadLimit limit(1);
    one = circles(p, 10, 50, 0.4, 10);
  }
  {
    ComputeThreadLimit limit(8);
    eight = circles(p, 10, 50, 0.4, 10);
  }
  ASSERT_EQ(one.size(), eight.size());
  // There are four discs, so fewer than four circles would mean that one was missed in both runs.
  ASSERT_GE(one.size(), 4u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].cx, eight[i].cx);
    EXPECT_EQ(one[i].r, eight[i].r);
    EXPECT_EQ(one[i].score, eight[i].score);
  }
}

}  // namespace
}  // namespace zorq::imaging
