// GrabCut: the grid cut against a brute-force minimum cut, the colour models, and whole
// segmentations of drawn pictures (degenerate areas, determinism, what is looked at).
#include "geometry/grabcut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/error.h"
#include "support/counting_stop.h"

namespace zorq::geometry {
namespace {

// Cut value of the source side `in_source` (bit per node) on the graph's capacities.
double cut_value(const GridGraph& g, const std::vector<uint8_t>& in_source) {
  const size_t n = g.terminal.size();
  double v = 0;
  for (size_t p = 0; p < n; ++p) {
    // A positive terminal value is the capacity of the link from the source, a negative one that
    // of the link to the sink. Take two nodes with terminals 3 and -2 and a link of 5 from the
    // first to the second: the first alone on the source side costs 5, both cost 2, neither costs
    // 3 and the second alone at least 5, so the minimum cut is 2.
    if (in_source[p] && g.terminal[p] < 0) v += -g.terminal[p];
    if (!in_source[p] && g.terminal[p] > 0) v += g.terminal[p];
    if (!in_source[p]) continue;
    for (unsigned j = 0; j < 8; ++j) {
      const int64_t q = g.neighbour_of(p, j);
      // Links are directed, so only those leaving the source side count; a negative q means there
      // is no neighbour in that direction.
      if (q >= 0 && !in_source[size_t(q)]) v += g.neighbour[p * 8 + j];
    }
  }
  return v;
}

GridGraph random_grid(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> term(-10, 10), cap(0, 6);
  std::bernoulli_distribution zero(0.2);
  GridGraph g{w, h};
  for (size_t p = 0; p < g.terminal.size(); ++p) {
    g.terminal[p] = zero(rng) ? 0.0f : term(rng);
    // Each direction draws its own capacity, so the link from p to q generally differs from the
    // one back. The zeros bring missing links into the graphs.
    for (unsigned j = 0; j < 8; ++j)
      if (g.neighbour_of(p, j) >= 0) g.neighbour[p * 8 + j] = zero(rng) ? 0.0f : cap(rng);
  }
  return g;
}

TEST(GridGraph, MaxFlowEqualsTheBruteForceMinimumCut) {
  struct Case {
    uint32_t w, h;
  };
  // At most 12 nodes, because the loop below tries every subset: 3 x 4 already means 4096 cuts per
  // seed.
  const Case sizes[] = {{1, 1}, {2, 1}, {2, 2}, {3, 3}, {4, 2}, {3, 4}, {4, 3}, {1, 7}};
  for (const Case& c : sizes)
    for (uint32_t seed = 1; seed <= 25; ++seed) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " seed " << seed);
      const GridGraph original = random_grid(c.w, c.h, seed);
      const size_t n = original.terminal.size();
      double best = std::numeric_limits<double>::max();
      std::vector<uint8_t> side(n);
      for (uint32_t bits = 0; bits < (1u << n); ++bits) {
        for (size_t p = 0; p < n; ++p) side[p] = bits >> p & 1u;
        best = std::min(best, cut_value(original, side));
      }
      // max_flow works on a copy, so original keeps the starting capacities that cut_value needs
      // below.
      GridGraph g = original;
      g.max_flow();
      EXPECT_NEAR(g.flow, best, 1e-3);
      // Nodes outside the source tree count as sink side, whatever their tree value. Several cuts
      // can share the minimum, so the value of the cut is compared and not its set of nodes.
      for (size_t p = 0; p < n; ++p) side[p] = g.tree[p] == GridGraph::kSourceTree;
      EXPECT_NEAR(cut_value(original, side), best, 1e-3) << "the source tree is a minimum cut";
    }
}

// A cut of a large picture takes seconds: it asks its stop check while it grows, and a check
// that says stop ends it at once; a check that never does changes nothing.
TEST(GridGraph, MaxFlowStopsAtItsCheck) {
  const GridGraph original = random_grid(256, 256, 3);
  GridGraph plain = original;
  plain.max_flow();
  test::CountingStop never;
  GridGraph asked = original;
  asked.max_flow(never.check());
  EXPECT_GE(never.calls(), 3u) << "asked more than once on the way";
  // Exact equality is meant: asking the check must not alter the result, not even in the last bits
  // of the flow.
  EXPECT_EQ(asked.flow, plain.flow);
  EXPECT_EQ(asked.tree, plain.tree);
  test::CountingStop second(2);
  GridGraph stopped = original;
  EXPECT_THROW(stopped.max_flow(second.check()), Stopped);
  EXPECT_EQ(second.calls(), 2u) << "nothing asked after the check that said stop";
}

