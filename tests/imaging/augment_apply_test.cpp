#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pool.h"
#include "imaging/augment.h"
#include "imaging/opencv_peer.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {
namespace {

// A smooth RGB picture: steep enough to show a misplaced pixel, smooth enough that
// OpenCV's 1/32-pixel weights stay within a level of exact bilinear.
std::vector<uint8_t> smooth_rgb(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        p[(size_t(y) * w + x) * 3 + c] =
            uint8_t(127.5 + 120.0 * std::sin(0.11 * x + 0.07 * y * (c + 1) + c) * std::cos(0.05 * y - 0.03 * x));
  return p;
}

Augmentation rotated(float angle, float scale, float sx, float sy) {
  Augmentation a;
  a.angle = angle;
  a.scale = scale;
  a.shift_x = sx;
  a.shift_y = sy;
  return a;
}

TEST(AugmentPicture, IdentityAndMirrorsKeepBytesExact) {
  const std::vector<uint8_t> p = {10, 20, 30, 40, 50, 60, 70, 80, 90};  // one row of 3 RGB pixels
  const auto same = augment_picture(Augmentation{}, p, 3, 1, 3);
  EXPECT_EQ(same.bytes, p);
  Augmentation m;
  m.mirror_lr = true;
  const auto mirrored = augment_picture(m, p, 3, 1, 3);
  EXPECT_EQ(mirrored.bytes, (std::vector<uint8_t>{70, 80, 90, 40, 50, 60, 10, 20, 30}));
  // Values only (a gamma of exactly 1 is no change): still the same bytes.
  std::vector<uint8_t> all(256 * 3);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i % 256);
  Augmentation bright;
  bright.brightness = 1e-9f;  // forces the value path without moving any value a level
  EXPECT_EQ(augment_picture(bright, all, 256, 1, 3).bytes, all);
}

TEST(AugmentPicture, QuarterTurnsMoveTheCornerClockwise) {
  // 4 x 2 grey picture, values 0..7 row by row.
  const std::vector<uint8_t> p = {0, 1, 2, 3, 4, 5, 6, 7};
  Augmentation a;
  a.quarter_turns = 1;
  const auto one = augment_picture(a, p, 4, 2, 1);
  ASSERT_EQ(one.width, 2u);
  ASSERT_EQ(one.height, 4u);
  EXPECT_EQ(one.bytes, (std::vector<uint8_t>{4, 0, 5, 1, 6, 2, 7, 3}));  // top-right is the old top-left
  a.quarter_turns = 2;
  const auto two = augment_picture(a, p, 4, 2, 1);
  EXPECT_EQ(two.width, 4u);
  EXPECT_EQ(two.bytes, (std::vector<uint8_t>{7, 6, 5, 4, 3, 2, 1, 0}));
  a.quarter_turns = 3;
  EXPECT_EQ(augment_mask(a, p, 4, 2).bytes, (std::vector<uint8_t>{3, 7, 2, 6, 1, 5, 0, 4}));
}

TEST(AugmentPicture, ShiftFillsByMirroringNeverBlack) {
  const uint32_t w = 8;
  std::vector<uint8_t> p(w);
  for (uint32_t x = 0; x < w; ++x) p[x] = uint8_t(100 + 10 * x);
  const auto out = augment_picture(rotated(0.f, 1.f, 0.25f, 0.f), p, w, 1, 1);
  // Output column x reads source x - 2: -2 and -1 mirror to 2 and 1.
  EXPECT_EQ(out.bytes, (std::vector<uint8_t>{120, 110, 100, 110, 120, 130, 140, 150}));
}

TEST(AugmentPicture, ValueChanges) {
  const std::vector<uint8_t> grey(12 * 3, 90), white(12 * 3, 255);
  Augmentation c;
  c.contrast = 1.2f;
  EXPECT_EQ(augment_picture(c, grey, 4, 3, 3).bytes, grey);
  Augmentation b;
  b.brightness = 0.5f;
  EXPECT_EQ(augment_picture(b, white, 4, 3, 3).bytes, white);
  // Gamma 2 on 128: (128/255)^2 * 255 = 64.25
  Augmentation g;
  g.gamma = 2.f;
  const std::vector<uint8_t> mid = {0, 128, 255};
  EXPECT_EQ(augment_picture(g, mid, 1, 1, 3).bytes, (std::vector<uint8_t>{0, 64, 255}));
  // Contrast about the mean: 50 and 150 (mean 100) doubled give 0 and 200.
  Augmentation k;
  k.contrast = 2.f;
  EXPECT_EQ(augment_picture(k, std::vector<uint8_t>{50, 150}, 2, 1, 1).bytes, (std::vector<uint8_t>{0, 200}));
}

