#include "imaging/edges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/row_kernels.h"
#include "imaging/threshold.h"
#include "opencv_peer.h"
#include "support/test_util.h"

namespace zorq::imaging {
namespace {

template <class F>
Gray make_gray(size_t w, size_t h, F value) {
  Gray g{std::vector<uint8_t>(w * h), w, h};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) g.pixels[y * w + x] = uint8_t(value(x, y));
  return g;
}

// Discs, bars and noise: gradients in every direction, on and off the sector boundaries.
Gray busy_picture(size_t w, size_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 6.0);
  return make_gray(w, h, [&](size_t x, size_t y) {
    double v = 60.0;
    if (std::hypot(double(x) - 0.3 * double(w), double(y) - 0.4 * double(h)) < 0.2 * double(w)) v = 190.0;
    if (double(x) + 0.7 * double(y) > 0.9 * double(w) && double(x) + 0.7 * double(y) < 1.1 * double(w)) v = 140.0;
    return std::clamp(v + noise(rng), 0.0, 255.0);
  });
}

TEST(Gradients, StepGivesItsHeightBesideItAndCannyKeepsTheFurtherColumn) {
  const Gray g = make_gray(20, 12, [](size_t x, size_t) { return x >= 10 ? 100 : 0; });
  const Gradients gr = gradients(g, 0.f);
  for (size_t y = 0; y < 12; ++y)
    for (size_t x = 0; x < 20; ++x) {
      const float want = (x == 9 || x == 10) ? 100.f : 0.f;
      ASSERT_EQ(gr.magnitude[y * 20 + x], want) << x << "," << y;
      ASSERT_EQ(gr.gx[y * 20 + x], want);
      ASSERT_EQ(gr.gy[y * 20 + x], 0.f);
    }
  const auto edges = canny_edges(g, 0.f, 20.f, 50.f);
  for (size_t y = 0; y < 12; ++y)
    for (size_t x = 0; x < 20; ++x) ASSERT_EQ(edges[y * 20 + x], x == 10 ? 1 : 0) << x << "," << y;
}

TEST(Gradients, DownwardBrightnessGivesPositiveGy) {
  const Gray g = make_gray(8, 8, [](size_t, size_t y) { return y >= 4 ? 80 : 0; });
  const Gradients gr = gradients(g, 0.f);
  EXPECT_EQ(gr.gy[3 * 8 + 5], 80.f);
  EXPECT_EQ(gr.gx[3 * 8 + 5], 0.f);
}

// Without smoothing the operator is OpenCV's 3x3 Sobel with replicated borders, over 4.
TEST(Gradients, MatchOpenCvSobelWithReplicatedBorders) {
  const size_t W = 37, H = 23;
  const Gray g = busy_picture(W, H, 3);
  const auto peer = test::run_opencv<float>(
      "img = np.frombuffer(src, np.uint8).reshape(" + std::to_string(H) + "," + std::to_string(W) +
          ")\nout = np.concatenate([cv2.Sobel(img, cv2.CV_32F, 1, 0, ksize=3, borderType=cv2.BORDER_REPLICATE).ravel(),"
          " cv2.Sobel(img, cv2.CV_32F, 0, 1, ksize=3, borderType=cv2.BORDER_REPLICATE).ravel()]) / 4",
      g.pixels.data(), g.pixels.size());
  ASSERT_EQ(peer.size(), 2 * W * H);
  const Gradients gr = gradients(g, 0.f);
  for (size_t i = 0; i < W * H; ++i) {
    ASSERT_EQ(gr.gx[i], peer[i]) << i;
    ASSERT_EQ(gr.gy[i], peer[W * H + i]) << i;
  }
}

