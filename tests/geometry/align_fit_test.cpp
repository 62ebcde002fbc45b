// Transform fitting, the seeded robust fit and warping.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "geometry/align_fit.h"
#include "geometry/align_pictures.h"
#include "imaging/row_kernels.h"

namespace zorq::geometry {
namespace {

using test::rigid;

std::vector<Point2> mapped(const Mat3& m, const std::vector<Point2>& pts) {
  std::vector<Point2> out;
  for (const Point2& p : pts) out.push_back(m.apply(p));
  return out;
}

// Entries are compared one by one, which suits perspective matrices only when both have the same
// overall factor, here a last entry of 1.
void expect_near(const Mat3& a, const Mat3& b, double tol = 1e-9) {
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], tol) << "entry " << i;
}

TEST(SplitMix64, SeedsAndSequenceAreTheStandardOnes) {
  // The seed is mixed before use: the state for seed 1 is the generator's usual increment,
  // 0x9E3779B97F4A7C15, with its lowest bit cleared. from_state skips that step, which allows the
  // comparison with the reference output.
  EXPECT_EQ(SplitMix64(1).state(), 0x9E3779B97F4A7C14ull);
  // The reference generator's first output from state 0.
  EXPECT_EQ(SplitMix64::from_state(0).next_u64(), 0xE220A8397B1DCDAFull);
  SplitMix64 a(42), b(42);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
  const double f = SplitMix64(7).next_f64();
  EXPECT_GE(f, 0.0);
  EXPECT_LT(f, 1.0);
}

TEST(Mat3, InverseAndProductAgree) {
  Mat3 m;
  m.m = {1.2, 0.1, 5, -0.2, 0.9, -3, 0.001, 0.0005, 1};
  expect_near(m * m.inverse(), Mat3::identity(), 1e-12);
  EXPECT_EQ(motion_kind_from_text("shift"), MotionKind::Shift);
  EXPECT_EQ(motion_kind_from_text("perspective"), MotionKind::Perspective);
  EXPECT_EQ(motion_kind_from_text("shift + rotation + scale"), MotionKind::ShiftRotationScale);
  // The names are case-sensitive, and a text that is not recognised falls back to shift and
  // rotation instead of failing.
  EXPECT_EQ(motion_kind_from_text("Shift"), MotionKind::ShiftRotation);
}

TEST(FitTransform, RecoversEachKindFromExactPairs) {
  const std::vector<Point2> src{{10, 10}, {200, 15}, {190, 160}, {20, 150}, {100, 80}, {60, 120}};
  Mat3 persp;
  persp.m = {1.05, 0.08, 12, -0.06, 0.97, -7, 0.0004, -0.0002, 1};
  const struct {
    MotionKind kind;
    Mat3 truth;
  } cases[] = {{MotionKind::Shift, rigid(0, 4.5, -3)},
               {MotionKind::ShiftRotation, rigid(23, 4.5, -3)},
               {MotionKind::ShiftRotationScale, rigid(-40, 9, 2, 1.7)},
               {MotionKind::Perspective, persp}};
  for (const auto& c : cases) {
    const auto m = fit_transform(c.kind, src, mapped(c.truth, src));
    ASSERT_TRUE(m) << int(c.kind);
    expect_near(*m, c.truth, 1e-7);
  }
}

