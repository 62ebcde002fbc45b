#include "imaging/template_match.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/row_kernels.h"
#include "opencv_peer.h"
#include "photo_scene.h"
#include "support/counting_stop.h"

namespace zorq::imaging {
namespace {

// Smooth texture with detail at several scales, so every pyramid level has structure.
Gray texture(size_t w, size_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ph(0.0, 6.28);
  const double a = ph(rng), b = ph(rng), c = ph(rng);
  std::normal_distribution<double> noise(0.0, 4.0);
  Gray g{std::vector<uint8_t>(w * h), w, h};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const double v = 128 + 50 * std::sin(0.05 * double(x) + a) * std::cos(0.07 * double(y) + b) +
                       30 * std::sin(0.23 * double(x + 2 * y) + c) + noise(rng);
      g.pixels[y * w + x] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
  return g;
}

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
    const Gray t = crop(texture(47, 31, 2), 4, 6, tw, th);
    std::vector<uint8_t> both = pic.pixels;
    both.insert(both.end(), t.pixels.begin(), t.pixels.end());
    const auto peer = test::run_opencv<float>(
        "img = np.frombuffer(src, np.uint8)[:47*31].reshape(31, 47)\n"
        "t = np.frombuffer(src, np.uint8)[47*31:].reshape(" + std::to_string(th) + "," + std::to_string(tw) + ")\n"
        "out = cv2.matchTemplate(img, t, cv2.TM_CCOEFF_NORMED)",
        both.data(), both.size());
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
    ASSERT_EQ(win.size(), 12u);
    for (const auto& m : win) EXPECT_EQ(m.score, ours[m.y * (mx + 1) + m.x].score);
  }
}

// The wide-vector path scores 16 placements and four template pixels at a time, reading only
// the window's own bytes: every template width around four, runs around 16 and a window
// ending at the picture's last byte score exactly as the plain loops do, also at the extremes
// of the byte range.
TEST(NccScores, EveryKernelPathGivesTheSameScores) {
  struct Case {
    size_t tw, th, x0, x1, y0, y1;
  };
  const Case cases[] = {{1, 1, 0, 40, 0, 3},  {3, 2, 5, 5, 7, 9},      {4, 4, 0, 15, 0, 0},
                        {5, 3, 1, 16, 2, 4},  {7, 9, 0, 17, 0, 21},    {9, 7, 70, 70, 30, 30},
                        {20, 5, 3, 33, 0, 5}, {63, 11, 0, 16, 20, 24}, {66, 29, 11, 13, 0, 2}};
  const size_t W = 79, H = 35;
  Gray noisy{std::vector<uint8_t>(W * H), W, H}, extreme = noisy;
  std::mt19937 rng(17);
  for (uint8_t& v : noisy.pixels) v = uint8_t(rng());
  for (size_t i = 0; i < extreme.pixels.size(); ++i) extreme.pixels[i] = (i / 3) % 2 ? 255 : 0;
  for (const Gray* pic : {&noisy, &extreme})
    for (const Case& c : cases) {
      const size_t x1 = std::min(c.x1, W - c.tw), y1 = std::min(c.y1, H - c.th);
      Gray t = crop(*pic, W - c.tw, H - c.th, c.tw, c.th);
      if (pic == &extreme) std::fill(t.pixels.begin(), t.pixels.begin() + std::ptrdiff_t(t.pixels.size() / 2), 0);
      // The last placement reads the picture's last byte.
      const auto wide = ncc_scores(*pic, t, std::min(c.x0, x1), x1, std::min(c.y0, y1), y1);
      kernels::set_simd(false);
      const auto plain = ncc_scores(*pic, t, std::min(c.x0, x1), x1, std::min(c.y0, y1), y1);
      kernels::set_simd(true);
      ASSERT_EQ(wide.size(), plain.size());
      for (size_t i = 0; i < wide.size(); ++i) {
        ASSERT_EQ(wide[i].x, plain[i].x);
        ASSERT_EQ(wide[i].y, plain[i].y);
        ASSERT_EQ(wide[i].score, plain[i].score) << c.tw << "x" << c.th << " at " << wide[i].x << "," << wide[i].y;
      }
    }
}