// Smoothing compensation: s = max(1, sigma * sqrt(2 pi) / 2).
TEST(Gradients, SmoothedComponentsAreScaledByTheCompensation) {
  const Gray g = busy_picture(40, 30, 5);
  struct Case {
    float sigma;
    float scale;
  };
  for (const Case c : {Case{0.5f, 1.f}, Case{2.f, 2.5066283f}, Case{7.f, 8.773199f}}) {
    std::vector<float> f(g.pixels.begin(), g.pixels.end());
    const std::vector<float> b = gaussian_blur(f, 40, 30, c.sigma);
    const Gradients gr = gradients(g, c.sigma);
    for (int64_t y = 0; y < 30; ++y)
      for (int64_t x = 0; x < 40; ++x) {
        auto p = [&](int64_t xx, int64_t yy) {
          return b[size_t(std::clamp<int64_t>(yy, 0, 29) * 40 + std::clamp<int64_t>(xx, 0, 39))];
        };
        const float gx = ((2.f * p(x + 1, y) + p(x + 1, y - 1) + p(x + 1, y + 1)) -
                          (2.f * p(x - 1, y) + p(x - 1, y - 1) + p(x - 1, y + 1))) *
                         0.25f;
        const float gy = ((2.f * p(x, y + 1) + p(x - 1, y + 1) + p(x + 1, y + 1)) -
                          (2.f * p(x, y - 1) + p(x - 1, y - 1) + p(x + 1, y - 1))) *
                         0.25f;
        const size_t i = size_t(y * 40 + x);
        ASSERT_EQ(gr.gx[i], c.scale > 1.f ? gx * c.scale : gx) << "sigma " << c.sigma << " at " << x << "," << y;
        ASSERT_EQ(gr.gy[i], c.scale > 1.f ? gy * c.scale : gy) << "sigma " << c.sigma << " at " << x << "," << y;
      }
  }
}

TEST(Gradients, MagnitudeIsTheHypotOfTheComponents) {
  const Gray g = busy_picture(64, 48, 7);
  const Gradients gr = gradients(g, 1.3f);
  for (size_t i = 0; i < gr.magnitude.size(); ++i) ASSERT_EQ(gr.magnitude[i], std::hypot(gr.gx[i], gr.gy[i])) << i;
}

TEST(Gradients, StrengthBytesAreTheRoundedMagnitude) {
  // A full black-to-white step gives 255 beside it; the busy picture gives fractions.
  const Gray steep = make_gray(6, 3, [](size_t x, size_t) { return x < 3 ? 0 : 255; });
  const Gray busy = busy_picture(67, 45, 3);
  for (const Gray* g : {&steep, &busy})
    for (float sigma : {0.f, 1.4f}) {
      SCOPED_TRACE(sigma);
      const Gradients gr = gradients(*g, sigma);
      std::vector<uint8_t> want;
      for (float m : gr.magnitude) want.push_back(uint8_t(std::min(std::round(m), 255.f)));
      EXPECT_EQ(gradient_strength(*g, sigma), want);
    }
  EXPECT_EQ(gradient_strength(make_gray(1, 1, [](size_t, size_t) { return 9; }), 1.f), std::vector<uint8_t>{0});
  EXPECT_TRUE(gradient_strength(Gray{{}, 0, 0}, 1.f).empty());
}

TEST(Gradients, TinyAndEmptyPlanes) {
  const Gradients one = gradients(make_gray(1, 1, [](size_t, size_t) { return 77; }), 0.f);
  EXPECT_EQ(std::vector<float>(one.magnitude.begin(), one.magnitude.end()), std::vector<float>{0.f});
  EXPECT_EQ(std::vector<float>(one.gx.begin(), one.gx.end()), std::vector<float>{0.f});
  const Gradients none = gradients(Gray{{}, 0, 0}, 1.f);
  EXPECT_TRUE(none.magnitude.empty() && none.gx.empty() && none.gy.empty());
  EXPECT_TRUE(canny_edges(Gray{{}, 5, 0}, 0.f, 1.f, 2.f).empty());
}

