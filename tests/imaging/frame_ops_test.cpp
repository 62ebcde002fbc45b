// The whole-frame operations: RGBA conversion, resize, crop and turns, colour, the fixed
// threshold and the blurs, with the row kernels and pixel rounding beneath them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/colour.h"
#include "imaging/crop_rotate.h"
#include "imaging/pixel_math.h"
#include "imaging/resize_bilinear.h"
#include "imaging/rgba.h"
#include "imaging/row_kernels.h"
#include "imaging/threshold.h"
#include "opencv_peer.h"
#include "support/test_util.h"

namespace zorq::imaging {
namespace {

// Rows are packed without padding, so the stride is w * 3. The 3 after the name is the sequence
// number that the resize test expects to find in its result.
Frame rgb_frame(uint32_t w, uint32_t h, std::vector<uint8_t> rgb) {
  return Frame::make("cam", 3, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
}

Frame rgba_frame(uint32_t w, uint32_t h, std::vector<uint8_t> rgba) {
  return Frame::make("cam", 3, w, h, size_t(w) * 4, PixelFormat::Rgba8, own_pixels(std::move(rgba)));
}

// Takes the low 8 bits of each draw. The output of mt19937 is fixed by the standard, so a seed
// gives the same bytes on every platform.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

// A smooth picture with some noise, so blurs and resizes see both gradients and detail.
std::vector<uint8_t> test_picture(uint32_t w, uint32_t h, size_t channels, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(size_t(w) * h * channels);
  // Channel c climbs by 3 + c levels per column, so the channels differ and a mix-up between them
  // shows. Sums above 255 wrap round, which adds hard edges to the smooth slopes.
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (size_t c = 0; c < channels; ++c)
        v[(y * w + x) * channels + c] = uint8_t((x * (3 + c) + y * 5 + gen() % 40) & 0xff);
  return v;
}

// Copies the bytes out, so the result may outlive a temporary frame passed in directly from an
// operation.
std::vector<uint8_t> bytes_of(const Frame& f) { return {f.bytes().begin(), f.bytes().end()}; }

// Steps 4 bytes per pixel, so the frame must be Rgba8.
std::array<uint8_t, 4> px(const Frame& f, size_t x, size_t y) {
  const uint8_t* p = f.row(uint32_t(y)).data() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(PixelMath, FastRoundingAgreesWithTheSharedRule) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-20.f, 280.f);
  // The list holds ties, their nearest neighbours, and values outside the byte range or not
  // finite. 0.49999997 matters because adding 0.5 in single precision already rounds to 1, so a
  // plain add-and-truncate would give 1 instead of 0.
  std::vector<float> probes{0.5f,   1.5f,  2.5f,   0.49999997f, 254.5f,   254.49998f, -0.5f, -0.4f,
                            255.5f, 1e30f, -1e30f, NAN,         INFINITY, -INFINITY,  0.f,   -0.f};
  // The random range overshoots 0 and 255 by 20 or more, so clamping at both ends is exercised.
  for (int i = 0; i < 100000; ++i) probes.push_back(d(gen));
  // Quarters are exact in float, so this sweep meets each tie from 0.5 to 254.5 precisely.
  for (int i = 0; i <= 255 * 4; ++i) probes.push_back(float(i) * 0.25f);
  for (float v : probes) ASSERT_EQ(detail::round_u8(v), to_u8(v)) << v;
}

TEST(RowKernels, VectorAndPlainPathsAgreeWithTheRules) {
  using Kernel = void (*)(const uint8_t*, size_t, uint8_t*);
  // in and out are the bytes per pixel that the kernel reads and writes. They set the buffer
  // sizes, and out also selects the rule that expect applies.
  struct Case {
    const char* name;
    Kernel k;
    size_t in, out;
  };
  const Case cases[] = {
      {"rgb_to_rgba", kernels::rgb_to_rgba, 3, 4}, {"rgba_to_rgb", kernels::rgba_to_rgb, 4, 3},
      {"luma_rgb", kernels::luma_rgb, 3, 1},       {"luma_rgba", kernels::luma_rgba, 4, 1},
      {"mask_rgb", kernels::mask_rgb, 3, 1},       {"mask_rgba", kernels::mask_rgba, 4, 1},
  };
  // Every 8-bit colour's weighted sum appears, and lengths cover each tail.
  std::vector<uint8_t> src = random_bytes(4 * 5000, 21);
  // Colours around the mask limit. {0, 204, 68} weighs 587 * 204 + 114 * 68 = 127500, exactly on
  // the limit and therefore 0 in the mask, while {127, 128, 127} gives 127587 and is just over it.
  const uint8_t edge[][3] = {{0, 204, 68}, {127, 128, 127}, {127, 127, 127}, {255, 255, 255}, {0, 0, 0}};
  // The colours are laid down at 3-byte steps, so only the kernels that read RGB meet them as
  // whole pixels.
  for (size_t i = 0; i < 5; ++i) std::memcpy(&src[3 * (100 + i)], edge[i], 3);
  auto expect = [&](const Case& c, size_t i, const uint8_t* p, const uint8_t* o) {
    // The weights add up to 1000, which keeps the rule in exact integers: the sum is a thousand
    // times the luma.
    const unsigned sum = 299u * p[0] + 587u * p[1] + 114u * p[2];
    switch (c.out) {
      // Luma rounds the sum to the nearest level, while the mask compares the unrounded sum. A sum
      // of 127500 thus has luma 128 and yet mask 0, so a mask kernel cannot be built from the
      // rounded luma.
      case 1: return o[i] == (c.name[0] == 'l' ? (sum + 500) / 1000 : sum > 127500 ? 1u : 0u);
      case 3: return o[3 * i] == p[0] && o[3 * i + 1] == p[1] && o[3 * i + 2] == p[2];
      default: return o[4 * i] == p[0] && o[4 * i + 1] == p[1] && o[4 * i + 2] == p[2] && o[4 * i + 3] == 255;
    }
  };
  // The return value tells whether the vector path is available; the last line of the test uses
  // it.
  const bool has_simd = kernels::set_simd(true);
  for (const auto& c : cases) {
    for (size_t n :
         {size_t(0), size_t(1), size_t(7), size_t(9), size_t(10), size_t(17), size_t(18), size_t(33), size_t(4999)}) {
      // One byte beyond the output is preset to 0xCD, so a vector store that runs over the end is
      // noticed.
      std::vector<uint8_t> fast(n * c.out + 1, 0xCD), plain(n * c.out + 1, 0xCD);
      kernels::set_simd(true);
      c.k(src.data(), n, fast.data());
      kernels::set_simd(false);
      c.k(src.data(), n, plain.data());
      ASSERT_EQ(fast, plain) << c.name << " n=" << n;
      EXPECT_EQ(fast.back(), 0xCD) << c.name << " wrote past the end, n=" << n;
      // The two outputs are already known to be equal, so checking one of them against the rule
      // covers both paths.
      for (size_t i = 0; i < n; ++i) ASSERT_TRUE(expect(c, i, &src[i * c.in], fast.data())) << c.name << " " << i;
    }
  }
  // The switch outlives this test, so the vector path is turned on again for those that run later.
  kernels::set_simd(true);
  if (!has_simd) GTEST_SKIP() << "no AVX2 here: only the plain path was checked";
}

TEST(ToRgba, EachFormat) {
  EXPECT_EQ(to_rgba(rgb_frame(2, 1, {1, 2, 3, 4, 5, 6})).pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // An RGBA source keeps its own alpha, here 9, where RGB input gets 255.
  EXPECT_EQ(to_rgba(rgba_frame(1, 1, {1, 2, 3, 9})).pixels, (std::vector<uint8_t>{1, 2, 3, 9}));
  // 12-bit codes: white is 4095; 2048 is 127.5... rounded away from zero.
  auto g = Frame::from_gray16(share_text("ir"), 0, 3, 1, std::vector<uint16_t>{4095, 2048, 9000}, ValueScale::make(12));
  // 2048 * 255 / 4095 is about 127.53 and becomes 128, and 9000 lies beyond the 12-bit white and
  // is clamped to 255.
  EXPECT_EQ(to_rgba(g).pixels, (std::vector<uint8_t>{255, 255, 255, 255, 128, 128, 128, 255, 255, 255, 255, 255}));
  // Without columns: one zero-filled pixel per row.
  auto empty = Frame::make("cam", 0, 0, 2, 0, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(1)));
  auto b = to_rgba(empty);
  EXPECT_EQ(b.width, 1u);
  EXPECT_EQ(b.height, 2u);
  EXPECT_EQ(b.pixels, std::vector<uint8_t>(8, 0));
}

TEST(Resize, OwnSizeAndDegenerateSizes) {
  const auto rgb = test_picture(37, 21, 3, 1);
  // At the frame's own size each sample falls on a pixel centre, so the colours must come through
  // unchanged while the format still turns into Rgba8.
  auto same = resize_bilinear(rgb_frame(37, 21, rgb), 37, 21);
  ASSERT_EQ(same.format, PixelFormat::Rgba8);
  for (size_t i = 0; i < 37 * 21; ++i) {
    ASSERT_EQ(same.bytes()[4 * i], rgb[3 * i]);
    ASSERT_EQ(same.bytes()[4 * i + 1], rgb[3 * i + 1]);
    ASSERT_EQ(same.bytes()[4 * i + 2], rgb[3 * i + 2]);
    ASSERT_EQ(same.bytes()[4 * i + 3], 255);
  }
  // A single source pixel supplies all 15 outputs. Its alpha of 0 is replaced by 255, since
  // resizing always yields an opaque picture here.
  auto one = resize_bilinear(rgba_frame(1, 1, {10, 20, 30, 0}), 5, 3);
  EXPECT_EQ(bytes_of(one), ([] {
              std::vector<uint8_t> v;
              for (int i = 0; i < 15; ++i) v.insert(v.end(), {10, 20, 30, 255});
              return v;
            }()));
  // A requested size of zero is raised to one pixel on each axis instead of giving an empty frame.
  auto zero = resize_bilinear(rgb_frame(1, 1, {1, 2, 3}), 0, 0);
  EXPECT_EQ(zero.width, 1u);
  EXPECT_EQ(zero.height, 1u);
}

TEST(Resize, UpscaleSamplesAtHalfPixelCentres) {
  // Samples at -0.25 (raised to 0), 0.25, 0.75, 1.25 (clamped to the last column).
  auto f = resize_bilinear(rgb_frame(2, 1, {0, 100, 201, 200, 0, 11}), 4, 1);
  EXPECT_EQ(px(f, 0, 0), (std::array<uint8_t, 4>{0, 100, 201, 255}));
  // Position 0.25 weighs the two pixels 0.75 and 0.25: red is 0.25 * 200 = 50, green 0.75 * 100 =
  // 75 and blue 150.75 + 2.75 = 153.5.
  EXPECT_EQ(px(f, 1, 0), (std::array<uint8_t, 4>{50, 75, 154, 255}));  // 153.5 rounds up
  EXPECT_EQ(px(f, 2, 0), (std::array<uint8_t, 4>{150, 25, 59, 255}));  // 58.5 rounds up
  EXPECT_EQ(px(f, 3, 0), (std::array<uint8_t, 4>{200, 0, 11, 255}));
}

TEST(Resize, CalibrationScalesWithTheMeanFactor) {
  auto f = rgb_frame(1000, 500, std::vector<uint8_t>(1000 * 500 * 3, 4));
  f.calibration = PixelCalibration{0.1, share_text("mm")};
  auto r = resize_bilinear(f, 500, 250);
  ASSERT_TRUE(r.calibration);
  // Both axes shrink by a factor of 2, so one output pixel covers twice the length: 0.1 mm becomes
  // 0.2 mm. The unit and the sequence number are carried over.
  EXPECT_DOUBLE_EQ(r.calibration->pixel_size, 0.2);
  EXPECT_EQ(*r.calibration->unit, "mm");
  EXPECT_EQ(r.seq, 3u);
}

TEST(Resize, AgreesWithOpenCvBilinear) {
  // OpenCV's 8-bit bilinear uses 11-bit fixed-point weights, ours single precision, so
  // a value may differ by one level.
  const uint32_t W = 97, H = 61;
  const auto rgb = test_picture(W, H, 3, 2);
  // One size shrinks both axes, one enlarges both, and the last changes only the height.
  const std::pair<uint32_t, uint32_t> sizes[] = {{40, 25}, {211, 130}, {97, 30}};
  std::string sizes_py;
  for (auto [w, h] : sizes) sizes_py += "(" + std::to_string(w) + "," + std::to_string(h) + "),";
  // One peer run for all sizes, results back to back.
  auto peer = test::run_opencv<uint8_t>("img = np.frombuffer(src, np.uint8).reshape(" + std::to_string(H) + "," +
                                            std::to_string(W) + ",3)\nout = np.concatenate([cv2.resize(img, s, " +
                                            "interpolation=cv2.INTER_LINEAR).ravel() for s in [" + sizes_py + "]])",
                                        rgb.data(), rgb.size());
  // Offset of the current size within the joined peer results. It advances by w * h * 3, so the
  // first size takes 3000 bytes and the second starts there.
  size_t at = 0;
  for (auto [w, h] : sizes) {
    auto ours = resize_bilinear(rgb_frame(W, H, rgb), w, h);
    ASSERT_GE(peer.size(), at + size_t(w) * h * 3);
    int worst = 0;
    // Our pixels take four bytes and the peer's three, hence the two different steps. Alpha has no
    // counterpart and is left out.
    for (size_t i = 0; i < size_t(w) * h; ++i)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(int(ours.bytes()[4 * i + c]) - peer[at + 3 * i + c]));
    EXPECT_LE(worst, 1) << w << "x" << h;
    at += size_t(w) * h * 3;
  }
  // Everything the peer sent must have been used up, otherwise the sizes on the two sides were out
  // of step.
  EXPECT_EQ(at, peer.size());
}

TEST(Crop, ClampsIntoTheFrame) {
  std::vector<uint8_t> rgb(4 * 3 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i);
  const auto f = rgb_frame(4, 3, rgb);
  // The expected pixel comes straight from the source bytes, whose values equal their index, so a
  // pixel taken from the wrong place cannot match by chance.
  auto pixel_of = [&](size_t x, size_t y) {
    const size_t i = (y * 4 + x) * 3;
    return std::array<uint8_t, 4>{rgb[i], rgb[i + 1], rgb[i + 2], 255};
  };
  // x, y, w, h are the request, and cx, cy, cw, ch the rectangle it must be reduced to.
  struct Case {
    uint32_t x, y, w, h;
    uint32_t cx, cy, cw, ch;
  };
  // The corner is clamped first and the size afterwards, to what remains from that corner and to
  // at least 1. For the 4 x 3 frame the request (0, 7, 4, 3) moves to row 2, where a single row is
  // left, so the result is 4 x 1.
  const Case cases[] = {
      {1, 1, 2, 2, 1, 1, 2, 2}, {9, 0, 5, 1, 3, 0, 1, 1},    // corner past the width: last column
      {0, 0, 0, 0, 0, 0, 1, 1}, {2, 1, 99, 99, 2, 1, 2, 2},  // size clamped to what remains
      {0, 7, 4, 3, 0, 2, 4, 1},
  };
  for (const auto& c : cases) {
    auto r = crop_frame(f, c.x, c.y, c.w, c.h);
    ASSERT_EQ(r.width, c.cw);
    ASSERT_EQ(r.height, c.ch);
    ASSERT_EQ(r.format, PixelFormat::Rgba8);
    for (uint32_t y = 0; y < c.ch; ++y)
      for (uint32_t x = 0; x < c.cw; ++x) EXPECT_EQ(px(r, x, y), pixel_of(c.cx + x, c.cy + y));
  }
}

TEST(Crop, Gray16StaysGray16WithItsScale) {
  ValueScale s = ValueScale::make(12);
  s.unit = share_text("K");
  std::vector<uint16_t> codes(5 * 4);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint16_t(1000 + i);
  auto f = Frame::from_gray16(share_text("ir"), 0, 5, 4, codes, s);
  // From column 3 of 5 only two columns remain, so the width 9 becomes 2. Row 1 starts at index 5,
  // giving codes 1008 and 1009, and row 2 gives 1013 and 1014.
  auto r = crop_frame(f, 3, 1, 9, 2);
  ASSERT_EQ(r.format, PixelFormat::Gray16);
  ASSERT_EQ(r.width, 2u);
  ASSERT_EQ(r.height, 2u);
  EXPECT_EQ(*r.gray16_values(), (std::vector<uint16_t>{1008, 1009, 1013, 1014}));
  ASSERT_TRUE(r.value_scale);
  EXPECT_EQ(r.value_scale->bits, 12);
  EXPECT_EQ(*r.value_scale->unit, "K");
}

TEST(RotateFlip, TurnsAndMirrors) {
  // 3 x 2 picture, pixel value = index.
  std::vector<uint8_t> rgb;
  for (uint8_t i = 0; i < 6; ++i) rgb.insert(rgb.end(), {i, i, i});
  const auto f = rgb_frame(3, 2, rgb);
  // The source is gray and its values equal their index, so the red byte alone tells which source
  // pixel arrived at each place.
  auto red = [](const Frame& r) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i < size_t(r.width) * r.height; ++i) v.push_back(r.bytes()[4 * i]);
    return v;
  };
  auto q1 = rotate_flip(f, 1, false, false);
  ASSERT_EQ(q1.width, 2u);
  ASSERT_EQ(q1.height, 3u);
  // Clockwise: the top row is the left column read from bottom to top.
  EXPECT_EQ(red(q1), (std::vector<uint8_t>{3, 0, 4, 1, 5, 2}));
  // Three clockwise quarters equal one the other way: the right column, read downwards, becomes
  // the top row 2, 5.
  EXPECT_EQ(red(rotate_flip(f, 3, false, false)), (std::vector<uint8_t>{2, 5, 1, 4, 0, 3}));
  // Turns count modulo 4, and a half turn is the same as both mirrors together.
  EXPECT_EQ(bytes_of(rotate_flip(f, 4, false, false)), bytes_of(rotate_flip(f, 0, false, false)));
  EXPECT_EQ(bytes_of(rotate_flip(f, 2, false, false)), bytes_of(rotate_flip(f, 0, true, true)));
  EXPECT_EQ(red(rotate_flip(f, 0, true, false)), (std::vector<uint8_t>{2, 1, 0, 5, 4, 3}));
  // Mirrors act on the turned picture's axes.
  EXPECT_EQ(red(rotate_flip(f, 1, true, false)), (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));
}

