/*
 * Holds ncc_scores and match_template to results that are known in advance. Pictures come from
 * seeded generators, and templates are mostly cut out of them, so the place a search must return
 * is the crop's own corner. The scoring tests come first and compare every placement with OpenCV,
 * then pin flat input and invalid windows. The search tests follow, covering size limits, exact
 * refinement, inverted contrast, suppression of overlapping places and independence from the
 * thread count.
 */
#include "imaging/template.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "opencv_peer.h"

namespace zorq::imaging {
namespace {

// Smooth texture with detail at several scales, so every pyramid level has structure.
Gray texture(size_t w, size_t h, uint32_t seed) {
  // The seed fixes the three phases and the noise. Noise is drawn pixel by pixel in raster order,
  // so the same seed at another width gives different noise, not a wider copy of the same picture.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ph(0.0, 6.28);
  const double a = ph(rng), b = ph(rng), c = ph(rng);
  std::normal_distribution<double> noise(0.0, 4.0);
  Gray g{std::vector<uint8_t>(w * h), w, h};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // The waves alone stay within 128 +/- 80, that is 48 to 208, so with a noise deviation of 4
      // the clamp hardly ever acts and does not flatten the texture.
      const double v = 128 + 50 * std::sin(0.05 * double(x) + a) * std::cos(0.07 * double(y) + b) +
                       30 * std::sin(0.23 * double(x + 2 * y) + c) + noise(rng);
      g.pixels[y * w + x] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
  return g;
}

// The rectangle must lie inside g, because the indices are not checked. Rows are addressed with
// g.width, while the copy is packed to its own width w.
Gray crop(const Gray& g, size_t x0, size_t y0, size_t w, size_t h) {
  Gray out{std::vector<uint8_t>(w * h), w, h};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) out.pixels[y * w + x] = g.pixels[(y0 + y) * g.width + x0 + x];
  return out;
}

Gray flat(size_t w, size_t h, uint8_t v) { return Gray{std::vector<uint8_t>(w * h, v), w, h}; }

TEST(NccScores, MatchOpenCvCorrelationCoefficient) {
  const Gray pic = texture(47, 31, 1);
  for (const auto& [tw, th] : {std::pair<size_t, size_t>{9, 7}, {20, 5}, {3, 3}}) {
    // The template comes from a picture with another seed, so the comparison covers ordinary
    // middling scores and not just one perfect match.
    const Gray t = crop(texture(47, 31, 2), 4, 6, tw, th);
    // The peer receives a single buffer, so the template is appended to the picture and the script
    // splits the two at byte 47*31.
    std::vector<uint8_t> both = pic.pixels;
    both.insert(both.end(), t.pixels.begin(), t.pixels.end());
    const auto peer = test::run_opencv<float>(
        "img = np.frombuffer(src, np.uint8)[:47*31].reshape(31, 47)\n"
        "t = np.frombuffer(src, np.uint8)[47*31:].reshape(" + std::to_string(th) + "," + std::to_string(tw) + ")\n"
        "out = cv2.matchTemplate(img, t, cv2.TM_CCOEFF_NORMED)",
        both.data(), both.size());
    // mx and my are the last valid placements, both inclusive. A 9 x 7 template gives mx = 38 and
    // my = 24, hence 39 * 25 = 975 scores.
    const size_t mx = 47 - tw, my = 31 - th;
    ASSERT_EQ(peer.size(), (mx + 1) * (my + 1));
    const auto ours = ncc_scores(pic, t, 0, mx, 0, my);
    ASSERT_EQ(ours.size(), peer.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].x, i % (mx + 1));
      ASSERT_EQ(ours[i].y, i / (mx + 1));
      ASSERT_NEAR(ours[i].score, peer[i], 2e-4) << tw << "x" << th << " at " << i;
    }
    // A window scores the same placements the same way, in raster order.
    const auto win = ncc_scores(pic, t, 2, 5, 1, 3);
    // Both ends of each range count: x 2 to 5 is four placements and y 1 to 3 is three.
    ASSERT_EQ(win.size(), 12u);
    for (const auto& m : win) EXPECT_EQ(m.score, ours[m.y * (mx + 1) + m.x].score);
  }
}

