// Nearest-neighbour scaling to packed RGB: which source pixel each output pixel takes.
#include "imaging/scale_nearest.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/error.h"

namespace zorq::imaging {
namespace {

std::vector<uint8_t> bytes(const PixelBytes& p) { return {p.begin(), p.end()}; }

// Pixel i of a w x h picture has the value i in every channel.
std::vector<uint8_t> numbered(size_t w, size_t h, size_t channels, size_t pad = 0) {
  std::vector<uint8_t> out;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x)
      for (size_t c = 0; c < channels; ++c) out.push_back(uint8_t(y * w + x));
    // Padding bytes are 99, a value no pixel reaches in these cases, so a scaler that read padding
    // as pixels would give a visibly different result.
    out.insert(out.end(), pad, 99);
  }
  return out;
}

std::vector<uint8_t> rgb_of(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> out;
  for (uint8_t v : values) out.insert(out.end(), {v, v, v});
  return out;
}

TEST(ScaleNearest, PicksTheSourcePixelByIntegerRatio) {
  struct Case {
    size_t sw, sh, w, h;
    std::vector<uint8_t> picked;  // source pixel index of every output pixel
  };
  // Output pixel (x, y) takes source column x * sw / w and row y * sh / h, both rounded down. For
  // 5x3 to 2x2 the columns are 0 and 5 / 2 = 2, the rows 0 and 3 / 2 = 1, and row 1 starts at
  // index 5, which gives 0, 2, 5, 7.
  const Case cases[] = {
      {4, 2, 2, 1, {0, 2}},
      {3, 1, 5, 1, {0, 0, 1, 1, 2}},  // enlarging repeats
      {5, 3, 2, 2, {0, 2, 5, 7}},
      {1, 1, 2, 2, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.w << "x" << c.h);
    const auto want = rgb_of(c.picked);
    EXPECT_EQ(bytes(scale_rgb_nearest(numbered(c.sw, c.sh, 3), c.sw, c.sh, c.w, c.h)), want);
    EXPECT_EQ(bytes(scale_gray_rgb_nearest(numbered(c.sw, c.sh, 1), c.sw, c.sh, c.w, c.h)), want);
    // The stride of sw * 4 + 3 has to agree with the pad of 3 given to numbered().
    const Frame rgba = Frame::make("cam", 0, uint32_t(c.sw), uint32_t(c.sh), c.sw * 4 + 3, PixelFormat::Rgba8,
                                   own_pixels(numbered(c.sw, c.sh, 4, 3)));
    EXPECT_EQ(bytes(scale_frame_rgb_nearest(rgba, c.w, c.h)), want) << "stride honoured, alpha dropped";
  }
}

TEST(ScaleNearest, ShortInputIsRefusedAndEmptySizesGiveNothing) {
  // A 2x2 picture needs 12 RGB bytes or 4 grey ones, so both inputs are one byte short.
  EXPECT_THROW(scale_rgb_nearest(std::vector<uint8_t>(11), 2, 2, 1, 1), Bug);
  EXPECT_THROW(scale_gray_rgb_nearest(std::vector<uint8_t>(3), 2, 2, 1, 1), Bug);
  EXPECT_TRUE(scale_rgb_nearest(numbered(2, 2, 3), 2, 2, 0, 5).empty());
}

}  // namespace
}  // namespace zorq::imaging
