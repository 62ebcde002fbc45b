/*
 * Tests the search for outstanding coefficients in a spectrum and the mask that damps them, on
 * small synthetic spectra and on generated gratings. The peak search returns row-major indices, y
 * * width + x, which the mask builder takes as they are. One test runs the whole chain of forward
 * transform, peaks, mask, multiplication and inverse; the others pin thresholds, wrapping at the
 * borders and independence from the thread count.
 */
#include "imaging/periodic_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::imaging {
namespace {

// In spectra, power is the squared magnitude of a coefficient; the notch tests reuse the struct
// with power holding the expected mask weight.
struct Coef {
  size_t x, y;
  float power;
};

// A W x H spectrum of the given base power with a few coefficients set (im = 0).
Spectrum spectrum_of(size_t W, size_t H, float base, std::initializer_list<Coef> set) {
  Spectrum s{std::vector<float>(W * H, std::sqrt(base)), std::vector<float>(W * H, 0.f), W, H, W, H};
  for (const Coef& c : set) s.re[c.y * W + c.x] = std::sqrt(c.power);
  return s;
}

// 128 + a cosine of period 8 along x (and optionally along y), with sensor noise.
std::vector<float> grating(size_t n, bool grid, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.f, 3.f);
  std::vector<float> p(n * n);
  // A period of 8 samples puts the wave in bin n / 8 and its mirror n - n / 8: bins 8 and 56 for n
  // = 64, 32 and 224 for n = 256.
  const float k = 2.f * std::numbers::pi_v<float> / 8.f;
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x)
      p[y * n + x] = 128.f + 60.f * std::cos(k * float(x)) + (grid ? 30.f * std::cos(k * float(y)) : 0.f) + noise(gen);
  return p;
}