// Frame after frame of one size: the next frame's planes are the last one's, pages in place,
// and every value is its own, none left from the frame before.
TEST(Gradients, TheNextFrameReusesThePlanesAndOverwritesThemWhole) {
  constexpr size_t W = 1920, H = 1080;
  { const Gradients busy = gradients(busy_picture(W, H, 3), 1.f); }
  const Gray flat = make_gray(W, H, [](size_t, size_t) { return 90; });
  const long before = test::minor_faults();
  const Gradients g = gradients(flat, 0.f);
  // Three float planes faulted in afresh take 3 * W * H * 4 / 4096, some 6,000 faults.
  EXPECT_LT(test::minor_faults() - before, long(W * H * 4 / 4096)) << "the planes were faulted in again";
  for (size_t i = 0; i < W * H; ++i) {
    ASSERT_EQ(g.magnitude[i], 0.f) << i;
    ASSERT_EQ(g.gx[i], 0.f) << i;
    ASSERT_EQ(g.gy[i], 0.f) << i;
  }
}

TEST(CannyEdges, UniformPlaneHasNoEdgesUnlessHighIsZero) {
  const Gray g = make_gray(9, 7, [](size_t, size_t) { return 120; });
  const auto gr = gradients(g, 1.f);
  for (float m : gr.magnitude) ASSERT_EQ(m, 0.f);
  const auto none = canny_edges(g, 1.f, 0.f, 0.5f);
  EXPECT_EQ(std::count(none.begin(), none.end(), 1), 0);
  const auto all = canny_edges(g, 0.f, 0.f, 0.f);
  EXPECT_EQ(std::count(all.begin(), all.end(), 1), 63);
}

// A literal rendering of the suppression rule (angle by atan2 in degrees) on our own
// gradients, then the shared hysteresis: canny_edges must agree pixel for pixel.
std::vector<uint8_t> reference_canny(const Gray& g, float sigma, float low, float high) {
  const Gradients gr = gradients(g, sigma);
  const int64_t w = int64_t(g.width), h = int64_t(g.height);
  std::vector<float> sup(gr.magnitude.size(), 0.f);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const size_t i = size_t(y * w + x);
      const float m = gr.magnitude[i];
      if (m < low) continue;
      float t = std::fmod(std::atan2(gr.gy[i], gr.gx[i]) * 57.29578f, 180.f);
      if (t < 0.f) t += 180.f;
      int dx = 1, dy = 0;
      if (t >= 22.5f && t < 67.5f) dx = 1, dy = 1;
      if (t >= 67.5f && t < 112.5f) dx = 0, dy = 1;
      if (t >= 112.5f && t < 157.5f) dx = -1, dy = 1;
      auto at = [&](int64_t xx, int64_t yy) {
        return xx < 0 || yy < 0 || xx >= w || yy >= h ? 0.f : gr.magnitude[size_t(yy * w + xx)];
      };
      const float f = at(x + dx, y + dy), b = at(x - dx, y - dy);
      sup[i] = f < m && b <= m ? m : 0.f;
    }
  return hysteresis_mask(sup, g.width, g.height, std::max(low, 1.1754944e-38f), high);
}

TEST(CannyEdges, AgreesWithTheLiteralRuleOnBusyPictures) {
  struct Case {
    float sigma, low, high;
  };
  for (const Case c : {Case{0.f, 20.f, 50.f}, Case{1.2f, 5.f, 30.f}, Case{2.f, 0.f, 10.f}, Case{0.7f, -3.f, 80.f}}) {
    const Gray g = busy_picture(90, 70, 11);
    ASSERT_EQ(canny_edges(g, c.sigma, c.low, c.high), reference_canny(g, c.sigma, c.low, c.high))
        << "sigma " << c.sigma << " low " << c.low;
    // Tall enough for several row chunks, whose borders need the rows of their neighbours.
    std::mt19937 rng(12);
    std::normal_distribution<double> noise(0.0, 5.0);
    const Gray tall = make_gray(33, 5000, [&](size_t x, size_t y) {
      const bool light = (int(0.37 * double(x) + 0.23 * double(y)) + int(y / 11)) % 2;
      return std::clamp((light ? 180.0 : 60.0) + noise(rng), 0.0, 255.0);
    });
    ASSERT_EQ(canny_edges(tall, c.sigma, c.low, c.high), reference_canny(tall, c.sigma, c.low, c.high))
        << "tall, sigma " << c.sigma << " low " << c.low;
  }
}

