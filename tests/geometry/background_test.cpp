// The per-pixel background model: learning a still scene, objects entering and fading in,
// shadows, the strict sensitivity test and the limits on component variances.
#include "geometry/background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/error.h"

namespace zorq::geometry {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes flat(size_t pixels, uint8_t r, uint8_t g, uint8_t b) {
  Bytes out;
  for (size_t i = 0; i < pixels; ++i) out.insert(out.end(), {r, g, b});
  return out;
}

// A still gray scene with a little sensor noise, the same every run.
Bytes noisy_scene(uint32_t w, uint32_t h, std::mt19937& rng) {
  std::uniform_int_distribution<int> noise(-3, 3);
  Bytes out(size_t(w) * h * 3);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(100 + (i % 7) * 10 + noise(rng));
  return out;
}

size_t count_of(const PixelBytes& mask, uint8_t v) { return size_t(std::count(mask.begin(), mask.end(), v)); }

BackgroundParams settings(float absorb = 250, float sensitivity = 4, bool shadows = true, bool learn = true) {
  return {absorb, sensitivity, shadows, learn};
}

TEST(BackgroundModel, FirstFrameMakesOneComponentPerPixel) {
  BackgroundModel m = new_background_model(3, 2);
  EXPECT_EQ(m.cells.size(), 6u * 15);
  const Bytes px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const PixelBytes mask = update_background_model(m, px, settings());
  EXPECT_EQ(count_of(mask, 0), 6u);
  EXPECT_EQ(m.frames_seen, 1u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(m.counts[i], 1);
    const float* c = m.component(i, 0);
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[1], px[3 * i]);
    EXPECT_EQ(c[2], px[3 * i + 1]);
    EXPECT_EQ(c[3], px[3 * i + 2]);
    EXPECT_EQ(c[4], 225.0f);
  }
}

TEST(BackgroundModel, LearningOffKeepsTheModelEmpty) {
  BackgroundModel m = new_background_model(4, 4);
  for (uint8_t v : {10, 200, 30}) {
    const PixelBytes mask = update_background_model(m, flat(16, v, v, v), settings(250, 4, true, false));
    EXPECT_EQ(count_of(mask, 0), 16u);
  }
  EXPECT_EQ(m.frames_seen, 3u);
  EXPECT_TRUE(std::all_of(m.counts.begin(), m.counts.end(), [](uint8_t c) { return c == 0; }));
}

TEST(BackgroundModel, LearningRateStartsFastThenSettles) {
  const BackgroundParams p = settings(250);
  EXPECT_EQ(background_learning_rate(p, 1), 1.0f);
  EXPECT_EQ(background_learning_rate(p, 2), 0.5f);
  EXPECT_EQ(background_learning_rate(p, 29), 1.0f / 29.0f);
  const float steady = 1.0f - std::pow(0.9f, 1.0f / 250.0f);
  EXPECT_NEAR(steady, 0.000421f, 1e-6f);
  EXPECT_EQ(background_learning_rate(p, 100000), steady);
  EXPECT_EQ(background_learning_rate(p, 30), steady) << "the learning frames are over";
  // A rate steadier than the averaging one keeps it from the start.
  EXPECT_EQ(background_learning_rate(settings(1), 5), 0.2f);
  // below 1 acts as 1
  EXPECT_EQ(background_learning_rate(settings(0.25f), 100000), background_learning_rate(settings(1), 100000));
  EXPECT_EQ(background_learning_rate(settings(250, 4, true, false), 1), 0.0f);
}

TEST(BackgroundModel, StillSceneStaysBackgroundAndAnObjectIsForegroundUntilAbsorbed) {
  const uint32_t w = 40, h = 30;
  std::mt19937 rng(7);
  BackgroundModel m = new_background_model(w, h);
  const BackgroundParams p = settings(20);
  // Long enough for the rate to settle at its steady value (1 / n below it after ~190 frames).
  for (int f = 0; f < 250; ++f) {
    const PixelBytes mask = update_background_model(m, noisy_scene(w, h, rng), p);
    EXPECT_EQ(count_of(mask, 0), size_t(w) * h) << "frame " << f;
  }
  // A red square enters and stays.
  auto with_object = [&] {
    Bytes px = noisy_scene(w, h, rng);
    for (uint32_t y = 10; y < 20; ++y)
      for (uint32_t x = 10; x < 20; ++x) {
        uint8_t* q = px.data() + (size_t(y) * w + x) * 3;
        q[0] = 250, q[1] = 20, q[2] = 20;
      }
    return px;
  };
  PixelBytes mask = update_background_model(m, with_object(), p);
  EXPECT_EQ(count_of(mask, 255), 100u);
  EXPECT_EQ(mask[15 * w + 15], 255);
  EXPECT_EQ(mask[0], 0);
  // From 0.01 its weight grows by the steady rate; past 0.1 (~17 frames) it is background.
  int absorbed_at = -1;
  for (int f = 1; f < 200 && absorbed_at < 0; ++f) {
    mask = update_background_model(m, with_object(), p);
    if (count_of(mask, 255) == 0) absorbed_at = f;
  }
  EXPECT_GE(absorbed_at, 14);
  EXPECT_LE(absorbed_at, 22);
}