TEST(PatternPeaks, PinnedCases) {
  auto idx = [](size_t x, size_t y) { return y * 16 + x; };
  struct Case {
    const char* what;
    Spectrum s;
    float min_radius, strength;
    std::vector<size_t> peaks;
  };
  // Radii are in cycles per sample: bin 4 of 16 is exactly 0.25 and counts, bin 3 is 0.1875 and
  // does not. Columns 15 and 0 are neighbours, so 80 at (0, 4) suppresses 50 at (15, 4). Over
  // zeros the bar is 1e-12 * 10 = 1e-11, which 1e-10 clears and 1e-12 does not.
  const Case cases[] = {
      {"the power test is strict", spectrum_of(16, 16, 1.f, {{5, 0, 4.f}, {0, 5, 6.25f}}), 0.25f, 4.f, {idx(0, 5)}},
      {"a radius equal to the minimum counts, a smaller one never",
       spectrum_of(16, 16, 1.f, {{4, 0, 50.f}, {0, 3, 50.f}}), 0.25f, 10.f, {idx(4, 0)}},
      {"equal neighbours are both peaks", spectrum_of(16, 16, 1.f, {{6, 2, 100.f}, {7, 2, 100.f}}), 0.2f, 10.f,
       {idx(6, 2), idx(7, 2)}},
      {"neighbours across both borders outrank",
       spectrum_of(16, 16, 1.f, {{15, 4, 50.f}, {0, 4, 80.f}, {4, 15, 50.f}, {4, 0, 60.f}}), 0.2f, 10.f,
       {idx(4, 0), idx(0, 4)}},
      {"a ring of zeros needs more than 1e-12 times the strength",
       spectrum_of(16, 16, 0.f, {{5, 0, 1e-10f}, {0, 5, 1e-12f}}), 0.2f, 10.f, {idx(5, 0)}},
      {"nothing stands out", spectrum_of(16, 16, 1.f, {}), 0.f, 2.f, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_peaks(c.s, c.min_radius, c.strength), c.peaks) << c.what;
}

// The Frequency Filter's pattern mode: peaks, notches, inverse; the grating goes and the
// mean brightness stays.
TEST(PatternPeaks, RemovesAGrating) {
  const size_t n = 64;
  const std::vector<float> plane = grating(n, false, 1);
  Spectrum s = forward_fft2(plane, n, n);
  // The minimum radius of 4 bins keeps the mean at index 0 out of the peaks, and a notch of radius
  // 2 around a peak that far out cannot reach it either.
  const std::vector<size_t> peaks = pattern_peaks(s, 4.f / 64.f, 10.f);
  EXPECT_NE(std::find(peaks.begin(), peaks.end(), 8u), peaks.end());
  EXPECT_NE(std::find(peaks.begin(), peaks.end(), 56u), peaks.end());
  EXPECT_LE(peaks.size(), 6u);
  const std::vector<float> mask = notch_mask(s, peaks, 2.f);
  EXPECT_EQ(mask[0], 1.f);
  for (size_t i = 0; i < mask.size(); ++i) s.re[i] *= mask[i], s.im[i] *= mask[i];
  const std::vector<float> out = inverse_fft2(s);
  // Amplitude of the period-8 wave and the mean, before and after.
  auto measure = [&](const std::vector<float>& p) {
    double wave = 0, mean = 0;
    for (size_t y = 0; y < n; ++y)
      for (size_t x = 0; x < n; ++x) {
        wave += p[y * n + x] * std::cos(2 * std::numbers::pi * double(x) / 8.0);
        mean += p[y * n + x];
      }
    // A cosine of amplitude A sums against itself to A * n * n / 2, hence the factor 2; the
    // constant 128 cancels because 64 samples hold eight whole periods.
    return std::pair{2 * wave / double(n * n), mean / double(n * n)};
  };
  const auto [wave_in, mean_in] = measure(plane);
  const auto [wave_out, mean_out] = measure(out);
  EXPECT_NEAR(wave_in, 60.0, 1.0);
  EXPECT_LT(std::fabs(wave_out), 1.0);
  EXPECT_NEAR(mean_out, mean_in, 1e-3);
}

TEST(PatternPeaks, ResultDoesNotDependOnTheThreadCount) {
  const std::vector<float> plane = grating(256, true, 4);
  const Spectrum s = forward_fft2(plane, 256, 256);
  std::vector<size_t> one, eight;
  {
    ComputeThreadLimit limit(1);
    one = pattern_peaks(s, 4.f / 256.f, 10.f);
  }
  {
    ComputeThreadLimit limit(8);
    eight = pattern_peaks(s, 4.f / 256.f, 10.f);
  }
  EXPECT_EQ(one, eight);
  EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  // Bins 32 and 224 along x in row 0, then the same two along y in column 0.
  for (size_t i : {size_t(32), size_t(224), size_t(32 * 256), size_t(224 * 256)})
    EXPECT_NE(std::find(one.begin(), one.end(), i), one.end()) << i;
}

TEST(NotchMask, WeightsAroundEachPeak) {
  const Spectrum s = spectrum_of(16, 16, 1.f, {});
  auto idx = [](size_t x, size_t y) { return y * 16 + x; };
  struct Case {
    const char* what;
    std::vector<size_t> peaks;
    float radius;
    std::vector<Coef> changed;  // every weight that is not 1
  };
  // A weight is the square of distance / radius, at most 1: for radius 2 a direct neighbour gets 1
  // / 4 and a diagonal one 2 / 4. At (6, 6) the peak (5, 5) asks for 0.5 and (7, 6) for 0.25, so
  // 0.25 stays.
  const Case cases[] = {
      {"no peaks", {}, 2.f, {}},
      {"radius 2: centre, direct and diagonal neighbours",
       {idx(5, 5)},
       2.f,
       {{5, 5, 0.f}, {4, 5, 0.25f}, {6, 5, 0.25f}, {5, 4, 0.25f}, {5, 6, 0.25f}, {4, 4, 0.5f}, {6, 4, 0.5f},
        {4, 6, 0.5f}, {6, 6, 0.5f}}},
      {"a notch wraps around the borders",
       {idx(0, 0)},
       2.f,
       {{0, 0, 0.f}, {15, 0, 0.25f}, {1, 0, 0.25f}, {0, 15, 0.25f}, {0, 1, 0.25f}, {15, 15, 0.5f}, {1, 15, 0.5f},
        {15, 1, 0.5f}, {1, 1, 0.5f}}},
      {"overlaps keep the smaller weight",
       {idx(5, 5), idx(7, 6)},
       2.f,
       {{5, 5, 0.f}, {4, 5, 0.25f}, {6, 5, 0.25f}, {5, 4, 0.25f}, {5, 6, 0.25f}, {4, 4, 0.5f}, {6, 4, 0.5f},
        {4, 6, 0.5f}, {6, 6, 0.25f}, {7, 6, 0.f}, {8, 6, 0.25f}, {7, 5, 0.25f}, {7, 7, 0.25f}, {8, 5, 0.5f},
        {6, 7, 0.5f}, {8, 7, 0.5f}}},
      {"a radius below 1 marks the peak alone", {idx(3, 9)}, 0.5f, {{3, 9, 0.f}}},
  };
  for (const Case& c : cases) {
    std::vector<float> want(256, 1.f);
    for (const Coef& k : c.changed) want[idx(k.x, k.y)] = k.power;
    const std::vector<float> got = notch_mask(s, c.peaks, c.radius);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << c.what << " at " << i;
  }
}

// The reach of a notch is capped at the sides of the matrix; the weights are those of the
// full reach, and an absurd radius costs no more than the matrix.
TEST(NotchMask, WideNotchesEqualTheFullReach) {
  const Spectrum s = spectrum_of(8, 4, 1.f, {});
  const std::vector<size_t> peaks{3, 30};
  for (float radius : {5.f, 9.5f, 20.f}) {
    std::vector<float> want(32, 1.f);
    const int R = int(std::ceil(radius));
    for (size_t p : peaks)
      for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx) {
          const float d = std::sqrt(float(dx) * float(dx) + float(dy) * float(dy)) / radius;
          // Adding R whole widths or heights keeps the sum from going negative before the
          // remainder: column 3 with dx = -5 and R = 5 gives 38 % 8 = 6.
          const size_t x = size_t((int(p % 8) + dx + 8 * R) % 8), y = size_t((int(p / 8) + dy + 4 * R) % 4);
          // Once R exceeds a side, the same cell is visited through several wraps, and the minimum
          // keeps the nearest one.
          if (d < 1.f) want[y * 8 + x] = std::min(want[y * 8 + x], d * d);
        }
    // The comparison is exact, so the mask has to round in single precision just as this loop
    // does.
    EXPECT_EQ(notch_mask(s, peaks, radius), want) << radius;
  }
  // The largest wrapped distance here is about 4.5, and its square over 1e60 underflows to zero in
  // a float.
  EXPECT_EQ(notch_mask(s, peaks, 1e30f), std::vector<float>(32, 0.f));
  // Index 32 is one past the last coefficient of an 8 x 4 spectrum.
  EXPECT_THROW(notch_mask(s, std::vector<size_t>{32}, 2.f), Bug);
}

}  // namespace
}  // namespace zorq::imaging
