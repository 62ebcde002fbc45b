#include <gtest/gtest.h>

#include "imaging/resample.h"

namespace zorq::imaging {
namespace {

// The one-plane resize is the RGB resize of a grey picture, value for value.
TEST(ResizeTriangle, APlaneResizesLikeTheSameGreyInRgb) {
  struct Case {
    uint32_t w, h, to_w, to_h;
  };
  for (const Case c : {Case{97, 61, 9, 8}, Case{97, 61, 32, 32}, Case{5, 3, 11, 7}, Case{320, 240, 1, 1}}) {
    Gray plane;
    plane.width = c.w;
    plane.height = c.h;
    RgbImage rgb{{}, c.w, c.h};
    uint32_t v = 7;
    for (size_t i = 0; i < size_t(c.w) * c.h; ++i) {
      v = v * 1664525u + 1013904223u;
      plane.pixels.push_back(uint8_t(v >> 24));
      rgb.pixels.insert(rgb.pixels.end(), 3, uint8_t(v >> 24));
    }
    const Gray small = resize_triangle(plane, c.to_w, c.to_h);
    const RgbImage expected = resize_triangle(rgb, c.to_w, c.to_h);
    ASSERT_EQ(small.width, c.to_w);
    ASSERT_EQ(small.height, c.to_h);
    for (size_t i = 0; i < small.pixels.size(); ++i) ASSERT_EQ(small.pixels[i], expected.pixels[3 * i]) << c.w << " " << i;
  }
}

}  // namespace
}  // namespace zorq::imaging
