// Code counts and colour-table mapping of pictures of readings.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/value_map.h"

namespace zorq::imaging {
namespace {

// A Gray16 frame with padded rows (stride 2 * w + 6), codes drawn from `spread` values.
Frame codes_frame(uint32_t w, uint32_t h, uint32_t spread, unsigned seed, std::vector<uint16_t>* codes) {
  std::mt19937 gen(seed);
  const size_t stride = size_t(w) * 2 + 6;
  // Each row ends in 6 bytes of 0xEE. Read as a pixel they give code 61166, below the 62536 to
  // 65535 that a spread of 3000 draws, so a count that ran into the padding would show.
  std::vector<uint8_t> px(stride * h, 0xEE);
  codes->clear();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Counts down from the top code, so 65535 is in reach for every spread, and a spread of
      // 65536 covers all codes.
      const auto c = uint16_t(65535 - gen() % spread);
      codes->push_back(c);
      // Low byte first; the codes vector keeps the same values in raster order without padding.
      px[y * stride + 2 * x] = uint8_t(c & 0xff);
      px[y * stride + 2 * x + 1] = uint8_t(c >> 8);
    }
  Frame f = Frame::make("cam", 0, w, h, stride, PixelFormat::Gray16, own_pixels(std::move(px)));
  f.value_scale = ValueScale::make(16);
  return f;
}

std::vector<TableColour> random_table(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<TableColour> t(n);
  // Braces evaluate left to right, so a seed fixes the table.
  for (auto& c : t) c = {uint8_t(gen()), uint8_t(gen()), uint8_t(gen()), uint8_t(gen())};
  return t;
}

TEST(ValueMap, HistogramsCountEveryCodeWhateverTheThreads) {
  std::vector<uint16_t> codes;
  const Frame f = codes_frame(1031, 517, 3000, 1, &codes);
  std::vector<uint64_t> want(65536, 0);
  for (uint16_t c : codes) ++want[c];
  std::vector<uint8_t> bytes(codes.size());
  std::vector<uint64_t> want_bytes(256, 0);
  // The index stores the byte, wrapped modulo 256, and counts it in one step.
  for (size_t i = 0; i < codes.size(); ++i) ++want_bytes[bytes[i] = uint8_t(codes[i] * 7)];
  for (size_t threads : {1, 8}) {
    ComputeThreadLimit limit(threads);
    EXPECT_EQ(gray16_histogram(f), want) << threads;
    EXPECT_EQ(byte_histogram(bytes), want_bytes) << threads;
  }
  // A frame that is not Gray16 gives an empty histogram, not 65536 zeros.
  EXPECT_TRUE(gray16_histogram(Frame::make("cam", 0, 1, 1, 3, PixelFormat::Rgb8, own_pixels({1, 2, 3}))).empty());
}

TEST(ValueMap, EveryPixelTakesItsCodesColourUpToTheRowEnds) {
  std::vector<uint16_t> codes;
  const Frame f = codes_frame(333, 201, 65536, 2, &codes);
  const auto wide = random_table(65536, 3);
  const auto narrow = random_table(256, 4);
  std::vector<uint8_t> bytes(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) bytes[i] = uint8_t(codes[i] >> 3);
  for (size_t threads : {1, 8}) {
    ComputeThreadLimit limit(threads);
    const Frame a = map_gray16(f, wide);
    const Frame b = map_bytes(bytes, 333, 201, narrow, f);
    for (const Frame* out : {&a, &b}) {
      ASSERT_EQ(out->format, PixelFormat::Rgb8);
      // Output rows are packed at 999 bytes, which lets the loop below address pixel i at 3 * i.
      ASSERT_EQ(out->stride, 333u * 3);
      EXPECT_EQ(out->source, f.source);
    }
    for (size_t i = 0; i < codes.size(); ++i) {
      const uint8_t* pa = a.bytes().data() + 3 * i;
      const uint8_t* pb = b.bytes().data() + 3 * i;
      // Rgb8 has no fourth channel, so the table's own fourth byte is filled in and only three are
      // really compared.
      ASSERT_EQ((TableColour{pa[0], pa[1], pa[2], wide[codes[i]][3]}), wide[codes[i]]) << i;
      ASSERT_EQ((TableColour{pb[0], pb[1], pb[2], narrow[bytes[i]][3]}), narrow[bytes[i]]) << i;
    }
  }
  // 256 entries cannot cover 16-bit codes.
  EXPECT_THROW(map_gray16(f, narrow), Bug);
  // 333 x 200 needs 66600 bytes, but 66933 are passed.
  EXPECT_THROW(map_bytes(bytes, 333, 200, narrow, f), Bug);
}

}  // namespace
}  // namespace zorq::imaging