// Coinciding points fix neither an angle nor a scale, and four points in one line do not determine
// a perspective; nor do three pairs. A shift needs just one pair: (2, 3) to (7, 1) gives (5, -2).
TEST(FitTransform, DegenerateInputsGiveNone) {
  const std::vector<Point2> same{{5, 5}, {5, 5}, {5, 5}, {5, 5}};
  const std::vector<Point2> line{{0, 3}, {10, 3}, {20, 3}, {40, 3}};
  const std::vector<Point2> vline{{3, 0}, {3, 10}, {3, 20}, {3, 40}};
  EXPECT_FALSE(fit_transform(MotionKind::ShiftRotation, same, same));
  EXPECT_FALSE(fit_transform(MotionKind::ShiftRotationScale, same, same));
  EXPECT_FALSE(fit_transform(MotionKind::Perspective, same, same));
  EXPECT_FALSE(fit_transform(MotionKind::Perspective, line, line));
  EXPECT_FALSE(fit_transform(MotionKind::Perspective, vline, vline));
  EXPECT_FALSE(fit_transform(MotionKind::Perspective, std::span(line).first(3), std::span(line).first(3)));
  const std::vector<Point2> one{{2, 3}}, moved{{7, 1}};
  expect_near(*fit_transform(MotionKind::Shift, one, moved), rigid(0, 5, -2));
}

TEST(FitTransform, ScaleIsDroppedOnlyWhenNotAllowed) {
  const std::vector<Point2> src{{0, 0}, {10, 0}, {10, 10}, {0, 10}};  // centroid (5, 5)
  std::vector<Point2> dst;
  // This doubles the square about its own centre, so 0 goes to -5 and 10 to 15, which is x' = 2x -
  // 5. With scale not allowed, the equal centres and equal directions leave the identity as the
  // best fit.
  for (const Point2& p : src) dst.push_back({5 + 2 * (p.x - 5), 5 + 2 * (p.y - 5)});
  expect_near(*fit_transform(MotionKind::ShiftRotation, src, dst), Mat3::identity());
  Mat3 twice;
  twice.m = {2, 0, -5, 0, 2, -5, 0, 0, 1};
  expect_near(*fit_transform(MotionKind::ShiftRotationScale, src, dst), twice);
}

TEST(RansacTransform, FindsTheMotionAmongWrongPairsAndRepeatsItself) {
  SplitMix64 r(3);
  std::vector<Point2> src, dst;
  const Mat3 truth = rigid(12, 30, -14);
  for (int i = 0; i < 120; ++i) {
    const Point2 p{r.next_f64() * 600, r.next_f64() * 400};
    // Only the wrong pairs draw two further numbers. Braced initialisers are evaluated left to
    // right, so the sequence, and with it the test data, is the same with each compiler.
    src.push_back(p);
    // Every third pair is wrong.
    dst.push_back(i % 3 == 0 ? Point2{r.next_f64() * 600, r.next_f64() * 400} : truth.apply(p));
  }
  const auto fit = ransac_transform(MotionKind::ShiftRotation, src, dst, 2.0, 1000, 99);
  ASSERT_TRUE(fit);
  // Of 120 pairs 40 are wrong. The exact 80 also relies on none of the random targets falling
  // within 2 pixels of the true one, which holds for this seed and must be checked again if it
  // changes.
  EXPECT_EQ(fit->inliers.size(), 80u);
  for (size_t i : fit->inliers) EXPECT_NE(i % 3, 0u);
  expect_near(fit->transform, truth, 1e-9);
  const auto again = ransac_transform(MotionKind::ShiftRotation, src, dst, 2.0, 1000, 99);
  // The same seed must repeat the result to the last bit, so there is no tolerance here.
  EXPECT_EQ(again->inliers, fit->inliers);
  EXPECT_EQ(again->transform.m, fit->transform.m);
}