TEST(AdjustColour, Table) {
  const std::vector<uint8_t> rgba{10, 128, 250, 77, 0, 255, 3, 255};
  const auto f = rgba_frame(2, 1, rgba);
  // Brightness 0 and contrast 1 are neutral, so the bytes must come back untouched, alpha
  // included.
  EXPECT_EQ(bytes_of(adjust_colour(f, false, 0.f, 1.f)), rgba);
  // Contrast 0: every channel round(128 + brightness), alpha kept.
  EXPECT_EQ(bytes_of(adjust_colour(f, false, 12.5f, 0.f)),
            (std::vector<uint8_t>{141, 141, 141, 77, 141, 141, 141, 255}));
  // Grayscale first (luma 107 and 150), then contrast 2 and brightness -10 with clamping.
  EXPECT_EQ(bytes_of(adjust_colour(f, true, -10.f, 2.f)), (std::vector<uint8_t>{76, 76, 76, 77, 162, 162, 162, 255}));
  EXPECT_EQ(bytes_of(adjust_colour(f, false, 300.f, 1.f)),
            (std::vector<uint8_t>{255, 255, 255, 77, 255, 255, 255, 255}));
}

TEST(ThresholdFixed, StrictTestAndInversion) {
  // Lumas 0, 1, 128, 255.
  const auto f = rgb_frame(4, 1, {0, 0, 0, 1, 1, 1, 0, 204, 68, 255, 255, 255});
  // Reads only the red byte, which is enough because the output is either black or white.
  auto whites = [](const Frame& r) {
    std::vector<int> v;
    for (size_t i = 0; i < r.width; ++i) v.push_back(r.bytes()[4 * i] == 255 ? 1 : 0);
    return v;
  };
  // No luma exceeds 255, so this level turns everything black, and inversion turns everything
  // white.
  EXPECT_EQ(whites(threshold_fixed(f, 255, false)), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(whites(threshold_fixed(f, 255, true)), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(whites(threshold_fixed(f, 0, false)), (std::vector<int>{0, 1, 1, 1}));
  EXPECT_EQ(whites(threshold_fixed(f, 128, false)), (std::vector<int>{0, 0, 0, 1}));  // equal is black
  EXPECT_EQ(whites(threshold_fixed(f, 128, true)), (std::vector<int>{1, 1, 1, 0}));
}

TEST(ThresholdFixed, EveryFormatFollowsTheRuleOnItsRgbaPicture) {
  const uint32_t w = 301, h = 9;  // past the vector width, odd tail
  const auto rgb = test_picture(w, h, 3, 4);
  std::vector<uint8_t> padded(size_t(w * 4 + 5) * h, 0xEE);  // alpha varies, rows padded
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    // Each row takes w * 4 + 5 = 1209 bytes, so the address is built from row and column. Code
    // that assumed packed rows would drift into the 0xEE filler.
    uint8_t* p = &padded[(i / w) * (w * 4 + 5) + (i % w) * 4];
    std::memcpy(p, &rgb[3 * i], 3);
    p[3] = uint8_t(i * 13);
  }
  std::vector<uint16_t> codes(size_t(w) * h);
  // Red fills the upper 8 of 12 bits and a running remainder the lower 4, so codes reach at most
  // 255 * 16 + 15 = 4095, the white of the scale.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint16_t(rgb[3 * i] * 16 + i % 16);
  const Frame frames[] = {
      rgb_frame(w, h, rgb),
      Frame::make("cam", 3, w, h, w * 4 + 5, PixelFormat::Rgba8, own_pixels(padded)),
      Frame::from_gray16(share_text("ir"), 3, w, h, codes, ValueScale::make(12)),
  };
  const std::pair<int, bool> settings[] = {{0, false}, {127, false}, {128, true}, {200, true}, {255, false}};
  for (const Frame& f : frames) {
    // The expectation is built from the converted picture of the same frame, so each format
    // answers to one rule and the alpha that to_rgba yields is expected unchanged.
    const RgbaBuffer a = to_rgba(f);
    for (auto [level, invert] : settings) {
      SCOPED_TRACE(::testing::Message() << to_string(f.format) << " level " << level << " invert " << invert);
      std::vector<uint8_t> want(a.pixels.begin(), a.pixels.end());
      for (size_t i = 0; i < want.size(); i += 4) {
        // The comparison is strict, and the unequal test flips it when invert is set. A luma equal
        // to the level is black normally and white when inverted.
        const bool white = (detail::luma_of(want[i], want[i + 1], want[i + 2]) > level) != invert;
        want[i] = want[i + 1] = want[i + 2] = white ? 255 : 0;
      }
      const Frame out = threshold_fixed(f, uint8_t(level), invert);
      EXPECT_EQ(out.format, PixelFormat::Rgba8);
      // The result is packed even when the source rows carried padding.
      EXPECT_EQ(out.stride, size_t(w) * 4);
      EXPECT_EQ(bytes_of(out), want);
    }
  }
}

// The blur written straight from its definition: window sums over clamped indices.
std::vector<uint8_t> reference_box_blur(std::vector<uint8_t> a, size_t W, size_t H, int r, int passes) {
  const int n = 2 * r + 1;
  // An index beyond an edge repeats the edge pixel. The arithmetic is signed because x + k goes
  // below zero near the left and upper borders.
  auto cl = [](int64_t v, size_t len) { return size_t(std::clamp<int64_t>(v, 0, int64_t(len) - 1)); };
  std::vector<uint8_t> t(a.size());
  for (int p = 0; p < passes; ++p) {
    // The horizontal sums are rounded to bytes in t before the vertical step reads them. Doing the
    // columns first, or keeping the fractions, would change some results by a level.
    for (size_t y = 0; y < H; ++y)
      for (size_t x = 0; x < W; ++x) {
        for (int c = 0; c < 3; ++c) {
          int s = 0;
          for (int k = -r; k <= r; ++k) s += a[(y * W + cl(int64_t(x) + k, W)) * 4 + c];
          // Adding r before dividing by n = 2r + 1 rounds to the nearest value. With r = 1 a sum
          // of 5 gives 6 / 3 = 2, and a sum of 4 gives 5 / 3 = 1.
          t[(y * W + x) * 4 + c] = uint8_t((s + r) / n);
        }
        t[(y * W + x) * 4 + 3] = 255;
      }
    // The vertical step writes back into a, so the next pass starts from the finished result of
    // this one.
    for (size_t y = 0; y < H; ++y)
      for (size_t x = 0; x < W; ++x)
        for (int c = 0; c < 4; ++c) {
          int s = 0;
          for (int k = -r; k <= r; ++k) s += t[(cl(int64_t(y) + k, H) * W + x) * 4 + c];
          a[(y * W + x) * 4 + c] = c == 3 ? 255 : uint8_t((s + r) / n);
        }
  }
  return a;
}

TEST(BoxBlur, MatchesItsDefinition) {
  const uint32_t W = 53, H = 140;  // tall enough for several vertical chunks
  const auto rgba = test_picture(W, H, 4, 3);
  const auto f = rgba_frame(W, H, rgba);
  // Radius 60 goes beyond the limit of 50, which the reference applies through std::min. Its
  // window is also wider than the picture, so both edges are clamped within one sum.
  for (auto [r, passes] : {std::pair<int, int>{1, 1}, {3, 2}, {7, 3}, {60, 1}}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(bytes_of(box_blur(f, uint32_t(r), uint32_t(passes))),
              reference_box_blur(rgba, W, H, std::min(r, 50), passes));
  }
}

TEST(BoxBlur, EdgeRules) {
  const auto uniform = rgb_frame(9, 7, std::vector<uint8_t>(9 * 7 * 3, 77));
  EXPECT_EQ(bytes_of(box_blur(uniform, 4, 3)), bytes_of(rgba_frame(9, 7, [] {
              std::vector<uint8_t> v;
              for (int i = 0; i < 63; ++i) v.insert(v.end(), {77, 77, 77, 255});
              return v;
            }())));
  const auto f = rgba_frame(31, 19, test_picture(31, 19, 4, 4));
  // Radii above 50 behave as 50, and a pass count of zero behaves as one.
  EXPECT_EQ(bytes_of(box_blur(f, 200, 1)), bytes_of(box_blur(f, 50, 1)));
  EXPECT_EQ(bytes_of(box_blur(f, 2, 0)), bytes_of(box_blur(f, 2, 1)));
  // Radius 0 skips the blur altogether, which is why alpha survives here although a real blur sets
  // it to 255.
  EXPECT_EQ(bytes_of(box_blur(f, 0, 3)), bytes_of(f));  // only converted (alpha kept)
}

// Frame after frame of one size, the blur's intermediate plane keeps its pages.
TEST(BoxBlur, TheNextFrameFaultsNoFreshPlaneIn) {
  constexpr uint32_t W = 1920, H = 1080;
  const auto f = rgba_frame(W, H, test_picture(W, H, 4, 5));
  { const Frame first = box_blur(f, 10, 1); }
  // The count starts after the first result has been released at its closing brace, so its memory
  // can serve the second call.
  const long before = test::minor_faults();
  const Frame second = box_blur(f, 10, 1);
  // One RGBA plane faulted in afresh takes W * H * 4 / 4096, some 2,000 faults.
  EXPECT_LT(test::minor_faults() - before, long(W * H * 4 / 4096 / 2)) << "a plane was faulted in again";
}

TEST(GaussianKernel, WeightsAndRanges) {
  // The weights are exp(-j^2 / (2 sigma^2)) for j from the first bound to the last, both included
  // and not normalised. Index 3 is therefore j = 0 with weight 1, and index 0 is j = -3.
  auto k = gaussian_kernel(1.f, -3, 3);
  ASSERT_EQ(k.size(), 7u);
  EXPECT_EQ(k[3], 1.f);
  EXPECT_EQ(k[0], k[6]);
  EXPECT_EQ(k[2], std::exp(-1.f / 2.f));
  EXPECT_EQ(k[0], std::exp(-9.f / 2.f));
  // A range whose start lies after its end has no weights.
  EXPECT_TRUE(gaussian_kernel(1.f, 1, 0).empty());
  EXPECT_EQ(gaussian_kernel(2.f, 2, 2), std::vector<float>{std::exp(-4.f / 8.f)});
}

TEST(GaussianBlur, SmallCases) {
  // A constant plane stays constant.
  std::vector<float> c(23 * 9, 42.f);
  for (float v : gaussian_blur(c, 23, 9, 1.5f)) EXPECT_NEAR(v, 42.f, 1e-4f);
  // 1 x 1: the value times the sum of the normalised weights.
  auto one = gaussian_blur(std::vector<float>{10.f}, 1, 1, 1.f);
  EXPECT_NEAR(one[0], 10.f, 1e-5f);
  // sigma 0.2: r = 1, weights about (0, 1, 0).
  auto sharp = gaussian_blur(std::vector<float>{10.f, 20.f, 30.f}, 3, 1, 0.2f);
  EXPECT_NEAR(sharp[1], 20.f, 1e-4f);
  // The side weight is exp(-12.5), about 3.7e-6, so the edge moves by only 0.00007 and stays
  // within the tolerance.
  EXPECT_NEAR(sharp[0], 10.f, 1e-4f);
  // Reflection without repeating the edge pixel: 10 20 30 with a wide kernel is symmetric
  // around the middle, and the left edge sees 20 at -1.
  auto wide = gaussian_blur(std::vector<float>{10.f, 20.f, 30.f}, 3, 1, 2.f);  // r = 6
  EXPECT_NEAR(wide[0] + wide[2], 2 * wide[1], 1e-4f);
  // r larger than the plane: taps -1..-4 read columns 1, 2, 1, 0.
  auto k = gaussian_kernel(2.f, -6, 6);
  // gaussian_kernel does not normalise, so the weights are divided by their sum before use, as the
  // blur must do.
  float s = 0.f;
  for (float v : k) s += v;
  const float p[3] = {10.f, 20.f, 30.f};
  // Reflection over three columns repeats every 4 positions. Offset -6 mirrors to 6, which is 2
  // modulo 4 and so column 2, and offset 3 folds back to column 1.
  const int cols[13] = {2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2};  // x = 0, offsets -6..6
  float expect = 0.f;
  for (int j = 0; j < 13; ++j) expect += (k[size_t(j)] / s) * p[cols[j]];
  EXPECT_NEAR(wide[0], expect, 1e-4f);
  // A one-row plane with height 0 is empty; a short plane is a programming error.
  EXPECT_TRUE(gaussian_blur(std::vector<float>{}, 4, 0, 1.f).empty());
  // 3 x 2 needs six values, in the input here and in the output below; five are rejected in either
  // place.
  EXPECT_THROW(gaussian_blur(std::vector<float>(5), 3, 2, 1.f), Bug);
  std::vector<float> short_out(5);
  EXPECT_THROW(gaussian_blur(std::vector<float>(6), 3, 2, 1.f, short_out), Bug);
}

// Blurring in place, and into a plane, gives the same bits as a fresh result.
TEST(GaussianBlur, InPlaceSameAsFresh) {
  const size_t W = 57, H = 41;
  std::vector<float> plane(W * H);
  std::mt19937 gen(4);
  for (float& v : plane) v = float(gen() % 1000) * 0.25f;
  const std::vector<float> fresh = gaussian_blur(plane, W, H, 1.5f);
  // The plane is preset to -1, a value the blur of non-negative input cannot produce, so a sample
  // left unwritten shows up.
  std::vector<float> into(W * H, -1.f);
  gaussian_blur(plane, W, H, 1.5f, into);
  EXPECT_EQ(into, fresh);
  // Input and output are the same memory, so the blur must not overwrite a sample that it still
  // has to read.
  gaussian_blur(plane, W, H, 1.5f, plane);
  EXPECT_EQ(plane, fresh);
}

// The Gaussian kernels take 128 or 64 values at a time on the widest vector path; every
// width around those blocks must sum each value over the taps in order, as the definition
// does, on every path.
TEST(GaussianBlur, TapKernelsSumInTapOrderOnEveryWidth) {
  std::mt19937 gen(9);
  for (const size_t taps : {size_t(3), size_t(11)})
    for (const size_t n : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(129), size_t(300)}) {
      // fir_rows2 yields two output rows in one call, the second from the rows one further down,
      // so taps + 1 rows are prepared. Dividing by 997 makes most weights inexact, so a changed
      // order of summation shows in the last bits.
      std::vector<float> w(taps), src(n + taps + 1), rows((taps + 1) * n);
      for (float& v : w) v = float(gen() % 1000) / 997.f;
      for (float& v : src) v = float(gen() % 256);
      for (float& v : rows) v = float(gen() % 25600) / 100.f;
      std::vector<const float*> at(taps + 1);
      for (size_t j = 0; j <= taps; ++j) at[j] = rows.data() + j * n;
      std::vector<float> row_want(n), first(n), second(n);
      for (size_t x = 0; x < n; ++x) {
        float a = 0.f, b = 0.f, c = 0.f;
        // Float addition is not associative, so these sums fix the order that each kernel must
        // reproduce exactly. first takes rows 0 to taps - 1, and second takes rows 1 to taps.
        for (size_t j = 0; j < taps; ++j) {
          a += w[j] * src[x + j];
          b += w[j] * at[j][x];
          c += w[j] * at[j + 1][x];
        }
        row_want[x] = a, first[x] = b, second[x] = c;
      }
      for (const bool simd : {true, false}) {
        kernels::set_simd(simd);
        std::vector<float> row(n), column(n), o0(n), o1(n);
        kernels::fir_row(src.data(), w.data(), taps, n, row.data());
        kernels::fir_rows(at.data(), w.data(), taps, n, column.data());
        kernels::fir_rows2(at.data(), w.data(), taps, n, o0.data(), o1.data());
        // The vector path is restored before the checks, so the setting does not leak into later
        // tests.
        kernels::set_simd(true);
        EXPECT_EQ(row, row_want) << taps << " taps, " << n << " wide, simd " << simd;
        EXPECT_EQ(column, first) << taps << " taps, " << n << " wide, simd " << simd;
        EXPECT_EQ(o0, first) << taps << " taps, " << n << " wide, simd " << simd;
        EXPECT_EQ(o1, second) << taps << " taps, " << n << " wide, simd " << simd;
      }
    }
}

