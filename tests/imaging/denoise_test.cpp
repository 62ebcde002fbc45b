#include "imaging/denoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/opencv_peer.h"

namespace zorq::imaging {
namespace {

std::vector<uint8_t> noisy(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i / 7 % 50) * 3 + rng() % 100);
  return v;
}

// The clamped window's median counted straight from the definition: the sample count of
// each source pixel is (window columns reading it) x (window rows reading it).
std::vector<uint8_t> median_reference(const std::vector<uint8_t>& p, size_t w, size_t h, uint64_t r) {
  auto reads = [r](size_t at, size_t i, size_t n) -> uint64_t {
    // offsets d in -r..r with clamp(at + d) == i
    const int64_t lo = int64_t(at) - int64_t(r), hi = int64_t(at) + int64_t(r);
    if (i == 0 && n == 1) return 2 * r + 1;
    if (i == 0) return lo <= 0 ? uint64_t(std::min<int64_t>(0, hi) - lo + 1) : 0;
    if (i == n - 1) return hi >= int64_t(n - 1) ? uint64_t(hi - std::max<int64_t>(int64_t(n - 1), lo) + 1) : 0;
    return int64_t(i) >= lo && int64_t(i) <= hi ? 1 : 0;
  };
  std::vector<uint8_t> out(w * h);
  const uint64_t k = (2 * r + 1) * (2 * r + 1) / 2;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      std::array<uint64_t, 256> hist{};
      for (size_t sy = 0; sy < h; ++sy)
        for (size_t sx = 0; sx < w; ++sx) hist[p[sy * w + sx]] += reads(x, sx, w) * reads(y, sy, h);
      uint64_t seen = 0;
      size_t m = 0;
      while (seen + hist[m] <= k) seen += hist[m++];
      out[y * w + x] = uint8_t(m);
    }
  return out;
}

TEST(MedianFilter, MatchesTheClampedWindowDefinition) {
  struct Case {
    size_t w, h;
    uint64_t r;
  };
  // 75 and 64 wide: the 5 x 5 median's blocks of 32 read the rows in place between the ends,
  // and at 64 the last whole block still reaches past the row. Larger windows go by column
  // histograms in stripes of columns and bands of rows (700 wide, 300 high, 330 wide with
  // windows wider than the picture).
  const Case cases[] = {{9, 7, 1},   {9, 7, 2},    {9, 7, 4},     {9, 7, 50},    {9, 7, 1000}, {75, 6, 2},
                        {64, 5, 2},  {1, 6, 2},    {6, 1, 3},     {1, 1, 5},     {700, 3, 5},  {16, 300, 6},
                        {330, 2, 127}, {330, 2, 128}};
  for (const Case& c : cases) {
    const auto p = noisy(c.w * c.h, uint32_t(c.w + 13 * c.h + c.r));
    EXPECT_EQ(median_filter(p, c.w, c.h, c.r), median_reference(p, c.w, c.h, c.r))
        << c.w << "x" << c.h << " radius " << c.r;
  }
}

TEST(MedianFilter, DefinitionExamples) {
  const auto p = noisy(35, 1);
  EXPECT_EQ(median_filter(p, 7, 5, 0), p);
  // A lone white pixel on black goes; a straight edge between two flat areas stays put.
  std::vector<uint8_t> dot(25, 0);
  dot[12] = 255;
  EXPECT_EQ(median_filter(dot, 5, 5, 1), std::vector<uint8_t>(25, 0));
  std::vector<uint8_t> edge(30);
  for (size_t i = 0; i < 30; ++i) edge[i] = i % 6 < 3 ? 20 : 220;
  EXPECT_EQ(median_filter(edge, 6, 5, 1), edge);
  // At a corner the window holds the corner four times, its neighbours twice, the diagonal
  // once: 10 10 10 10 100 100 100 100 255 has 100 in the middle.
  EXPECT_EQ(median_filter(std::vector<uint8_t>{100, 10, 10, 255}, 2, 2, 1)[0], 100);
  // A nearly flat plane puts almost every sample of the window on one level: 255^2 of them
  // at radius 127, and 257^2 at 128, more than 16-bit counts hold.
  std::vector<uint8_t> flat(63, 100);
  flat[31] = 200;
  flat[5] = 0;
  for (const size_t r : {size_t(127), size_t(128)})
    EXPECT_EQ(median_filter(flat, 9, 7, r), median_reference(flat, 9, 7, r)) << "radius " << r;
  // A huge radius is cut to what the sample count can hold, without walking the window.
  EXPECT_EQ(median_filter(std::vector<uint8_t>{100, 10, 10, 255}, 2, 2, SIZE_MAX),
            median_filter(std::vector<uint8_t>{100, 10, 10, 255}, 2, 2, (size_t(1) << 31) - 1));
}