TEST(AugmentPicture, GammaMatchesThePowerOfEveryLevel) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < 256; ++i) all[i] = uint8_t(i);
  for (float gamma : {0.37f, 0.8f, 1.3f, 2.7f}) {
    Augmentation g;
    g.gamma = gamma;
    const auto out = augment_picture(g, all, 256, 1, 1);
    for (size_t i = 0; i < 256; ++i) {
      const double exact = std::pow(double(i) / 255.0, double(gamma)) * 255.0;
      EXPECT_LE(std::fabs(double(out.bytes[i]) - exact), 0.5001) << "gamma " << gamma << " at " << i;
    }
  }
}

TEST(AugmentPicture, BlurKeepsAOnePixelWideColumnAndSmoothsASpike) {
  std::vector<uint8_t> column = {10, 200, 30, 90, 250};
  Augmentation b;
  b.blur_sigma = 0.7f;
  const auto narrow = augment_picture(b, column, 1, 5, 1);
  // Rows still mix, but a constant column would stay put: check with a constant one.
  const std::vector<uint8_t> flat(5, 77);
  EXPECT_EQ(augment_picture(b, flat, 1, 5, 1).bytes, flat);
  EXPECT_NE(narrow.bytes, column);
  std::vector<uint8_t> spike(9 * 9, 0);
  spike[4 * 9 + 4] = 255;
  const auto s = augment_picture(b, spike, 9, 9, 1);
  EXPECT_LT(s.bytes[4 * 9 + 4], 255);
  EXPECT_GT(s.bytes[4 * 9 + 5], 0);
  EXPECT_EQ(s.bytes[4 * 9 + 5], s.bytes[4 * 9 + 3]);  // symmetric weights
}

TEST(AugmentPicture, NoiseRepeatsForItsSeedAndDiffersPerValue) {
  const std::vector<uint8_t> grey(64 * 32 * 3, 128);
  Augmentation n;
  n.noise = 0.1f;
  n.noise_seed = 99;
  const auto a = augment_picture(n, grey, 64, 32, 3);
  EXPECT_EQ(a.bytes, augment_picture(n, grey, 64, 32, 3).bytes);
  {
    ComputeThreadLimit one(1);
    EXPECT_EQ(a.bytes, augment_picture(n, grey, 64, 32, 3).bytes);
  }
  size_t channel_differs = 0;
  for (size_t i = 0; i < a.bytes.size(); i += 3) channel_differs += a.bytes[i] != a.bytes[i + 1];
  EXPECT_GT(channel_differs, a.bytes.size() / 6);
  double sum = 0, sq = 0;
  for (uint8_t v : a.bytes) sum += v, sq += double(v) * v;
  const double mean = sum / double(a.bytes.size());
  EXPECT_NEAR(mean, 128.0, 1.0);
  EXPECT_NEAR(std::sqrt(sq / double(a.bytes.size()) - mean * mean), 25.5, 1.5);
  n.noise_seed = 100;
  EXPECT_NE(augment_picture(n, grey, 64, 32, 3).bytes, a.bytes);
}

TEST(AugmentPicture, SameDrawSameBytesAtAnyThreadCount) {
  const uint32_t w = 301, h = 203;
  const auto p = smooth_rgb(w, h);
  const AugmentSpec spec = parse_augment_spec("flip=hv; turn; rotate=25; scale=0.3; shift=0.2; contrast=0.4; "
                                              "brightness=0.2; gamma=0.5; blur=2; noise=0.05");
  uint64_t s1 = augment_state(5), s2 = augment_state(5);
  for (int i = 0; i < 4; ++i) {
    const auto a = augment_picture(draw_augmentation(spec, s1), p, w, h, 3);
    ComputeThreadLimit one(1);
    const auto b = augment_picture(draw_augmentation(spec, s2), p, w, h, 3);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.width, b.width);
  }
}

// The AVX2 warp and the plain one give the same bytes: every channel count, borders
// mirrored once and more than once, rows that end in a part group, a one-pixel-wide picture.
TEST(AugmentPicture, BothWarpPathsGiveTheSameBytes) {
  struct Case {
    uint32_t w, h;
    Augmentation a;
  };
  Augmentation turned = rotated(-37.f, 1.3f, 0.1f, -0.2f);
  turned.quarter_turns = 1;
  turned.mirror_lr = true;
  const Case cases[] = {{301, 203, rotated(11.f, 1.08f, 0.04f, -0.03f)},
                        {97, 61, rotated(30.f, 0.25f, 0.4f, 0.3f)},  // far outside: several bounces
                        {64, 40, turned},
                        {1, 23, rotated(5.f, 0.9f, 0.f, 0.1f)}};
  for (uint32_t channels = 1; channels <= 4; ++channels)
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}x{}x{}", c.w, c.h, channels));
      std::vector<uint8_t> p = smooth_rgb(c.w, c.h * channels);  // enough bytes of any count
      p.resize(size_t(c.w) * c.h * channels);
      const bool had = kernels::set_simd(true);
      const auto wide = augment_picture(c.a, p, c.w, c.h, channels);
      kernels::set_simd(false);
      const auto plain = augment_picture(c.a, p, c.w, c.h, channels);
      kernels::set_simd(true);
      if (!had) GTEST_SKIP() << "no AVX2 here";
      EXPECT_EQ(wide.bytes, plain.bytes);
    }
}