TEST(GaussianBlur, AgreesWithOpenCvOnFloat) {
  // Same kernel size and border (reflect without the edge pixel); OpenCV builds its kernel
  // in double, so values agree to float rounding only.
  const size_t W = 131, H = 77;
  std::vector<float> plane(W * H);
  std::mt19937 gen(9);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(i % W) + float(gen() % 100) * 0.5f;
  const float sigmas[] = {0.7f, 2.f, 8.f};
  std::string cases_py;
  for (float sigma : sigmas) {
    // The radius is three sigma rounded up and at least 1, so the sigmas 0.7, 2 and 8 give kernel
    // sizes 7, 13 and 49. Passing the size explicitly keeps OpenCV from choosing its own.
    const int r = std::max(int(std::ceil(3.f * sigma)), 1);
    cases_py += "(" + std::to_string(2 * r + 1) + "," + std::to_string(sigma) + "),";
  }
  auto peer = test::run_opencv<float>(
      "img = np.frombuffer(src, np.float32).reshape(" + std::to_string(H) + "," + std::to_string(W) +
          ")\nout = np.concatenate([cv2.GaussianBlur(img, (k, k), s, borderType=cv2.BORDER_REFLECT_101).ravel() "
          "for k, s in [" +
          cases_py + "]])",
      plane.data(), plane.size() * sizeof(float));
  // The three results follow one another, W * H floats each, so case c starts at c * W * H.
  ASSERT_EQ(peer.size(), 3 * W * H);
  for (size_t c = 0; c < 3; ++c) {
    auto ours = gaussian_blur(plane, W, H, sigmas[c]);
    for (size_t i = 0; i < ours.size(); ++i)
      ASSERT_NEAR(ours[i], peer[c * W * H + i], 2e-3f) << "sigma " << sigmas[c] << " at " << i;
  }
}