TEST(MedianDenoise, AgreesWithOpenCvMedianBlur) {
  const size_t w = 83, h = 61;
  const auto rgb = noisy(w * h * 3, 4);
  // OpenCV repeats the edge pixels too, so the bytes must agree exactly.
  const auto peer = test::run_opencv<uint8_t>("img = np.frombuffer(src, np.uint8).reshape(" + std::to_string(h) +
                                                  "," + std::to_string(w) +
                                                  ",3)\nout = np.concatenate([cv2.medianBlur(img, k).ravel() for k "
                                                  "in (3, 5, 7, 15)])",
                                              rgb.data(), rgb.size());
  ASSERT_EQ(peer.size(), 4 * rgb.size());
  size_t at = 0;
  for (int64_t r : {1, 2, 3, 7}) {
    EXPECT_EQ(median_denoise(rgb, w, h, r), std::vector<uint8_t>(peer.begin() + long(at), peer.begin() + long(at + rgb.size())))
        << "radius " << r;
    at += rgb.size();
  }
  EXPECT_EQ(median_denoise(rgb, w, h, -3), rgb);
}

TEST(StridedChannel, TakesEveryStepFromTheStart) {
  const std::vector<uint8_t> b{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(strided_channel(b, 0, 3), (std::vector<uint8_t>{1, 4, 7}));
  EXPECT_EQ(strided_channel(b, 2, 3), (std::vector<uint8_t>{3, 6}));
  EXPECT_EQ(strided_channel(b, 1, 1), (std::vector<uint8_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(strided_channel(b, 7, 3).empty());
  EXPECT_THROW(strided_channel(b, 0, 0), Bug);
}

TEST(UnsharpMask, AgreesWithOpenCvBlurAndTheSharpeningRule) {
  const size_t w = 57, h = 43;
  const auto rgb = noisy(w * h * 3, 6);
  struct Case {
    float radius, amount, threshold;
  };
  const Case cases[] = {{1.f, 1.f, 0.f}, {2.5f, 0.7f, 10.f}, {0.1f, 3.f, 4.f}};
  std::string py = "img = np.frombuffer(src, np.uint8).reshape(" + std::to_string(h) + "," + std::to_string(w) +
                   ",3).astype(np.float32)\nres = []\nfor s, a, t in (";
  for (const Case& c : cases) {
    const float s = std::max(c.radius, 0.3f);
    py += "(" + std::to_string(s) + "," + std::to_string(c.amount) + "," + std::to_string(c.threshold) + "),";
  }
  py +=
      "):\n  k = 2 * max(int(np.ceil(np.float32(3) * np.float32(s))), 1) + 1\n"
      "  b = cv2.GaussianBlur(img, (k, k), s, borderType=cv2.BORDER_REFLECT_101)\n"
      "  d = img - b\n  v = np.where(np.abs(d) >= t, img + a * d, img)\n"
      "  res.append(np.clip(np.floor(v + 0.5), 0, 255).astype(np.uint8).ravel())\nout = np.concatenate(res)";
  const auto peer = test::run_opencv<uint8_t>(py, rgb.data(), rgb.size());
  ASSERT_EQ(peer.size(), 3 * rgb.size());
  for (size_t c = 0; c < 3; ++c) {
    const auto ours = unsharp_mask(rgb, w, h, cases[c].radius, cases[c].amount, cases[c].threshold);
    size_t differ = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
      const int d = std::abs(int(ours[i]) - int(peer[c * rgb.size() + i]));
      // The blurs differ in the last float bits: a half or a threshold may fall either way.
      ASSERT_LE(d, cases[c].threshold > 0 ? int(cases[c].amount * cases[c].threshold) + 2 : 1) << "case " << c << " at " << i;
      differ += d != 0;
    }
    EXPECT_LT(differ, rgb.size() / 100) << "case " << c;
  }
}

TEST(UnsharpMask, EachChannelIsSharpenedAgainstItsGaussianBlur) {
  // The rule spelled out with the library's own blur of each channel plane: the same bytes.
  const size_t w = 45, h = 31;
  const auto rgb = noisy(w * h * 3, 17);
  for (float radius : {0.3f, 1.f, 4.f, 20.f}) {
    std::vector<uint8_t> expected(rgb.size());
    for (size_t c = 0; c < 3; ++c) {
      const auto plane = strided_channel(rgb, c, 3);
      const std::vector<float> values(plane.begin(), plane.end());
      const auto blurred = gaussian_blur(values, w, h, radius);
      for (size_t i = 0; i < plane.size(); ++i) {
        const float d = values[i] - blurred[i];
        expected[3 * i + c] = to_u8(std::abs(d) >= 3.f ? values[i] + 1.5f * d : values[i]);
      }
    }
    EXPECT_EQ(unsharp_mask(rgb, w, h, radius, 1.5f, 3.f), expected) << "radius " << radius;
  }
}

// Tall pictures are blurred in bands of rows, each band reading rows of its neighbours
// (and reflected ones at the ends): the bands must meet without a seam.
TEST(UnsharpMask, BandsOfRowsMeetWithoutASeam) {
  struct Case {
    size_t w, h;
    float radius;
  };
  for (const Case c : {Case{6, 900, 1.f}, Case{5, 700, 3.f}, Case{3, 2000, 0.3f}, Case{7, 40, 10.f}}) {
    const auto rgb = noisy(c.w * c.h * 3, uint32_t(c.h));
    std::vector<uint8_t> expected(rgb.size());
    for (size_t ch = 0; ch < 3; ++ch) {
      const auto plane = strided_channel(rgb, ch, 3);
      const std::vector<float> values(plane.begin(), plane.end());
      const auto blurred = gaussian_blur(values, c.w, c.h, c.radius);
      for (size_t i = 0; i < plane.size(); ++i) expected[3 * i + ch] = to_u8(values[i] + 2.f * (values[i] - blurred[i]));
    }
    EXPECT_EQ(unsharp_mask(rgb, c.w, c.h, c.radius, 2.f, 0.f), expected) << c.w << "x" << c.h << " radius " << c.radius;
  }
}

TEST(UnsharpMask, Examples) {
  const size_t w = 12, h = 3;
  std::vector<uint8_t> step(w * h * 3);
  for (size_t i = 0; i < w * h; ++i) std::fill_n(step.begin() + long(3 * i), 3, uint8_t(i % w < 6 ? 20 : 230));
  EXPECT_EQ(unsharp_mask(step, w, h, 1.f, 0.f, 0.f), step);
  EXPECT_EQ(unsharp_mask(step, w, h, 1.f, 2.f, 300.f), step);
  // An overshoot on both sides of the edge, clamped, and flat ground left alone.
  const auto sharp = unsharp_mask(step, w, h, 1.f, 2.f, 0.f);
  EXPECT_EQ(sharp[3 * 5], 0);
  EXPECT_EQ(sharp[3 * 6], 255);
  EXPECT_EQ(sharp[3 * 0], 20);
  EXPECT_EQ(sharp[3 * 11], 230);
  const auto rgb = noisy(w * h * 3, 2);
  EXPECT_EQ(unsharp_mask(rgb, w, h, 0.1f, 1.5f, 0.f), unsharp_mask(rgb, w, h, 0.3f, 1.5f, 0.f));
  // A huge radius is bounded rather than allocating a kernel for it.
  EXPECT_EQ(unsharp_mask(rgb, w, h, 1e9f, 1.f, 0.f), unsharp_mask(rgb, w, h, 64.f, 1.f, 0.f));
}

TEST(BilateralDenoise, AgreesWithOpenCvOverTheSameDisc) {
  const size_t w = 71, h = 53;
  const auto rgb = noisy(w * h * 3, 12);
  // The mean channel difference against `strength` is OpenCV's summed difference against
  // three times it; the disc of radius R is OpenCV's d = 2R + 1.
  struct Case {
    float spread, strength;
    int R;
  };
  const Case cases[] = {{3.f, 25.f, 6}, {0.5f, 10.f, 1}, {6.f, 150.f, 12}};
  std::string py = "img = np.frombuffer(src, np.uint8).reshape(" + std::to_string(h) + "," + std::to_string(w) +
                   ",3)\nout = np.concatenate([cv2.bilateralFilter(img, 2 * r + 1, 3 * c, s, "
                   "borderType=cv2.BORDER_REPLICATE).ravel() for s, c, r in (";
  for (const Case& c : cases)
    py += "(" + std::to_string(c.spread) + "," + std::to_string(c.strength) + "," + std::to_string(c.R) + "),";
  py += ")])";
  const auto peer = test::run_opencv<uint8_t>(py, rgb.data(), rgb.size());
  ASSERT_EQ(peer.size(), 3 * rgb.size());
  for (size_t c = 0; c < 3; ++c) {
    const auto ours = bilateral_denoise(rgb, w, h, cases[c].spread, cases[c].strength);
    size_t differ = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
      ASSERT_LE(std::abs(int(ours[i]) - int(peer[c * rgb.size() + i])), 1) << "case " << c << " at " << i;
      differ += ours[i] != peer[c * rgb.size() + i];
    }
    EXPECT_LT(differ, rgb.size() / 100) << "case " << c;
  }
}

// The weighted average spelled out pixel by pixel: taps of the disc in raster order, each
// weighing its spatial weight times the range weight of the summed channel difference to
// the clamped neighbour, summed in that order.
std::vector<uint8_t> bilateral_reference(const std::vector<uint8_t>& rgb, int64_t w, int64_t h, float spread,
                                         float strength) {
  const int64_t R = std::clamp<int64_t>(int64_t(std::ceil(2.f * spread)), 1, 12);
  std::vector<uint8_t> out(rgb.size());
  auto at = [&](int64_t x, int64_t y, int64_t c) {
    return float(rgb[size_t((std::clamp<int64_t>(y, 0, h - 1) * w + std::clamp<int64_t>(x, 0, w - 1)) * 3 + c)]);
  };
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      float sum[3] = {}, weight = 0.f;
      for (int64_t dy = -R; dy <= R; ++dy)
        for (int64_t dx = -R; dx <= R; ++dx) {
          if (dx * dx + dy * dy > R * R) continue;
          const float ws = std::exp(-float(dx * dx + dy * dy) / (2.f * (spread * spread)));
          float k = 0.f;
          for (int64_t c = 0; c < 3; ++c) k += std::abs(at(x + dx, y + dy, c) - at(x, y, c));
          const float t = float(int(k)) / 3.f;
          const float wt = ws * std::exp(-(t * t) / (2.f * (strength * strength)));
          for (int64_t c = 0; c < 3; ++c) sum[c] += wt * at(x + dx, y + dy, c);
          weight += wt;
        }
      for (int64_t c = 0; c < 3; ++c) out[size_t((y * w + x) * 3 + c)] = to_u8(sum[c] / weight);
    }
  return out;
}

