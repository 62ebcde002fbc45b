// The tiled quarter turns and the mirrors against the plain per-pixel rule, on pictures that
// do not fill whole tiles and have padded rows.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imaging/crop_rotate.h"

namespace zorq::imaging {
namespace {

Frame padded(uint32_t w, uint32_t h, PixelFormat format, unsigned seed) {
  const size_t bpp = bytes_per_pixel(format), stride = size_t(w) * bpp + 5;
  std::mt19937 gen(seed);
  std::vector<uint8_t> px(stride * h);
  for (auto& b : px) b = uint8_t(gen());
  return Frame::make("cam", 0, w, h, stride, format, own_pixels(std::move(px)));
}

// Target (x, y) of a T x U result: mirrored first, then the source pixel of the turn.
std::vector<uint8_t> by_the_rule(const Frame& f, uint32_t q, bool h, bool v) {
  const uint32_t W = f.width, H = f.height, T = q % 2 ? H : W, U = q % 2 ? W : H;
  const size_t bpp = bytes_per_pixel(f.format);
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < U; ++y)
    for (uint32_t x = 0; x < T; ++x) {
      const uint32_t xm = h ? T - 1 - x : x, ym = v ? U - 1 - y : y;
      uint32_t sx = xm, sy = ym;
      if (q == 1) sx = ym, sy = H - 1 - xm;
      if (q == 2) sx = W - 1 - xm, sy = H - 1 - ym;
      if (q == 3) sx = W - 1 - ym, sy = xm;
      const uint8_t* p = f.row(sy).data() + sx * bpp;
      out.insert(out.end(), {p[0], p[1], p[2], uint8_t(bpp == 4 ? p[3] : 255)});
    }
  return out;
}

TEST(RotateFlip, EveryTurnAndMirrorFollowsThePixelRule) {
  for (const PixelFormat format : {PixelFormat::Rgb8, PixelFormat::Rgba8}) {
    const Frame f = padded(131, 70, format, 9);
    for (uint32_t q = 0; q < 4; ++q)
      for (const bool h : {false, true})
        for (const bool v : {false, true}) {
          SCOPED_TRACE(testing::Message() << to_string(format) << " q" << q << " h" << h << " v" << v);
          const Frame out = rotate_flip(f, q, h, v);
          ASSERT_EQ(out.width, q % 2 ? 70u : 131u);
          const std::vector<uint8_t> got(out.bytes().begin(), out.bytes().begin() + size_t(out.width) * out.height * 4);
          EXPECT_EQ(got, by_the_rule(f, q, h, v));
        }
  }
}

}  // namespace
}  // namespace zorq::imaging
