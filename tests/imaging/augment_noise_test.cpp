/*
 * Checks the noise and blur steps of picture augmentation against slower, plainer computations.
 * The noise is rebuilt from its definition, a counter-based splitmix64 stream fed through the
 * Box–Muller formula, and the plain path is held to it, while the vector widths are held to the
 * plain path bit for bit. The blur is compared with gaussian_blur run on each channel separately.
 * The SIMD switch and the lane count outlive a call, so the test that changes them holds a guard
 * that sets them again on exit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "imaging/augment.h"
#include "imaging/augment_noise.h"
#include "imaging/blur.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {
namespace {

// Distance in representable doubles.
uint64_t ulps(double a, double b) {
  // Maps the bits to integers that rise with the value. Negative doubles have the sign bit set and
  // grow in the wrong direction, so they are reflected: -0.0 becomes 0, the same key as +0.0, and
  // the negative number nearest zero becomes -1.
  const auto key = [](double v) {
    const int64_t i = std::bit_cast<int64_t>(v);
    return i < 0 ? std::numeric_limits<int64_t>::min() - i : i;
  };
  const int64_t x = key(a), y = key(b);
  return x > y ? uint64_t(x - y) : uint64_t(y - x);
}

// Only the mixing half of splitmix64. The caller adds the multiple of the step itself, so any
// output can be computed directly without running through the earlier ones.
uint64_t splitmix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The deviate as written out: outputs 2i+1 and 2i+2, the platform's log and cos.
double reference_deviate(uint64_t state, uint64_t i) {
  constexpr uint64_t step = 0x9e3779b97f4a7c15ull;
  const uint64_t o1 = splitmix(state + (2 * i + 1) * step), o2 = splitmix(state + (2 * i + 2) * step);
  // The top 53 bits fill a double exactly. Adding 1 puts u1 in (0, 1], so the log never receives
  // zero; u2 stays in [0, 1). The smallest u1, 2^-53, gives the largest magnitude, about 8.57.
  const double u1 = double((o1 >> 11) + 1) * 0x1.0p-53, u2 = double(o2 >> 11) * 0x1.0p-53;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// The destructor also runs when an ASSERT leaves the test early. It sets SIMD on and 8 lanes, not
// whatever was set before.
struct SimdGuard {
  bool had = kernels::set_simd(true);
  ~SimdGuard() {
    kernels::set_simd(true);
    detail::set_noise_lanes(8);
  }
};

TEST(AugmentNoise, LogAndCosineWithinAnUlp) {
  std::vector<double> logs = {1.0, 0x1.0p-53, 0x1.0000000000001p-53, 0.5, std::nextafter(1.0, 0.0),
                              0.70710678118654746, 0.70710678118654757, 0.25, 1e-10, 0.999999};
  // Near odd multiples of pi/2 the cosine is almost zero, so one ulp there is a very small
  // absolute error and a coarse reduction of the angle would show.
  std::vector<double> angles = {0.0, 1.5707963267948966, 3.1415926535897931, 4.7123889803846897,
                                std::nextafter(6.283185307179586, 0.0), 0.78539816339744828, 2.356194490192345,
                                1e-300, 6.283185307179586 * 0x1.0p-53};
  std::mt19937_64 rng(4);
  for (int i = 0; i < 200000; ++i) {
    logs.push_back(double((rng() >> 11) + 1) * 0x1.0p-53);
    angles.push_back(6.283185307179586 * (double(rng() >> 11) * 0x1.0p-53));
  }
  for (double x : logs) EXPECT_LE(ulps(detail::noise_log(x), std::log(x)), 1u) << fmt::format("log {:a}", x);
  for (double x : angles) EXPECT_LE(ulps(detail::noise_cos(x), std::cos(x)), 1u) << fmt::format("cos {:a}", x);
}

// Every width gives the plain path's bits for any start, including the part blocks at the
// ends, and the values the stream's definition gives, as floats exactly.
TEST(AugmentNoise, EveryWidthGivesTheStreamsDeviates) {
  const SimdGuard guard;
  struct Case {
    uint64_t state;
    size_t first, count;
  };
  // Counts 1 and 3 are shorter than 4 lanes, and 261 leaves 5 values over after blocks of 8. The
  // all-ones state makes the counter sum wrap, and the last start needs an index wider than 32
  // bits.
  const Case cases[] = {{augment_state(7), 0, 1},        {augment_state(7), 0, 3},
                        {augment_state(7), 5, 261},      {augment_state(0), 1'000'003, 4099},
                        {~uint64_t(0), 17, 70'000},      {0, (size_t(1) << 40) + 1, 1027}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("state {:x} first {} count {}", c.state, c.first, c.count));
    std::vector<double> wide(c.count), plain(c.count);
    kernels::set_simd(false);
    detail::noise_deviates(c.state, c.first, c.count, plain.data());
    kernels::set_simd(true);
    for (unsigned lanes : {8u, 4u}) {
      if (!guard.had) break;
      detail::set_noise_lanes(lanes);
      detail::noise_deviates(c.state, c.first, c.count, wide.data());
      EXPECT_EQ(std::memcmp(wide.data(), plain.data(), c.count * sizeof(double)), 0) << lanes << " lanes";
    }
    for (size_t k = 0; k < c.count; ++k) {
      const double ref = reference_deviate(c.state, c.first + k);
      // The log and cosine may each differ from the platform's by an ulp, so doubles get a small
      // tolerance, but the rounded floats must agree exactly.
      ASSERT_LE(std::fabs(plain[k] - ref), 4e-15) << k;
      ASSERT_EQ(float(plain[k]), float(ref)) << k;
    }
    // Adding goes value by value: v + amount * float(deviate).
    std::vector<float> base(c.count), noised;
    for (size_t k = 0; k < c.count; ++k) base[k] = float(k % 256) / 255.f;
    for (unsigned lanes : {8u, 4u, 1u}) {
      detail::set_noise_lanes(lanes);
      // add_noise changes its buffer in place, so each width starts from a fresh copy.
      noised = base;
      detail::add_noise(noised.data(), c.first, c.count, c.state, 0.05f);
      for (size_t k = 0; k < c.count; ++k) ASSERT_EQ(noised[k], base[k] + 0.05f * float(plain[k])) << k;
    }
    // The loop above ends at 1 lane.
    detail::set_noise_lanes(8);
  }
}

// The blur of interleaved channels equals the shared blur of each channel's plane, byte for
// byte: pictures one pixel wide or high, and narrower than the kernel (borders mirrored
// more than once).
TEST(AugmentNoise, BlurOfInterleavedChannelsEqualsThePlaneBlur) {
  struct Case {
    uint32_t w, h, channels;
    float sigma;
  };
  const Case cases[] = {{37, 23, 3, 1.2f}, {1, 19, 3, 0.7f}, {25, 1, 1, 2.f}, {3, 4, 4, 2.5f}, {64, 48, 3, 0.3f}};
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}x{} sigma {}", c.w, c.h, c.channels, c.sigma));
    std::vector<uint8_t> p(size_t(c.w) * c.h * c.channels);
    for (uint8_t& v : p) v = uint8_t(rng());
    Augmentation a;
    a.blur_sigma = c.sigma;
    const auto got = augment_picture(a, p, c.w, c.h, c.channels);
    std::vector<uint8_t> want(p.size());
    std::vector<float> plane(size_t(c.w) * c.h);
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(p[i * c.channels + ch]) / 255.f;
      const std::vector<float> b = gaussian_blur(plane, c.w, c.h, c.sigma);
      // Clamps, then rounds halves up: 0.5 becomes 127.5 + 0.5 = 128.
      for (size_t i = 0; i < plane.size(); ++i)
        want[i * c.channels + ch] = uint8_t(std::floor(std::min(1.f, std::max(0.f, b[i])) * 255.f + 0.5f));
    }
    EXPECT_EQ(got.bytes, want);
  }
}

}  // namespace
}  // namespace zorq::imaging
