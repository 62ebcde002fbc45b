#include "imaging/blur_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imaging/blur.h"

namespace zorq::imaging {
namespace {

// Bands of any height, from a source made row by row, give the whole blur's bits; small
// planes reflect more than once.
TEST(GaussianRows, BandsEqualTheWholeBlur) {
  struct Case {
    size_t w, h;
    float sigma;
  };
  const Case cases[] = {{1, 1, 1.5f}, {3, 2, 1.5f}, {13, 4, 1.5f}, {37, 29, 1.5f}, {70, 23, 1.0f}, {5, 40, 2.2f}};
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    std::vector<float> plane(c.w * c.h);
    for (float& v : plane) v = float(rng() % 256);
    const std::vector<float> whole = gaussian_blur(plane, c.w, c.h, c.sigma);
    const GaussianRows blur(c.w, c.h, c.sigma);
    for (size_t band : {size_t(1), size_t(3), size_t(7), c.h}) {
      std::vector<float> out(c.w * c.h, -1.f);
      for (size_t y0 = 0; y0 < c.h; y0 += band)
        blur.run(
            y0, y0 + band, [&](size_t y, float* row) { std::copy_n(plane.data() + y * c.w, c.w, row); },
            [&](size_t y) { return out.data() + y * c.w; });
      for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], whole[i]) << c.w << "x" << c.h << " band " << band << " at " << i;
    }
  }
}

}  // namespace
}  // namespace zorq::imaging
