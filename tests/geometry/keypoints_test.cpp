// Corner keypoints and their matching.
#include <gtest/gtest.h>

#include <algorithm>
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

// Bits are numbered across the 64-bit words: bit 100 lands in word 1 at position 36. Setting works
// by OR into a new Keypoint, so the helper counts on a descriptor that starts at zero, and a
// repeated number changes nothing.
Keypoint with_bits(std::initializer_list<unsigned> bits) {
  Keypoint k;
  for (unsigned b : bits) k.descriptor[b / 64] |= uint64_t{1} << (b % 64);
  return k;
}

// A descriptor whose first `n` bits are set.
Keypoint ones(unsigned n) {
  // ones(a) and ones(b) differ in exactly |a - b| bits, which lets the matching cases choose a
  // distance by hand. ones(80) fills word 0 and the low 16 bits of word 1; n must not pass the
  // descriptor's 256 bits.
  Keypoint k;
  for (unsigned b = 0; b < n; ++b) k.descriptor[b / 64] |= uint64_t{1} << (b % 64);
  return k;
}

// Each entry holds two points, (q[0], q[1]) and (q[2], q[3]). 169 is 13 squared: a turn keeps the
// distance from the centre, so a turned and rounded point stays within 13 pixels on both axes, the
// reach of the blurred patch tested below.
TEST(DescriptorPattern, StaysInsideItsRadiusAndIsFixed) {
  const auto& p = descriptor_pattern();
  for (const PatternPair& q : p) {
    EXPECT_LE(q[0] * q[0] + q[1] * q[1], 169.0f);
    EXPECT_LE(q[2] * q[2] + q[3] * q[3], 169.0f);
  }
  // Two calls must return the same object, since descriptors can be compared bit by bit only if
  // they were all made from one pattern.
  EXPECT_EQ(&p, &descriptor_pattern());
  EXPECT_NE(p[0], p[1]);
}

TEST(DetectCorners, SmallOrFlatPicturesGiveNone) {
  // The 51-pixel width has to rule out corners by itself, as the height of 200 leaves plenty of
  // room.
  EXPECT_TRUE(detect_corners(test::board(51, 200, 1, 10), 500, 20).empty());
  EXPECT_TRUE(detect_corners(test::blank(200, 200, 90), 500, 20).empty());
  // 60 x 60 has a single level: every position is a whole pixel of the picture itself.
  const auto small = detect_corners(test::board(60, 60, 2, 12), 500, 10);
  ASSERT_FALSE(small.empty());
  for (const Keypoint& k : small) {
    EXPECT_EQ(k.x, std::floor(k.x));
    // Corners keep 18 pixels from each side: with a width of 60 the columns allowed are 18 to 41,
    // as 60 - 18 = 42 is already too far.
    EXPECT_GE(k.x, 18.f);
    EXPECT_LT(k.x, 42.f);
  }
}

TEST(DetectCorners, StrongestFirstWithinTheBudgetAndThreadCountFree) {
  const imaging::Gray g = test::board(320, 240, 4);
  const auto many = detect_corners(g, 1000, 20);
  ASSERT_GT(many.size(), 50u);
  // Equal scores may stand next to each other, so the order is checked as non-increasing.
  for (size_t i = 1; i < many.size(); ++i) EXPECT_GE(many[i - 1].score, many[i].score);
  const auto few = detect_corners(g, 40, 20);
  ASSERT_EQ(few.size(), 40u);
  // Of the larger budget's points, levels above the first get more room; the strongest agree.
  EXPECT_EQ(few[0].x, many[0].x);
  std::vector<Keypoint> one_thread;
  {
    // The inner block bounds the limit's lifetime to this one call; the results are compared value
    // by value with those found under the default thread count.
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
  // Adds 0 to 8 to each byte so that even areas hold small differences too. The sum is capped at
  // 255 because a wrapped byte would turn bright pixels dark.
  for (auto& v : g.pixels) v = uint8_t(std::min(255, int(v) + int(r.next_u64() % 9)));
  const std::vector<float> f(g.pixels.begin(), g.pixels.end());
  // A view carries either bytes or floats, with the other pointer null. It holds plain pointers,
  // so g and f must outlive it.
  const detail::LevelView bytes{g.pixels.data(), nullptr, g.width, g.height};
  const detail::LevelView floats{nullptr, f.data(), g.width, g.height};
  // The fractional thresholds fall between whole byte differences, 254 leaves just the pair 0 and
  // 255, no two bytes differ by more than 255, and with -2 even equal pixels pass. Rounding or
  // narrowing the threshold on the byte path would show up at one of these.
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
    // Two empty lists would also agree, so one ordinary threshold must yield a real number of
    // corners.
    if (t == 20.f) {
      EXPECT_GT(from_bytes.size(), 20u);
    }
  }
}

