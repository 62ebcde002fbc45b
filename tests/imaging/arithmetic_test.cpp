// Byte maths between pictures, mask logic, tables and the HSV range: the vectorised loops
// against their one-pixel definitions, on odd sizes, padded rows and both SIMD paths, and
// the same bytes with one thread as with many.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/arithmetic.h"
#include "imaging/colour.h"
#include "imaging/levels.h"
#include "imaging/planes.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {
namespace {

// A random picture; Rgba8 rows get 5 bytes of padding so the stride is honoured.
Frame random_frame(uint32_t w, uint32_t h, PixelFormat format, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so a failing pixel index can be
  // reproduced on the next run.
  std::mt19937 gen(seed);
  const size_t stride = size_t(w) * bytes_per_pixel(format) + (format == PixelFormat::Rgba8 ? 5 : 0);
  std::vector<uint8_t> px(stride * h);
  // The padding bytes get random values too, so a loop that took them for pixels would give wrong
  // results instead of harmless zeros.
  for (auto& v : px) v = uint8_t(gen());
  // Some exact grays and extremes, where hue and the mask levels have their edges.
  for (size_t i = 0; i + 3 < px.size(); i += 37) px[i + 1] = px[i + 2] = px[i];
  return Frame::make("t", 0, w, h, stride, format, own_pixels(std::move(px)));
}

// The scalar reference for one byte. The sums are done in int, so they can leave 0..255 before
// they are clamped: Add on 200 and 100 makes 300, then 255. The 127 in Multiply rounds to nearest:
// 128 * 2 = 256, and 383 / 255 gives 1. In Blend, w is the share of b, so 0 gives a and 1 gives b.
uint8_t combine_one(CombineOp op, uint8_t a, uint8_t b, float w) {
  switch (op) {
    case CombineOp::Difference: return uint8_t(std::abs(int(a) - int(b)));
    case CombineOp::Subtract: return uint8_t(std::max(int(a) - int(b), 0));
    case CombineOp::Add: return uint8_t(std::min(int(a) + int(b), 255));
    case CombineOp::Multiply: return uint8_t((int(a) * int(b) + 127) / 255);
    case CombineOp::Blend: return to_u8(float(b) * w + (1.f - w) * float(a));
    case CombineOp::Darker: return std::min(a, b);
    case CombineOp::Lighter: return std::max(a, b);
  }
  return 0;
}

// Copies the pixels out, so it can be called on a temporary frame. The stride check matters
// because callers index the result as 3 * pixel + channel, which holds only without row padding.
// The checks are EXPECT because ASSERT needs a function that returns void.
std::vector<uint8_t> bytes_of(const Frame& f) {
  EXPECT_EQ(f.format, PixelFormat::Rgb8);
  EXPECT_EQ(f.stride, size_t(f.width) * 3);
  return {f.bytes().begin(), f.bytes().begin() + ptrdiff_t(f.stride * f.height)};
}

// An operation added to the enum must be listed here as well as in combine_one, or these loops
// pass over it.
const CombineOp kCombineOps[] = {CombineOp::Difference, CombineOp::Subtract, CombineOp::Add, CombineOp::Multiply,
                                 CombineOp::Blend,      CombineOp::Darker,   CombineOp::Lighter};

TEST(CombineFrames, EveryByteOfEveryOperationMatchesItsDefinition) {
  const Frame a = random_frame(67, 9, PixelFormat::Rgb8, 1);
  // One input is packed RGB and the other padded RGBA, so a single call has to walk two strides
  // and two pixel sizes. frame_rgb_bytes brings both to the same packed layout, which lets one
  // index serve ra and rb below.
  const Frame b = random_frame(67, 9, PixelFormat::Rgba8, 2);
  const auto ra = frame_rgb_bytes(a), rb = frame_rgb_bytes(b);
  for (bool simd : {true, false}) {
    kernels::set_simd(simd);
    for (CombineOp op : kCombineOps) {
      // Only Blend uses the weight in combine_one, so running the other operations at each weight
      // also shows that they ignore it.
      for (float w : {0.f, 0.35f, 0.5f, 1.f}) {
        SCOPED_TRACE(testing::Message() << int(op) << " w " << w << " simd " << simd);
        const std::vector<uint8_t> got = bytes_of(combine_frames(a, b, op, w));
        ASSERT_EQ(got.size(), ra.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], combine_one(op, ra[i], rb[i], w)) << i;
      }
    }
  }
  // The switch is not tied to a scope, so it is turned back on for the tests that follow in the
  // same process.
  kernels::set_simd(true);
}

