/*
 * Holds the picture resizing and brightness kernels to exact bytes, not to a tolerance. A slow
 * triangle filter written here is the reference for resize_triangle, which is run with vector code
 * on and off and with 1 and 8 threads. The other resize paths, straight from a frame and for a
 * single plane, are then compared with resize_triangle itself, so they rest on that first test.
 * The brightness kernel is checked against integer arithmetic for all 2^24 colours.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "core/pool.h"
#include "imaging/preview.h"
#include "imaging/resample.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {
namespace {

// Noise makes neighbouring pixels differ, so a tap that is off by one changes the result; the seed
// makes the picture repeatable.
RgbImage random_picture(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  RgbImage img{std::vector<uint8_t>(size_t(w) * h * 3), w, h};
  for (auto& v : img.pixels) v = uint8_t(rng());
  return img;
}

// The triangle filter written out plainly, one value at a time: what the row kernels,
// the chunking and the vector widths must reproduce byte for byte.
RgbImage plain_triangle(const RgbImage& in, uint32_t width, uint32_t height) {
  struct Tap {
    uint32_t first = 0;
    std::vector<float> w;
  };
  auto taps = [](uint32_t n_in, uint32_t n_out) {
    std::vector<Tap> out(n_out);
    // When shrinking, the triangle widens with the factor so that all source pixels count. When
    // enlarging, the radius stays 1, which is linear interpolation.
    const double scale = double(n_in) / double(n_out), radius = std::max(1.0, scale);
    const auto max_taps = uint32_t(std::ceil(radius)) * 2 + 1;
    for (uint32_t o = 0; o < n_out; ++o) {
      // Pixel centres lie at half positions. Halving puts output 0 at 0.5 * 2 - 0.5 = 0.5, midway
      // between source pixels 0 and 1.
      const double centre = (o + 0.5) * scale - 0.5;
      const auto lo = int64_t(std::ceil(centre - radius)), hi = int64_t(std::floor(centre + radius));
      // Positions beyond the picture fall back on the edge pixel, which then collects their
      // weight.
      auto clamp = [&](int64_t s) { return uint32_t(std::clamp<int64_t>(s, 0, int64_t(n_in) - 1)); };
      const uint32_t first = clamp(lo), last = clamp(hi);
      std::vector<double> w(max_taps, 0.0);
      double sum = 0;
      for (int64_t s = lo; s <= hi; ++s) {
        const double weight = 1.0 - std::abs(double(s) - centre) / radius;
        if (weight <= 0 || clamp(s) - first >= max_taps) continue;
        // Halving, output 0: positions -1, 0, 1, 2 weigh 0.25, 0.75, 0.75, 0.25. Position -1 lands
        // on pixel 0, giving 1, 0.75, 0.25.
        w[clamp(s) - first] += weight;
        sum += weight;
      }
      out[o].first = first;
      // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value: 1,
      // 0.75, 0.25 over 2 become 0.5, 0.375, 0.125.
      for (uint32_t k = 0; k < std::min(last - first + 1, max_taps); ++k) out[o].w.push_back(float(w[k] / sum));
    }
    return out;
  };
  // Rows are resized first and columns second, with float values in between. Rounding to bytes
  // between the passes, or swapping them, could change the result.
  const auto tx = taps(in.width, width), ty = taps(in.height, height);
  std::vector<float> across(size_t(width) * in.height * 3);
  for (uint32_t y = 0; y < in.height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        float v = 0;
        for (size_t k = 0; k < tx[x].w.size(); ++k)
          v += tx[x].w[k] * in.pixels[(size_t(y) * in.width + tx[x].first + k) * 3 + size_t(c)];
        across[(size_t(y) * width + x) * 3 + size_t(c)] = v;
      }
  RgbImage out{std::vector<uint8_t>(size_t(width) * height * 3), width, height};
  for (uint32_t y = 0; y < height; ++y)
    for (size_t i = 0; i < size_t(width) * 3; ++i) {
      float v = 0;
      for (size_t k = 0; k < ty[y].w.size(); ++k) v += ty[y].w[k] * across[(ty[y].first + k) * size_t(width) * 3 + i];
      // Rounds to the nearest value, halves upwards, and clamps before narrowing so that nothing
      // wraps.
      out.pixels[size_t(y) * width * 3 + i] = uint8_t(std::clamp(std::lround(v), 0l, 255l));
    }
  return out;
}

TEST(ResizeTriangle, SameBytesAsThePlainFilterAtEveryThreadCountAndVectorWidth) {
  struct Case {
    uint32_t w, h, ow, oh;
  };
  const Case cases[] = {
      {1280, 720, 640, 360},  // the usual halving (whole-number weights)
      {1280, 720, 640, 180}, {640, 8, 320, 8}, {64, 48, 16, 12}, {6, 4, 3, 2}, {2, 2, 1, 1},  // 2^-n weights
      {1001, 333, 640, 213},  // uneven factor, odd sizes
      {4032, 3024, 640, 480},  // many taps
      {7, 5, 3, 2},   {5, 3, 13, 7},  // enlarging
      {1, 1, 1, 1},   {640, 1, 1, 1}, {3, 300, 1, 17}, {37, 2, 36, 2},
  };
  for (const Case& c : cases) {
    const RgbImage in = random_picture(c.w, c.h, c.w * 31 + c.h);
    const RgbImage want = plain_triangle(in, c.ow, c.oh);
    for (bool simd : {true, false})
      for (size_t threads : {1, 8}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.ow << "x" << c.oh << " simd " << simd
                                        << " threads " << threads);
        // This switch is set outside the picture and stays as it is until the next call, unlike
        // the thread limit, which ends with its block.
        kernels::set_simd(simd);
        ComputeThreadLimit limit(threads);
        const RgbImage got = resize_triangle(in, c.ow, c.oh);
        ASSERT_EQ(got.width, c.ow);
        ASSERT_EQ(got.height, c.oh);
        ASSERT_EQ(got.pixels, want.pixels);
      }
  }
  // The last pass leaves vector code off, so it is switched on again for the tests that follow.
  kernels::set_simd(true);
}

TEST(RenderResized, EqualsTheFullSizeRenderResized) {
  std::mt19937 rng(5);
  struct Case {
    PixelFormat format;
    size_t pad;  // bytes after each row
  };
  for (const Case& c : {Case{PixelFormat::Rgb8, 0}, Case{PixelFormat::Rgb8, 7}, Case{PixelFormat::Rgba8, 0},
                        Case{PixelFormat::Rgba8, 4}, Case{PixelFormat::Gray16, 2}}) {
    for (const auto [w, h, ow, oh] : {std::array<uint32_t, 4>{803, 451, 640, 359}, {1280, 720, 640, 360}}) {
      SCOPED_TRACE(testing::Message() << to_string(c.format) << " " << w << "x" << h);
      const size_t stride = w * bytes_per_pixel(c.format) + c.pad;
      std::vector<uint8_t> px(stride * h);
      // The padding gets random bytes too, so reading it as pixels would show up in the result.
      for (auto& v : px) v = uint8_t(rng());
      const Frame frame = Frame::make("cam", 0, w, h, stride, c.format, own_pixels(std::move(px)));
      // The long way round, first a full-size RGB picture and then the resize, defines what the
      // direct call must return.
      const RgbImage want = resize_triangle(render_preview(frame, {}, false, 0), ow, oh);
      const RgbImage got = render_resized(frame, ow, oh);
      ASSERT_EQ(got.width, ow);
      ASSERT_EQ(got.height, oh);
      ASSERT_EQ(got.pixels, want.pixels);
      // A reused picture of another size comes out the same.
      RgbImage reused = resize_triangle(want, 7, 5);
      // The target arrives as 7 x 5, so its size and buffer have to be replaced, not just
      // overwritten.
      render_resized(frame, ow, oh, reused);
      ASSERT_EQ(reused.pixels, want.pixels);
    }
  }
}

// The one-plane resize is the RGB resize of a grey picture, value for value.
TEST(ResizeTriangle, APlaneResizesLikeTheSameGreyInRgb) {
  struct Case {
    uint32_t w, h, to_w, to_h;
  };
  for (const Case c : {Case{97, 61, 9, 8}, Case{97, 61, 32, 32}, Case{5, 3, 11, 7}, Case{320, 240, 1, 1},
                       Case{320, 240, 9, 8}, Case{320, 240, 32, 32}, Case{64, 48, 32, 24}}) {
    Gray plane;
    plane.width = c.w;
    plane.height = c.h;
    RgbImage rgb{{}, c.w, c.h};
    uint32_t v = 7;
    for (size_t i = 0; i < size_t(c.w) * c.h; ++i) {
      // A simple generator that relies on 32-bit wrap-around. The top byte is used because the low
      // bits of such a sequence repeat quickly.
      v = v * 1664525u + 1013904223u;
      plane.pixels.push_back(uint8_t(v >> 24));
      rgb.pixels.insert(rgb.pixels.end(), 3, uint8_t(v >> 24));
    }
    const Gray small = resize_triangle(plane, c.to_w, c.to_h);
    const RgbImage expected = resize_triangle(rgb, c.to_w, c.to_h);
    ASSERT_EQ(small.width, c.to_w);
    ASSERT_EQ(small.height, c.to_h);
    // Channel 0 of the RGB result is enough, since the three input channels were equal.
    for (size_t i = 0; i < small.pixels.size(); ++i) ASSERT_EQ(small.pixels[i], expected.pixels[3 * i]) << c.w << " " << i;
  }
}

}  // namespace
}  // namespace zorq::imaging

namespace zorq::imaging {
namespace {

// The float brightness must be the integer formula for every colour, 3 and 4 bytes apart.
TEST(Luma709, EqualsTheIntegerFormulaForEveryColour) {
  for (const size_t step : {size_t(3), size_t(4)}) {
    // One buffer holds every green and blue pair for a single red value and is refilled for each
    // of the 256 reds. With step 4 the fourth byte stays 0.
    std::vector<uint8_t> px(65536 * step), got(65536);
    for (uint32_t r = 0; r < 256; ++r) {
      for (uint32_t gb = 0; gb < 65536; ++gb) {
        px[gb * step] = uint8_t(r);
        px[gb * step + 1] = uint8_t(gb >> 8);
        px[gb * step + 2] = uint8_t(gb);
      }
      kernels::luma709(px.data(), 65536, step, got.data());
      // The weights add up to 10000 and the extra 5000 rounds to nearest, so white gives 2555000 /
      // 10000 = 255.
      for (uint32_t gb = 0; gb < 65536; ++gb)
        ASSERT_EQ(got[gb], (2126u * r + 7152u * (gb >> 8) + 722u * (gb & 255) + 5000u) / 10000u)
            << "step " << step << " rgb " << r << " " << (gb >> 8) << " " << (gb & 255);
    }
  }
}

}  // namespace
}  // namespace zorq::imaging
