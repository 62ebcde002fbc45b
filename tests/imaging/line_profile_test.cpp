#include "imaging/line_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/error.h"

namespace zorq::imaging {
namespace {

// value = f(x, y) on a w x h float plane
template <class F>
std::vector<float> plane(size_t w, size_t h, F f) {
  std::vector<float> p(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) p[y * w + x] = float(f(double(x), double(y)));
  return p;
}

TEST(SampleBilinear, InterpolatesAndClampsToTheBorder) {
  const auto p = plane(4, 3, [](double x, double y) { return 10 * x + 100 * y; });
  EXPECT_DOUBLE_EQ(sample_bilinear(p, 4, 3, 1.25, 0.5), 62.5);
  EXPECT_DOUBLE_EQ(sample_bilinear(p, 4, 3, -5.0, 1.0), 100.0);
  EXPECT_DOUBLE_EQ(sample_bilinear(p, 4, 3, 9.0, 7.0), 230.0);
  EXPECT_DOUBLE_EQ(sample_bilinear(p, 4, 3, std::nan(""), 0.0), 0.0);
}

TEST(LineProfile, OneSamplePerWholePixelOfLength) {
  const auto p = plane(20, 5, [](double x, double) { return x; });
  const auto a = line_profile(p, 20, 5, {0, 0}, {10, 0}, 1);
  ASSERT_EQ(a.size(), 11u);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_DOUBLE_EQ(a[i], double(i));
  EXPECT_EQ(line_profile(p, 20, 5, {0, 0}, {10.9, 0}, 1).size(), 11u);
  EXPECT_TRUE(line_profile(p, 20, 5, {3, 2}, {3.6, 2.7}, 1).empty());
  // Beyond the picture the border values are read.
  const auto out = line_profile(p, 20, 5, {25, 1}, {30, 1}, 1);
  for (double v : out) EXPECT_DOUBLE_EQ(v, 19.0);
  // A line no picture could hold is refused instead of sampled for ever.
  EXPECT_THROW(line_profile(p, 20, 5, {0, 0}, {1e12, 0}, 1), Error);
  EXPECT_THROW(line_profile(p, 20, 5, {0, 0}, {1e6, 0}, 1e4), Error);
}

// Across a horizontal line the band averages rows y + offset (offsets one apart, centred);
// on v = y^2 three rows add 2/3, four half-way rows (interpolated) add 1.5.
TEST(LineProfile, BandWidthRoundsAndAveragesAcrossTheLine) {
  const auto p = plane(30, 30, [](double, double y) { return y * y; });
  struct Case {
    double band;
    double extra;
  };
  for (const Case c : {Case{0, 0}, Case{0.4, 0}, Case{1, 0}, Case{2.5, 8.0 / 12}, Case{3, 8.0 / 12},
                       Case{4, 1.5}}) {
    const auto prof = line_profile(p, 30, 30, {5, 15}, {20, 15}, c.band);
    ASSERT_EQ(prof.size(), 16u);
    for (double v : prof) EXPECT_NEAR(v, 225.0 + c.extra, 1e-9) << "band " << c.band;
  }
}

std::vector<double> step_profile(size_t n, size_t at, double lo, double hi) {
  std::vector<double> p(n, lo);
  for (size_t i = at; i < n; ++i) p[i] = hi;
  return p;
}

TEST(FindEdges, StepStrengthIsItsHeightWhateverTheSmoothing) {
  for (double sigma : {0.5, 1.0, 2.0, 3.5}) {
    const auto rise = find_edges(step_profile(60, 30, 50, 150), sigma, 10);
    ASSERT_EQ(rise.size(), 1u) << sigma;
    EXPECT_NEAR(rise[0].strength, 100.0, 1e-6) << sigma;
    EXPECT_NEAR(rise[0].position, 29.5, 0.5) << sigma;
    const auto fall = find_edges(step_profile(60, 30, 150, 50), sigma, 10);
    ASSERT_EQ(fall.size(), 1u);
    EXPECT_NEAR(fall[0].strength, -100.0, 1e-6);
  }
}

TEST(FindEdges, SubPixelPositionFollowsARampBetweenSamples) {
  // A symmetric ramp centred half-way between samples 29 and 30.
  std::vector<double> p(80, 0.0);
  for (size_t i = 0; i < 80; ++i) p[i] = i < 29 ? 0 : i == 29 ? 25 : i == 30 ? 75 : 100;
  const auto e = find_edges(p, 1.0, 10);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NEAR(e[0].position, 29.5, 0.05);
}

TEST(FindEdges, ThresholdsShortProfilesAndEnds) {
  EXPECT_TRUE(find_edges(step_profile(60, 30, 50, 150), 1.0, 100.5).empty());
  EXPECT_EQ(find_edges(step_profile(60, 30, 50, 150), 1.0, 99.0).size(), 1u);
  // Sigma below 0.5 acts as 0.5.
  const auto a = find_edges(step_profile(40, 17, 0, 90), 0.1, 5);
  const auto b = find_edges(step_profile(40, 17, 0, 90), 0.5, 5);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].position, b[i].position);
    EXPECT_EQ(a[i].strength, b[i].strength);
  }
  EXPECT_TRUE(find_edges(std::vector<double>{0, 100}, 1.0, 1).empty());
  EXPECT_TRUE(find_edges(std::vector<double>{}, 1.0, 1).empty());
  // A step at the very start cannot give an edge at sample 0.
  for (const auto& e : find_edges(step_profile(10, 1, 0, 100), 0.5, 1)) {
    EXPECT_GT(e.position, 0.4);
    EXPECT_LT(e.position, 8.6);
  }
}

// A one-sample bright line on a dark band rises and falls by the same amount between
// neighbouring samples: of two equal strengths the later sample is the edge.
TEST(FindEdges, OfTwoEqualNeighboursTheLaterSampleIsTheEdge) {
  struct Case {
    double height;  // the line, -height the band around it
    double strength_sign;
  };
  for (const Case& c : {Case{100, -1}, Case{-100, 1}}) {
    std::vector<double> p(20, 0.0);
    p[8] = p[11] = -c.height;
    p[9] = p[10] = c.height;
    const auto d = smoothed_derivative(p, 0.5);
    ASSERT_EQ(std::fabs(d[9]), std::fabs(d[10])) << "the profile must tie";
    const auto e = find_edges(p, 0.5, 1);
    ASSERT_EQ(e.size(), 1u) << c.height;
    EXPECT_NEAR(e[0].position, 9.5, 1e-9);
    EXPECT_GT(e[0].strength * d[10], 0.0) << "the strength of sample 10";
    EXPECT_GT(e[0].strength * c.strength_sign, 0.0) << c.height;
  }
}

TEST(FindEdges, SmoothingOutOfRangeIsRefused) {
  const auto p = step_profile(20, 10, 0, 10);
  EXPECT_THROW(find_edges(p, std::nan(""), 1), Error);
  EXPECT_THROW(find_edges(p, 1e9, 1), Error);
}

TEST(SmoothedDerivative, EndsAreZeroAndWeightsAreNormalised) {
  const std::vector<double> flat(9, 42.0);
  for (double v : smooth_profile_samples(flat, 1.7)) EXPECT_NEAR(v, 42.0, 1e-12);
  const std::vector<double> ramp{0, 1, 2, 3, 4, 5, 6};
  const auto d = smoothed_derivative(ramp, 0.6);
  EXPECT_EQ(d.front(), 0.0);
  EXPECT_EQ(d.back(), 0.0);
  EXPECT_NEAR(d[3], 1.0, 1e-12);
}

}  // namespace
}  // namespace zorq::imaging