// The level's corners by the definition, pixel by pixel: candidates that pass the segment
// test and the 3 x 3 maximum, each with its Harris response over the 7 x 7 window.
std::vector<detail::Corner> corners_by_definition(const std::vector<float>& P, size_t w, size_t h, float t) {
  // Offsets run clockwise around a circle of radius 3, starting straight above the centre (y grows
  // downwards). Bit q of the masks below belongs to ring[q], and arc9 needs consecutive entries to
  // be neighbours on the circle.
  static constexpr int ring[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0},  {3, 1},  {2, 2},  {1, 3},
                                      {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};
  auto at = [&](size_t x, size_t y) { return P[y * w + x]; };
  // Looks for nine set bits in a row on a ring of 16, wrapping by the modulo: bits 12 to 15
  // together with 0 to 4 count as one run, found at s = 12.
  auto arc9 = [](uint32_t m) {
    for (int s = 0; s < 16; ++s) {
      int run = 0;
      while (run < 9 && (m >> ((s + run) % 16) & 1u)) ++run;
      if (run == 9) return true;
    }
    return false;
  };
  // Zero stands for "no corner here". It also fills the border, so the maximum test can read
  // neighbours just outside the candidate area.
  std::vector<float> R(w * h, 0.f);
  // Written as y + 18 < h because h - 18 would wrap for a small unsigned h. A side needs at least
  // 37 pixels to have one candidate row.
  for (size_t y = 18; y + 18 < h; ++y)
    for (size_t x = 18; x + 18 < w; ++x) {
      const float c = at(x, y);
      uint32_t bright = 0, dark = 0;
      for (int q = 0; q < 16; ++q) {
        // A negative offset wraps when cast to size_t, and the unsigned addition wraps it back: x
        // + size_t(-3) is x - 3. This holds as x and y are at least 18.
        const float v = at(x + size_t(ring[q][0]), y + size_t(ring[q][1]));
        // A difference of exactly t counts for neither side. With c = 100 and t = 12, a ring value
        // of 112 sets no bit, 113 sets a bright one and 87 a dark one.
        if (v > c + t) bright |= 1u << q;
        else if (c - t > v) dark |= 1u << q;
      }
      // The masks are tested apart, so an arc of nine that mixes brighter and darker pixels does
      // not qualify.
      if (!arc9(bright) && !arc9(dark)) continue;
      float sxx = 0, syy = 0, sxy = 0;
      for (size_t v = y - 3; v <= y + 3; ++v)
        for (size_t u = x - 3; u <= x + 3; ++u) {
          // Central differences without the division by two. Responses are compared for exact
          // equality, so the scale and the order of the float operations are part of the
          // definition.
          const float gx = at(u + 1, v) - at(u - 1, v), gy = at(u, v + 1) - at(u, v - 1);
          sxx += gx * gx, syy += gy * gy, sxy += gx * gy;
        }
      // Determinant minus 0.04 times the squared trace. An edge with gradient in one direction
      // gives a negative value, for example sxx = 100 and syy = sxy = 0 give -400, which becomes 0
      // and is then dropped by the v > 0 test.
      R[y * w + x] = std::max(sxx * syy - sxy * sxy - 0.04f * (sxx + syy) * (sxx + syy), 0.f);
    }
  std::vector<detail::Corner> out;
  for (size_t y = 18; y + 18 < h; ++y)
    for (size_t x = 18; x + 18 < w; ++x) {
      const float v = R[y * w + x];
      auto r = [&](int dx, int dy) { return R[(y + size_t(dy)) * w + x + size_t(dx)]; };
      // Strict against the neighbours earlier in row order, non-strict against the later ones, so
      // a tie keeps one pixel: of equal responses at x = 50 and 51 in a row, 50 passes and 51
      // fails.
      if (v > 0 && v > r(-1, -1) && v > r(0, -1) && v > r(1, -1) && v > r(-1, 0) && v >= r(1, 0) &&
          v >= r(-1, 1) && v >= r(0, 1) && v >= r(1, 1))
        out.push_back({uint32_t(x), uint32_t(y), v});
    }
  // Equal responses keep their row order, which the index-by-index comparison with level_corners
  // depends on.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.response > b.response; });
  return out;
}