// Large pictures are filtered in tiles of columns and bands of rows, each reading its
// neighbours' pixels and sharing weights between mirrored taps: the same bytes as the sum
// taken pixel by pixel, with no seams.
TEST(BilateralDenoise, MatchesThePixelByPixelSumAcrossTiles) {
  struct Case {
    int64_t w, h;
    float spread, strength;
  };
  for (const Case c : {Case{300, 110, 3.f, 25.f}, Case{270, 100, 6.f, 150.f}, Case{257, 97, 0.5f, 10.f}}) {
    const auto rgb = noisy(size_t(c.w * c.h * 3), uint32_t(c.w + c.h));
    const auto ours = bilateral_denoise(rgb, size_t(c.w), size_t(c.h), c.spread, c.strength);
    const auto expected = bilateral_reference(rgb, c.w, c.h, c.spread, c.strength);
    ASSERT_EQ(ours.size(), expected.size());
    const auto differ = std::mismatch(ours.begin(), ours.end(), expected.begin()).first - ours.begin();
    EXPECT_EQ(differ, long(ours.size())) << c.w << "x" << c.h << " spread " << c.spread << ": pixel ("
                                         << differ / 3 % c.w << ", " << differ / 3 / c.w << ")";
  }
}

TEST(BilateralDenoise, WindowAndWeightBounds) {
  // One bright pixel at (20, 20) of a 41 x 41 grey picture: which pixels it reaches tells
  // the window.
  const size_t w = 41, h = 41;
  std::vector<uint8_t> dot(w * h * 3, 100);
  std::fill_n(dot.begin() + long((20 * w + 20) * 3), 3, uint8_t(200));
  auto at = [&](const PixelBytes& v, size_t x, size_t y) { return v[(y * w + x) * 3]; };
  const auto plus = bilateral_denoise(dot, w, h, 0.5f, 150.f);  // R = 1: the plus shape
  EXPECT_GT(at(plus, 21, 20), 100);
  EXPECT_EQ(at(plus, 21, 21), 100);
  EXPECT_GT(at(bilateral_denoise(dot, w, h, 0.6f, 150.f), 21, 21), 100);  // R = 2 takes the diagonal
  // Bright ground from a distance d around the centre: a huge spread still stops at 12.
  auto ring = [&](int64_t d2) {
    std::vector<uint8_t> v(w * h * 3, 100);
    for (int64_t y = 0; y < int64_t(h); ++y)
      for (int64_t x = 0; x < int64_t(w); ++x)
        if ((x - 20) * (x - 20) + (y - 20) * (y - 20) >= d2) std::fill_n(v.begin() + (y * int64_t(w) + x) * 3, 3, uint8_t(200));
    return v;
  };
  EXPECT_GT(at(bilateral_denoise(ring(144), w, h, 100.f, 150.f), 20, 20), 100);
  EXPECT_EQ(at(bilateral_denoise(ring(169), w, h, 100.f, 150.f), 20, 20), 100);
  const auto rgb = noisy(w * h * 3, 3);
  EXPECT_EQ(bilateral_denoise(rgb, w, h, 2.f, 0.1f), bilateral_denoise(rgb, w, h, 2.f, 0.5f));
}