// Half the pairs moved one way and half the other, interleaved: every sample finds one of
// two models with the same inlier count, and the one drawn first is kept.
TEST(RansacTransform, EqualInlierCountsKeepTheModelFoundFirst) {
  std::vector<Point2> src, dst;
  SplitMix64 r(5);
  const Point2 shifts[2] = {{10, 0}, {-20, 5}};
  for (int i = 0; i < 40; ++i) {
    const Point2 p{r.next_f64() * 600, r.next_f64() * 400};
    src.push_back(p);
    dst.push_back({p.x + shifts[i % 2].x, p.y + shifts[i % 2].y});
  }
  for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(seed);
    // This repeats the first draw inside ransac_transform: a shift needs one pair, chosen as the
    // next number modulo the pair count, and its parity tells which motion it follows. A change to
    // how samples are drawn there has to be made here too.
    const size_t first = size_t(SplitMix64(seed).next_u64() % src.size()) % 2;
    const auto fit = ransac_transform(MotionKind::Shift, src, dst, 1.0, 30, seed);
    ASSERT_TRUE(fit);
    ASSERT_EQ(fit->inliers.size(), 20u);
    for (size_t i : fit->inliers) EXPECT_EQ(i % 2, first);
    EXPECT_NEAR(fit->transform[2], shifts[first].x, 1e-9);
    EXPECT_NEAR(fit->transform[5], shifts[first].y, 1e-9);
  }
}

TEST(RansacTransform, SamplesTooCloseTogetherAreSkipped) {
  // Two pairs only: every sample is the same two points.
  const std::vector<Point2> dst{{5, 5}, {5, 5}};
  // The limit is exclusive: two points exactly 8 apart are still too close. As each draw yields
  // the same two points, all 50 rounds are skipped and no model comes back.
  const struct {
    double gap;
    bool found;
  } cases[] = {{8.0, false}, {8.01, true}};
  for (const auto& c : cases) {
    const std::vector<Point2> src{{100, 100}, {100 + c.gap, 100}};
    const std::vector<Point2> moved{{110, 90}, {110 + c.gap, 90}};
    EXPECT_EQ(ransac_transform(MotionKind::ShiftRotation, src, moved, 1.0, 50, 1).has_value(), c.found) << c.gap;
  }
  const std::vector<Point2> three{{0, 0}, {50, 0}, {0, 50}};
  EXPECT_FALSE(ransac_transform(MotionKind::Perspective, three, three, 1.0, 50, 1));
}

TEST(RansacTransform, PerspectiveSamplesOfFourPairs) {
  Mat3 truth;
  truth.m = {1.05, 0.08, 12, -0.06, 0.97, -7, 0.0004, -0.0002, 1};
  const struct {
    const char* name;
    std::vector<Point2> src;
    bool found;
  } cases[] = {
      {"general", {{10, 10}, {200, 15}, {190, 160}, {20, 150}}, true},
      {"three in line", {{10, 10}, {100, 10}, {190, 10}, {20, 150}}, false},
      {"crossed order", {{10, 10}, {190, 160}, {200, 15}, {20, 150}}, true},
  };
  for (const auto& c : cases) {
    const auto fit = ransac_transform(MotionKind::Perspective, c.src, mapped(truth, c.src), 0.5, 20, 3);
    ASSERT_EQ(fit.has_value(), c.found) << c.name;
    if (!fit) continue;
    EXPECT_EQ(fit->inliers.size(), 4u) << c.name;
    expect_near(fit->transform, truth, 1e-7);
  }
}

TEST(RansacTransform, ImplausibleModelsAreNeverAccepted) {
  const std::vector<Point2> src{{0, 0}, {100, 0}, {100, 100}, {0, 100}, {50, 30}};
  Mat3 mirror;
  mirror.m = {-1, 0, 200, 0, 1, 0, 0, 0, 1};
  Mat3 tilt;
  // At x = 100 the divisor is 1 + 0.02 * 100 = 3 against 1 at x = 0, far too strong a tilt to
  // accept.
  tilt.m = {1, 0, 0, 0, 1, 0, 0.02, 0, 1};
  const Mat3 cases[] = {mirror, rigid(0, 0, 0, 5.0), rigid(0, 0, 0, 0.19), tilt};
  for (const Mat3& m : cases) {
    // The pairs follow each matrix exactly, so the refusal comes from the model being implausible
    // and not from a poor fit. The limits on scale lie between 4.9, accepted below, and 5.0, and
    // above 0.19.
    EXPECT_FALSE(plausible_transform(m));
    EXPECT_FALSE(ransac_transform(MotionKind::Perspective, src, mapped(m, src), 1.0, 200, 5));
  }
  EXPECT_TRUE(plausible_transform(rigid(0, 0, 0, 4.9)));
}

