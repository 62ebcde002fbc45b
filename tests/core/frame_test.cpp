/*
 * Pins the rules a Frame keeps about its storage: which sizes, strides and byte counts are
 * accepted, how pixels become display or packed RGB bytes, and what copies and derived frames
 * share. Frames are built through Frame::make, Frame::from_gray16 or Frame::derive, and a refused
 * input shows up as a thrown Bug. Gray16 codes go through the bit depth of the ValueScale on their
 * way to the display, while colour frames are handed on as they are. Sharing is checked by address
 * and use count, because equal contents would not tell a shared buffer from a copied one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/frame.h"

namespace zorq {
namespace {

// Returns the text of the Bug that op throws, or a marker that matches no real message, so a
// missing throw fails the comparison readably. Exceptions of other types pass through to the test.
std::string bug_text(auto&& op) {
  try {
    op();
  } catch (const Bug& e) {
    return e.what();
  }
  return "<no Bug thrown>";
}

// A packed frame with every byte set to fill. The casts come first in both products, so they are
// computed in size_t and not in 32 bits.
Frame rgb(uint32_t w, uint32_t h, uint8_t fill = 0) {
  return Frame::make("cam", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8,
                     own_pixels(std::vector<uint8_t>(size_t(w) * h * 3, fill)));
}

// Each pixel holds the same code. The scale is overwritten after construction because from_gray16
// is handed a ValueScale, while some tests need a Gray16 frame with none.
Frame gray16(uint32_t w, uint32_t h, uint16_t code, std::optional<ValueScale> scale) {
  std::vector<uint16_t> values(size_t(w) * h, code);
  Frame f = Frame::from_gray16(share_text("cam"), 0, w, h, values, ValueScale::make(16));
  f.value_scale = std::move(scale);
  return f;
}

TEST(Frame, BufferCheck) {
  struct Case {
    PixelFormat format;
    uint32_t width, height;
    size_t stride, bytes;
    bool ok;
  };
  // A buffer needs stride * (height - 1) bytes plus one unpadded row, and the stride must hold a
  // row. For 10x4 Rgb8 a row is 30 bytes, so stride 32 needs 32 * 3 + 30 = 126 bytes, and 125 are
  // refused.
  const Case cases[] = {
      {PixelFormat::Rgb8, 10, 4, 29, 1000, false},           // stride shorter than a row
      {PixelFormat::Rgb8, 10, 4, 30, 30 * 3 + 30, true},     // exactly enough
      {PixelFormat::Rgb8, 10, 4, 30, 30 * 3 + 29, false},    // one byte short
      {PixelFormat::Rgb8, 10, 4, 32, 32 * 3 + 30, true},     // last row need not be padded
      {PixelFormat::Rgb8, 10, 4, 32, 32 * 3 + 29, false},
      {PixelFormat::Rgba8, 5, 2, 20, 40, true},
      {PixelFormat::Rgba8, 5, 2, 19, 100, false},
      {PixelFormat::Gray16, 7, 3, 14, 14 * 2 + 14, true},
      {PixelFormat::Gray16, 7, 3, 14, 14 * 2 + 13, false},
      {PixelFormat::Gray16, 7, 1, 14, 14, true},             // one row: only the row itself
      {PixelFormat::Rgb8, 0xFFFFFFFF, 2, size_t(0xFFFFFFFF) * 3, 64, false},  // no 32-bit wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << to_string(c.format) << " " << c.width << "x" << c.height << " stride "
                                      << c.stride << " bytes " << c.bytes);
    // Building is delayed in a lambda so that the accepted and the refused cases run the same
    // call.
    auto make = [&] {
      return Frame::make("cam", 0, c.width, c.height, c.stride, c.format,
                         own_pixels(std::vector<uint8_t>(c.bytes)));
    };
    if (c.ok) {
      EXPECT_NO_THROW(make());
    } else {
      EXPECT_EQ(bug_text(make), fmt::format("frame buffer too small for {}x{} {} with stride {}", c.width, c.height,
                                             to_string(c.format), c.stride));
    }
  }
}

// The text is written out here, so a change in how to_string names a format shows up; the table
// test above builds its expectation with to_string and would follow the change.
TEST(Frame, BufferMessageNamesSizeFormatAndStride) {
  auto make = [] { return Frame::make("cam", 0, 10, 4, 29, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(1000))); };
  EXPECT_EQ(bug_text(make), "frame buffer too small for 10x4 Rgb8 with stride 29");
}

TEST(Frame, HeightZeroAndMissingPixelsAreRefused) {
  // Zero rows over zero bytes must not count as a buffer that fits exactly.
  EXPECT_EQ(bug_text([] { return Frame::make("cam", 0, 4, 0, 12, PixelFormat::Rgb8, own_pixels({})); }),
            "frame buffer too small for 4x0 Rgb8 with stride 12");
  // Plenty of bytes does not make a picture without rows acceptable.
  EXPECT_THROW(Frame::make("cam", 0, 4, 0, 12, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(100))), Bug);
  // A null pixel pointer has to end in a Bug, not in a read through it.
  EXPECT_THROW(Frame::make("cam", 0, 1, 1, 3, PixelFormat::Rgb8, nullptr), Bug);
}

TEST(Frame, MakeStampsNowAndStartsBare) {
  // Clock readings on both sides of the call bracket the stamp, so the test needs no exact time.
  const auto before = Frame::Clock::now();
  Frame g = Frame::make("cam", 9, 2, 1, 4, PixelFormat::Gray16, own_pixels(std::vector<uint8_t>(4)));
  const auto after = Frame::Clock::now();
  EXPECT_GE(g.captured_at, before);
  EXPECT_LE(g.captured_at, after);
  EXPECT_EQ(*g.source, "cam");
  EXPECT_EQ(g.seq, 9u);
  EXPECT_FALSE(g.media_pts);
  EXPECT_FALSE(g.picture_name);
  EXPECT_FALSE(g.dataset_product);
  EXPECT_FALSE(g.truth_label);
  EXPECT_FALSE(g.calibration);
  // Raw codes read unchanged by default.
  ASSERT_TRUE(g.value_scale);
  EXPECT_EQ(g.value_scale->bits, 16);
  EXPECT_EQ(g.value_scale->gain, 1.0);
  EXPECT_EQ(g.value_scale->offset, 0.0);
  EXPECT_EQ(*g.value_scale->unit, "");

  // Colour formats get no scale; only Gray16 is given the 16-bit default.
  EXPECT_FALSE(rgb(2, 2).value_scale);
  EXPECT_FALSE(Frame::make("cam", 0, 1, 1, 4, PixelFormat::Rgba8, own_pixels(std::vector<uint8_t>(4))).value_scale);
}

TEST(Frame, MaxCode) {
  // The result is 2^bits - 1 with bits held to 1..16: 12 gives 4095, and 20 or 255 give the same
  // 65535 as 16. Zero bits still give 1, not 0, which the display rule below relies on.
  const std::pair<uint8_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {8, 255}, {12, 4095}, {16, 65535}, {20, 65535}, {255, 65535}};
  for (auto [bits, code] : cases) EXPECT_EQ(ValueScale::make(bits).max_code(), code) << int(bits) << " bits";
}

// Small frames convert code by code, large ones through a table: both must follow the rule.
TEST(Frame, Gray16DisplayRule) {
  struct Case {
    std::optional<uint8_t> bits;  // none: the frame has no value scale
    uint16_t code;
    uint8_t shown;
  };
  // The shown value is min(code, max) * 255 / max, rounded to nearest. With 12 bits, 2048 * 255 /
  // 4095 is 127.53 and shows as 128, while 5000 is capped at 4095 and shows as 255. A frame
  // without a scale is read as 16 bits, so 4095 / 257 = 15.93 shows as 16.
  const Case cases[] = {
      {12, 4095, 255}, {12, 2048, 128}, {12, 5000, 255}, {12, 0, 0},
      {0, 0, 0},       {0, 1, 255},     {0, 65535, 255},
      {20, 65535, 255}, {20, 32768, 128},
      {16, 128, 0},    {16, 129, 1},  // 128.5 / 257: rounded, not truncated
      {16, 65535, 255}, {std::nullopt, 65535, 255}, {std::nullopt, 129, 1}, {std::nullopt, 4095, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bits " << (c.bits ? int(*c.bits) : -1) << " code " << c.code);
    std::optional<ValueScale> scale;
    if (c.bits) scale = ValueScale::make(*c.bits);
    // One pixel and 90,000 pixels stand for the two ways of converting. If the switch between them
    // moves beyond 90,000, the larger side must grow or the table goes untested.
    for (uint32_t side : {1u, 300u}) {
      Frame d = gray16(side, side, c.code, scale).to_display_rgb8();
      ASSERT_EQ(d.format, PixelFormat::Rgb8);
      auto b = d.bytes();
      ASSERT_EQ(b.size(), size_t(side) * side * 3);
      EXPECT_EQ(b[0], c.shown) << side << "x" << side;
      // Index size - 2 is the middle channel of the last pixel, so together with b[0] the check
      // covers both ends of the picture and two different channels.
      EXPECT_EQ(b[b.size() - 2], c.shown) << side << "x" << side;
    }
  }
}

// Gain, offset and unit describe what a code measures, not how bright it is drawn, so two scales
// that differ only in them must give identical bytes. The code 60000 lies above the 12-bit maximum
// and covers the capped case as well.
TEST(Frame, DisplayIgnoresGainOffsetAndUnit) {
  ValueScale plain = ValueScale::make(12);
  ValueScale calibrated = plain;
  calibrated.gain = 0.01;
  calibrated.offset = -40;
  calibrated.unit = share_text("°C");
  const std::vector<uint16_t> codes = {0, 1000, 2048, 4095, 60000, 7};
  auto a = Frame::from_gray16(share_text("t"), 0, 3, 2, codes, plain).to_rgb8_bytes();
  auto b = Frame::from_gray16(share_text("t"), 0, 3, 2, codes, calibrated).to_rgb8_bytes();
  EXPECT_EQ(a, b);
}

TEST(Frame, Gray16WithPaddedRows) {
  // 2x2 codes, stride 6: two bytes of padding after each row that must not be read as pixels.
  const std::vector<uint8_t> data = {0x01, 0x00, 0xFF, 0xFF, 0xAA, 0xAA,  //
                                     0x00, 0x80, 0x34, 0x12};
  // The ten bytes are just enough: one full stride of 6 plus a last row of 4 without padding.
  // Codes are read low byte first, so 0x34, 0x12 becomes 0x1234.
  Frame f = Frame::make("cam", 0, 2, 2, 6, PixelFormat::Gray16, own_pixels(data));
  EXPECT_EQ(*f.gray16_values(), (std::vector<uint16_t>{1, 0xFFFF, 0x8000, 0x1234}));
  Frame d = f.to_display_rgb8();
  // This 6 is two pixels of 3 bytes, a packed Rgb8 row; it merely equals the padded stride of the
  // source.
  EXPECT_EQ(d.stride, 6u);
  // Frame::make gave the frame a 16-bit scale, so codes are divided by 257: 0x8000 gives 127.5019
  // and shows as 128, and 0x1234 = 4660 gives 18.13 and shows as 18.
  EXPECT_EQ(std::vector<uint8_t>(d.bytes().begin(), d.bytes().end()),
            (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 128, 128, 128, 18, 18, 18}));
  EXPECT_FALSE(rgb(2, 2).gray16_values());
}

TEST(Frame, FromGray16StoresLittleEndianPackedRows) {
  const std::vector<uint16_t> codes = {0x0102, 0xA0B0, 0x00FF};
  Frame f = Frame::from_gray16(share_text("s"), 3, 3, 1, codes, ValueScale::make(10));
  EXPECT_EQ(f.format, PixelFormat::Gray16);
  EXPECT_EQ(f.stride, 6u);
  EXPECT_EQ(f.value_scale->bits, 10);
  EXPECT_EQ(std::vector<uint8_t>(f.bytes().begin(), f.bytes().end()),
            (std::vector<uint8_t>{0x02, 0x01, 0xB0, 0xA0, 0xFF, 0x00}));
  // Three codes cannot fill 2x2 pixels; the count must fit the size.
  EXPECT_THROW(Frame::from_gray16(share_text("s"), 0, 2, 2, codes, ValueScale::make(16)), Bug);
}

TEST(Frame, ToRgb8BytesDropsAlphaAndPadding) {
  // Rgba8, 2x2, stride 10 (two bytes of padding).
  const std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 99, 99,  //
                                     9, 10, 11, 12, 13, 14, 15, 16};
  Frame a = Frame::make("cam", 0, 2, 2, 10, PixelFormat::Rgba8, own_pixels(rgba));
  EXPECT_EQ(a.to_rgb8_bytes(), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15}));
  // One pixel per row with stride 4: the 77 is padding after the first row and must not turn up in
  // the output.
  const std::vector<uint8_t> rgb8 = {1, 2, 3, 77, 4, 5, 6};
  Frame r = Frame::make("cam", 0, 1, 2, 4, PixelFormat::Rgb8, own_pixels(rgb8));
  EXPECT_EQ(r.to_rgb8_bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  Frame g = Frame::from_gray16(share_text("s"), 0, 2, 1, std::vector<uint16_t>{4095, 0}, ValueScale::make(12));
  EXPECT_EQ(g.to_rgb8_bytes(), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
}

// Despite its name, to_display_rgb8 leaves an Rgba8 frame in Rgba8 with its alpha byte. Callers
// must look at the format of the result before they assume 3 bytes per pixel.
TEST(Frame, DisplayOfColourFramesIsAClone) {
  Frame a = Frame::make("cam", 0, 1, 1, 4, PixelFormat::Rgba8, own_pixels({1, 2, 3, 4}));
  Frame d = a.to_display_rgb8();
  EXPECT_EQ(d.format, PixelFormat::Rgba8);
  EXPECT_EQ(d.pixels, a.pixels);
  EXPECT_EQ(d.bytes()[3], 4);
}

TEST(Frame, ClonesAndDerivesShareInsteadOfCopying) {
  Frame f = rgb(64, 48, 7);
  f.picture_name = share_text("a.png");
  f.dataset_product = share_text("bottle");
  f.truth_label = share_text("good");
  f.media_pts = 1234;
  f.calibration = PixelCalibration{0.5, share_text("mm")};
  // Taken before the copy, so the check below sees exactly the one owner that the copy adds.
  const long uses = f.pixels.use_count();

  Frame c = f;
  EXPECT_EQ(c.bytes().data(), f.bytes().data());
  EXPECT_EQ(f.pixels.use_count(), uses + 1);

  // The view only has to fit the buffer: 96 * 47 + 96 = 4608 of its 64 * 48 * 3 = 9216 bytes. The
  // checks that follow compare pointers from get(), since equal text would also pass if the
  // strings had been duplicated.
  Frame d = Frame::derive(f, 32, 48, 96, PixelFormat::Rgb8, f.pixels);  // a view on the same buffer
  EXPECT_EQ(d.bytes().data(), f.bytes().data());
  EXPECT_EQ(d.source.get(), f.source.get());
  EXPECT_EQ(d.picture_name.get(), f.picture_name.get());
  EXPECT_EQ(d.dataset_product.get(), f.dataset_product.get());
  EXPECT_EQ(d.truth_label.get(), f.truth_label.get());
  EXPECT_EQ(d.calibration->unit.get(), f.calibration->unit.get());
  EXPECT_EQ(d.seq, f.seq);
  EXPECT_EQ(d.captured_at, f.captured_at);
  EXPECT_EQ(d.media_pts, f.media_pts);
  EXPECT_EQ(d.calibration->pixel_size, 0.5);
  EXPECT_EQ(d.width, 32u);

  // Renaming returns a changed copy and leaves the original's name alone, while both keep the same
  // pixels.
  Frame n = f.with_picture_name(share_text("b.png"));
  EXPECT_EQ(*n.picture_name, "b.png");
  EXPECT_EQ(*f.picture_name, "a.png");
  EXPECT_EQ(n.pixels, f.pixels);

  // The display copy of a Gray16 frame keeps the parent's origin.
  Frame g = gray16(4, 4, 100, ValueScale::make(12));
  g.picture_name = share_text("g.tif");
  Frame shown = g.to_display_rgb8();
  EXPECT_EQ(shown.source.get(), g.source.get());
  EXPECT_EQ(shown.picture_name.get(), g.picture_name.get());
  EXPECT_EQ(shown.captured_at, g.captured_at);
  // Four pixels of 3 bytes, packed. The scale is gone because the codes have already been turned
  // into display bytes.
  EXPECT_EQ(shown.stride, 12u);
  EXPECT_FALSE(shown.value_scale);
}

// mask_flags hands out the carried mask only when it fits the frame's size. Copies, renamed frames
// and the display form of a colour frame keep it, because their pixels are the same ones.
TEST(Frame, ACarriedMaskStaysWithItsPixelsOnly) {
  Frame f = rgb(4, 2);
  f.carried_mask = std::make_shared<const Mask>(Mask{std::vector<uint8_t>(8, 1), 4, 2});
  EXPECT_EQ(Frame(f).mask_flags(), f.carried_mask);
  EXPECT_EQ(f.with_picture_name(share_text("a.png")).mask_flags(), f.carried_mask);
  EXPECT_EQ(f.to_display_rgb8().mask_flags(), f.carried_mask);
  // Derived frames have pixels of their own, even when they view the same buffer.
  EXPECT_FALSE(Frame::derive(f, 4, 2, 12, PixelFormat::Rgb8, f.pixels).carried_mask);
  EXPECT_FALSE(Frame::derive(f, 2, 2, 12, PixelFormat::Rgb8, f.pixels).mask_flags());
  // A mask of another size is not the frame's mask.
  for (const Mask& wrong : {Mask{std::vector<uint8_t>(8, 1), 2, 4}, Mask{std::vector<uint8_t>(7, 1), 4, 2}}) {
    // The first wrong mask has the right number of flags, 8, but its sides are swapped; the second
    // has the right sides but only 7 flags. Checking just the count or just the sides would let
    // one of them through.
    Frame g = f;
    g.carried_mask = std::make_shared<const Mask>(wrong);
    EXPECT_FALSE(g.mask_flags());
  }
}

TEST(Frame, PixelBytesCompareByContent) {
  // All three bytes are written before the first comparison, so the test does not depend on what a
  // new PixelBytes holds.
  PixelBytes fresh(3);
  fresh[0] = 1;
  fresh[1] = 2;
  fresh[2] = 3;
  EXPECT_TRUE(fresh == (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(fresh == (std::vector<uint8_t>{1, 2}));
  // The operands are swapped here so that a vector on the left compares too.
  EXPECT_FALSE((std::vector<uint8_t>{1, 2, 4}) == fresh);
  const Frame f = Frame::make("cam", 0, 1, 1, 3, PixelFormat::Rgb8, own_pixels(std::move(fresh)));
  EXPECT_EQ(std::vector<uint8_t>(f.bytes().begin(), f.bytes().end()), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Frame, DeriveValueScale) {
  Frame g12 = gray16(2, 2, 0, ValueScale::make(12));
  // Twelve bytes serve both accepted shapes: 2x2 Gray16 with stride 4 needs 8, and 2x2 Rgb8 with
  // stride 6 needs all 12.
  auto px = own_pixels(std::vector<uint8_t>(12));
  EXPECT_EQ(Frame::derive(g12, 2, 2, 4, PixelFormat::Gray16, px).value_scale->bits, 12);
  EXPECT_FALSE(Frame::derive(g12, 2, 2, 6, PixelFormat::Rgb8, px).value_scale);
  // A Gray16 result of a parent without a scale reads raw codes.
  Frame from_rgb = Frame::derive(rgb(2, 2), 2, 2, 4, PixelFormat::Gray16, px);
  ASSERT_TRUE(from_rgb.value_scale);
  EXPECT_EQ(from_rgb.value_scale->bits, 16);
  // A row of 3 Rgb8 pixels takes 9 bytes, more than the stride of 6, so derive applies the same
  // buffer check as make.
  EXPECT_THROW(Frame::derive(g12, 3, 2, 6, PixelFormat::Rgb8, px), Bug);
}

TEST(Frame, RowIsBoundedByTheStorageOnly) {
  // 2x2 Rgb8 in a buffer with room for a third row.
  std::vector<uint8_t> data(18);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  Frame f = Frame::make("cam", 0, 2, 2, 6, PixelFormat::Rgb8, own_pixels(data));
  EXPECT_EQ(f.row(1)[0], 6);
  EXPECT_EQ(f.row(1).size(), 6u);
  EXPECT_EQ(f.row(2)[5], 17);  // beyond height, inside the storage
  // Row 3 would cover bytes 18 to 23, past the 18 that exist.
  EXPECT_THROW(f.row(3), Bug);
  // In 32 bits the end of this row, 0xFFFFFFFF * 6 + 6, would wrap to 0 and seem in range.
  EXPECT_THROW(f.row(0xFFFFFFFF), Bug);
}

TEST(Frame, ClampBox) {
  // Each coordinate is held on its own, x to 0..640 and y to 0..480.
  EXPECT_EQ(clamp_box({-5, 3, 700, 900}, 640, 480), (Box{0, 3, 640, 480}));
  // A box whose corners are the wrong way round stays that way; clamping does not reorder them, so
  // a caller can still get a negative width.
  EXPECT_EQ(clamp_box({640, 480, 0, 0}, 640, 480), (Box{640, 480, 0, 0}));
  // NaN passes through unchanged while its neighbours are clamped, so callers that cannot take NaN
  // must test for it themselves.
  Box n = clamp_box({NAN, -1, 2, NAN}, 10, 10);
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_EQ(n[1], 0.f);
  EXPECT_EQ(n[2], 2.f);
  EXPECT_TRUE(std::isnan(n[3]));
}

}  // namespace
}  // namespace zorq