TEST(ImageOps, SameResultWithOneOrEightThreadsAndWithoutVectorPaths) {
  const uint32_t W = 640, H = 90;
  const auto rgb = test_picture(W, H, 3, 6);
  const auto f = rgb_frame(W, H, rgb);
  std::vector<float> plane(rgb.begin(), rgb.begin() + W * H);
  // Collects the results in a fixed order, and the index in a failure message counts along this
  // list. Everything is stored as bytes, so one comparison serves all operations.
  auto run = [&] {
    std::vector<std::vector<uint8_t>> out;
    out.push_back(bytes_of(resize_bilinear(f, 301, 77)));
    out.push_back(bytes_of(resize_bilinear(f, 1100, 200)));
    out.push_back(bytes_of(box_blur(f, 5, 2)));
    out.push_back(bytes_of(rotate_flip(f, 1, true, false)));
    out.push_back(bytes_of(adjust_colour(f, true, 3.f, 1.3f)));
    out.push_back(bytes_of(threshold_fixed(f, 100, false)));
    out.push_back(bytes_of(crop_frame(f, 10, 5, 500, 80)));
    out.push_back(colour_channel(rgb, "hue"));
    out.push_back(colour_channel(rgb, "lightness"));
    out.push_back(apply_luma(rgb, std::vector<uint8_t>(rgb.begin(), rgb.begin() + W * H)));
    auto g = gaussian_blur(plane, W, H, 3.f);
    // The float plane is compared through its raw bytes, which demands identical bits and not just
    // close values.
    out.emplace_back(reinterpret_cast<const uint8_t*>(g.data()), reinterpret_cast<const uint8_t*>(g.data() + g.size()));
    return out;
  };
  std::vector<std::vector<uint8_t>> one, eight, plain;
  {
    ComputeThreadLimit limit(1);
    one = run();
  }
  {
    ComputeThreadLimit limit(8);
    eight = run();
    // The hand-written vector paths give the bytes of the plain loops.
    kernels::set_simd(false);
    // Still under the limit of eight threads, so this differs from the run before only in the
    // vector switch.
    plain = run();
    kernels::set_simd(true);
  }
  ASSERT_EQ(one.size(), eight.size());
  ASSERT_EQ(one.size(), plain.size());
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i], eight[i]) << "operation " << i;
    EXPECT_EQ(one[i], plain[i]) << "operation " << i;
  }
}