TEST(NccScores, FlatWindowOrFlatTemplateScoresZero) {
  Gray pic = texture(30, 20, 3);
  for (size_t y = 0; y < 8; ++y)
    for (size_t x = 0; x < 8; ++x) pic.pixels[y * 30 + x] = 90;
  const Gray t = crop(texture(30, 20, 4), 0, 0, 6, 6);
  EXPECT_EQ(ncc_scores(pic, t, 0, 2, 0, 2)[0].score, 0.f);
  for (const auto& m : ncc_scores(pic, flat(6, 6, 200), 0, 24, 0, 14)) ASSERT_EQ(m.score, 0.f);
}

TEST(NccScores, WindowOutsideThePlacementsIsAProgrammingError) {
  const Gray pic = texture(30, 20, 3);
  const Gray t = flat(6, 6, 1);
  EXPECT_THROW(ncc_scores(pic, t, 0, 25, 0, 2), Bug);
  EXPECT_THROW(ncc_scores(pic, t, 3, 2, 0, 2), Bug);
}

TEST(MatchTemplate, WholePictureAndOversizedTemplates) {
  const Gray pic = texture(40, 30, 5);
  const auto whole = match_template(pic, pic, 0.9f, 3);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].x, 0u);
  EXPECT_EQ(whole[0].y, 0u);
  EXPECT_NEAR(whole[0].score, 1.f, 1e-5);
  EXPECT_TRUE(match_template(pic, texture(41, 30, 5), 0.f, 3).empty());
  EXPECT_TRUE(match_template(pic, texture(40, 31, 5), 0.f, 3).empty());
  EXPECT_TRUE(match_template(pic, Gray{{}, 0, 0}, 0.f, 3).empty());
  EXPECT_TRUE(match_template(pic, flat(8, 8, 77), 0.1f, 3).empty());
}

// A 100 x 100 template searches on four levels (100, 50, 25, 12) and is refined back to
// the exact place.
TEST(MatchTemplate, CoarseToFineFindsTheExactPlace) {
  const Gray pic = texture(400, 300, 7);
  const Gray t = crop(pic, 123, 77, 100, 100);
  const auto m = match_template(pic, t, 0.8f, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].x, 123u);
  EXPECT_EQ(m[0].y, 77u);
  EXPECT_NEAR(m[0].score, 1.f, 1e-5);
}

Gray noise(size_t w, size_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  Gray g{std::vector<uint8_t>(w * h), w, h};
  for (auto& v : g.pixels) v = uint8_t(rng() % 256);
  return g;
}

TEST(MatchTemplate, InvertedContrastIsNotFound) {
  const Gray pic = noise(80, 60, 9);
  Gray t = crop(pic, 20, 10, 16, 16);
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
    ComputeThreadLimit limit(1);
    one = match_template(pic, t, 0.3f, 20);
  }
  {
    ComputeThreadLimit limit(8);
    eight = match_template(pic, t, 0.3f, 20);
  }
  ASSERT_EQ(one.size(), eight.size());
  ASSERT_GE(one.size(), 2u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].x, eight[i].x);
    EXPECT_EQ(one[i].y, eight[i].y);
    EXPECT_EQ(one[i].score, eight[i].score);
  }
}