// A faint meander up and down a tall picture, lit by one strong spot at its far end: the
// edge must follow it through every band of rows the work is split into, up and down.
TEST(CannyEdges, WeakChainFollowedAcrossTheWholeHeight) {
  constexpr size_t kW = 47, kH = 7000;
  auto on_path = [](size_t x, size_t y) {
    if (y < 100 || y >= kH - 100 || x < 5 || x > 37) return false;
    const size_t col = (x - 5) % 10, turn = (x - 5) / 10;
    if (col < 3) return true;  // stripes at 5, 15, 25, 35
    // Joined alternately at the bottom and at the top.
    return turn % 2 == 0 ? y >= kH - 104 : y < 104;
  };
  const Gray g = make_gray(kW, kH, [&](size_t x, size_t y) {
    if (x >= 35 && x < 41 && y >= kH - 110 && y < kH - 100) return 250;  // the strong spot
    return on_path(x, y) ? 100 : 80;
  });
  const auto edges = canny_edges(g, 0.f, 10.f, 40.f);
  EXPECT_GT(std::count(edges.begin(), edges.end(), 1), 40000);
  EXPECT_EQ(edges[150 * kW + 5], 1);  // the first stripe's edge, at the far top
  EXPECT_EQ(edges, reference_canny(g, 0.f, 10.f, 40.f));
}

// Gradients at exactly 45 and 135 degrees and ties between neighbours: diagonal steps
// both ways, and a corner.
TEST(CannyEdges, DiagonalStepsFollowTheLiteralRule) {
  const Gray down = make_gray(30, 30, [](size_t x, size_t y) { return x > y ? 200 : 10; });
  const Gray up = make_gray(30, 30, [](size_t x, size_t y) { return x + y > 29 ? 200 : 10; });
  const Gray corner = make_gray(30, 30, [](size_t x, size_t y) { return x > 12 && y > 9 ? 200 : 10; });
  for (const Gray* g : {&down, &up, &corner}) {
    const auto edges = canny_edges(*g, 0.f, 10.f, 40.f);
    EXPECT_GT(std::count(edges.begin(), edges.end(), 1), 25);
    EXPECT_EQ(edges, reference_canny(*g, 0.f, 10.f, 40.f));
  }
}

// The vector path (eight pixels at a time, exact magnitudes only where they can reach `low`)
// against the plain one and the literal rule: widths around the vector width, one and two
// columns, and steps whose magnitude lands exactly on `low`.
TEST(CannyEdges, VectorPathAgreesOnEveryWidthAndAtTheThreshold) {
  struct Case {
    size_t w, h;
    float sigma, low, high;
    int step;  // 0: the busy picture, else a vertical step of this height at w / 2
  };
  const Case cases[] = {{1, 9, 0.f, 5.f, 20.f, 0},    {2, 11, 1.2f, 5.f, 20.f, 0},  {7, 13, 0.f, 10.f, 30.f, 0},
                        {9, 10, 0.f, 10.f, 30.f, 0},  {17, 12, 1.5f, 4.f, 20.f, 0}, {26, 20, 0.f, 0.f, 15.f, 0},
                        {41, 19, 0.f, 20.f, 20.f, 20}, {41, 19, 0.f, 20.5f, 20.5f, 20}, {33, 8, 1.f, 6.f, 6.f, 0},
                        {12, 1, 0.f, 3.f, 9.f, 0}};
  for (const Case& c : cases) {
    const Gray g = c.step ? make_gray(c.w, c.h, [&](size_t x, size_t) { return x >= c.w / 2 ? 50 + c.step : 50; })
                          : busy_picture(c.w, c.h, uint32_t(c.w));
    const auto want = reference_canny(g, c.sigma, c.low, c.high);
    for (const bool simd : {true, false}) {
      kernels::set_simd(simd);
      const auto edges = canny_edges(g, c.sigma, c.low, c.high);
      const EdgeGradients both = canny_with_gradients(g, c.sigma, c.low, c.high);
      kernels::set_simd(true);
      EXPECT_EQ(edges, want) << c.w << "x" << c.h << " low " << c.low << " simd " << simd;
      EXPECT_EQ(both.edges, want) << c.w << "x" << c.h << " low " << c.low << " simd " << simd;
      const Gradients grad = gradients(g, c.sigma);
      EXPECT_TRUE(std::ranges::equal(both.gx, grad.gx)) << c.w << "x" << c.h;
      EXPECT_TRUE(std::ranges::equal(both.gy, grad.gy)) << c.w << "x" << c.h;
    }
    if (c.step) {
      EXPECT_EQ(std::count(want.begin(), want.end(), 1), c.low <= float(c.step) ? int(c.h) : 0);
    }
  }
}