// An object that arrives once the learning frames are over stays foreground for about
// `absorb` frames, however young the model still is; one that arrives while the model is
// still learning the scene is averaged in quickly.
TEST(BackgroundModel, NewcomerAfterTheLearningFramesFadesInAtTheSteadyRate) {
  struct Case {
    float absorb;
    int arrives;                 // frames of the empty scene before the object
    std::vector<int> still_at;   // frames after its arrival where it is wholly foreground
    int gone_by;                 // a frame after its arrival by which it is background, or 0
  };
  const Case cases[] = {
      {250, 40, {5, 20, 200}, 0},
      {20, 40, {5, 12}, 30},
      {20, 300, {5, 12}, 30},
      {250, 8, {}, 5},
  };
  const uint32_t w = 40, h = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "absorb " << c.absorb << ", arriving after " << c.arrives);
    std::mt19937 rng(11);
    BackgroundModel m = new_background_model(w, h);
    const BackgroundParams p = settings(c.absorb);
    for (int f = 0; f < c.arrives; ++f) update_background_model(m, noisy_scene(w, h, rng), p);
    const int last = std::max(c.gone_by, c.still_at.empty() ? 0 : c.still_at.back());
    int gone_at = -1;
    for (int f = 0; f <= last; ++f) {
      Bytes px = noisy_scene(w, h, rng);
      for (uint32_t y = 10; y < 20; ++y)
        for (uint32_t x = 10; x < 20; ++x) {
          uint8_t* q = px.data() + (size_t(y) * w + x) * 3;
          q[0] = 250, q[1] = 20, q[2] = 20;
        }
      const PixelBytes mask = update_background_model(m, px, p);
      if (std::find(c.still_at.begin(), c.still_at.end(), f) != c.still_at.end()) {
        EXPECT_EQ(count_of(mask, 255), 100u) << f << " frames after";
        EXPECT_EQ(mask[15 * w + 15], 255) << f << " frames after";
      }
      if (gone_at < 0 && count_of(mask, 255) == 0) gone_at = f;
    }
    if (c.gone_by > 0) {
      EXPECT_GE(gone_at, 0) << "never faded in";
      EXPECT_LE(gone_at, c.gone_by);
    }
  }
}