// A search over many placements asks its stop check for every row of placements and every
// candidate it follows. One that never says stop changes nothing; one that says stop at its
// k-th call ends the search there, at whichever stage that call falls, also when the call
// comes on one of the pool's threads.
TEST(MatchTemplate, StopsAtItsCheck) {
  const Gray pic = texture(500, 380, 13);
  const Gray t = crop(pic, 210, 140, 48, 40);
  const auto places = [](const std::vector<TemplateMatch>& ms) {
    std::vector<std::tuple<uint64_t, uint64_t, float>> out;
    for (const TemplateMatch& m : ms) out.emplace_back(m.x, m.y, m.score);
    return out;
  };
  const auto plain = match_template(pic, t, 0.3f, 20);
  test::CountingStop never;
  EXPECT_EQ(places(match_template(pic, t, 0.3f, 20, never.check())), places(plain));
  const size_t asked = never.calls();
  ASSERT_GT(asked, 100u);
  {
    SerialLoops serial;  // asked from this thread, in order: the count is exact
    for (size_t k : {size_t(1), asked / 2, asked}) {
      SCOPED_TRACE(k);
      test::CountingStop at(k);
      EXPECT_THROW(match_template(pic, t, 0.3f, 20, at.check()), Stopped);
      EXPECT_EQ(at.calls(), k);
    }
  }
  test::CountingStop pooled(asked / 2);
  EXPECT_THROW(match_template(pic, t, 0.3f, 20, pooled.check()), Stopped);
}