TEST(CannyEdges, SameBytesWithOneOrEightThreads) {
  const Gray g = busy_picture(301, 157, 21);
  Gradients a, b;
  std::vector<uint8_t> ea, eb, sa, sb;
  {
    ComputeThreadLimit limit(1);
    a = gradients(g, 1.5f);
    ea = canny_edges(g, 1.5f, 10.f, 30.f);
    sa = gradient_strength(g, 1.5f);
  }
  {
    ComputeThreadLimit limit(8);
    b = gradients(g, 1.5f);
    eb = canny_edges(g, 1.5f, 10.f, 30.f);
    sb = gradient_strength(g, 1.5f);
  }
  EXPECT_EQ(a.magnitude, b.magnitude);
  EXPECT_EQ(a.gx, b.gx);
  EXPECT_EQ(a.gy, b.gy);
  EXPECT_EQ(ea, eb);
  EXPECT_EQ(sa, sb);
}

TEST(CannyWithGradients, IsCannyEdgesBesideGradientsBitForBit) {
  for (const float sigma : {0.f, 1.5f, 4.f}) {
    for (const size_t threads : {size_t(1), size_t(8)}) {
      ComputeThreadLimit limit(threads);
      const Gray g = busy_picture(301, 157, 5);
      const EdgeGradients both = canny_with_gradients(g, sigma, 10.f, 30.f);
      const Gradients grad = gradients(g, sigma);
      EXPECT_EQ(both.edges, canny_edges(g, sigma, 10.f, 30.f)) << sigma << " " << threads;
      EXPECT_TRUE(std::ranges::equal(both.gx, grad.gx)) << sigma << " " << threads;
      EXPECT_TRUE(std::ranges::equal(both.gy, grad.gy)) << sigma << " " << threads;
    }
  }
  const EdgeGradients none = canny_with_gradients(Gray{{}, 0, 0}, 1.f, 10.f, 30.f);
  EXPECT_TRUE(none.edges.empty() && none.gx.empty() && none.gy.empty());
}

// Planes left from a larger picture, then from one of the same size, give a fresh result.
TEST(CannyWithGradients, ReusedPlanesGiveTheSameResult) {
  EdgeGradients reused = canny_with_gradients(busy_picture(320, 200, 6), 1.f, 10.f, 30.f);
  for (uint32_t seed : {7u, 8u}) {
    const Gray g = busy_picture(301, 157, seed);
    canny_with_gradients(g, 1.5f, 10.f, 30.f, reused);
    const EdgeGradients fresh = canny_with_gradients(g, 1.5f, 10.f, 30.f);
    EXPECT_EQ(reused.edges, fresh.edges) << seed;
    EXPECT_EQ(reused.gx, fresh.gx) << seed;
    EXPECT_EQ(reused.gy, fresh.gy) << seed;
  }
  canny_with_gradients(Gray{{}, 0, 0}, 1.f, 10.f, 30.f, reused);
  EXPECT_TRUE(reused.edges.empty() && reused.gx.empty() && reused.gy.empty());
}

}  // namespace
}  // namespace zorq::imaging
