/*
 * Holds bilinear_rgb_run, with SIMD on and off, to a scalar version of the sampling rule. Random
 * and hand-picked positions go through both paths in one run, and each output byte must equal the
 * reference exactly.
 */
#include "imaging/bilinear_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "imaging/row_kernels.h"

namespace zorq::imaging::kernels {
namespace {

// The sampling rule written out in doubles where it is exact and in f32 where it must be.
uint8_t reference(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, float sx, float sy, int ch) {
  // Written as a negated test so that NaN, which fails every comparison, also gives 0. For w = 3
  // the accepted x lie strictly between -0.5 and 2.5.
  if (!(sx > -0.5f && sy > -0.5f && sx < float(w) - 0.5f && sy < float(h) - 0.5f)) return 0;
  const float x = std::min(std::max(sx, 0.f), float(w - 1)), y = std::min(std::max(sy, 0.f), float(h - 1));
  const uint32_t x0 = uint32_t(std::floor(x)), y0 = uint32_t(std::floor(y));
  // In the last column both neighbours are the same pixel, so nothing past the row is read.
  const uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const float tx = x - float(x0), ty = y - float(y0);
  auto p = [&](uint32_t px, uint32_t py) { return float(rgb[(size_t(py) * w + px) * 3 + ch]); };
  const float top = p(x0, y0) + (p(x1, y0) - p(x0, y0)) * tx;
  const float bottom = p(x0, y1) + (p(x1, y1) - p(x0, y1)) * tx;
  const float v = std::min(std::max(top + (bottom - top) * ty, 0.f), 255.f);
  // Rounds halves up by looking at the fraction. Adding 0.5f first could itself round: 0.49999997f
  // + 0.5f is 1.
  return uint8_t(std::floor(v) + (v - std::floor(v) >= 0.5f ? 1 : 0));
}

TEST(BilinearRgbRun, BothPathsFollowTheRuleAtEdgesCornersAndOutside) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {3, 2}, {37, 19}, {64, 48}}) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (auto& b : rgb) b = uint8_t(rng());
    std::uniform_real_distribution<float> ux(-1.f, float(w) + 0.5f), uy(-1.f, float(h) + 0.5f);
    std::vector<std::pair<float, float>> at;
    for (int i = 0; i < 997; ++i) at.emplace_back(ux(rng), uy(rng));
    // Exact pixels, borders, the last pixel (its read must not pass the end), NaN.
    for (float fx : {0.f, float(w) - 1, float(w) - 0.5f, float(w) - 0.51f, -0.5f, -0.49f, -0.f})
      for (float fy : {0.f, float(h) - 1, float(h) - 0.5f, float(h) - 0.51f, -0.49f}) at.emplace_back(fx, fy);
    // Repeated so that neighbouring lanes of a vector all read the last pixel.
    for (int i = 0; i < 9; ++i) at.emplace_back(float(w) - 1, float(h) - 1);
    at.emplace_back(nan, 1.f);
    at.emplace_back(1.f, nan);
    for (bool simd : {true, false}) {
      set_simd(simd);
      for (size_t skip : {size_t(0), size_t(3)}) {  // runs that start anywhere
        // The fill is not 0, so a position outside the picture that is skipped rather than written
        // as 0 is noticed.
        std::vector<uint8_t> out((at.size() - skip) * 3, 0xAB);
        bilinear_rgb_run(rgb.data(), w, h, at.data() + skip, at.size() - skip, out.data());
        for (size_t i = 0; i < at.size() - skip; ++i)
          for (int ch = 0; ch < 3; ++ch)
            ASSERT_EQ(out[i * 3 + ch], reference(rgb, w, h, at[i + skip].first, at[i + skip].second, ch))
                << w << "x" << h << " simd " << simd << " at (" << at[i + skip].first << ", " << at[i + skip].second << ")";
      }
    }
  }
  set_simd(true);
}

}  // namespace
}  // namespace zorq::imaging::kernels