// Crops of photo-like scenes searched in copies seen through another camera, against
// OpenCV's exhaustive matchTemplate: the best place is found, also where it lies a few
// pixels beside the coarse peak or behind more than eight better coarse peaks.
// Crops searched in copies of their scene through another camera. The photographs' flat parts
// (sky, a wall, a clock face) hold templates whose own detail the noise outweighs: the coarse
// levels rank their places unlike the full size, and the block's default 0.8 was said "not
// found" there.
TEST(MatchTemplate, FindsTheBestPlaceOfNoisyRealisticScenes) {
  struct Case {
    std::string scene;  // a photo-like scene's seed, or a scikit-image photograph
    size_t x, y, w, h;  // the crop
    double gain, offset, sigma;
    uint32_t noise;
    float min_score;
  };
  const double rocket_gain = 1.1444793704743126, rocket_offset = -13.102802822281951, rocket_sigma = 5.632682482506298;
  const Case cases[] = {
      {"7", 431, 3, 59, 82, 0.925, -14.074, 9.825, 2375088886u, 0.5f},
      {"4", 191, 148, 31, 51, 1.169, 1.981, 8.740, 1769718362u, 0.5f},
      {"7", 357, 205, 90, 57, 1.353, 18.340, 8.984, 3300732482u, 0.5f},
      {"8", 239, 142, 98, 31, 1.390, 22.433, 9.655, 4287891854u, 0.5f},
      {"5", 21, 387, 48, 52, 1.170, 19.024, 10.754, 1146581058u, 0.5f},
      {"6", 379, 229, 79, 33, 0.629, 13.891, 10.546, 1613740297u, 0.5f},
      {"7", 441, 156, 32, 37, 1.339, 15.935, 9.339, 1333362105u, 0.5f},
      {"7", 14, 121, 25, 78, 0.761, -27.215, 7.969, 3949222864u, 0.5f},
      {"rocket", 85, 94, 82, 60, rocket_gain, rocket_offset, rocket_sigma, 1014739004u, 0.8f},
      {"rocket", 245, 117, 67, 81, rocket_gain, rocket_offset, rocket_sigma, 1014739004u, 0.8f},
      {"rocket", 78, 180, 96, 21, rocket_gain, rocket_offset, rocket_sigma, 1014739004u, 0.8f},
      {"rocket", 579, 51, 55, 45, 1.2838627622691954, 1.9039556011138039, 5.7323332075412541, 2983769092u, 0.8f},
      {"clock", 49, 76, 102, 60, 0.82020070677574886, 14.657597794478271, 4.4010629053827577, 676479280u, 0.8f},
  };
  // The photographs in grey, as scikit-image gives them.
  std::map<std::string, Gray> scenes;
  for (const char* name : {"rocket", "clock"}) {
    const std::string code = std::string("from skimage import color, data\na = data.") + name +
                             "()\nif a.ndim == 3: a = np.round(color.rgb2gray(a[..., :3]) * 255)\n"
                             "out = np.concatenate([np.array(a.shape[:2], np.uint32).view(np.uint8), "
                             "a.astype(np.uint8).ravel()])";
    const auto bytes = test::run_opencv<uint8_t>(code, "", 0);
    ASSERT_GE(bytes.size(), 8u);
    uint32_t hw[2];
    std::memcpy(hw, bytes.data(), 8);
    scenes[name] = Gray{std::vector<uint8_t>(bytes.begin() + 8, bytes.end()), hw[1], hw[0]};
    ASSERT_EQ(scenes[name].pixels.size(), size_t(hw[0]) * hw[1]);
  }
  // Every case's picture and template go to the peer in one run.
  std::vector<Gray> pictures, templates;
  std::vector<uint8_t> bytes;
  std::string sizes;
  for (const Case& c : cases) {
    if (!scenes.count(c.scene)) scenes[c.scene] = test::photo_scene(640, 480, uint32_t(std::stoul(c.scene)));
    const Gray& scene = scenes[c.scene];
    pictures.push_back(test::other_camera(scene, c.gain, c.offset, c.sigma, c.noise));
    templates.push_back(test::crop_of(scene, c.x, c.y, c.w, c.h));
    bytes.insert(bytes.end(), pictures.back().pixels.begin(), pictures.back().pixels.end());
    bytes.insert(bytes.end(), templates.back().pixels.begin(), templates.back().pixels.end());
    sizes += fmt::format("({},{},{},{}),", scene.width, scene.height, c.w, c.h);
  }
  const auto peer = test::run_opencv<float>(
      "buf = np.frombuffer(src, np.uint8)\nat = 0\nres = []\n"
      "for pw, ph, w, h in [" + sizes + "]:\n"
      "    img = buf[at:at + pw*ph].reshape(ph, pw)\n"
      "    t = buf[at + pw*ph:at + pw*ph + w*h].reshape(h, w)\n"
      "    at += pw*ph + w*h\n"
      "    _, best, _, loc = cv2.minMaxLoc(cv2.matchTemplate(img, t, cv2.TM_CCOEFF_NORMED))\n"
      "    res += [best, loc[0], loc[1]]\n"
      "out = np.array(res, np.float32)",
      bytes.data(), bytes.size());
  ASSERT_EQ(peer.size(), 3 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "scene " << c.scene << ", " << c.w << "x" << c.h << " crop at " << c.x << ","
                                    << c.y);
    ASSERT_GE(peer[3 * i], c.min_score);
    const auto m = match_template(pictures[i], templates[i], c.min_score, 1);
    EXPECT_EQ(m.size(), 1u);
    if (m.empty()) continue;
    EXPECT_EQ(m[0].x, uint64_t(peer[3 * i + 1]));
    EXPECT_EQ(m[0].y, uint64_t(peer[3 * i + 2]));
    EXPECT_NEAR(m[0].score, peer[3 * i], 2e-4);
  }
}

// A band that repeats every 2 columns holds two exact copies of the template 2 px apart:
// of the equal scores the first in raster order is kept.
TEST(MatchTemplate, OfEqualScoresTheFirstPlaceInRasterOrderIsKept) {
  for (const auto& [x0, y0] : {std::pair<size_t, size_t>{40, 20}, {41, 33}, {70, 9}}) {
    SCOPED_TRACE(testing::Message() << x0 << "," << y0);
    Gray pic = texture(140, 90, 21);
    for (size_t y = 0; y < 30; ++y)
      for (size_t x = 0; x < 32; ++x)
        pic.pixels[(y0 + y) * 140 + x0 + x] = uint8_t(128 + 90 * std::sin(0.25 * double(y) + (x % 2 ? 2.0 : 0.0)));
    const Gray t = crop(pic, x0, y0, 30, 30);
    ASSERT_EQ(ncc_scores(pic, t, x0, x0, y0, y0)[0].score, ncc_scores(pic, t, x0 + 2, x0 + 2, y0, y0)[0].score);
    const auto m = match_template(pic, t, 0.9f, 1);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].x, x0);
    EXPECT_EQ(m[0].y, y0);
  }
}

}  // namespace
}  // namespace zorq::imaging