TEST(CombineFrames, MultiplyIsExactForEveryPairOfBytes) {
  std::vector<uint8_t> va(256 * 256 * 3), vb(va.size());
  for (size_t i = 0; i < 65536; ++i) {
    // The high byte of i goes to a and the low byte to b: i = 3077 is 12 * 256 + 5, the pair 12
    // and 5. The 65536 pixels thus hold each pair once.
    va[3 * i] = va[3 * i + 1] = va[3 * i + 2] = uint8_t(i >> 8);
    vb[3 * i] = vb[3 * i + 1] = vb[3 * i + 2] = uint8_t(i);
  }
  const Frame a = Frame::make("t", 0, 256, 256, 768, PixelFormat::Rgb8, own_pixels(va));
  const Frame b = Frame::make("t", 0, 256, 256, 768, PixelFormat::Rgb8, own_pixels(vb));
  const std::vector<uint8_t> got = bytes_of(combine_frames(a, b, CombineOp::Multiply, 0));
  for (size_t i = 0; i < 65536; ++i)
    ASSERT_EQ(got[3 * i], (va[3 * i] * vb[3 * i] + 127) / 255) << int(va[3 * i]) << " x " << int(vb[3 * i]);
}

TEST(CombineFrames, OtherSizesAndWeightsOutside0To1AreRefused) {
  const Frame a = random_frame(3, 2, PixelFormat::Rgb8, 1);
  // Both pictures have six pixels, so comparing byte counts would not be enough: the sides
  // themselves must match.
  EXPECT_THROW(combine_frames(a, random_frame(2, 3, PixelFormat::Rgb8, 1), CombineOp::Add, 0), Bug);
  EXPECT_THROW(combine_frames(a, a, CombineOp::Blend, 1.5f), Bug);
  EXPECT_THROW(combine_frames(a, a, CombineOp::Blend, -0.1f), Bug);
}

TEST(MaskLogicFrames, EveryOperationMatchesTheLumaTestPerPixel) {
  const Frame a = random_frame(61, 7, PixelFormat::Rgba8, 3);
  const Frame b = random_frame(61, 7, PixelFormat::Rgb8, 4);
  const auto ra = frame_rgb_bytes(a), rb = frame_rgb_bytes(b);
  const MaskOp ops[] = {MaskOp::And, MaskOp::Or, MaskOp::Xor, MaskOp::AWithoutB, MaskOp::NotA, MaskOp::KeepAWhereB};
  // A pixel is set when its luma is strictly above the level. At 254 only luma 255 is set, and at
  // 255 nothing is, so And gives 0 throughout and NotA gives 255.
  for (int level : {0, 127, 200, 254, 255}) {
    for (MaskOp op : ops) {
      SCOPED_TRACE(testing::Message() << "op " << int(op) << " level " << level);
      const std::vector<uint8_t> got = bytes_of(mask_logic_frames(a, &b, op, uint8_t(level)));
      for (size_t p = 0; p < ra.size() / 3; ++p) {
        auto luma = [](const auto& v, size_t i) {
          // The weights add up to 1000 and the 500 rounds to nearest: (10, 20, 30) gives 18650 /
          // 1000 = 18. A gray pixel of value v gives exactly v.
          return (299 * v[3 * i] + 587 * v[3 * i + 1] + 114 * v[3 * i + 2] + 500) / 1000;
        };
        const bool ma = luma(ra, p) > level, mb = luma(rb, p) > level;
        for (int c = 0; c < 3; ++c) {
          uint8_t want = 0;
          switch (op) {
            case MaskOp::And: want = ma && mb ? 255 : 0; break;
            case MaskOp::Or: want = ma || mb ? 255 : 0; break;
            case MaskOp::Xor: want = ma != mb ? 255 : 0; break;
            case MaskOp::AWithoutB: want = ma && !mb ? 255 : 0; break;
            case MaskOp::NotA: want = ma ? 0 : 255; break;
            // The one operation that passes on picture values instead of 0 or 255, which is why
            // the expected byte is worked out per channel.
            case MaskOp::KeepAWhereB: want = mb ? ra[3 * p + c] : 0; break;
          }
          ASSERT_EQ(got[3 * p + c], want) << "pixel " << p;
        }
      }
    }
  }
  // The second picture may be null only where the operation does not read it, as with NotA.
  EXPECT_THROW(mask_logic_frames(a, nullptr, MaskOp::And, 127), Bug);
  EXPECT_NO_THROW(mask_logic_frames(a, nullptr, MaskOp::NotA, 127));
}

