/*
 * Tests fourier_density, which estimates how densely cells are packed from the ring their regular
 * spacing leaves in the picture's spectrum. Synthetic hexagonal lattices with a known spacing
 * supply the expected frequency. Other cases fix the transform size, the searched band of rings,
 * the halving of large boxes, and the inputs that give no result as opposed to those that throw.
 * Results must also be identical for any of the thread counts tried.
 */
#include "imaging/cell_density.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::imaging {
namespace {

// Bright round cells on a hexagonal lattice of the given centre spacing, over a sloping
// background with sensor noise, like an endothelium picture.
std::vector<float> hex_lattice(size_t w, size_t h, double pitch, unsigned seed) {
  std::vector<float> p(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) p[y * w + x] = 60.f + 40.f * float(x) / float(w);
  // Rows lie pitch·√3/2 apart so that all six neighbours are equally far away. A pitch of 20 gives
  // rows 17.32 apart, a sigma of 5 and a reach of 15 pixels.
  const double row = pitch * std::numbers::sqrt3 / 2, sigma = pitch / 4;
  const int reach = int(std::ceil(3 * sigma));
  // Starting at -1 and running past the far edges lets cells centred outside the picture still
  // light its border. For j = -1 the remainder is -1, which counts as true, so that row is shifted
  // like the other odd ones.
  for (int j = -1; j * row < double(h) + pitch; ++j)
    for (int i = -1; i * pitch < double(w) + pitch; ++i) {
      const double cx = i * pitch + (j % 2 ? pitch / 2 : 0.0) + 3.3, cy = j * row + 1.7;
      for (int y = int(cy) - reach; y <= int(cy) + reach; ++y)
        for (int x = int(cx) - reach; x <= int(cx) + reach; ++x) {
          if (x < 0 || y < 0 || x >= int(w) || y >= int(h)) continue;
          const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
          p[size_t(y) * w + size_t(x)] += float(120.0 * std::exp(-d2 / (2 * sigma * sigma)));
        }
    }
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.f, 6.f);
  // Noise is added before clamping, so values keep to the range of 8-bit pixels.
  for (float& v : p) v = std::clamp(v + noise(gen), 0.f, 255.f);
  return p;
}

std::vector<uint8_t> disc_mask(size_t w, size_t h, double r) {
  std::vector<uint8_t> m(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) m[y * w + x] = std::hypot(x - w / 2.0, y - h / 2.0) <= r ? 1 : 0;
  return m;
}

// The innermost ring of a hexagonal lattice lies at one over the row distance, not one over the
// pitch: for a pitch of 20 that is 1/17.32, about 0.0577 cycles per pixel.
double ring_of(double pitch) { return 2.0 / (std::numbers::sqrt3 * pitch); }

TEST(FourierDensity, RecoversTheSpacingOfAHexagonalLattice) {
  struct Case {
    size_t w, h;
    double pitch, min_spacing, max_spacing;
    double mask_radius;  // 0: no mask
  };
  const Case cases[] = {
      {300, 300, 20, 15, 50, 0},  {300, 300, 20, 15, 50, 120}, {400, 250, 12, 8, 30, 0},
      {320, 320, 35, 20, 60, 0},  {257, 300, 16, 10, 40, 110},
  };
  for (const Case& c : cases) {
    const std::vector<float> plane = hex_lattice(c.w, c.h, c.pitch, 7);
    const std::vector<uint8_t> mask = disc_mask(c.w, c.h, c.mask_radius);
    std::optional<std::span<const uint8_t>> valid;
    // The mask is built in every case but passed only for a positive radius; otherwise the whole
    // plane counts.
    if (c.mask_radius > 0) valid = mask;
    const auto e = fourier_density(plane, c.w, c.h, valid, c.min_spacing, c.max_spacing);
    ASSERT_TRUE(e) << c.pitch;
    EXPECT_NEAR(e->frequency, ring_of(c.pitch), 0.02 * ring_of(c.pitch)) << c.w << "x" << c.h << " pitch " << c.pitch;
    EXPECT_GT(e->prominence, 10.0) << c.pitch;
    EXPECT_EQ(e->scale, 1u);
    EXPECT_EQ(e->ring_profile.size(), e->fft_size / 2 + 1);
    // Ring 0 is the mean brightness, which must not appear in the profile.
    EXPECT_EQ(e->ring_profile[0], 0.0);
  }
}

