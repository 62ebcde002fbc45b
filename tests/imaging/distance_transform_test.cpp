/*
 * Exact distances from set pixels to the nearest clear one are compared with a brute-force search,
 * with a two-pass parabola model and with OpenCV. The two models written here serve different
 * ends: brute force proves the values right, while the envelope model reproduces the rounding of
 * huge placeholder values, so results can be compared bit for bit. Masks are flat byte rows in
 * which zero is clear and any other value is set. The remaining checks cover thread counts, reuse
 * of an output plane and rejected sizes.
 */
#include "imaging/distance_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/opencv_peer.h"

namespace zorq::imaging {
namespace {

// The result for a set pixel when the mask has no clear pixel at all.
constexpr float kMax = std::numeric_limits<float>::max();

// The share is the chance of a clear pixel, so a small value gives a mostly set mask with long
// distances.
std::vector<uint8_t> random_mask(size_t w, size_t h, double clear_share, uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution clear(clear_share);
  std::vector<uint8_t> m(w * h);
  for (auto& v : m) v = clear(rng) ? 0 : uint8_t(1 + rng() % 3);  // any nonzero byte is set
  return m;
}

// The distance to the nearest clear pixel by brute force, narrowed as the transform does.
std::vector<float> brute_force(const std::vector<uint8_t>& m, size_t w, size_t h) {
  // Clear pixels keep the 0 they are given here, since the loop skips them.
  std::vector<float> out(w * h);
  for (size_t i = 0; i < w * h; ++i) {
    if (m[i] == 0) continue;
    double best = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < w * h; ++j) {
      if (m[j] != 0) continue;
      // Converting before subtracting matters: the unsigned difference would wrap whenever j lies
      // to the right of i.
      const double dx = double(i % w) - double(j % w);
      const double dy = double(i / w) - double(j / w);
      best = std::min(best, dx * dx + dy * dy);
    }
    // The root is taken in double and narrowed once, which is what allows comparing floats for
    // equality.
    out[i] = std::isinf(best) ? kMax : float(std::sqrt(best));
  }
  return out;
}

// The transform exactly as described: both passes through the envelope of parabolas.
std::vector<float> two_envelopes(const std::vector<uint8_t>& m, size_t w, size_t h) {
  std::vector<double> f(w * h);
  for (size_t i = 0; i < f.size(); ++i) f[i] = m[i] ? 1e20 : 0.0;
  for (size_t x = 0; x < w; ++x) {
    std::vector<double> col(h);
    for (size_t y = 0; y < h; ++y) col[y] = f[y * w + x];
    col = squared_distance_1d(col);
    for (size_t y = 0; y < h; ++y) f[y * w + x] = col[y];
  }
  std::vector<float> out(w * h);
  for (size_t y = 0; y < h; ++y) {
    // The row pass starts from the squared vertical distances of the column pass, so its minimum
    // is over dx * dx + dy * dy. The root must wait until after it.
    auto row = squared_distance_1d(std::vector<double>(f.begin() + long(y * w), f.begin() + long((y + 1) * w)));
    // Values that never met a clear pixel stay near 1e20, perhaps slightly rounded, so the test is
    // against half of that instead of equality.
    for (size_t x = 0; x < w; ++x) out[y * w + x] = row[x] >= 5e19 ? kMax : float(std::sqrt(row[x]));
  }
  return out;
}

TEST(SquaredDistance1d, LowerEnvelope) {
  EXPECT_EQ(squared_distance_1d(std::vector<double>{5, 0, 9}), (std::vector<double>{1, 0, 1}));
  // Each output is the smallest input value plus the squared distance to it. At index 3 the
  // candidates are 0 + 9 and 3 + 1, giving 4; at index 4 the pixel's own 3 beats 0 + 16.
  EXPECT_EQ(squared_distance_1d(std::vector<double>{0, 100, 100, 100, 3}), (std::vector<double>{0, 1, 4, 4, 3}));
  EXPECT_EQ(squared_distance_1d(std::vector<double>{7}), (std::vector<double>{7}));
  EXPECT_THROW(squared_distance_1d(std::vector<double>{}), Bug);
}

TEST(DistanceTransform, PinnedCases) {
  EXPECT_EQ(distance_transform(std::vector<uint8_t>{1, 1, 1, 1, 1}, 5, 1), std::vector<float>(5, kMax));
  EXPECT_EQ(distance_transform(std::vector<uint8_t>{0, 1, 1, 1, 0}, 5, 1), (std::vector<float>{0, 1, 2, 1, 0}));
  // The picture edge is not clear: the far end of a row counts from the one clear pixel.
  EXPECT_EQ(distance_transform(std::vector<uint8_t>{1, 1, 0}, 3, 1), (std::vector<float>{2, 1, 0}));
  // Diagonal neighbour of the only clear pixel.
  const auto d = distance_transform(std::vector<uint8_t>{0, 1, 1, 1}, 2, 2);
  EXPECT_EQ(d, (std::vector<float>{0, 1, 1, 1.4142135f}));
  EXPECT_EQ(distance_transform(std::vector<uint8_t>{9}, 1, 1), std::vector<float>{kMax});
}

TEST(DistanceTransform, ExactAgainstBruteForce) {
  struct Case {
    size_t w, h;
    double clear;
  };
  // The sparse 29 x 31 case expects only about 4 clear pixels among 899, which forces long
  // distances; the single row and single column leave one pass with nothing to spread.
  for (const Case& c : {Case{37, 23, 0.05}, Case{1, 40, 0.1}, Case{40, 1, 0.1}, Case{29, 31, 0.004}, Case{16, 16, 0.6}}) {
    const auto m = random_mask(c.w, c.h, c.clear, uint32_t(c.w * 100 + c.h));
    EXPECT_EQ(distance_transform(m, c.w, c.h), brute_force(m, c.w, c.h)) << c.w << "x" << c.h;
  }
}

// Columns without a clear pixel (tall enough that rounding near 1e20 shows) give the same
// bits as the two envelope passes.
TEST(DistanceTransform, SameBitsAsTheEnvelopePasses) {
  const size_t w = 5;
  const size_t h = 700;
  std::vector<uint8_t> m(w * h, 1);
  // Columns 0 to 2 have no clear pixel, so they leave the column pass still near 1e20 and get
  // their distances only from columns 3 and 4 in the row pass.
  m[350 * w + 3] = 0;
  m[10 * w + 4] = 0;
  EXPECT_EQ(distance_transform(m, w, h), two_envelopes(m, w, h));
  std::vector<uint8_t> full(3 * 500, 1);
  EXPECT_EQ(distance_transform(full, 3, 500), std::vector<float>(full.size(), kMax));
  // About 9 of the 18300 pixels are expected to be clear, so most of the 61 columns have none.
  const auto r = random_mask(61, 300, 0.0005, 7);
  EXPECT_EQ(distance_transform(r, 61, 300), two_envelopes(r, 61, 300));
}

TEST(DistanceTransform, AgreesWithOpenCv) {
  const size_t w = 64;
  const size_t h = 48;
  std::vector<uint8_t> m(w * h, 0);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // Two overlapping discs of radius 15 and 12 on clear ground make one shape with a narrower
      // waist.
      const double a = std::hypot(double(x) - 20, double(y) - 24);
      const double b = std::hypot(double(x) - 40, double(y) - 22);
      m[y * w + x] = (a < 15 || b < 12) ? 1 : 0;
    }
  const auto ours = distance_transform(m, w, h);
  // The precise mask asks OpenCV for true Euclidean distances instead of its small-mask
  // approximation. A tolerance remains because its float rounding may differ.
  const auto peer = test::run_opencv<float>("m = np.frombuffer(src, np.uint8).reshape(48, 64)\n"
                                            "out = cv2.distanceTransform(m, cv2.DIST_L2, cv2.DIST_MASK_PRECISE)",
                                            m.data(), m.size());
  ASSERT_EQ(peer.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(ours[i], peer[i], 1e-4) << "pixel " << i;
}

TEST(DistanceTransform, ResultDoesNotDependOnThreadCount) {
  const auto m = random_mask(700, 333, 0.002, 3);
  std::vector<float> one, eight;
  {
    ComputeThreadLimit limit(1);
    one = distance_transform(m, 700, 333);
  }
  {
    ComputeThreadLimit limit(8);
    eight = distance_transform(m, 700, 333);
  }
  EXPECT_EQ(one, eight);
}

// Into a plane that held other values, and again after a larger mask used the scratch.
TEST(DistanceTransform, IntoAPlaneGivesTheSameValues) {
  const auto small = random_mask(31, 17, 0.05, 11);
  const auto large = random_mask(90, 80, 0.01, 12);
  // No distance is negative, so a pixel the call failed to write, clear ones included, would show
  // up as -7.
  std::vector<float> plane(31 * 17, -7.f);
  distance_transform(small, 31, 17, plane);
  EXPECT_EQ(plane, brute_force(small, 31, 17));
  std::vector<float> big(90 * 80, 3.f);
  distance_transform(large, 90, 80, big);
  EXPECT_EQ(big, distance_transform(large, 90, 80));
  std::fill(plane.begin(), plane.end(), 5.f);
  distance_transform(small, 31, 17, plane);
  EXPECT_EQ(plane, brute_force(small, 31, 17));
}

TEST(DistanceTransform, RejectsBadPlanes) {
  EXPECT_THROW(distance_transform(std::vector<uint8_t>(5), 2, 3), Bug);
  // An empty picture is an error here, not an empty result.
  EXPECT_THROW(distance_transform({}, 0, 0), Bug);
  std::vector<float> out(5);
  // The mask fits 2 x 3 this time; it is the output plane that is one value short.
  EXPECT_THROW(distance_transform(std::vector<uint8_t>(6), 2, 3, out), Bug);
}

}  // namespace
}  // namespace zorq::imaging