TEST(ColourMixture, FewDistinctColoursLeaveEmptySlots) {
  const std::vector<Colour> samples = {{10, 10, 10}, {200, 0, 0}, {10, 10, 10}, {200, 0, 0}, {10, 10, 10}};
  SplitMix64 random(1);
  const std::vector<uint8_t> idx = cluster_colours(samples, 5, random);
  ASSERT_EQ(idx.size(), 5u);
  EXPECT_EQ(idx[0], idx[2]);
  EXPECT_NE(idx[0], idx[1]);
  EXPECT_EQ(idx[1], idx[3]);
  EXPECT_LT(std::max(idx[0], idx[1]), 2) << "only two centres were seeded";

  const ColourMixture mix = fit_colour_mixture(samples, idx);
  EXPECT_DOUBLE_EQ(mix.slots[idx[0]].weight, 0.6);
  EXPECT_DOUBLE_EQ(mix.slots[idx[1]].weight, 0.4);
  EXPECT_DOUBLE_EQ(mix.slots[idx[1]].mean[0], 200.0);
  // Zero spread plus the regulariser: covariance 4 I, inverse I / 4.
  EXPECT_DOUBLE_EQ(mix.slots[idx[0]].inverse[0], 0.25);
  EXPECT_DOUBLE_EQ(mix.slots[idx[0]].inverse[1], 0.0);
  EXPECT_DOUBLE_EQ(mix.slots[idx[0]].log_const, std::log(0.6) - 0.5 * std::log(64.0));
  const auto s = component_scores(mix, {12, 10, 10});
  // The colour is off the mean by 2 in one channel: squared distance 4 times inverse 0.25, halved
  // and negated, gives -0.5 before the constant.
  EXPECT_DOUBLE_EQ(s[idx[0]], -0.5 * 4 * 0.25 + mix.slots[idx[0]].log_const);
  for (size_t k = 2; k < kMixtureSlots; ++k) {
    EXPECT_EQ(mix.slots[k].weight, 0.0);
    // Minus infinity keeps an empty slot from winning against a slot that has samples.
    EXPECT_EQ(s[k], -std::numeric_limits<double>::infinity());
  }
  EXPECT_THROW(fit_colour_mixture(samples, std::vector<uint8_t>{0, 5}), Bug);
}

TEST(ColourMixture, FullCovarianceIsInverted) {
  // All samples go to slot 3, with mean 8.75 in each channel. Their channels vary together, so the
  // covariance has entries off the diagonal, which the zero-spread slots of the previous test
  // lack.
  const std::vector<Colour> samples = {{0, 0, 0}, {10, 20, 0}, {20, 10, 30}, {5, 5, 5}};
  const ColourMixture mix = fit_colour_mixture(samples, std::vector<uint8_t>(4, 3));
  // Rebuild the covariance and check covariance x inverse = identity.
  double cov[9] = {};
  const Colour& m = mix.slots[3].mean;
  for (const Colour& x : samples)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) cov[r * 3 + c] += (x[r] - m[r]) * (x[c] - m[c]) / 4.0;
  // Index d * 4 walks the diagonal 0, 4, 8. Without this term the rebuilt matrix would not be the
  // one that was inverted.
  for (int d = 0; d < 3; ++d) cov[d * 4] += 4.0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += cov[r * 3 + k] * mix.slots[3].inverse[k * 3 + c];
      EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 1e-12);
    }
}

struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> rgb;
  // Each call makes a new Frame from the current rgb, so a test can change the pixels and call it
  // again.
  Frame frame() const { return Frame::make("t", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(rgb)); }
};

// A red disc on a noisy blue-gray floor.
Picture disc(uint32_t w, uint32_t h, double cx, double cy, double radius) {
  Picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> noise(-8, 8);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = p.rgb.data() + (size_t(y) * w + x) * 3;
      const bool in = std::hypot(x - cx, y - cy) <= radius;
      const int base[3] = {in ? 210 : 70, in ? 40 : 90, in ? 40 : 120};
      // The noise stays within 8, so red lies in 202..218 on the disc and 62..78 on the floor, and
      // the two ranges never overlap.
      for (int c = 0; c < 3; ++c) q[c] = uint8_t(std::clamp(base[c] + noise(rng), 0, 255));
    }
  return p;
}

std::vector<uint8_t> rect_area(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  // x1 and y1 are exclusive: 20, 10, 60, 50 marks columns 20 to 59 and rows 10 to 49.
  std::vector<uint8_t> a(size_t(w) * h, 0);
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) a[size_t(y) * w + x] = 1;
  return a;
}