TEST(WarpImage, IdentityCopiesAndOutsideIsBlack) {
  const imaging::Gray g = test::board(40, 30, 8, 20);
  const std::vector<uint8_t> rgb = test::to_rgb(g);
  EXPECT_EQ(warp_image(rgb, 40, 30, Mat3::identity(), 40, 30), rgb);
  // The output is larger than the source, so each index uses its own row width: 50 for the result
  // and 40 for the picture.
  const auto big = warp_image(rgb, 40, 30, Mat3::identity(), 50, 35);
  EXPECT_EQ(big[(34 * 50 + 49) * 3], 0);
  EXPECT_EQ(big[(10 * 50 + 10) * 3], rgb[(10 * 40 + 10) * 3]);
  // Half a pixel outside, the edge pixel is still repeated; a full pixel outside gives black.
  const struct {
    double tx, ty;
    int expect;  // -1: black, else the top-left pixel
  } cases[] = {{-0.5, -0.5, 1}, {-1.0, 0.0, -1}, {0.0, -1.0, -1}};
  for (const auto& c : cases) {
    const auto one = warp_image(rgb, 40, 30, rigid(0, c.tx, c.ty), 1, 1);
    EXPECT_EQ(one[0], c.expect < 0 ? 0 : rgb[0]) << c.tx << "," << c.ty;
  }
  EXPECT_TRUE(warp_image(rgb, 40, 30, Mat3::identity(), 10, 0).empty());
}

TEST(WarpImage, HalfPixelShiftAveragesNeighbours) {
  std::vector<uint8_t> rgb{0, 0, 0, 101, 101, 101};
  // The matrix leads from an output pixel to its place in the source, so pixel 0 reads at x = 0.5,
  // halfway between 0 and 101.
  const auto out = warp_image(rgb, 2, 1, rigid(0, 0.5, 0), 1, 1);
  EXPECT_EQ(out[0], 51);  // 50.5 rounds away from zero
}

// The vector path must give the plain path's bytes: inside, at the edges it repeats and in
// the black beyond, on a picture whose width is not a multiple of the vector's.
TEST(WarpImage, VectorAndPlainPathsAgree) {
  // Neither this width nor the output's 61 is a multiple of a usual vector length, so the leftover
  // pixels at the row ends are covered too.
  const size_t w = 53, h = 37;
  std::vector<uint8_t> rgb(w * h * 3);
  SplitMix64 r(11);
  for (auto& v : rgb) v = uint8_t(r.next_u64());
  Mat3 persp;
  persp.m = {0.9, 0.15, -3.3, -0.1, 1.1, 2.7, 0.002, -0.001, 1};
  const Mat3 cases[] = {Mat3::identity(), rigid(0, -0.5, -0.5), rigid(17, 5.25, -3.75, 1.2), rigid(-90, 40, 10),
                        persp, rigid(3, -20, 0, 0.3)};
  for (const Mat3& m : cases) {
    // The switch outlives the call, so it is set before each of the two runs; the loop ends with
    // the vector path on.
    imaging::kernels::set_simd(false);
    const auto plain = warp_image(rgb, w, h, m, 61, 29);
    imaging::kernels::set_simd(true);
    const auto fast = warp_image(rgb, w, h, m, 61, 29);
    // EXPECT_TRUE keeps a failure short: it prints two matrix entries to identify the case instead
    // of thousands of bytes.
    EXPECT_TRUE(plain == std::vector<uint8_t>(fast.begin(), fast.end())) << m[0] << " " << m[2];
  }
}

}  // namespace
}  // namespace zorq::geometry