TEST(ToneOps, AutoLevelsFromTheHistogram) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint64_t>> bins;  // level, count
    double clip;
    int black, white;
  };
  // In the case of ten pixels the running counts are 2, 3, 7, 9, 10. Level 10 is the first above 2
  // and level 30 the first to reach 8. In the last case level 5 already holds 8 pixels, so it is
  // both the black and the white point.
  const Case cases[] = {
      {"empty", {}, 0.5, 255, 255},
      {"one level", {{40, 10}}, 0.5, 40, 40},
      {"clip 0: darkest and brightest", {{3, 1}, {90, 500}, {250, 1}}, 0.0, 3, 250},
      // 10 pixels at 20 %: 2 may go black and 2 white; the running count must pass 2 and 8.
      {"clip 20 of ten", {{0, 2}, {10, 1}, {20, 4}, {30, 2}, {40, 1}}, 20.0, 10, 30},
      // Exactly (1 - c) n reached on an occupied level counts for the white point.
      {"reached on an occupied level", {{5, 8}, {6, 2}}, 20.0, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram256 h{};
    for (auto [v, n] : c.bins) h[size_t(v)] = n;
    const LevelPoints p = auto_levels(h, c.clip);
    EXPECT_EQ(p.black, c.black);
    EXPECT_EQ(p.white, c.white);
  }
}

TEST(ToneOps, LevelsTableNumbers) {
  EXPECT_EQ(levels_table(0, 255, 2.f, false)[64], 128);  // round(255 * (64/255)^0.5)
  EXPECT_EQ(levels_table(0, 255, 0.001f, false), levels_table(0, 255, 0.01f, false));
  const ByteTable id = levels_table(0, 255, 1.f, false), inv = levels_table(0, 255, 1.f, true);
  // White lies below black here, so there is no span to scale over. The table becomes a step: 100
  // maps to 0 and 101 to 255.
  const ByteTable flat = levels_table(100, 40, 1.f, false);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(id[size_t(v)], v);
    EXPECT_EQ(inv[size_t(v)], 255 - v);
    EXPECT_EQ(flat[size_t(v)], v <= 100 ? 0 : 255);
  }
}