// The transform size, the band, and when there is no result.
TEST(FourierDensity, SizesBandsAndRefusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    size_t w, h;
    std::optional<std::array<size_t, 4>> box;  // x0, y0, x1, y1 of a mask's 1-pixels
    double min_spacing, max_spacing;
    std::optional<std::array<size_t, 3>> want;  // L, low_bin, high_bin; none: no result
  };
  // The expected bins agree with L·2/(√3·spacing), rounded down for the larger spacing and up for
  // the smaller. With L = 512, spacing 50 gives 11.8, so 11, and spacing 15 gives 39.4, so 40.
  // Equal spacings of 20 give 29.6, hence only rings 29 and 30, which is too few. The band is kept
  // within ring 2 and L/2 - 1.
  const Case cases[] = {
      {"100 x 80 box", 100, 80, std::nullopt, 15, 50, std::array<size_t, 3>{512, 11, 40}},
      {"the same box from a mask", 300, 200, std::array<size_t, 4>{50, 60, 149, 139}, 15, 50,
       std::array<size_t, 3>{512, 11, 40}},
      {"600 x 600 caps the padding at 2048", 600, 600, std::nullopt, 15, 50, std::array<size_t, 3>{2048, 47, 158}},
      {"17 x 17 is enough", 17, 17, std::nullopt, 15, 50, std::array<size_t, 3>{128, 2, 10}},
      {"16 x 17 is not", 16, 17, std::nullopt, 15, 50, std::nullopt},
      {"a mask spanning 16 rows", 100, 100, std::array<size_t, 4>{10, 10, 60, 25}, 15, 50, std::nullopt},
      {"a mask without any 1", 100, 100, std::array<size_t, 4>{1, 1, 0, 0}, 15, 50, std::nullopt},
      {"equal spacings leave two rings", 100, 80, std::nullopt, 20, 20, std::nullopt},
      {"a huge larger spacing starts the band at ring 2", 100, 80, std::nullopt, 15, 1e12,
       std::array<size_t, 3>{512, 2, 40}},
      {"a tiny smaller spacing ends it at L/2 - 1", 100, 80, std::nullopt, 1e-300, 50,
       std::array<size_t, 3>{512, 11, 255}},
      {"a larger spacing that is no number", 100, 80, std::nullopt, 15, nan, std::array<size_t, 3>{512, 2, 40}},
      {"a smaller spacing that is no number", 100, 80, std::nullopt, nan, 50, std::nullopt},
      {"negative spacings", 100, 80, std::nullopt, -5, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<float> plane = hex_lattice(c.w, c.h, 20, 3);
    std::vector<uint8_t> mask(c.w * c.h, 0);
    std::optional<std::span<const uint8_t>> valid;
    if (c.box) {
      // Both corners are inclusive: columns 50 to 149 make 100, and rows 10 to 25 make 16. The box
      // {1, 1, 0, 0} runs neither loop and leaves the mask empty.
      const auto [x0, y0, x1, y1] = *c.box;
      for (size_t y = y0; y <= y1; ++y)
        for (size_t x = x0; x <= x1; ++x) mask[y * c.w + x] = 1;
      valid = mask;
    }
    const auto e = fourier_density(plane, c.w, c.h, valid, c.min_spacing, c.max_spacing);
    // Must stop the test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(e.has_value(), c.want.has_value()) << c.what;
    if (!e) continue;
    EXPECT_EQ(e->fft_size, (*c.want)[0]) << c.what;
    EXPECT_EQ(e->low_bin, (*c.want)[1]) << c.what;
    EXPECT_EQ(e->high_bin, (*c.want)[2]) << c.what;
    EXPECT_TRUE(std::isfinite(e->frequency)) << c.what;
  }
}