// Responses are worked out for runs of neighbouring candidates at once: each must still be
// its own pixel's, on bytes and on fractional floats, for clustered and lone candidates.
TEST(DetectCorners, LevelCornersAreTheDefinitions) {
  imaging::Gray g = test::board(190, 120, 8, 90);
  SplitMix64 r(4);
  for (auto& v : g.pixels) v = uint8_t(std::min(255, int(v) + int(r.next_u64() % 7)));
  const std::vector<float> whole(g.pixels.begin(), g.pixels.end());
  std::vector<float> fractional(whole);
  // Scaling makes the values fractional and shrinks contrast: a threshold of 12 now asks for a
  // byte difference of about 16.4, so the two cases have different candidates.
  for (float& v : fractional) v = v * 0.73f + 0.31f;
  struct Case {
    const char* name;
    detail::LevelView level;
    // Must hold the same numbers as the level, since the definition reads this list while
    // level_corners reads the view.
    const std::vector<float>& values;
  } cases[] = {{"bytes", {g.pixels.data(), nullptr, g.width, g.height}, whole},
               {"fractional floats", {nullptr, fractional.data(), g.width, g.height}, fractional}};
  for (const Case& c : cases) {
    detail::CornerScratch scratch;
    const auto got = detail::level_corners(c.level, 12.f, scratch);
    const auto want = corners_by_definition(c.values, g.width, g.height, 12.f);
    ASSERT_GT(want.size(), 40u) << c.name;
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].x, want[i].x) << c.name << " " << i;
      EXPECT_EQ(got[i].y, want[i].y) << c.name << " " << i;
      EXPECT_EQ(got[i].response, want[i].response) << c.name << " " << i;
    }
  }
}

// The next level is read by blocks of columns: every value must be the bilinear sample,
// across the row first and then down, on bytes and floats and on widths that leave a tail.
TEST(DetectCorners, ShrinkLevelIsTheBilinearSample) {
  // These widths shrink to 143, 45 and 9 columns, all odd, so a block of any even size leaves a
  // tail.
  for (const size_t w : {203u, 64u, 13u}) {
    const size_t h = 37;
    imaging::Gray g = test::board(w, h, 3, 40);
    SplitMix64 r(6);
    // Noise replaces the whole board, so neighbouring samples differ and a wrong column or weight
    // changes the result.
    for (auto& v : g.pixels) v = uint8_t(r.next_u64());
    std::vector<float> f(g.pixels.begin(), g.pixels.end());
    for (float& v : f) v *= 0.37f;
    const size_t nw = size_t(float(w) / 1.4142135f), nh = size_t(float(h) / 1.4142135f);
    const detail::LevelView levels[] = {{g.pixels.data(), nullptr, w, h}, {nullptr, f.data(), w, h}};
    for (const auto& lv : levels) {
      std::vector<float> got(nw * nh);
      detail::shrink_level(lv, nw, nh, got.data());
      auto pick = [](size_t i, size_t n, size_t& a, size_t& b) {
        // Maps output pixel centres to input positions: i = 0 reads at 0.207 and i = 1 at 1.621,
        // between columns 1 and 2. The clamp and the min keep both columns inside; at the last
        // column a and b coincide.
        const float u = std::clamp((float(i) + 0.5f) * 1.4142135f - 0.5f, 0.f, float(n - 1));
        a = size_t(u), b = std::min(a + 1, n - 1);
        return u - float(a);
      };
      for (size_t j = 0; j < nh; ++j)
        for (size_t i = 0; i < nw; ++i) {
          size_t x0, x1, y0, y1;
          const float fx = pick(i, w, x0, x1), fy = pick(j, h, y0, y1);
          // The row is blended before the column, in the same float operations as expected of
          // shrink_level, because the comparison is exact.
          auto across = [&](size_t y) { return lv.at(x0, y) * (1.f - fx) + lv.at(x1, y) * fx; };
          ASSERT_EQ(got[j * nw + i], across(y0) * (1.f - fy) + across(y1) * fy)
              << "width " << w << (lv.bytes ? " bytes" : " floats") << " at " << i << "," << j;
        }
    }
  }
}

