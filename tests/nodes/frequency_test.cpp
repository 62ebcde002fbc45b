// Frequency Filter: the per-picture filter directly, and the block in a real run.
#include "nodes/transform/frequency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/numeric.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using line_test::flat_frame;
using line_test::gray_frame;
using line_test::packed;

constexpr double kPi = 3.141592653589793;

// Red channel of an Rgb8 frame, row by row.
std::vector<int> reds(const Frame& f) {
  std::vector<int> out;
  const std::vector<uint8_t> p = packed(f);
  for (size_t i = 0; i < p.size(); i += bytes_per_pixel(f.format)) out.push_back(p[i]);
  return out;
}

// Vertical stripes: a cosine across x of the given period, around 128.
Frame stripes(uint32_t w, uint32_t h, double period, double amplitude) {
  // Amplitudes up to 127 stay inside 0..255. With 60 the values run from 68 to 188, so no clipping
  // adds frequencies of its own.
  std::vector<uint8_t> v(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v[size_t(y) * w + x] = to_u8(128.0 + amplitude * std::cos(2 * kPi * x / period));
  return gray_frame(v, w, h);
}

// Largest change of the red channel across a middle row (edges left out).
int swing(const Frame& f) {
  // Needs a width above 16: eight columns are skipped on each side, and with nothing left to scan
  // the result would be 0 - 255 = -255, which passes any upper bound. Writing x + 8 < width also
  // keeps the unsigned subtraction width - 8 from wrapping.
  const std::vector<int> r = reds(f);
  const size_t y = f.height / 2;
  int lo = 255, hi = 0;
  for (size_t x = 8; x + 8 < f.width; ++x) {
    lo = std::min(lo, r[y * f.width + x]);
    hi = std::max(hi, r[y * f.width + x]);
  }
  return hi - lo;
}

// Sets the mode and the two sizes; the other settings, such as strength, keep the defaults of
// FrequencySettings.
FrequencySettings mode(FrequencyMode m, float small = 3, float large = 50) {
  FrequencySettings s;
  s.mode = m;
  s.small = small;
  s.large = large;
  return s;
}

// A flat picture holds nothing but the zero frequency, so each mode has to keep that one, even
// shading removal, which drops slow changes. The comparison is exact, and 40 x 24 is not a power
// of two, so padding that let a foreign value leak in at the borders would show.
TEST(FrequencyFilter, OneGrayLevelStaysInEveryMode) {
  const Frame in = flat_frame(77, 40, 24);
  for (FrequencyMode m : {FrequencyMode::Smooth, FrequencyMode::RemoveShading, FrequencyMode::SizeRange,
                          FrequencyMode::RemovePattern}) {
    const FrequencyResult r = frequency_filter(in, mode(m), false);
    EXPECT_EQ(reds(r.filtered), std::vector<int>(40 * 24, 77)) << int(m);
    EXPECT_EQ(r.peaks, 0u);
    EXPECT_FALSE(r.spectrum);
  }
}

// The bounds are set against the unfiltered swing: 120 for the kept stripes (68 to 188), about 109
// for period 2.5, whose peaks fall between pixels, and about 115 for period 128. Kept therefore
// means more than 100 is left, and removed means roughly a tenth or less.
TEST(FrequencyFilter, SizesDecideWhatGoes) {
  struct Case {
    const char* what;
    FrequencySettings settings;
    double period;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"smooth keeps coarse stripes", mode(FrequencyMode::Smooth, 3), 16, true},
      {"smooth removes fine stripes", mode(FrequencyMode::Smooth, 6), 2.5, false},
      {"shading removal keeps fine stripes", mode(FrequencyMode::RemoveShading, 3, 50), 4, true},
      {"shading removal removes slow changes", mode(FrequencyMode::RemoveShading, 3, 16), 128, false},
      {"a size range keeps what lies between", mode(FrequencyMode::SizeRange, 3, 50), 12, true},
      {"a size range removes what is finer", mode(FrequencyMode::SizeRange, 8, 50), 2.5, false},
  };
  for (const Case& c : cases) {
    const FrequencyResult r = frequency_filter(stripes(128, 32, c.period, 60), c.settings, false);
    if (c.kept) EXPECT_GT(swing(r.filtered), 100) << c.what;
    else EXPECT_LT(swing(r.filtered), 12) << c.what;
  }
}

// A woven texture with one flaw: the pattern goes, the flaw stays.
TEST(FrequencyFilter, RemovesARepeatingPatternAndKeepsTheFlaw) {
  const uint32_t w = 128, h = 128;
  std::vector<uint8_t> v(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The texture runs from 28 to 228, so it is not clipped, and the flaw at 250 is brighter
      // than its brightest point. Period 8 fits 16 times into 128 pixels, which puts each cosine
      // exactly on one frequency and its mirror image.
      double g = 128 + 50 * std::cos(2 * kPi * x / 8.0) + 50 * std::cos(2 * kPi * y / 8.0);
      if (x >= 60 && x < 66 && y >= 60 && y < 66) g = 250;  // the flaw
      v[size_t(y) * w + x] = to_u8(g);
    }
  FrequencySettings s = mode(FrequencyMode::RemovePattern);
  s.strength = 10;
  const FrequencyResult r = frequency_filter(gray_frame(v, w, h), s, true);
  // Two cosines with a mirrored pair each give four peaks. It is a lower bound because the flaw
  // spreads energy over other frequencies too.
  EXPECT_GE(r.peaks, 4u);
  const std::vector<int> out = reds(r.filtered);
  // Away from the flaw the texture is flattened...
  int lo = 255, hi = 0;
  for (uint32_t y = 10; y < 40; ++y)
    for (uint32_t x = 10; x < 40; ++x) {
      lo = std::min(lo, out[y * w + x]);
      hi = std::max(hi, out[y * w + x]);
    }
  EXPECT_LT(hi - lo, 30);
  // ...and the flaw stands out of what is left.
  double flaw = 0, around = 0;
  for (uint32_t y = 60; y < 66; ++y)
    for (uint32_t x = 60; x < 66; ++x) {
      // Dividing each of the 6 x 6 pixels by 36 sums up to the mean. The reference block lies 30
      // pixels up and left, at 30..35 on both axes, inside the area just checked to be flat.
      flaw += out[y * w + x] / 36.0;
      around += out[(y - 30) * w + x - 30] / 36.0;
    }
  EXPECT_GT(flaw - around, 80);
}