TEST(ColourChannel, NamedChannels) {
  struct Case {
    std::array<uint8_t, 3> rgb;
    const char* name;
    uint8_t want;
  };
  // Hue maps 360 degrees to 255, so blue at 240 gives 170 and {255, 0, 1} at about 359.8 gives
  // 254.8, rounded to 255 rather than wrapped to 0. The a and b channels are shifted so that
  // neutral gray is 128. Names match exactly: "Red" with a capital falls back to luma, 76 for pure
  // red.
  const Case cases[] = {
      {{200, 10, 30}, "red", 200},
      {{200, 10, 30}, "green", 10},
      {{200, 10, 30}, "blue", 30},
      {{200, 10, 30}, "value", 200},
      {{255, 0, 0}, "hue", 0},
      {{0, 0, 255}, "hue", 170},
      {{0, 255, 0}, "hue", 85},
      {{255, 0, 1}, "hue", 255},  // just below 360 degrees
      {{90, 90, 90}, "hue", 0},
      {{90, 90, 90}, "saturation", 0},
      {{0, 0, 255}, "saturation", 255},
      {{255, 255, 255}, "lightness", 255},
      {{0, 0, 0}, "lightness", 0},
      {{90, 90, 90}, "a (green\u2013red)", 128},
      {{90, 90, 90}, "b (blue\u2013yellow)", 128},
      {{255, 0, 0}, "luma", 76},
      {{255, 0, 0}, "", 76},
      {{255, 0, 0}, "Red", 76},
      {{255, 0, 0}, "a (green-red)", 76},  // hyphen, not the en dash
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_channel(c.rgb, c.name), std::vector<uint8_t>{c.want}) << c.name;
  }
  // Two bytes do not make a whole pixel, so there is nothing to return.
  EXPECT_TRUE(colour_channel(std::vector<uint8_t>{1, 2}, "red").empty());
}