// A reused output holds exactly what a fresh one would, whatever it held before: larger
// and smaller pictures, turned sizes, every path (copy, warp, tone, blur, noise).
TEST(AugmentPicture, ReusedOutputEqualsAFreshOne) {
  const AugmentSpec spec = parse_augment_spec("flip=hv; turn; rotate=25; scale=0.3; shift=0.2; contrast=0.4; "
                                              "brightness=0.2; gamma=0.5; blur=2; noise=0.05");
  uint64_t state = augment_state(3);
  AugmentedPicture reused;
  const uint32_t sizes[][2] = {{120, 90}, {31, 17}, {64, 64}, {200, 33}, {9, 150}, {120, 90}};
  for (int round = 0; round < 3; ++round)
    for (const auto& s : sizes) {
      const auto p = smooth_rgb(s[0], s[1]);
      const Augmentation a = round == 0 && s[0] == 31 ? Augmentation{} : draw_augmentation(spec, state);
      augment_picture_into(a, p, s[0], s[1], 3, reused);
      const auto fresh = augment_picture(a, p, s[0], s[1], 3);
      ASSERT_EQ(reused.width, fresh.width);
      ASSERT_EQ(reused.height, fresh.height);
      ASSERT_EQ(reused.bytes, fresh.bytes) << s[0] << "x" << s[1] << " round " << round;
    }
}

// A filled rectangle, augmented as a picture and as a mask, covers the box that
// augment_boxes gives, within a pixel.
TEST(AugmentGeometry, PicturesMasksAndBoxesShareOneGeometry) {
  const uint32_t w = 200, h = 160;
  const AugmentBox box{80, 60, 130, 100};
  std::vector<uint8_t> mask(size_t(w) * h, 0), picture(size_t(w) * h * 3, 0);
  for (uint32_t y = 60; y < 100; ++y)
    for (uint32_t x = 80; x < 130; ++x) {
      mask[size_t(y) * w + x] = 1;
      for (int c = 0; c < 3; ++c) picture[(size_t(y) * w + x) * 3 + c] = 255;
    }
  std::vector<Augmentation> cases;
  for (int t = 0; t < 4; ++t) {
    Augmentation a;
    a.quarter_turns = uint8_t(t);
    a.mirror_lr = t % 2 == 1;
    a.mirror_ud = t >= 2;
    cases.push_back(a);
  }
  cases.push_back(rotated(20.f, 1.f, 0.f, 0.f));
  cases.push_back(rotated(-33.f, 0.9f, 0.05f, -0.05f));  // no mirrored copy of the box in view
  cases.push_back(rotated(0.f, 1.4f, -0.12f, 0.08f));
  Augmentation mixed = rotated(12.f, 1.1f, 0.05f, 0.1f);
  mixed.quarter_turns = 1;
  mixed.mirror_lr = true;
  cases.push_back(mixed);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(fmt::format("case {}", i));
    const auto moved = augment_boxes(cases[i], box, w, h);
    ASSERT_TRUE(moved.has_value());
    const auto pic = augment_picture(cases[i], picture, w, h, 3);
    const auto m = augment_mask(cases[i], mask, w, h);
    ASSERT_EQ(pic.width, m.width);
    ASSERT_EQ(pic.height, m.height);
    int lx = INT32_MAX, hx = -1, ly = INT32_MAX, hy = -1;
    size_t disagree = 0, inside = 0;
    for (uint32_t y = 0; y < m.height; ++y)
      for (uint32_t x = 0; x < m.width; ++x) {
        const size_t k = size_t(y) * m.width + x;
        ASSERT_LE(m.bytes[k], 1);  // a 0/1 mask stays 0/1
        const bool lit = pic.bytes[k * 3] >= 128;
        if (lit) {
          lx = std::min(lx, int(x));
          hx = std::max(hx, int(x) + 1);
          ly = std::min(ly, int(y));
          hy = std::max(hy, int(y) + 1);
        }
        disagree += lit != (m.bytes[k] == 1);
        inside += lit;
      }
    // A turned box is the upright box around its turned corners: the lit pixels reach it.
    EXPECT_NEAR(lx, moved->x1, 1.0);
    EXPECT_NEAR(hx, moved->x2, 1.0);
    EXPECT_NEAR(ly, moved->y1, 1.0);
    EXPECT_NEAR(hy, moved->y2, 1.0);
    EXPECT_LT(disagree, inside / 20 + 4) << "mask and picture drifted apart";
  }
}