// Each descriptor bit compares the blurred level at the keypoint's two turned pattern points.
TEST(DetectCorners, DescriptorBitsCompareTheTurnedPatternPoints) {
  const imaging::Gray g = test::board(70, 70, 5, 30);  // a single level: whole-pixel positions
  const std::vector<float> f(g.pixels.begin(), g.pixels.end());
  const std::vector<float> B = imaging::gaussian_blur(f, g.width, g.height, 2.0f);
  const auto found = detect_corners(g, 500, 10);
  ASSERT_GT(found.size(), 5u);
  const auto& pattern = descriptor_pattern();
  for (const Keypoint& k : found) {
    const float cs = std::cos(k.angle), sn = std::sin(k.angle);
    auto blurred = [&](float a, float b) {
      // Turns the pattern point by the keypoint's angle, then rounds to the nearest pixel: at 90
      // degrees the point (5, 2) becomes (-2, 5).
      const long u = std::lround(cs * a - sn * b), v = std::lround(sn * a + cs * b);
      // Corners lie at least 18 pixels from the border and offsets reach at most 13, so the signed
      // sums are non-negative before the cast.
      return B[size_t(long(k.y) + v) * g.width + size_t(long(k.x) + u)];
    };
    for (size_t p = 0; p < 256; ++p) {
      // The bit is set when the second point is strictly brighter than the first; equal values
      // give 0.
      const bool bit = blurred(pattern[p][2], pattern[p][3]) > blurred(pattern[p][0], pattern[p][1]);
      ASSERT_EQ(bool(k.descriptor[p / 64] >> (p % 64) & 1u), bit) << "bit " << p << " at " << k.x << "," << k.y;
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
  // The first two centres are the extremes: 13 - 13 = 0 reaches the first row and column, 47 + 13
  // = 60 and 33 + 13 = 46 the last ones of a 61 x 47 level.
  const std::pair<size_t, size_t> centres[] = {{13, 13}, {47, 33}, {30, 20}, {20, 33}};
  // Rows lie kPatchStride apart, so a patch must be indexed by the stride and not by its side.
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

// Distance is the number of differing bits. The best must be at most 80 and clearly below the
// second best among the picture's keypoints: 10 against 12 fails, as 0.8 * 12 = 9.6, while 80
// against 200 passes. With one picture keypoint there is no second best, and of the two references
// at distance 5 the first is kept.
TEST(MatchFeatures, KeepsOnlyDistinctNearestMatches) {
  const struct {
    const char* name;
    std::vector<Keypoint> reference;
    std::vector<Keypoint> picture;
    // Pairs of reference index and picture index, in the order the matches must come out.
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
    // truth maps reference to picture. The picture is rendered with the inverse, yet the fit from
    // a to b must return truth itself.
    const Mat3 truth = test::turn_about(deg, 160, 120, 9.5, -6.25);
    const auto rgb = warp_image(test::to_rgb(ref), w, h, truth.inverse(), w, h);
    const auto kr = detect_corners(ref, 1000, 20), kp = detect_corners(test::rgb_to_gray(rgb, w, h), 1000, 20);
    const auto matches = match_features(kr, kp, 0.8f);
    // Parallel lists: entry i of a and of b belong to the same match, reference side first.
    std::vector<Point2> a, b;
    for (const FeatureMatch& m : matches) {
      a.push_back({kr[m.reference].x, kr[m.reference].y});
      b.push_back({kp[m.picture].x, kp[m.picture].y});
    }
    const auto fit = ransac_transform(MotionKind::ShiftRotation, a, b, 1.5, 1000, 1);
    ASSERT_TRUE(fit) << deg;
    EXPECT_GE(fit->inliers.size(), 15u);
    EXPECT_LT(test::max_gap(fit->transform, truth, w, h), 0.5) << deg;
    // In the row-major matrix of a rigid motion, elements 3 and 0 are the sine and cosine of the
    // turn.
    const double got = std::atan2(fit->transform[3], fit->transform[0]) * 180 / 3.141592653589793;
    // The remainder folds whole turns away: a fit of -179.95 degrees for 180 differs by -359.95,
    // which becomes 0.05.
    EXPECT_NEAR(std::remainder(got - deg, 360.0), 0.0, 0.2);
  }
}

// A board seen through a known homography: the matched corners, fitted robustly, give it back.
TEST(DetectAndMatch, RecoverAKnownHomography) {
  const size_t w = 360, h = 270;
  const imaging::Gray ref = test::board(w, h, 11, 220);
  Mat3 truth;  // reference to picture
  // The bottom row makes the motion truly projective: the divisor is 1.072 at (360, 0) and 0.973
  // at (0, 270), which no rigid motion could reproduce.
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
  // Allows up to half the matches to be wrong, while the corner-to-corner gap below must still
  // stay under half a pixel.
  EXPECT_GE(fit->inliers.size(), matches.size() / 2);
  EXPECT_LT(test::max_gap(fit->transform, truth, w, h), 0.5);
}

}  // namespace
}  // namespace zorq::geometry