TEST(ToneOps, TableAndHistogramReadPaddedRowsAndGray16) {
  const Frame f = random_frame(33, 5, PixelFormat::Rgba8, 5);
  ByteTable t{};
  // 7 is odd, so v * 7 + 3 modulo 256 sends each level to a different byte, and looking up the
  // wrong level cannot give the right answer.
  for (size_t v = 0; v < 256; ++v) t[v] = uint8_t(v * 7 + 3);
  const auto rgb = frame_rgb_bytes(f);
  const std::vector<uint8_t> got = bytes_of(apply_table(f, t));
  for (size_t i = 0; i < rgb.size(); ++i) ASSERT_EQ(got[i], t[rgb[i]]);
  const Gray g = luma(f);
  Histogram256 want{};
  for (uint8_t v : g.pixels) ++want[v];
  EXPECT_EQ(luma_histogram(f), want);

  const std::vector<uint16_t> codes = {0, 4095, 2048, 100};
  const Frame g16 = Frame::from_gray16(share_text("t"), 0, 2, 2, codes, ValueScale::make(12));
  // With a table that changes nothing, 16-bit input must come out as its 8-bit display form, so
  // the table applies to display levels and not to the raw codes.
  EXPECT_EQ(bytes_of(apply_table(g16, levels_table(0, 255, 1.f, false))), frame_rgb_bytes(g16.to_display_rgb8()));
}

TEST(ToneOps, HsvRangeMatchesRgbToHsvOnEveryPixel) {
  const Frame f = random_frame(97, 23, PixelFormat::Rgb8, 6);
  const auto rgb = frame_rgb_bytes(f);
  // The range from 330 to 30 wraps through 0: hue 350 is in and hue 100 is out. The range from 120
  // to 120 accepts a single hue, which works only because both ends are inclusive.
  const HsvRange ranges[] = {{0, 360, 0.3f, 1, 0.2f, 1}, {330, 30, 0, 1, 0, 1}, {60, 180, 0.5f, 0.9f, 0.1f, 0.8f},
                             {120, 120, 0, 1, 0, 1}};
  for (bool simd : {true, false}) {
    kernels::set_simd(simd);
    for (const HsvRange& r : ranges) {
      for (bool invert : {false, true}) {
        const std::vector<uint8_t> got = hsv_range_mask(f, r, invert);
        ASSERT_EQ(got.size(), rgb.size() / 3);
        for (size_t i = 0; i < got.size(); ++i) {
          const auto [h, s, v] = rgb_to_hsv({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
          const bool hue = r.hue_from <= r.hue_to ? (r.hue_from <= h && h <= r.hue_to)
                                                  : (h >= r.hue_from || h <= r.hue_to);
          const bool in = hue && r.sat_min <= s && s <= r.sat_max && r.val_min <= v && v <= r.val_max;
          // The mask holds 0 or 1 per pixel, and comparing with != flips it when invert is set.
          ASSERT_EQ(got[i], uint8_t(in != invert)) << "pixel " << i << " simd " << simd;
        }
      }
    }
  }
  kernels::set_simd(true);
}

TEST(PixelPairOps, TheSameBytesWithOneThreadAsWithMany) {
  const Frame a = random_frame(640, 360, PixelFormat::Rgb8, 7);
  const Frame b = random_frame(640, 360, PixelFormat::Rgb8, 8);
  auto all = [&] {
    std::vector<std::vector<uint8_t>> out;
    for (CombineOp op : kCombineOps) out.push_back(bytes_of(combine_frames(a, b, op, 0.3f)));
    out.push_back(bytes_of(mask_logic_frames(a, &b, MaskOp::Xor, 100)));
    out.push_back(bytes_of(apply_table(a, levels_table(20, 200, 1.7f, false))));
    out.push_back(hsv_range_mask(a, {330, 30, 0.2f, 1, 0.1f, 1}, false));
    const Histogram256 h = luma_histogram(a);
    // The counts are appended as raw bytes so that they fit the same list as the pictures. The
    // range is copied before h goes out of scope.
    out.emplace_back(reinterpret_cast<const uint8_t*>(h.data()), reinterpret_cast<const uint8_t*>(h.data() + 256));
    return out;
  };
  std::vector<std::vector<uint8_t>> one;
  {
    // The limit lasts as long as this object, so the inner block ends it before the limit of 8 is
    // set up for the second run.
    ComputeThreadLimit limit(1);
    one = all();
  }
  ComputeThreadLimit limit(8);
  EXPECT_EQ(one, all());
}

}  // namespace
}  // namespace zorq::imaging