TEST(DenoiseOps, UniformPicturesStayAndThreadsDoNotMatter) {
  const size_t w = 97, h = 65;
  std::vector<uint8_t> flat(w * h * 3);
  for (size_t i = 0; i < flat.size(); i += 3) flat[i] = 30, flat[i + 1] = 140, flat[i + 2] = 250;
  EXPECT_EQ(median_denoise(flat, w, h, 3), flat);
  EXPECT_EQ(bilateral_denoise(flat, w, h, 3.f, 25.f), flat);
  EXPECT_EQ(unsharp_mask(flat, w, h, 2.f, 3.f, 0.f), flat);

  const auto rgb = noisy(w * h * 3, 21);
  auto run = [&] {
    const auto median = median_denoise(rgb, w, h, 2);
    const auto bilateral = bilateral_denoise(rgb, w, h, 3.f, 25.f);
    return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(median.begin(), median.end()),
                                             median_filter(rgb, w * 3, h, 4),
                                             std::vector<uint8_t>(bilateral.begin(), bilateral.end()),
                                             unsharp_mask(rgb, w, h, 1.5f, 1.f, 2.f)};
  };
  std::vector<std::vector<uint8_t>> one, eight;
  {
    ComputeThreadLimit limit(1);
    one = run();
  }
  {
    ComputeThreadLimit limit(8);
    eight = run();
  }
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], eight[i]) << "operation " << i;
}

TEST(DenoiseOps, EmptyPicturesAndShortBuffers) {
  EXPECT_TRUE(median_filter({}, 0, 4, 1).empty());
  EXPECT_TRUE(median_denoise({}, 3, 0, 1).empty());
  EXPECT_TRUE(bilateral_denoise({}, 0, 0, 3.f, 25.f).empty());
  EXPECT_TRUE(unsharp_mask({}, 0, 2, 1.f, 1.f, 0.f).empty());
  const std::vector<uint8_t> few(11, 0);
  EXPECT_THROW(median_filter(few, 4, 3, 1), Bug);
  EXPECT_THROW(median_denoise(few, 2, 2, 1), Bug);
  EXPECT_THROW(bilateral_denoise(few, 2, 2, 3.f, 25.f), Bug);
  EXPECT_THROW(unsharp_mask(few, 2, 2, 1.f, 1.f, 0.f), Bug);
}

}  // namespace
}  // namespace zorq::imaging
