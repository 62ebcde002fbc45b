/*
 * Checks the power-of-two Fourier transform, the padded spectrum of a plane of arbitrary size and
 * the gray picture drawn from that spectrum. The in-place calls work on separate real and
 * imaginary arrays and are held against a direct sum, a transposed pass and a round trip. Above
 * them, forward_fft2 pads a plane and returns a Spectrum, which inverse_fft2, radial_mask and
 * spectrum_image then take as input. A Spectrum carries both the original and the padded size, and
 * its coefficients lie row by row over the padded one. Random input comes from fixed seeds, so a
 * failing case can be repeated.
 */
#include "imaging/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "opencv_peer.h"

namespace zorq::imaging {
namespace {

template <class T>
std::vector<T> random_plane(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(0, 255);
  std::vector<T> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Planes of different length compare as infinitely far apart, so a wrong size fails every
// tolerance instead of passing on the common part.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double m = a.size() == b.size() ? 0.0 : INFINITY;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(double(a[i]) - b[i]));
  return m;
}

TEST(Fft, DoubleRoundTripOnEveryPowerOfTwoSide) {
  std::vector<std::pair<size_t, size_t>> sizes;
  // Side 1 is included on purpose: it leaves nothing to combine along an axis, and the mixed
  // shapes below put it next to a long one.
  for (size_t n = 1; n <= 2048; n *= 2) sizes.push_back({n, n});
  for (auto s : {std::pair<size_t, size_t>{1, 2048}, {2048, 1}, {512, 8}, {4, 1024}, {2048, 256}}) sizes.push_back(s);
  for (auto [W, H] : sizes) {
    const std::vector<double> in = random_plane<double>(W * H, unsigned(W * 31 + H));
    std::vector<double> re = in, im(W * H, 0.0);
    fft2_in_place(std::span<double>(re), std::span<double>(im), W, H, false);
    fft2_in_place(std::span<double>(re), std::span<double>(im), W, H, true);
    double worst = 0.0;
    // The input is purely real, so whatever is left in im after the round trip is itself error and
    // counts towards the worst value.
    for (size_t i = 0; i < in.size(); ++i)
      worst = std::max({worst, std::fabs(re[i] - in[i]), std::fabs(im[i])});
    EXPECT_LE(worst, 1e-9) << W << "x" << H;
  }
}

// The forward row transform is the unscaled DFT with e^(-2 pi i jk/n), the inverse its
// conjugate over n: checked against the sum itself.
TEST(Fft, RowsMatchTheDirectSum) {
  for (size_t n : {1u, 2u, 8u, 64u, 256u}) {
    const std::vector<double> xr = random_plane<double>(n, unsigned(n)), xi = random_plane<double>(n, unsigned(n + 7));
    for (bool inverse : {false, true}) {
      std::vector<double> re = xr, im = xi;
      fft_in_place(std::span<double>(re), std::span<double>(im), inverse);
      std::vector<float> fr(xr.begin(), xr.end()), fi(xi.begin(), xi.end());
      fft_in_place(std::span<float>(fr), std::span<float>(fi), inverse);
      for (size_t k = 0; k < n; ++k) {
        std::complex<long double> sum = 0;
        for (size_t j = 0; j < n; ++j) {
          // Taking j * k modulo n keeps the angle below one turn without changing the root of
          // unity, which preserves precision. For n = 8, j = 3, k = 5 the product 15 becomes 7,
          // and 15/8 and 7/8 of a turn point the same way.
          const long double a = (inverse ? 2 : -2) * std::numbers::pi_v<long double> * (long double)(j * k % n) / n;
          sum += std::complex<long double>(xr[j], xi[j]) * std::polar<long double>(1, a);
        }
        if (inverse) sum /= (long double)n;
        ASSERT_NEAR(re[k], double(sum.real()), 1e-9) << n << " " << inverse << " k=" << k;
        ASSERT_NEAR(im[k], double(sum.imag()), 1e-9) << n << " " << inverse << " k=" << k;
        // The float tolerance follows the largest possible result. A forward coefficient sums n
        // values of up to 255, so n = 256 allows 1e-5 * 65280, about 0.65, while the inverse
        // divides by n and is held to 0.00255.
        const double magnitude = inverse ? 255.0 : 255.0 * double(n);
        ASSERT_NEAR(fr[k], double(sum.real()), 1e-5 * magnitude) << n << " " << inverse << " k=" << k;
        ASSERT_NEAR(fi[k], double(sum.imag()), 1e-5 * magnitude) << n << " " << inverse << " k=" << k;
      }
    }
  }
}

// The column pass gives, bit for bit, what transforming the rows of the transposed
// matrix gives.
TEST(Fft, ColumnsEqualTheTransposedRows) {
  for (auto [W, H] : {std::pair<size_t, size_t>{64, 32}, {4, 64}, {16, 8}, {1, 8}, {128, 2}}) {
    for (bool inverse : {false, true}) {
      const std::vector<float> in_re = random_plane<float>(W * H, unsigned(W + H)),
                               in_im = random_plane<float>(W * H, unsigned(W * H));
      std::vector<float> re = in_re, im = in_im;
      fft2_in_place(std::span<float>(re), std::span<float>(im), W, H, inverse);
      std::vector<float> r = in_re, i = in_im;
      // Transforms count separate rows of n values each, in the direction of the enclosing loop.
      auto rows = [&](std::vector<float>& a, std::vector<float>& b, size_t n, size_t count) {
        for (size_t y = 0; y < count; ++y)
          fft_in_place(std::span<float>(a).subspan(y * n, n), std::span<float>(b).subspan(y * n, n), inverse);
      };
      rows(r, i, W, H);
      // After the transpose each former column is contiguous, so the second pass runs over W rows
      // of H values, hence the swapped arguments. The last transpose restores the original layout
      // for the comparison.
      r = transpose_plane(r, W, H), i = transpose_plane(i, W, H);
      rows(r, i, H, W);
      r = transpose_plane(r, H, W), i = transpose_plane(i, H, W);
      EXPECT_EQ(re, r) << W << "x" << H << " inverse " << inverse;
      EXPECT_EQ(im, i) << W << "x" << H << " inverse " << inverse;
    }
  }
}

TEST(Fft, FloatPlanesOfAnySizeComeBack) {
  for (auto [w, h] : {std::pair<size_t, size_t>{1, 1}, {3, 5}, {17, 1}, {1, 9}, {100, 37}, {640, 480}, {1024, 1024}}) {
    const std::vector<float> in = random_plane<float>(w * h, unsigned(w + 1000 * h));
    const Spectrum s = forward_fft2(in, w, h);
    EXPECT_EQ(s.padded_width, padded_size(w));
    EXPECT_EQ(s.padded_height, padded_size(h));
    // The inverse returns only the original w x h part, not the padded plane, which the size check
    // below relies on.
    const std::vector<float> out = inverse_fft2(s);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_LE(max_abs_diff(out, in), 2e-3) << w << "x" << h;
  }
}

// The transform of the mirror padding, brought back in full, shows the padding itself.
TEST(Fft, PaddingMirrorsWithoutRepeatingTheEdge) {
  // cols[x] and rows[y] name the source column and row that padded position (x, y) must repeat.
  struct Case {
    size_t w, h, W, H;
    std::vector<size_t> cols, rows;
  };
  // The index runs up to the last sample and back with period 2n - 2. For n = 3 and a padded size
  // of 4 that gives 0, 1, 2, 1: the edge sample 2 appears once, and a side of 1 stays 0.
  const Case cases[] = {
      {3, 5, 4, 8, {0, 1, 2, 1}, {0, 1, 2, 3, 4, 3, 2, 1}},
      {5, 1, 8, 1, {0, 1, 2, 3, 4, 3, 2, 1}, {0}},
      {2, 9, 2, 16, {0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 7, 6, 5, 4, 3, 2, 1}},
      {1, 3, 1, 4, {0}, {0, 1, 2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<float> plane(c.w * c.h);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(i);  // exact in the round trip
    Spectrum s = forward_fft2(plane, c.w, c.h);
    ASSERT_EQ(s.padded_width, c.W);
    ASSERT_EQ(s.padded_height, c.H);
    // The in-place inverse is called directly because inverse_fft2 would cut the padding away.
    // From here on s.re holds pixel values, not coefficients.
    fft2_in_place(s.re, s.im, c.W, c.H, true);
    for (size_t y = 0; y < c.H; ++y)
      for (size_t x = 0; x < c.W; ++x)
        EXPECT_NEAR(s.re[y * c.W + x], plane[c.rows[y] * c.w + c.cols[x]], 1e-4) << c.w << "x" << c.h << " at " << x
                                                                                 << "," << y;
  }
}

TEST(Fft, ConstantPlaneHasOnlyTheZeroFrequency) {
  const std::vector<float> plane(32 * 16, 3.0f);
  const Spectrum s = forward_fft2(plane, 32, 16);
  // Both sides are already powers of two, so nothing is padded and the first coefficient is the
  // plain sum, 3 * 512 = 1536. Each other coefficient must cancel to exactly zero, not merely to a
  // small value.
  EXPECT_EQ(s.re[0], 3.0f * 32 * 16);
  for (size_t i = 1; i < s.re.size(); ++i) ASSERT_EQ(std::fabs(s.re[i]) + std::fabs(s.im[i]), 0.f) << i;
}

// numpy's transform of the same mirror-padded plane, in double precision.
TEST(Fft, MatchesNumpyOnAMirrorPaddedPlane) {
  const size_t w = 37, h = 20;
  const std::vector<float> plane = random_plane<float>(w * h, 5);
  const Spectrum s = forward_fft2(plane, w, h);
  // The peer reads the same bytes as src and builds the padding by index. For n = 20 and N = 32,
  // position 20 maps to 38 - 20 = 18, so row 19 is not repeated. The real and imaginary parts come
  // back interleaved, hence peer[2 * i] and peer[2 * i + 1] below.
  const auto peer = test::run_opencv<double>(
      "w, h, W, H = 37, 20, 64, 32\n"
      "a = np.frombuffer(src, np.float32).reshape(h, w).astype(np.float64)\n"
      "def mirror(n, N):\n"
      "    t = np.arange(N) % max(2 * n - 2, 1)\n"
      "    return np.where(t < n, t, 2 * n - 2 - t)\n"
      "f = np.fft.fft2(a[mirror(h, H)][:, mirror(w, W)])\n"
      "out = np.stack([f.real, f.imag], axis=-1)",
      plane.data(), plane.size() * sizeof(float));
  ASSERT_EQ(peer.size(), 2 * s.re.size());
  const double scale = 255.0 * 64 * 32;  // the largest possible coefficient
  for (size_t i = 0; i < s.re.size(); ++i) {
    ASSERT_NEAR(s.re[i], peer[2 * i], 1e-6 * scale) << i;
    ASSERT_NEAR(s.im[i], peer[2 * i + 1], 1e-6 * scale) << i;
  }
}

TEST(Fft, ResultsDoNotDependOnTheThreadCount) {
  const std::vector<float> plane = random_plane<float>(640 * 480, 11);
  Spectrum one, eight;
  Gray img_one, img_eight;
  {
    // Each limit lives in its own block, so the one-thread setting has ended before the
    // eight-thread run begins.
    ComputeThreadLimit limit(1);
    one = forward_fft2(plane, 640, 480);
    img_one = spectrum_image(one);
  }
  {
    ComputeThreadLimit limit(8);
    eight = forward_fft2(plane, 640, 480);
    img_eight = spectrum_image(eight);
  }
  // Equality is exact: splitting the work differently must not change the order of any
  // floating-point operation.
  EXPECT_EQ(one.re, eight.re);
  EXPECT_EQ(one.im, eight.im);
  EXPECT_EQ(img_one.pixels, img_eight.pixels);
}

TEST(Fft, TransposeTurnsColumnsIntoRows) {
  const std::vector<float> v{1, 2, 3, 4, 5, 6};  // 3 columns, 2 rows
  EXPECT_EQ(transpose_plane(v, 3, 2), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  const std::vector<float> big = random_plane<float>(70 * 45, 3);
  const std::vector<float> t = transpose_plane(big, 70, 45);
  EXPECT_EQ(transpose_plane(t, 45, 70), big);
  // Undoing the transpose would also succeed for a function that does nothing, so one element is
  // followed: column 13 of row 44 must land at column 44 of row 13.
  EXPECT_EQ(t[13 * 45 + 44], big[44 * 70 + 13]);
}

TEST(Fft, FrequencyRadiusPerAxis) {
  // W = 8: columns 0..7 hold 0, 1/8, 2/8, 3/8, -4/8, -3/8, -2/8, -1/8 cycles per pixel.
  const float along[] = {0.f, 0.125f, 0.25f, 0.375f, 0.5f, 0.375f, 0.25f, 0.125f};
  for (size_t x = 0; x < 8; ++x) {
    EXPECT_EQ(frequency_radius(x, 8, 1), along[x]) << x;
    EXPECT_EQ(frequency_radius(x, 1, 8), along[x]) << "W = 1: only the row frequency counts";
  }
  // Index 28 is row 3, column 4 of an 8 x 8 spectrum: 4/8 along the columns and 3/8 along the
  // rows, a radius of 0.625.
  EXPECT_FLOAT_EQ(frequency_radius(3 * 8 + 4, 8, 8), std::hypot(0.5f, 0.375f));
  // radial_mask calls the weight with each coefficient's radius, in index order.
  Spectrum s{std::vector<float>(16 * 4), std::vector<float>(16 * 4), 16, 4, 16, 4};
  const std::vector<float> mask = radial_mask(s, [](float r) { return 2.f * r; });
  for (size_t i = 0; i < mask.size(); ++i) ASSERT_EQ(mask[i], 2.f * frequency_radius(i, 16, 4)) << i;
}

// A filter pipeline: the low-pass mask of the blocks keeps a slow wave and removes a fast one.
TEST(Fft, RadialMaskFiltersByFrequency) {
  const size_t w = 128, h = 64;
  std::vector<float> slow(w * h), plane(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // The slow wave has 1/32 = 0.03125 cycles per pixel and the fast one 1/4, on either side of
      // the 0.1 cut. Both fit a whole number of periods into 128 x 64, so neither leaks into other
      // frequencies.
      slow[y * w + x] = 100.f + 50.f * std::cos(2.f * std::numbers::pi_v<float> * float(x) / 32.f);
      plane[y * w + x] = slow[y * w + x] + 40.f * std::cos(2.f * std::numbers::pi_v<float> * float(y) / 4.f);
    }
  Spectrum s = forward_fft2(plane, w, h);
  const std::vector<float> m = radial_mask(s, [](float r) { return r < 0.1f ? 1.f : 0.f; });
  // One real weight scales both parts, which changes the amplitude of a frequency but not its
  // phase.
  for (size_t i = 0; i < m.size(); ++i) s.re[i] *= m[i], s.im[i] *= m[i];
  EXPECT_LE(max_abs_diff(inverse_fft2(s), slow), 1e-2);
}

TEST(SpectrumImage, CentresAndScalesFromTheMedian) {
  // 8 x 2: the zero frequency and seven others; powers re^2 chosen in ln(p + 1).
  Spectrum s{std::vector<float>(16, 0.f), std::vector<float>(16, 0.f), 8, 2, 8, 2};
  // With im at zero the power is re squared, so this choice makes ln(power + 1) equal to lp. The
  // twelve coefficients left at zero keep the median at 0, and a level is then 255 * lp / 4, so
  // 3.996 gives 254.7.
  auto set_ln = [&](size_t i, float lp) { s.re[i] = std::sqrt(std::exp(lp) - 1.f); };
  set_ln(0, 9.f);     // zero frequency, stronger than all: white
  set_ln(3, 4.f);     // the strongest other: white
  set_ln(9, 3.996f);  // 0.999 of the way: 254.7, cut to 254
  set_ln(10, 2.f);    // half way: 127
  const Gray g = spectrum_image(s);
  ASSERT_EQ(g.width, 8u);
  ASSERT_EQ(g.height, 2u);
  // Output (x, y) shows coefficient ((x + 4) % 8, (y + 1) % 2).
  auto at = [&](size_t u, size_t v) { return g.at((u + 4) % 8, (v + 1) % 2); };
  EXPECT_EQ(at(0, 0), 255);
  EXPECT_EQ(at(3, 0), 255);
  EXPECT_EQ(at(1, 1), 254);
  EXPECT_EQ(at(2, 1), 127);
  EXPECT_EQ(at(5, 0), 0) << "at the median and below: black";
  EXPECT_EQ(g.at(4, 1), 255) << "the zero frequency sits at (W/2, H/2)";
}

TEST(SpectrumImage, AGratingShowsTwoPointsAboutTheCentre) {
  const size_t n = 64;
  std::vector<float> plane(n * n);
  std::mt19937 gen(2);
  // Noise gives the remaining coefficients some power, so the median is not zero and the grating
  // must stand out from a real background.
  std::normal_distribution<float> noise(0.f, 3.f);
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x)
      plane[y * n + x] = 128.f + 60.f * std::cos(2.f * std::numbers::pi_v<float> * float(x) / 8.f) + noise(gen);
  const Gray g = spectrum_image(forward_fft2(plane, n, n));
  std::vector<std::pair<size_t, size_t>> white;
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x)
      if (g.at(x, y) >= 250 && !(x == 32 && y == 32)) white.push_back({x, y});
  // Period 8 over 64 pixels is 8 cycles, so the peaks lie 8 columns either side of the centre at
  // 32. The scan goes row by row, which fixes the order of the two points.
  EXPECT_EQ(white, (std::vector<std::pair<size_t, size_t>>{{24, 32}, {40, 32}}));
}

TEST(SpectrumImage, OneCoefficientGivesOneBlackPixel) {
  // The only coefficient is the zero frequency, so there is no other one to set the scale.
  const Gray g = spectrum_image(forward_fft2(std::vector<float>{7.f}, 1, 1));
  EXPECT_EQ(g.pixels, std::vector<uint8_t>{0});
}

TEST(Fft, MisusedSizesAreBugs) {
  std::vector<float> six(6), four(4), three(3);
  // In turn these fail on a length that is no power of two, parts of unequal length, a height of
  // 3, and four values where 4 x 2 needs eight.
  EXPECT_THROW(fft_in_place(std::span<float>(six), std::span<float>(six), false), Bug);
  EXPECT_THROW(fft_in_place(std::span<float>(four), std::span<float>(three), false), Bug);
  EXPECT_THROW(fft2_in_place(std::span<float>(six), std::span<float>(six), 2, 3, false), Bug);
  EXPECT_THROW(fft2_in_place(std::span<float>(four), std::span<float>(four), 4, 2, false), Bug);
  // A plane needs a nonzero width, and its length must match the stated size: 3 x 2 asks for six
  // values, not four.
  EXPECT_THROW(forward_fft2(four, 0, 4), Bug);
  EXPECT_THROW(forward_fft2(four, 3, 2), Bug);
  // The imaginary part has 4 values where the padded 4 x 2 size needs 8.
  Spectrum bad{std::vector<float>(8), std::vector<float>(4), 4, 2, 4, 2};
  EXPECT_THROW(inverse_fft2(bad), Bug);
  EXPECT_THROW(power_spectrum(bad), Bug);
}

}  // namespace
}  // namespace zorq::imaging