TEST(FrequencyFilter, SpectrumIsPaddedCentredAndTintsWhatGoes) {
  // Each side is padded to the next power of two, 640 to 1024 and 480 to 512, while the filtered
  // picture returns at its input size.
  const FrequencyResult big = frequency_filter(stripes(640, 480, 7, 40), mode(FrequencyMode::Smooth), true);
  EXPECT_EQ(std::pair(big.filtered.width, big.filtered.height), std::pair(640u, 480u));
  ASSERT_TRUE(big.spectrum);
  EXPECT_EQ(std::pair(big.spectrum->width, big.spectrum->height), std::pair(1024u, 512u));

  const FrequencyResult r = frequency_filter(stripes(64, 64, 5, 40), mode(FrequencyMode::Smooth, 3), true);
  ASSERT_TRUE(r.spectrum);
  ASSERT_EQ(std::pair(r.spectrum->width, r.spectrum->height), std::pair(64u, 64u));
  const std::vector<uint8_t> px = packed(*r.spectrum);
  // Assumes 3 bytes per pixel and a width of 64; the size is asserted just above.
  const auto at = [&](size_t x, size_t y) { return &px[(y * 64 + x) * 3]; };
  // The corner holds the highest frequencies, removed by smoothing: red.
  EXPECT_GE(at(0, 0)[0], 80);
  EXPECT_LT(2 * at(0, 0)[1], at(0, 0)[0]);
  // The centre is the zero frequency, kept: gray.
  EXPECT_EQ(at(32, 32)[0], at(32, 32)[1]);
  EXPECT_EQ(at(32, 32)[1], at(32, 32)[2]);
}

// For a single pixel or an empty picture the filter hands back the input bytes, colour included,
// and a spectrum of one black pixel instead of none.
TEST(FrequencyFilter, PicturesWithoutFrequenciesPassUnchanged) {
  std::vector<Frame> tiny;
  tiny.push_back(line_test::gray_frame({200}, 1, 1));
  {
    std::vector<uint8_t> px = {10, 200, 30};  // colour stays colour
    tiny.push_back(Frame::make("cam", 0, 1, 1, 3, PixelFormat::Rgb8, own_pixels(std::move(px))));
  }
  tiny.push_back(Frame::make("cam", 0, 0, 3, 0, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>{})));
  for (const Frame& in : tiny)
    for (FrequencyMode m : {FrequencyMode::Smooth, FrequencyMode::RemoveShading, FrequencyMode::RemovePattern}) {
      const FrequencyResult r = frequency_filter(in, mode(m), true);
      EXPECT_EQ(std::pair(r.filtered.width, r.filtered.height), std::pair(in.width, in.height));
      EXPECT_EQ(packed(r.filtered), packed(in));
      ASSERT_TRUE(r.spectrum);
      EXPECT_EQ(std::pair(r.spectrum->width, r.spectrum->height), std::pair(1u, 1u));
      EXPECT_EQ(packed(*r.spectrum), std::vector<uint8_t>(3, 0));
    }
  // One pixel wide is a real picture: transformed with a padded width of 1.
  const FrequencyResult column = frequency_filter(flat_frame(90, 1, 20), mode(FrequencyMode::Smooth), true);
  EXPECT_EQ(reds(column.filtered), std::vector<int>(20, 90));
  EXPECT_EQ(std::pair(column.spectrum->width, column.spectrum->height), std::pair(1u, 32u));
}

TEST(FrequencyFilterBlock, RunsLiveWithItsSpectrumAndPatternStatus) {
  line_test::OneBlock b("transform.frequency", Json{{"mode", "remove repeating pattern"}}, {"spectrum"});
  const Frame out = b.one(flat_frame(50, 96, 64));
  EXPECT_EQ(reds(out), std::vector<int>(96 * 64, 50));
  // The spectrum goes to a collector of its own, so it may arrive after one() has returned the
  // filtered frame; wait before reading it.
  ASSERT_TRUE(b.w.collected().wait_count("out_spectrum", 1));
  const Frame spectrum = b.frames("out_spectrum").at(0);
  EXPECT_EQ(std::pair(spectrum.width, spectrum.height), std::pair(128u, 64u));
  EXPECT_TRUE(b.w.events().wait_for_text("b", "0 pattern frequencies removed"));
  // A live change of mode: smoothing writes no status line of its own.
  const Frame smooth = b.one(Json{{"mode", "smooth (remove fine detail)"}, {"small", 4}}, stripes(96, 64, 2.5, 60));
  EXPECT_LT(swing(smooth), 12);
  // The one line is the pattern count from the first frame, which is written even when the count
  // is 0.
  EXPECT_EQ(b.w.events().texts("b").size(), 1u);
}

}  // namespace
}  // namespace zorq::nodes
