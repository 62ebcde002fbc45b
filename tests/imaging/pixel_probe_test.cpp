/*
 * Tests reading values out of frames: a whole channel as a plane, one pixel at a fractional
 * position, and statistics over a rectangle given by two fractional corners. Small frames with
 * known levels make each result computable by hand. 8-bit frames give colour channels or
 * brightness without a unit, while 16-bit frames pass their codes through gain and offset and
 * report the unit of their scale.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/error.h"
#include "imaging/pixel_probe.h"

namespace zorq::imaging {
namespace {

// 4 x 2 picture of grey levels 0, 10, ..., 70 (row-major).
Frame grey_steps() {
  std::vector<uint8_t> rgb;
  // Equal channels make the brightness equal to the level itself, because the weights 299, 587 and
  // 114 add up to 1000.
  for (uint8_t i = 0; i < 8; ++i) rgb.insert(rgb.end(), {uint8_t(i * 10), uint8_t(i * 10), uint8_t(i * 10)});
  return Frame::make("cam", 0, 4, 2, 12, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
}

// A reading is code * 0.1 - 273.15, so code 3000 stands for 26.85 and code 0 for -273.15.
Frame thermal(std::vector<uint16_t> codes, uint32_t w, uint32_t h) {
  ValueScale s = ValueScale::make(16);
  s.gain = 0.1;
  s.offset = -273.15;
  s.unit = share_text("\u00B0C");
  return Frame::from_gray16(share_text("ir"), 0, w, h, codes, s);
}

TEST(ChannelValues, ByFormatAndName) {
  auto rgb = Frame::make("cam", 0, 2, 1, 8, PixelFormat::Rgba8, own_pixels({200, 10, 30, 0, 255, 0, 0, 9}));
  auto red = channel_values(rgb, "red");
  ASSERT_TRUE(red.byte());
  EXPECT_EQ(red.byte()->pixels, (std::vector<uint8_t>{200, 255}));
  EXPECT_EQ(red.byte()->width, 2u);
  // Red alone gives (255 * 299 + 500) / 1000 = 76 after integer division; the alpha bytes 0 and 9
  // have no influence.
  EXPECT_EQ(channel_values(rgb, "luma").byte()->pixels, (std::vector<uint8_t>{69, 76}));
  EXPECT_EQ(channel_values(rgb, "unknown").byte()->pixels, (std::vector<uint8_t>{69, 76}));

  auto t = thermal({3000, 0}, 2, 1);
  auto wide = channel_values(t, "red");  // the name does not matter for 16-bit frames
  ASSERT_TRUE(wide.wide());
  EXPECT_EQ(wide.wide()->values, (std::vector<uint16_t>{3000, 0}));
  auto f = channel_f32(wide);
  // The wanted values are computed in double and narrowed at the end; doing the sum in float could
  // differ in the last bit.
  EXPECT_EQ(f, (std::vector<float>{float(3000 * 0.1 - 273.15), float(-273.15)}));
  EXPECT_EQ(channel_f32(red), (std::vector<float>{200.f, 255.f}));
}

TEST(ProbePixel, PositionIsClampedToTheFrame) {
  const auto f = grey_steps();
  struct Case {
    double x, y;
    uint32_t col, row;
  };
  // A fraction times the size is cut to an integer and held inside the frame: 0.5 * 4 gives column
  // 2, 0.49 * 2 gives row 0, and 1.0 * 4 = 4 falls back to column 3. NaN lands on 0.
  for (const auto& c : {Case{1.0, 1.0, 3, 1}, Case{-0.5, 0.0, 0, 0}, Case{0.5, 0.49, 2, 0}, Case{0.99, 7.0, 3, 1},
                        Case{NAN, 0.5, 0, 1}}) {
    auto r = probe_pixel_value(f, c.x, c.y);
    EXPECT_EQ(r.x, c.col) << c.x;
    EXPECT_EQ(r.y, c.row) << c.y;
    EXPECT_EQ(r.value, double(c.row * 40 + c.col * 10));
  }
}

TEST(ProbePixel, EightBitReading) {
  auto f = Frame::make("cam", 0, 1, 1, 3, PixelFormat::Rgb8, own_pixels({200, 10, 30}));
  auto r = probe_pixel_value(f, 0.2, 0.7);
  EXPECT_EQ(r.width, 1u);
  EXPECT_EQ(r.height, 1u);
  EXPECT_EQ(r.rgb, (std::array<uint8_t, 3>{200, 10, 30}));
  EXPECT_EQ(r.value, 69.0);  // (59800 + 5870 + 3420 + 500) / 1000
  EXPECT_EQ(r.unit, "");
  EXPECT_FALSE(r.raw);
}

TEST(ProbePixel, ScaledSixteenBitReading) {
  auto r = probe_pixel_value(thermal({0, 3000}, 2, 1), 0.9, 0.0);
  ASSERT_TRUE(r.raw);
  EXPECT_EQ(*r.raw, 3000);
  EXPECT_NEAR(r.value, 26.85, 1e-9);
  EXPECT_EQ(r.unit, "\u00B0C");
  // The displayed grey spans the full 16-bit range and ignores gain and offset: 3000 / 65535 * 255
  // is about 11.67, so 12.
  const uint8_t g = uint8_t(std::round(3000.0 / 65535.0 * 255.0));
  EXPECT_EQ(r.rgb, (std::array<uint8_t, 3>{g, g, g}));

  // Frame::make gives a plain 16-bit scale: the value is the code.
  std::vector<uint8_t> le{0x34, 0x12};
  auto plain = Frame::make("ir", 0, 1, 1, 2, PixelFormat::Gray16, own_pixels(le));
  // Without a scale the reading falls back to the bare code, here the little-endian bytes 0x34
  // 0x12 read as 0x1234.
  plain.value_scale.reset();
  auto p = probe_pixel_value(plain, 0, 0);
  EXPECT_EQ(p.value, double(0x1234));
  EXPECT_EQ(p.unit, "");

  auto empty = Frame::make("cam", 0, 0, 1, 0, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(1)));
  // A frame without columns has no pixel to report: the single probe throws, while the area probe
  // returns an empty optional.
  EXPECT_THROW(probe_pixel_value(empty, 0.5, 0.5), Error);
  EXPECT_FALSE(probe_area_stats(empty, 0, 0, 1, 1));
}

TEST(ProbeArea, StatisticsOfTheRectangle) {
  const auto f = grey_steps();
  // Columns 1..2 of both rows: 10 20 50 60.
  auto a = probe_area_stats(f, 0.3, 0.0, 0.6, 1.0);
  ASSERT_TRUE(a);
  // The rectangle is left, top, right, bottom with the last two exclusive. 0.3 * 4 and 0.6 * 4
  // fall in columns 1 and 2, so right is 3.
  EXPECT_EQ(a->rect, (std::array<uint32_t, 4>{1, 0, 3, 2}));
  EXPECT_EQ(a->pixels, 4u);
  EXPECT_EQ(a->min, 10.0);
  EXPECT_EQ(a->max, 60.0);
  EXPECT_EQ(a->mean, 35.0);
  // The deviations from 35 are -25, -15, 15 and 25, and the sum of squares is divided by the pixel
  // count, not by one less.
  EXPECT_DOUBLE_EQ(a->std, std::sqrt((625.0 + 225.0 + 225.0 + 625.0) / 4.0));
  EXPECT_EQ(a->unit, "");
  // Bins of width 50/32: 10 -> 0, 20 -> 6, 50 -> 25, 60 (the max) -> 31.
  std::array<uint32_t, 32> want{};
  want[0] = want[6] = want[25] = want[31] = 1;
  EXPECT_EQ(a->histogram, want);

  // Corners in the other order give the same answer.
  auto b = probe_area_stats(f, 0.6, 1.0, 0.3, 0.0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->rect, a->rect);
  EXPECT_EQ(b->histogram, a->histogram);
  EXPECT_EQ(b->std, a->std);
}

TEST(ProbeArea, OnePixelAndExtremes) {
  auto one = probe_area_stats(grey_steps(), 0.5, 0.5, 0.5, 0.5);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->pixels, 1u);
  EXPECT_EQ(one->min, one->max);
  EXPECT_EQ(one->mean, one->min);
  EXPECT_EQ(one->std, 0.0);
  // With min equal to max the bins have no width, and the pixel is counted in the first one.
  EXPECT_EQ(one->histogram[0], 1u);

  auto bw = Frame::make("cam", 0, 2, 1, 6, PixelFormat::Rgb8, own_pixels({0, 0, 0, 255, 255, 255}));
  auto s = probe_area_stats(bw, 0, 0, 1, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->histogram[0], 1u);
  EXPECT_EQ(s->histogram[31], 1u);

  std::vector<uint8_t> big(640 * 480 * 3, 9);
  auto full = probe_area_stats(Frame::make("cam", 0, 640, 480, 1920, PixelFormat::Rgb8, own_pixels(big)), 0, 0, 1, 1);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->rect, (std::array<uint32_t, 4>{0, 0, 640, 480}));
  EXPECT_EQ(full->pixels, 640u * 480u);
}

TEST(ProbeArea, SixteenBitReadingsInTheirUnit) {
  // 0.2 * 2 = 0.4 still falls in row 0, so codes 2990 and 4000 must not show up in min or max.
  auto s = probe_area_stats(thermal({3000, 3010, 2990, 4000}, 2, 2), 0, 0, 1, 0.2);  // top row only
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rect, (std::array<uint32_t, 4>{0, 0, 2, 1}));
  EXPECT_EQ(s->unit, "\u00B0C");
  // The readings pass through single precision.
  EXPECT_EQ(s->min, double(float(3000 * 0.1 - 273.15)));
  EXPECT_EQ(s->max, double(float(3010 * 0.1 - 273.15)));
}

}  // namespace
}  // namespace zorq::imaging