TEST(AugmentGeometry, BoxesAreClippedAndSmallOnesDropped) {
  const uint32_t w = 100, h = 50;
  const AugmentBox whole{0, 0, 100, 50};
  for (int t = 0; t < 4; ++t) {
    Augmentation a;
    a.quarter_turns = uint8_t(t);
    a.mirror_lr = t == 1;
    a.mirror_ud = t == 3;
    const auto g = augmentation_matrix(a, w, h);
    EXPECT_EQ(augment_boxes(a, whole, w, h), (AugmentBox{0, 0, float(g.out_width), float(g.out_height)})) << t;
  }
  EXPECT_EQ(augment_boxes(Augmentation{}, AugmentBox{10, 10, 11, 30}, w, h), std::nullopt);  // 1 px wide
  const Augmentation right = rotated(0.f, 1.f, 0.2f, 0.f);                                   // 20 px right
  EXPECT_EQ(augment_boxes(right, AugmentBox{70, 10, 90, 20}, w, h), (AugmentBox{90, 10, 100, 20}));
  EXPECT_EQ(augment_boxes(right, AugmentBox{75, 10, 95, 20}, w, h), std::nullopt);  // 25 % left inside
  EXPECT_EQ(augment_boxes(right, AugmentBox{10, 10, 30, 20}, w, h), (AugmentBox{30, 10, 50, 20}));
}

// OpenCV's warpAffine with the inverse map, linear weights and reflect-101 borders is the
// oracle for pictures; nearest for masks.
TEST(AugmentGeometry, WarpsAgreeWithOpenCv) {
  const uint32_t w = 157, h = 101;
  const auto p = smooth_rgb(w, h);
  std::vector<uint8_t> mask(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) mask[size_t(y) * w + x] = uint8_t(((x / 9) + (y / 7)) % 3);
  Augmentation turned = rotated(-17.f, 0.85f, 0.07f, -0.1f);
  turned.quarter_turns = 1;
  turned.mirror_ud = true;
  const Augmentation cases[] = {rotated(13.f, 1.f, 0.f, 0.f), rotated(-29.f, 1.3f, 0.1f, 0.05f), turned};
  for (const auto& a : cases) {
    const auto g = augmentation_matrix(a, w, h);
    const float d = g.m00 * g.m11 - g.m01 * g.m10;
    const std::string inv =
        fmt::format("M = np.array([[{},{},{}],[{},{},{}]], np.float64)", double(g.m11 / d), double(-g.m01 / d),
                    double((g.m01 * g.m12 - g.m02 * g.m11) / d), double(-g.m10 / d), double(g.m00 / d),
                    double((g.m02 * g.m10 - g.m12 * g.m00) / d));
    const std::string size = fmt::format("({}, {})", g.out_width, g.out_height);
    const auto peer = test::run_opencv<uint8_t>(
        inv + "\nimg = np.frombuffer(src, np.uint8).reshape(" + std::to_string(h) + "," + std::to_string(w) +
            ",3)\nout = cv2.warpAffine(img, M, " + size +
            ", flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_REFLECT_101)",
        p.data(), p.size());
    const auto ours = augment_picture(a, p, w, h, 3);
    ASSERT_EQ(peer.size(), ours.bytes.size());
    for (size_t i = 0; i < peer.size(); ++i)
      ASSERT_LE(std::abs(int(peer[i]) - int(ours.bytes[i])), 2) << "value " << i;

    const auto peer_mask = test::run_opencv<uint8_t>(
        inv + "\nimg = np.frombuffer(src, np.uint8).reshape(" + std::to_string(h) + "," + std::to_string(w) +
            ")\nout = cv2.warpAffine(img, M, " + size +
            ", flags=cv2.INTER_NEAREST | cv2.WARP_INVERSE_MAP, borderMode=cv2.BORDER_REFLECT_101)",
        mask.data(), mask.size());
    const auto our_mask = augment_mask(a, mask, w, h);
    ASSERT_EQ(peer_mask.size(), our_mask.bytes.size());
    // OpenCV rounds positions in 1/1024 px steps: a pixel whose source lies a hair from a
    // half may round the other way.
    size_t differ = 0;
    for (size_t i = 0; i < peer_mask.size(); ++i) differ += peer_mask[i] != our_mask.bytes[i];
    EXPECT_LT(differ, peer_mask.size() / 200);
  }
}

}  // namespace
}  // namespace zorq::imaging