TEST(NccScores, FlatWindowOrFlatTemplateScoresZero) {
  Gray pic = texture(30, 20, 3);
  // The flat 8 x 8 corner wholly contains the 6 x 6 window at (0, 0). Its variance is zero, so the
  // correlation would divide by zero, and the score is defined as 0 instead.
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < 8; ++x) pic.pixels[y * 30 + x] = 90;
  const Gray t = crop(texture(30, 20, 4), 0, 0, 6, 6);
  EXPECT_EQ(ncc_scores(pic, t, 0, 2, 0, 2)[0].score, 0.f);
  for (const auto& m : ncc_scores(pic, flat(6, 6, 200), 0, 24, 0, 14)) ASSERT_EQ(m.score, 0.f);
}

TEST(NccScores, WindowOutsideThePlacementsIsAProgrammingError) {
  const Gray pic = texture(30, 20, 3);
  const Gray t = flat(6, 6, 1);
  // The last column for a 6 wide template in a 30 wide picture is 24, so 25 is one too far. The
  // next call has its x range reversed.
  EXPECT_THROW(ncc_scores(pic, t, 0, 25, 0, 2), Bug);
  EXPECT_THROW(ncc_scores(pic, t, 3, 2, 0, 2), Bug);
}

TEST(MatchTemplate, WholePictureAndOversizedTemplates) {
  const Gray pic = texture(40, 30, 5);
  // A template as large as the picture has exactly one placement, so one match comes back although
  // three are allowed.
  const auto whole = match_template(pic, pic, 0.9f, 3);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].x, 0u);
  EXPECT_EQ(whole[0].y, 0u);
  EXPECT_NEAR(whole[0].score, 1.f, 1e-5);
  // Templates one pixel too wide, one too high or empty have no placement and give an empty result
  // rather than an error. The flat template does fit, but its zero scores stay below 0.1.
  EXPECT_TRUE(match_template(pic, texture(41, 30, 5), 0.f, 3).empty());
  EXPECT_TRUE(match_template(pic, texture(40, 31, 5), 0.f, 3).empty());
  EXPECT_TRUE(match_template(pic, Gray{{}, 0, 0}, 0.f, 3).empty());
  EXPECT_TRUE(match_template(pic, flat(8, 8, 77), 0.1f, 3).empty());
}

// A 100 x 100 template searches on four levels (100, 50, 25, 12) and is refined back to
// the exact place.
TEST(MatchTemplate, CoarseToFineFindsTheExactPlace) {
  const Gray pic = texture(400, 300, 7);
  // Both coordinates are odd, so no halved level can represent the place exactly and the
  // refinement has to recover the last pixels.
  const Gray t = crop(pic, 123, 77, 100, 100);
  const auto m = match_template(pic, t, 0.8f, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].x, 123u);
  EXPECT_EQ(m[0].y, 77u);
  EXPECT_NEAR(m[0].score, 1.f, 1e-5);
}

// Pixels are independent of each other, so unlike texture this picture correlates strongly with a
// crop only at the crop's own place.
Gray noise(size_t w, size_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  Gray g{std::vector<uint8_t>(w * h), w, h};
  for (auto& v : g.pixels) v = uint8_t(rng() % 256);
  return g;
}

TEST(MatchTemplate, InvertedContrastIsNotFound) {
  const Gray pic = noise(80, 60, 9);
  Gray t = crop(pic, 20, 10, 16, 16);
  // Negating every pixel about the mid range turns the perfect correlation at (20, 10) into -1. A
  // search ranking by absolute score would wrongly report it.
  for (auto& v : t.pixels) v = uint8_t(255 - v);
  const auto s = ncc_scores(pic, t, 20, 20, 10, 10);
  EXPECT_LT(s[0].score, -0.99f);
  EXPECT_TRUE(match_template(pic, t, 0.5f, 5).empty());
}