// A box wider than the largest transform is halved until it fits; the frequency comes back
// in the picture's own pixels.
TEST(FourierDensity, HalvesABoxTooLargeForTheTransform) {
  struct Case {
    size_t w, h;
    double pitch;
    size_t scale;
  };
  // 2100 halves once to 1050; 4200 needs two halvings, as 2100 is still over 2048. The last case
  // is a single row over the limit, in height instead of width.
  for (const Case& c : {Case{2100, 300, 24, 2}, Case{4200, 400, 40, 4}, Case{300, 2049, 24, 2}}) {
    const std::vector<float> plane = hex_lattice(c.w, c.h, c.pitch, 9);
    const auto e = fourier_density(plane, c.w, c.h, std::nullopt, 15, 50);
    ASSERT_TRUE(e) << c.w << "x" << c.h;
    EXPECT_EQ(e->scale, c.scale);
    EXPECT_EQ(e->fft_size, 2048u);
    // At scale 2 a pitch of 24 is only 12 reduced pixels, so a frequency not converted back would
    // come out twice as high.
    EXPECT_NEAR(e->frequency, ring_of(c.pitch), 0.02 * ring_of(c.pitch)) << c.w << "x" << c.h;
  }
  // A mask whose two 1-pixels lie 2500 columns apart: the box is mostly left out, and
  // nothing is written past the transform.
  const size_t w = 2600, h = 40;
  std::vector<float> plane(w * h, 100.f);
  std::vector<uint8_t> mask(w * h, 0);
  // The box spans 2501 columns and 26 rows, so it is halved once. The plane is flat, so only the
  // scale and size are checked, not a frequency.
  mask[5 * w + 20] = mask[30 * w + 2520] = 1;
  const auto e = fourier_density(plane, w, h, std::span<const uint8_t>(mask), 15, 50);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->scale, 2u);
  EXPECT_EQ(e->fft_size, 2048u);
}

TEST(FourierDensity, ResultDoesNotDependOnTheThreadCount) {
  const std::vector<float> plane = hex_lattice(300, 260, 18, 5);
  const std::vector<uint8_t> mask = disc_mask(300, 260, 115);
  std::optional<DensityEstimate> one, eight;
  {
    // The limit lasts for its block, so the two runs do not affect each other.
    ComputeThreadLimit limit(1);
    one = fourier_density(plane, 300, 260, std::span<const uint8_t>(mask), 12, 40);
  }
  {
    ComputeThreadLimit limit(8);
    eight = fourier_density(plane, 300, 260, std::span<const uint8_t>(mask), 12, 40);
  }
  ASSERT_TRUE(one && eight);
  // Compared exactly: sums split among threads must be combined in an order that does not depend
  // on how many there are, or the last bits would differ.
  EXPECT_EQ(one->ring_profile, eight->ring_profile);
  EXPECT_EQ(one->frequency, eight->frequency);
  EXPECT_EQ(one->prominence, eight->prominence);
}

TEST(FourierDensity, MisusedInputsAreBugs) {
  const std::vector<float> plane(40 * 40, 1.f);
  const std::vector<uint8_t> short_mask(40 * 39, 1);
  // Sizes that contradict each other throw Bug, unlike a box that is too small, which returns no
  // result. The mask has 1560 entries for 1600 pixels; below, the plane has 1600 for 1640.
  EXPECT_THROW(fourier_density(plane, 40, 40, std::span<const uint8_t>(short_mask), 15, 50), Bug);
  EXPECT_THROW(fourier_density(plane, 40, 41, std::nullopt, 15, 50), Bug);
}

}  // namespace
}  // namespace zorq::imaging
