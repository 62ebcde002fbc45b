// Corner keypoints and their matching.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "core/pool.h"
#include "geometry/align_fit.h"
#include "geometry/align_pictures.h"
#include "geometry/keypoints_match.h"
#include "imaging/blur.h"

namespace zorq::geometry {
namespace {

Keypoint with_bits(std::initializer_list<unsigned> bits) {
  Keypoint k;
  for (unsigned b : bits) k.descriptor[b / 64] |= uint64_t{1} << (b % 64);
  return k;
}

// A descriptor whose first `n` bits are set.
Keypoint ones(unsigned n) {
  Keypoint k;
  for (unsigned b = 0; b < n; ++b) k.descriptor[b / 64] |= uint64_t{1} << (b % 64);
  return k;
}

TEST(DescriptorPattern, StaysInsideItsRadiusAndIsFixed) {
  const auto& p = descriptor_pattern();
  for (const PatternPair& q : p) {
    EXPECT_LE(q[0] * q[0] + q[1] * q[1], 169.0f);
    EXPECT_LE(q[2] * q[2] + q[3] * q[3], 169.0f);
  }
  EXPECT_EQ(&p, &descriptor_pattern());
  EXPECT_NE(p[0], p[1]);
}

TEST(DetectCorners, SmallOrFlatPicturesGiveNone) {
  EXPECT_TRUE(detect_corners(test::board(51, 200, 1, 10), 500, 20).empty());
  EXPECT_TRUE(detect_corners(test::blank(200, 200, 90), 500, 20).empty());
  // 60 x 60 has a single level: every position is a whole pixel of the picture itself.
  const auto small = detect_corners(test::board(60, 60, 2, 12), 500, 10);
  ASSERT_FALSE(small.empty());
  for (const Keypoint& k : small) {
    EXPECT_EQ(k.x, std::floor(k.x));
    EXPECT_GE(k.x, 18.f);
    EXPECT_LT(k.x, 42.f);
  }
}

TEST(DetectCorners, StrongestFirstWithinTheBudgetAndThreadCountFree) {
  const imaging::Gray g = test::board(320, 240, 4);
  const auto many = detect_corners(g, 1000, 20);
  ASSERT_GT(many.size(), 50u);
  for (size_t i = 1; i < many.size(); ++i) EXPECT_GE(many[i - 1].score, many[i].score);
  const auto few = detect_corners(g, 40, 20);
  ASSERT_EQ(few.size(), 40u);
  // Of the larger budget's points, levels above the first get more room; the strongest agree.
  EXPECT_EQ(few[0].x, many[0].x);
  std::vector<Keypoint> one_thread;
  {
    ComputeThreadLimit limit(1);
    one_thread = detect_corners(g, 1000, 20);
  }
  ASSERT_EQ(one_thread.size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(one_thread[i].descriptor, many[i].descriptor);
    EXPECT_EQ(one_thread[i].x, many[i].x);
  }
}

// The first level is tested on its bytes; the same plane as floats must give the same corners.
TEST(DetectCorners, BytesAndFloatsOfOnePlaneGiveTheSameCorners) {
  imaging::Gray g = test::board(203, 151, 6, 120);
  SplitMix64 r(2);
  for (auto& v : g.pixels) v = uint8_t(std::min(255, int(v) + int(r.next_u64() % 9)));
  const std::vector<float> f(g.pixels.begin(), g.pixels.end());
  const detail::LevelView bytes{g.pixels.data(), nullptr, g.width, g.height};
  const detail::LevelView floats{nullptr, f.data(), g.width, g.height};
  for (const float t : {0.f, 0.4f, 7.f, 12.5f, 20.f, 254.f, 255.f, -2.f}) {
    detail::CornerScratch a, b;
    const auto from_bytes = detail::level_corners(bytes, t, a);
    const auto from_floats = detail::level_corners(floats, t, b);
    ASSERT_EQ(from_bytes.size(), from_floats.size()) << t;
    for (size_t i = 0; i < from_bytes.size(); ++i) {
      EXPECT_EQ(from_bytes[i].x, from_floats[i].x) << t;
      EXPECT_EQ(from_bytes[i].y, from_floats[i].y) << t;
      EXPECT_EQ(from_bytes[i].response, from_floats[i].response) << t;
    }
    if (t == 20.f) {
      EXPECT_GT(from_bytes.size(), 20u);
    }
  }
}

// The descriptor reads the blurred level around each corner only: it must be the whole
// level's blur, value for value, at the borders too, where the blur reflects.
TEST(DetectCorners, BlurredPatchIsTheLevelsBlur) {
  const imaging::Gray g = test::board(61, 47, 9, 30);
  const std::vector<float> f(g.pixels.begin(), g.pixels.end());
  const std::vector<float> whole = imaging::gaussian_blur(f, g.width, g.height, 2.0f);
  const detail::LevelView levels[] = {{g.pixels.data(), nullptr, g.width, g.height},
                                      {nullptr, f.data(), g.width, g.height}};
  const std::pair<size_t, size_t> centres[] = {{13, 13}, {47, 33}, {30, 20}, {20, 33}};
  std::vector<float> patch(detail::kPatchSide * detail::kPatchStride);
  for (const auto& lv : levels)
    for (const auto& [x, y] : centres) {
      detail::blurred_patch(lv, x, y, patch.data());
      for (int v = -13; v <= 13; ++v)
        for (int u = -13; u <= 13; ++u)
          ASSERT_EQ(patch[size_t(v + 13) * detail::kPatchStride + size_t(u + 13)],
                    whole[(y + size_t(v)) * g.width + x + size_t(u)])
              << x << "," << y << " at " << u << "," << v;
    }
}

TEST(MatchFeatures, KeepsOnlyDistinctNearestMatches) {
  const struct {
    const char* name;
    std::vector<Keypoint> reference;
    std::vector<Keypoint> picture;
    std::vector<std::pair<size_t, size_t>> expect;
  } cases[] = {
      {"empty picture", {ones(0)}, {}, {}},
      {"tie with the best", {ones(0)}, {ones(10), with_bits({100, 101, 102, 103, 104, 105, 106, 107, 108, 109})}, {}},
      {"80 bits still matches", {ones(0)}, {ones(80), ones(200)}, {{0, 0}}},
      {"81 bits never", {ones(0)}, {ones(81), ones(250)}, {}},
      {"not distinct enough", {ones(0)}, {ones(10), ones(12)}, {}},
      {"single picture keypoint: nearest reference wins", {ones(30), ones(5), ones(5), ones(90)}, {ones(0)}, {{1, 0}}},
      {"ordered by picture index", {ones(200), ones(0)}, {ones(0), ones(200)}, {{1, 0}, {0, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<size_t, size_t>> got;
    for (const FeatureMatch& m : match_features(c.reference, c.picture, 0.8f)) got.push_back({m.reference, m.picture});
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// A board turned and shifted: its rigid motion comes back within half a pixel and 0.2 degrees.
TEST(DetectAndMatch, RecoverATurnAndShift) {
  const size_t w = 320, h = 240;
  const imaging::Gray ref = test::board(w, h, 21, 200);
  for (const double deg : {17.0, -64.0, 180.0}) {
    const Mat3 truth = test::turn_about(deg, 160, 120, 9.5, -6.25);
    const auto rgb = warp_image(test::to_rgb(ref), w, h, truth.inverse(), w, h);
    const auto kr = detect_corners(ref, 1000, 20), kp = detect_corners(test::rgb_to_gray(rgb, w, h), 1000, 20);
    const auto matches = match_features(kr, kp, 0.8f);
    std::vector<Point2> a, b;
    for (const FeatureMatch& m : matches) {
      a.push_back({kr[m.reference].x, kr[m.reference].y});
      b.push_back({kp[m.picture].x, kp[m.picture].y});
    }
    const auto fit = ransac_transform(MotionKind::ShiftRotation, a, b, 1.5, 1000, 1);
    ASSERT_TRUE(fit) << deg;
    EXPECT_GE(fit->inliers.size(), 15u);
    EXPECT_LT(test::max_gap(fit->transform, truth, w, h), 0.5) << deg;
    const double got = std::atan2(fit->transform[3], fit->transform[0]) * 180 / 3.141592653589793;
    EXPECT_NEAR(std::remainder(got - deg, 360.0), 0.0, 0.2);
  }
}

// A board seen through a known homography: the matched corners, fitted robustly, give it back.
TEST(DetectAndMatch, RecoverAKnownHomography) {
  const size_t w = 360, h = 270;
  const imaging::Gray ref = test::board(w, h, 11, 220);
  Mat3 truth;  // reference to picture
  truth.m = {0.96, -0.12, 30, 0.1, 0.95, -8, 0.0002, -0.0001, 1};
  const auto rgb = warp_image(test::to_rgb(ref), w, h, truth.inverse(), w, h);
  const imaging::Gray pic = test::rgb_to_gray(rgb, w, h);
  const auto kr = detect_corners(ref, 1000, 20), kp = detect_corners(pic, 1000, 20);
  const auto matches = match_features(kr, kp, 0.8f);
  ASSERT_GE(matches.size(), 30u);
  std::vector<Point2> a, b;
  for (const FeatureMatch& m : matches) {
    a.push_back({kr[m.reference].x, kr[m.reference].y});
    b.push_back({kp[m.picture].x, kp[m.picture].y});
  }
  const auto fit = ransac_transform(MotionKind::Perspective, a, b, 3.0, 1000, 7);
  ASSERT_TRUE(fit);
  EXPECT_GE(fit->inliers.size(), matches.size() / 2);
  EXPECT_LT(test::max_gap(fit->transform, truth, w, h), 0.5);
}

}  // namespace
}  // namespace zorq::geometry