// A pattern repeating every P columns gives equal scores every P columns. Places closer
// than half the template (5) in x, and in y at once, drop the later one; a dropped place
// drops nothing itself.
TEST(MatchTemplate, OverlappingPlacesKeepTheBetterOne) {
  struct Case {
    size_t period;
    std::vector<uint64_t> xs;
  };
  // With period 4 the equal places are 20, 24, 28, 32, 36 and 40. 24 falls to 20, yet 28 stays
  // because 24 is already gone. With period 5 the distance equals the limit and everything stays.
  // With period 7 the next place, 41, would reach past the band's end at 50.
  for (const Case& c : {Case{4, {20, 28, 36}}, Case{5, {20, 25, 30, 35, 40}}, Case{7, {20, 27, 34}}}) {
    Gray pic = noise(60, 50, 3);
    const Gray cell = noise(c.period, 10, 4);
    for (size_t y = 0; y < 10; ++y)
      for (size_t x = 20; x < 50; ++x) pic.pixels[(15 + y) * 60 + x] = cell.pixels[y * c.period + (x - 20) % c.period];
    const auto m = match_template(pic, crop(pic, 20, 15, 10, 10), 0.99f, 10);
    std::vector<uint64_t> xs;
    for (const auto& k : m) {
      EXPECT_EQ(k.y, 15u);
      xs.push_back(k.x);
    }
    EXPECT_EQ(xs, c.xs) << "period " << c.period;
  }
  // Repeating every 4 pixels both ways: the kept places form a grid 8 apart.
  Gray pic = noise(60, 60, 5);
  const Gray cell = noise(4, 4, 6);
  for (size_t y = 15; y < 45; ++y)
    for (size_t x = 20; x < 50; ++x) pic.pixels[y * 60 + x] = cell.pixels[((y - 15) % 4) * 4 + (x - 20) % 4];
  std::vector<std::pair<uint64_t, uint64_t>> places;
  // The limit of 100 exceeds the 36 equal places, so only the overlap rule thins them to nine. The
  // comparison below also pins their raster order.
  for (const auto& k : match_template(pic, crop(pic, 20, 15, 10, 10), 0.99f, 100)) places.push_back({k.x, k.y});
  std::vector<std::pair<uint64_t, uint64_t>> want;
  for (uint64_t y : {15, 23, 31})
    for (uint64_t x : {20, 28, 36}) want.push_back({x, y});
  EXPECT_EQ(places, want);
  // max 0 behaves as 1.
  EXPECT_EQ(match_template(texture(60, 50, 2), crop(texture(60, 50, 2), 5, 5, 8, 8), -1.f, 0).size(), 1u);
}

TEST(MatchTemplate, SameMatchesWithOneOrEightThreads) {
  const Gray pic = texture(500, 380, 13);
  const Gray t = crop(pic, 210, 140, 48, 40);
  std::vector<TemplateMatch> one, eight;
  {
    // Each limit object lives only in its own block, so the first has ended before the second is
    // set.
    ComputeThreadLimit limit(1);
    one = match_template(pic, t, 0.3f, 20);
  }
  {
    ComputeThreadLimit limit(8);
    eight = match_template(pic, t, 0.3f, 20);
  }
  ASSERT_EQ(one.size(), eight.size());
  // At least two matches are required so that the loop also checks their order.
  ASSERT_GE(one.size(), 2u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].x, eight[i].x);
    EXPECT_EQ(one[i].y, eight[i].y);
    EXPECT_EQ(one[i].score, eight[i].score);
  }
}

}  // namespace
}  // namespace zorq::imaging