TEST(GrabCut, CutsTheDiscOutOfALooseRectangle) {
  const Picture p = disc(80, 60, 40, 30, 12);
  const auto area = rect_area(80, 60, 20, 10, 60, 50);
  const auto mask = grabcut_segment(p.frame(), area, 3);
  size_t agree = 0, disc_px = 0;
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 80; ++x) {
      const bool in = std::hypot(x - 40.0, y - 30.0) <= 12;
      disc_px += in;
      agree += (mask[size_t(y) * 80 + x] == 1) == in;
      if (!area[size_t(y) * 80 + x]) {
        EXPECT_EQ(mask[size_t(y) * 80 + x], 0);
      }
    }
  // The disc has 441 pixels, so at most 441 / 20 = 22 of the 4800 pixels may be wrong, missed and
  // surplus ones together.
  EXPECT_GE(agree, size_t(80 * 60) - disc_px / 20) << "within 5% of the disc's area";
  EXPECT_EQ(grabcut_segment(p.frame(), area, 3), mask) << "deterministic";
}

TEST(GrabCut, DegenerateAreas) {
  const Picture p = disc(40, 30, 20, 15, 6);
  const auto whole = rect_area(40, 30, 0, 0, 40, 30);
  const auto none = std::vector<uint8_t>(40 * 30, 0);
  EXPECT_EQ(grabcut_segment(p.frame(), none, 3), none);
  EXPECT_EQ(grabcut_segment(p.frame(), whole, 3), whole) << "no background sample: the area itself";
  // The margin leaves background only when the area is at least 13 px from an edge.
  EXPECT_EQ(grabcut_segment(p.frame(), rect_area(40, 30, 12, 12, 28, 18), 1),
            grabcut_segment(p.frame(), rect_area(40, 30, 12, 12, 28, 18), 0))
      << "rounds 0 is one round";
  Picture flat{40, 30, std::vector<uint8_t>(40 * 30 * 3, 128)};
  // With one colour everywhere, object and background samples are alike, so nothing speaks for an
  // object and the expected mask is empty.
  EXPECT_EQ(grabcut_segment(flat.frame(), rect_area(40, 30, 10, 10, 30, 20), 3), none);
  EXPECT_THROW(grabcut_segment(p.frame(), std::vector<uint8_t>(10, 1), 1), Bug);
}

// The check is asked before every round: one that says stop at call k + 1 lets k rounds be
// done and ends the segmentation there.
TEST(GrabCut, StopsBeforeTheRoundItsCheckRefuses) {
  const Picture p = disc(80, 60, 40, 30, 12);
  const auto area = rect_area(80, 60, 20, 10, 60, 50);
  const auto plain = grabcut_segment(p.frame(), area, 5);
  test::CountingStop never;
  EXPECT_EQ(grabcut_segment(p.frame(), area, 5, never.check()), plain);
  EXPECT_EQ(never.calls(), 5u) << "once a round; a cut this small never asks";
  // 0 refuses the first round, 2 one in the middle and 4 the last of the five.
  for (size_t done : {0u, 2u, 4u}) {
    SCOPED_TRACE(done);
    test::CountingStop at(done + 1);
    EXPECT_THROW(grabcut_segment(p.frame(), area, 5, at.check()), Stopped);
    EXPECT_EQ(at.calls(), done + 1);
  }
}

// On a larger picture one cut is long in itself: the check is asked inside it too.
TEST(GrabCut, AsksWithinALongCut) {
  const Picture p = disc(400, 300, 200, 150, 80);
  const auto area = rect_area(400, 300, 20, 20, 380, 280);
  test::CountingStop never;
  const auto asked = grabcut_segment(p.frame(), area, 1, never.check());
  // With a single round, one call belongs to the round itself; a further one must come from inside
  // the cut.
  EXPECT_GT(never.calls(), 1u);
  EXPECT_EQ(asked, grabcut_segment(p.frame(), area, 1));
  // Call 1 is the one before the round, so a stop at call 2 falls inside the cut.
  test::CountingStop in_cut(2);
  EXPECT_THROW(grabcut_segment(p.frame(), area, 1, in_cut.check()), Stopped);
  EXPECT_EQ(in_cut.calls(), 2u);
}

TEST(GrabCut, OnlyTheWorkingRegionIsLookedAt) {
  Picture p = disc(100, 60, 30, 30, 8);
  // The box covers columns 18 to 41 and 12 more reach column 53, so 54 is the first column outside
  // the working region.
  const auto area = rect_area(100, 60, 18, 18, 42, 42);
  const auto before = grabcut_segment(p.frame(), area, 2);
  // Beyond the area's box plus 12 px (columns 54 on) the picture may be anything.
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 54; x < 100; ++x)
      for (int c = 0; c < 3; ++c) p.rgb[(size_t(y) * 100 + x) * 3 + c] = uint8_t(x * 7 + c * 50);
  EXPECT_EQ(grabcut_segment(p.frame(), area, 2), before);
}

}  // namespace
}  // namespace zorq::geometry