TEST(BackgroundModel, DarkerCopyIsShadowOnlyWithShadowDetection) {
  struct Case {
    double factor;
    bool shadows;
    uint8_t want;
  };
  const Case cases[] = {
      {0.7, true, 127}, {0.7, false, 255}, {0.55, true, 127},
      {0.3, true, 255},  // too dark for a shadow
      {1.0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    BackgroundModel m = new_background_model(2, 1);
    const BackgroundParams p = settings(250, 4, c.shadows);
    for (int f = 0; f < 50; ++f) update_background_model(m, flat(2, 200, 160, 120), p);
    const auto dim = [&](int v) { return uint8_t(std::lround(v * c.factor)); };
    const PixelBytes mask = update_background_model(m, flat(2, dim(200), dim(160), dim(120)), p);
    EXPECT_EQ(mask[0], c.want);
    EXPECT_EQ(mask[1], c.want);
  }
}

TEST(BackgroundModel, SensitivityTestIsStrictAndMatchingUsesThreeSigma) {
  // One component at 100 with variance 225 (fresh): d = 15² is exactly T·v at sensitivity 1.
  BackgroundModel m = new_background_model(1, 1);
  update_background_model(m, flat(1, 100, 100, 100), settings(250, 1, false));
  BackgroundModel edge = m;
  EXPECT_EQ(update_background_model(edge, flat(1, 115, 100, 100), settings(250, 1, false, false))[0], 255);
  BackgroundModel inside = m;
  EXPECT_EQ(update_background_model(inside, flat(1, 114, 100, 100), settings(250, 1, false, false))[0], 0);

  // At sensitivity 5 a colour 50 away is background, yet beyond 3σ it is no match: a new
  // component is added.
  BackgroundModel wide = m;
  EXPECT_EQ(update_background_model(wide, flat(1, 150, 100, 100), settings(250, 5, false))[0], 0);
  EXPECT_EQ(wide.counts[0], 2);
  float sum = wide.cells[0] + wide.cells[5];
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_GE(wide.cells[0], wide.cells[5]) << "heavier component first";
}

TEST(BackgroundModel, LightestComponentIsReplacedAndHeavierOnesMoveForward) {
  BackgroundModel m = new_background_model(1, 1);
  // absorb 1: a steady rate of 0.1 from the tenth frame on.
  const BackgroundParams p = settings(1);
  for (int f = 0; f < 10; ++f) update_background_model(m, flat(1, 10, 10, 10), p);
  // 90 arrives at 0.1; 170 arrives at 0.1 while 90 decays to 0.09 and moves behind it; 250
  // then takes the last place, 90's.
  for (uint8_t v : {90, 170, 250}) update_background_model(m, flat(1, v, v, v), p);
  ASSERT_EQ(m.counts[0], 3);
  EXPECT_EQ(m.cells[1], 10.0f);
  EXPECT_EQ(m.cells[6], 250.0f);
  EXPECT_EQ(m.cells[11], 170.0f);
  const float sum = m.cells[0] + m.cells[5] + m.cells[10];
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_GT(m.cells[5], m.cells[10]);
}

// The matched component's mean moves at rho = rate / its new weight (a lone component weighs
// 1): a light component follows the picture faster than a heavy one.
TEST(BackgroundModel, MatchedComponentMovesAtTheRateOverItsWeight) {
  for (const float w : {1.0f, 0.6f, 0.25f}) {
    SCOPED_TRACE(testing::Message() << "weight " << w);
    BackgroundModel m = new_background_model(1, 1);
    m.frames_seen = 100;
    m.counts[0] = w < 1.0f ? 2 : 1;
    float* c = m.component(0, 0);
    c[0] = w, c[1] = c[2] = c[3] = 100.0f, c[4] = 100.0f;
    float* other = m.component(0, 1);  // far from the picture: only decays
    other[0] = 1.0f - w, other[1] = other[2] = other[3] = 250.0f, other[4] = 16.0f;
    const BackgroundParams p = settings(5);
    const float rate = background_learning_rate(p, 101);
    update_background_model(m, flat(1, 110, 110, 110), p);
    const float rho = std::min(rate / (w + rate * (1.0f - w)), 1.0f);
    for (int ch = 1; ch <= 3; ++ch) EXPECT_FLOAT_EQ(m.component(0, 0)[ch], 100.0f + rho * 10.0f);
  }
}

TEST(BackgroundModel, VarianceStaysWithinItsLimits) {
  BackgroundModel m = new_background_model(2, 1);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> any(0, 255);
  float widest = 0;
  // Pixel 0 never changes (its variance shrinks to the floor); pixel 1 is pure noise.
  for (int f = 0; f < 2000; ++f) {
    const uint8_t r = uint8_t(any(rng)), g = uint8_t(any(rng)), b = uint8_t(any(rng));
    update_background_model(m, Bytes{50, 50, 50, r, g, b}, settings(10, 4));
    for (size_t i = 0; i < 2; ++i)
      for (unsigned k = 0; k < m.counts[i]; ++k) {
        const float v = m.component(i, k)[4];
        EXPECT_GE(v, 16.0f);
        EXPECT_LE(v, 5625.0f);
        widest = std::max(widest, v);
      }
  }
  EXPECT_EQ(m.cells[4], 16.0f);
  EXPECT_GT(widest, 225.0f);

  // A wide component matched near its 3-sigma edge at rate 1 would reach d / 3 = 14884.
  BackgroundModel wide = new_background_model(1, 1);
  wide.counts[0] = 1;
  wide.cells[0] = 1.0f;
  wide.cells[4] = 5000.0f;
  update_background_model(wide, flat(1, 122, 122, 122), settings());
  EXPECT_EQ(wide.cells[4], 5625.0f);
}

TEST(BackgroundModel, ShortPictureIsABug) {
  BackgroundModel m = new_background_model(4, 4);
  EXPECT_THROW(update_background_model(m, flat(15, 1, 1, 1), settings()), Bug);
  EXPECT_EQ(m.frames_seen, 0u);
}

}  // namespace
}  // namespace zorq::geometry
