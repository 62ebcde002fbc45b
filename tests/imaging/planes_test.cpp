/*
 * Tests the conversions between frames and single-channel planes: brightness, binary mask, packed
 * RGB bytes, half-size grey, and the way back from planes to frames. Frames of the same content in
 * packed, padded and 16-bit layouts must agree on the results, under one thread and under eight.
 * Another group covers the mask that a frame can carry beside its pixels: it has to equal the mask
 * computed from those pixels, survive copying and renaming, and be dropped or ignored once it no
 * longer fits. The expected values come from integer formulas written out in the tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/planes.h"
#include "imaging/threshold.h"

namespace zorq::imaging {
namespace {

// Source "cam" and sequence number 7 are checked again in the test of frames that keep their
// parent's data.
Frame rgb_frame(uint32_t w, uint32_t h, std::vector<uint8_t> rgb) {
  return Frame::make("cam", 7, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

// The same pixels as Rgba8 with a varying alpha and `pad` bytes after each row.
Frame as_padded_rgba(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, size_t pad) {
  const size_t stride = size_t(w) * 4 + pad;
  // The filler stays in the bytes after each row, so a reader that takes the stride for w * 4
  // picks up 0xEE and shifts the later rows.
  std::vector<uint8_t> data(stride * h, 0xEE);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      std::memcpy(&data[y * stride + x * 4], &rgb[(y * w + x) * 3], 3);
      data[y * stride + x * 4 + 3] = uint8_t(x * 37 + y);
    }
  return Frame::make("cam", 7, w, h, stride, PixelFormat::Rgba8, own_pixels(std::move(data)));
}

TEST(Planes, BrightnessAndMaskRulesPerPixel) {
  struct Case {
    uint8_t r, g, b;
    uint8_t luma;
    uint8_t mask;
  };
  // The mask tests the weighted sum 299 r + 587 g + 114 b against 127500 before rounding, so it is
  // not the same as luma >= 128. (127, 128, 127) sums to 127587 and is set; (0, 204, 68) sums to
  // exactly 127500 and stays clear, although its luma rounds to 128.
  const Case cases[] = {
      {255, 0, 0, 76, 0},      {255, 255, 255, 255, 1}, {0, 0, 0, 0, 0},
      {0, 204, 68, 128, 0},  // weighted sum exactly 127500: rounds up in luma, clear in mask
      {127, 128, 127, 128, 1}, {128, 128, 128, 128, 1}, {127, 127, 127, 127, 0},
  };
  for (const auto& c : cases) {
    auto f = rgb_frame(1, 1, {c.r, c.g, c.b});
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    EXPECT_EQ(luma(f).pixels, std::vector<uint8_t>{c.luma});
    EXPECT_EQ(frame_to_mask(f).pixels, std::vector<uint8_t>{c.mask});
  }
}

TEST(Planes, AlphaAndStrideDoNotChangeThePlanesAtAnyThreadCount) {
  const uint32_t w = 301, h = 47;  // several pool chunks
  auto rgb = random_bytes(size_t(w) * h * 3, 1);
  const Frame packed = rgb_frame(w, h, rgb);
  const Frame padded = as_padded_rgba(rgb, w, h, 13);
  Gray ref;
  {
    ComputeThreadLimit one(1);
    ref = luma(packed);
  }
  ASSERT_EQ(ref.width, w);
  ASSERT_EQ(ref.height, h);
  ASSERT_EQ(ref.pixels.size(), size_t(w) * h);
  // Sampling every 997th pixel against the formula anchors the reference; the comparisons below
  // then cover the whole plane.
  for (size_t i = 0; i < ref.pixels.size(); i += 997)
    EXPECT_EQ(ref.pixels[i], (299 * rgb[3 * i] + 587 * rgb[3 * i + 1] + 114 * rgb[3 * i + 2] + 500) / 1000);
  // This limit lasts to the end of the test, so the padded frame is converted under eight threads
  // and compared with the single-threaded reference.
  ComputeThreadLimit eight(8);
  EXPECT_EQ(luma(padded).pixels, ref.pixels);
  EXPECT_EQ(frame_to_mask(padded).pixels, frame_to_mask(packed).pixels);
  EXPECT_EQ(frame_rgb_bytes(padded), rgb);
  EXPECT_EQ(frame_rgb_bytes(packed), rgb);
}

TEST(Planes, Gray16FollowsItsValueScale) {
  ValueScale twelve = ValueScale::make(12);
  const std::vector<uint16_t> codes{4095, 2048, 5000, 0};
  auto f = Frame::from_gray16(share_text("ir"), 1, 4, 1, codes, twelve);
  // Code 2048 of 4095 gives 127.53 and rounds to 128; 5000 lies above the 12-bit range and is held
  // at 255.
  EXPECT_EQ(luma(f).pixels, (std::vector<uint8_t>{255, 128, 255, 0}));
  EXPECT_EQ(frame_rgb_bytes(f), (std::vector<uint8_t>{255, 255, 255, 128, 128, 128, 255, 255, 255, 0, 0, 0}));
  EXPECT_EQ(frame_to_mask(f).pixels, (std::vector<uint8_t>{1, 1, 1, 0}));
}

TEST(Planes, ZeroWidthFrameGivesEmptyPlanes) {
  auto f = Frame::make("cam", 0, 0, 3, 0, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(1)));
  EXPECT_TRUE(luma(f).pixels.empty());
  EXPECT_TRUE(frame_to_mask(f).pixels.empty());
  EXPECT_TRUE(frame_rgb_bytes(f).empty());
}

TEST(Planes, FramesFromPlanesKeepTheParent) {
  auto parent = rgb_frame(2, 1, {1, 2, 3, 4, 5, 6});
  parent.calibration = PixelCalibration{0.5, share_text("mm")};
  parent.picture_name = share_text("a.png");

  const std::vector<uint8_t> mask{1, 0};
  // The pixels come from the plane, while sequence number, source, picture name and calibration
  // are taken over from the parent.
  auto m = mask_to_frame(mask, 2, 1, parent);
  EXPECT_EQ(m.format, PixelFormat::Rgb8);
  EXPECT_EQ(m.stride, 6u);
  EXPECT_EQ(std::vector<uint8_t>(m.bytes().begin(), m.bytes().end()), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
  EXPECT_EQ(m.seq, 7u);
  EXPECT_EQ(*m.source, "cam");
  EXPECT_EQ(*m.picture_name, "a.png");
  ASSERT_TRUE(m.calibration);
  EXPECT_EQ(m.calibration->pixel_size, 0.5);

  auto ma = mask_to_rgba_frame(Mask{{1, 0}, 2, 1}, parent);
  EXPECT_EQ(ma.format, PixelFormat::Rgba8);
  EXPECT_EQ(std::vector<uint8_t>(ma.bytes().begin(), ma.bytes().end()),
            (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 255}));

  auto g = gray_to_frame(std::vector<uint8_t>{9, 200}, 2, 1, parent);
  EXPECT_EQ(std::vector<uint8_t>(g.bytes().begin(), g.bytes().end()), (std::vector<uint8_t>{9, 9, 9, 200, 200, 200}));
}

// The mask rule applied to the frame's pixels, never to a mask it carries.
Mask extracted(Frame f) {
  // The frame came in by value, so dropping its mask leaves the caller's frame as it was and
  // forces the mask to be computed from the pixels.
  f.carried_mask.reset();
  return frame_to_mask(f);
}

TEST(Planes, MaskPicturesCarryExactlyTheMaskOfTheirPixels) {
  const uint32_t w = 301, h = 23;  // several pool chunks
  const auto rgb = random_bytes(size_t(w) * h * 3, 5);
  const Frame packed = rgb_frame(w, h, rgb);
  const Frame padded = as_padded_rgba(rgb, w, h, 9);
  std::vector<uint16_t> codes(size_t(w) * h);
  // The largest code is 255 * 16 + 15 = 4095, so the codes stay within the 12-bit scale used
  // below.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint16_t(rgb[i] * 16 + i % 16);
  const Frame gray16 = Frame::from_gray16(share_text("ir"), 1, w, h, codes, ValueScale::make(12));
  const Frame no_columns = Frame::make("cam", 0, 0, 3, 0, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(1)));
  // Bytes other than 0 and 1 as well: 2 shows as 254 in an Rgb8 mask picture, 128 as 128.
  std::vector<uint8_t> odd = random_bytes(size_t(w) * h, 6);
  // Every third byte becomes a plain 0 or 1, and the rest keep their random values. The carried
  // mask therefore has to follow the brightness the picture shows, not just whether the source
  // byte is zero.
  for (size_t i = 0; i < odd.size(); i += 3) odd[i] &= 1;

  struct Case {
    const char* name;
    // A factory instead of a finished frame, because each picture is built twice under different
    // thread limits.
    std::function<Frame()> make;
  };
  // The lambdas refer to the local frames and run within this test. Together they cover the three
  // pixel layouts, the extreme levels 0 and 255, a frame without columns, and copies and renamed
  // frames, which must keep the mask.
  const Case cases[] = {
      {"threshold Rgb8", [&] { return threshold_fixed(packed, 128, false); }},
      {"threshold Rgb8 inverted", [&] { return threshold_fixed(packed, 40, true); }},
      {"threshold padded Rgba8", [&] { return threshold_fixed(padded, 200, false); }},
      {"threshold level 255", [&] { return threshold_fixed(packed, 255, false); }},
      {"threshold Gray16", [&] { return threshold_fixed(gray16, 90, false); }},
      {"threshold without columns", [&] { return threshold_fixed(no_columns, 0, true); }},
      {"mask to Rgba8", [&] { return mask_to_rgba_frame(Mask{odd, w, h}, packed); }},
      {"mask to Rgb8", [&] { return mask_to_frame(odd, w, h, packed); }},
      {"clone", [&] { return Frame(threshold_fixed(padded, 100, true)); }},
      {"renamed", [&] { return threshold_fixed(packed, 128, false).with_picture_name(share_text("b.png")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block so that the frame outlives the single-thread limit it is built
    // under.
    Frame one;
    {
      ComputeThreadLimit limit(1);
      one = c.make();
    }
    const Frame many = c.make();
    ASSERT_TRUE(one.carried_mask);
    ASSERT_TRUE(many.carried_mask);
    EXPECT_EQ(std::vector<uint8_t>(many.bytes().begin(), many.bytes().end()),
              std::vector<uint8_t>(one.bytes().begin(), one.bytes().end()));
    const Mask rule = extracted(many);
    EXPECT_EQ(many.carried_mask->width, rule.width);
    EXPECT_EQ(many.carried_mask->height, rule.height);
    EXPECT_EQ(many.carried_mask->pixels, rule.pixels);
    EXPECT_EQ(one.carried_mask->pixels, rule.pixels);
    // Readers get that mask: a copy to change, the carried one itself to read.
    EXPECT_EQ(frame_to_mask(many).pixels, rule.pixels);
    // Two shared pointers compare by address, so this demands the very same mask object and not an
    // equal copy.
    EXPECT_EQ(shared_mask(many), many.carried_mask);
  }
}

TEST(Planes, DerivedFramesDropTheCarriedMask) {
  const Frame parent = rgb_frame(3, 1, {255, 255, 255, 0, 0, 0, 255, 255, 255});
  const Frame mask_picture = mask_to_rgba_frame(Mask{{1, 0, 1}, 3, 1}, parent);
  ASSERT_TRUE(mask_picture.carried_mask);
  // New pixels of the same size: the mask of the parent would be wrong for them.
  const Frame derived = Frame::derive(mask_picture, 3, 1, 9, PixelFormat::Rgb8,
                                      own_pixels(std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 0, 0, 0}));
  EXPECT_FALSE(derived.carried_mask);
  EXPECT_EQ(frame_to_mask(derived).pixels, (std::vector<uint8_t>{0, 1, 0}));
  // With nothing carried, the shared reader still returns a mask, computed from the new pixels.
  const auto fresh = shared_mask(derived);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->pixels, (std::vector<uint8_t>{0, 1, 0}));
  // A mask that does not fit the frame's size is never taken.
  Frame wrong = parent;
  // The mask has two zeros for a frame of three pixels; the expected 1, 0, 1 can come from the
  // pixels alone.
  wrong.carried_mask = std::make_shared<const Mask>(Mask{{0, 0}, 2, 1});
  EXPECT_EQ(frame_to_mask(wrong).pixels, (std::vector<uint8_t>{1, 0, 1}));
}


TEST(Planes, FramesFromPlanesAcrossManyRowChunks) {
  // 61 x 300 gray values: many pool chunks, each ending on a pixel written on its own.
  const size_t w = 61, h = 300;
  std::vector<uint8_t> v(w * h), bits(w * h);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = uint8_t(i * 37 + i / 7);
    bits[i] = uint8_t((i * 13 / 5) % 2);
  }
  // The parent is a single pixel, so the size of the results has to come from the arguments w and
  // h.
  const Frame parent = rgb_frame(1, 1, {0, 0, 0});
  for (size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    ComputeThreadLimit limit(threads);
    const Frame g = gray_to_frame(v, w, h, parent);
    const Frame m = mask_to_frame(bits, w, h, parent);
    ASSERT_EQ(g.bytes().size(), w * h * 3);
    ASSERT_EQ(m.bytes().size(), w * h * 3);
    for (size_t i = 0; i < w * h; ++i)
      for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(g.bytes()[3 * i + c], v[i]) << i;
        ASSERT_EQ(m.bytes()[3 * i + c], bits[i] ? 255 : 0) << i;
      }
  }
}

TEST(Planes, ShortValuesAreAProgrammingError) {
  auto parent = rgb_frame(1, 1, {0, 0, 0});
  // A 3 x 2 plane needs six values, and one too few is refused with Bug instead of being padded.
  EXPECT_THROW(gray_to_frame(std::vector<uint8_t>(5), 3, 2, parent), Bug);
  EXPECT_THROW(mask_to_frame(std::vector<uint8_t>(5), 3, 2, parent), Bug);
  EXPECT_THROW(mask_to_rgba_frame(Mask{std::vector<uint8_t>(5), 3, 2}, parent), Bug);
}

TEST(Planes, HalfGray) {
  // The odd third column is dropped and the only row counts twice: (10 + 20 + 10 + 20 + 2) >> 2 =
  // 15.
  EXPECT_EQ(half_gray(Gray{{10, 20, 31}, 3, 1}).pixels, std::vector<uint8_t>{15});
  // 5 x 3: the odd last column and row are dropped; each output is its 2x2 mean, halves up.
  Gray g{{0, 1, 2, 3, 4,  //
          5, 6, 7, 8, 9,  //
          9, 9, 9, 9, 9},
         5,
         3};
  auto h = half_gray(g);
  EXPECT_EQ(h.width, 2u);
  EXPECT_EQ(h.height, 1u);
  EXPECT_EQ(h.pixels, (std::vector<uint8_t>{3, 5}));  // (0+1+5+6+2)>>2, (2+3+7+8+2)>>2
  // One pixel high: the edge row repeats.
  EXPECT_EQ(half_gray(Gray{{1, 2}, 1, 2}).pixels, std::vector<uint8_t>{2});  // (1+1+2+2+2)>>2
  // A picture without pixels has no edge to repeat and is refused.
  EXPECT_THROW(half_gray(Gray{{}, 0, 0}), Bug);
}

}  // namespace
}  // namespace zorq::imaging