TEST(ColourChannel, ConversionsAgreeWithOpenCv) {
  // OpenCV's float HSV has the same definition; its Lab uses slightly different matrix
  // constants, so L*, a*, b* agree to a few tenths only.
  std::vector<uint8_t> rgb = random_bytes(3 * 500, 8);
  // Black, white, pure red and a green with equal red and blue are added, since random colours
  // would hardly hit zero saturation or zero value.
  rgb.insert(rgb.end(), {0, 0, 0, 255, 255, 255, 255, 0, 0, 12, 200, 12});
  const size_t n = rgb.size() / 3;
  // One peer run: the HSV values, then the Lab values.
  auto both = test::run_opencv<float>(
      "img = np.frombuffer(src, np.uint8).reshape(1,-1,3).astype(np.float32) / 255\n"
      "out = np.concatenate([cv2.cvtColor(img, cv2.COLOR_RGB2HSV).ravel(), cv2.cvtColor(img, "
      "cv2.COLOR_RGB2Lab).ravel()])",
      rgb.data(), rgb.size());
  ASSERT_EQ(both.size(), n * 6);
  // The joined answer holds three floats per pixel for HSV and then three for Lab, so it is split
  // after n * 3.
  const std::vector<float> hsv(both.begin(), both.begin() + long(n * 3)), lab(both.begin() + long(n * 3), both.end());
  for (size_t i = 0; i < n; ++i) {
    const std::array<uint8_t, 3> p{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    auto h = rgb_to_hsv(p);
    ASSERT_GE(h[0], 0.f);
    ASSERT_LT(h[0], 360.f);
    const float dh = std::abs(h[0] - hsv[3 * i]);
    // Hue is a circle: 359.99 and 0.01 degrees are 0.02 apart, not 359.98, so the shorter way
    // round is measured.
    EXPECT_LT(std::min(dh, 360.f - dh), 0.05f) << i;
    EXPECT_NEAR(h[1], hsv[3 * i + 1], 1e-5f);
    EXPECT_NEAR(h[2], hsv[3 * i + 2], 1e-6f);
    auto l = rgb_to_lab(p);
    EXPECT_NEAR(l[0], lab[3 * i], 0.3f) << i;
    EXPECT_NEAR(l[1], lab[3 * i + 1], 0.6f) << i;
    EXPECT_NEAR(l[2], lab[3 * i + 2], 0.6f) << i;
  }
}

TEST(ApplyLuma, KeepsColourDifferences) {
  // A gray pixel has no colour difference to keep, so it simply takes the new luma.
  EXPECT_EQ(apply_luma(std::vector<uint8_t>{90, 90, 90}, std::vector<uint8_t>{200}),
            (std::vector<uint8_t>{200, 200, 200}));
  // Saturated red brightened: R' = 255 - 76.245 + 200 clamps, G' still solved from the
  // unclamped R' and B'.
  const float Y = 0.299f * 255.f, r2 = (255.f - Y) + 200.f, b2 = (0.f - Y) + 200.f;
  // Here r2 is 378.755 and b2 123.755, which gives a green of 124. With red clamped to 255 before
  // solving, green would come out as 187 and the colour would shift.
  const uint8_t g2 = to_u8(((200.f - 0.299f * r2) - 0.114f * b2) / 0.587f);
  EXPECT_EQ(apply_luma(std::vector<uint8_t>{255, 0, 0}, std::vector<uint8_t>{200}),
            (std::vector<uint8_t>{255, g2, to_u8(b2)}));
  // Its own luma gives the pixel back, up to rounding; the count is the shorter input.
  const auto rgb = random_bytes(3 * 1000, 11);
  std::vector<uint8_t> own(1000);
  // Using the rounded luma moves each channel slightly, which is why the check below allows a
  // difference of one level.
  for (size_t i = 0; i < own.size(); ++i) own[i] = detail::luma_of(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  auto back = apply_luma(rgb, own);
  ASSERT_EQ(back.size(), rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) EXPECT_LE(std::abs(int(back[i]) - rgb[i]), 1) << i;
  // Ten luma values cover only ten pixels, so 30 bytes come back and the remaining colours are
  // ignored.
  EXPECT_EQ(apply_luma(rgb, std::vector<uint8_t>(10, 0)).size(), 30u);
}

}  // namespace
}  // namespace zorq::imaging
