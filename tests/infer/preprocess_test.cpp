#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/pool.h"
#include "imaging/row_kernels.h"
#include "infer/preprocess.h"
#include "infer_fixtures.h"
#include "support/woken_threads.h"

namespace zorq::infer {
namespace {

// The plain reading, one output value at a time: sample positions in 32-bit floats as the
// model's exporters do, then the bilinear weights and the normalisation in doubles.
std::vector<double> reference(const Frame& f, uint32_t R, std::array<float, 3> mean, std::array<float, 3> std) {
  const size_t b = bytes_per_pixel(f.format);
  auto px = [&](uint32_t x, uint32_t y, size_t c) { return double(f.bytes()[size_t(y) * f.stride + x * b + c]); };
  auto pos = [](uint32_t i, uint32_t src, uint32_t dst, uint32_t& i0, uint32_t& i1, double& w) {
    float sf = (float(i) + 0.5f) * (float(src) / float(dst)) - 0.5f;
    const double s = sf < 0 ? 0.0 : double(sf);
    i0 = std::min<uint32_t>(uint32_t(std::floor(s)), src - 1);
    i1 = std::min<uint32_t>(i0 + 1, src - 1);
    w = s - i0;
  };
  std::vector<double> out(size_t(3) * R * R);
  for (uint32_t y = 0; y < R; ++y)
    for (uint32_t x = 0; x < R; ++x) {
      uint32_t x0, x1, y0, y1;
      double fx, fy;
      pos(x, f.width, R, x0, x1, fx);
      pos(y, f.height, R, y0, y1, fy);
      for (size_t c = 0; c < 3; ++c) {
        const double top = px(x0, y0, c) * (1 - fx) + px(x1, y0, c) * fx;
        const double bottom = px(x0, y1, c) * (1 - fx) + px(x1, y1, c) * fx;
        const double v = top * (1 - fy) + bottom * fy;
        out[c * R * R + size_t(y) * R + x] = (v / 255.0 - mean[c]) / std[c];
      }
    }
  return out;
}

Frame random_frame(uint32_t w, uint32_t h, PixelFormat format, size_t pad, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t stride = size_t(w) * bytes_per_pixel(format) + pad;
  std::vector<uint8_t> px(stride * h);
  for (auto& v : px) v = uint8_t(rng());
  return Frame::make("cam", 0, w, h, stride, format, own_pixels(std::move(px)));
}

Preprocess prep_of(uint32_t side, std::array<float, 3> mean, std::array<float, 3> std) {
  ModelMeta m;
  m.resolution = side;
  m.mean = mean;
  m.std = std;
  return Preprocess::from_meta(m);
}

TEST(Preprocess, MatchesThePlainResizeAndNormalisation) {
  struct Case {
    uint32_t w, h, side;
    PixelFormat format;
    size_t pad;
  };
  const Case cases[] = {
      {1920, 1080, 64, PixelFormat::Rgb8, 0},   // strong shrink, no area averaging
      {640, 480, 640, PixelFormat::Rgb8, 5},    // wider than tall, padded rows
      {37, 23, 50, PixelFormat::Rgba8, 4},      // upscale
      {16, 16, 16, PixelFormat::Rgb8, 0},       // same size: the pixels themselves
      {1, 9, 7, PixelFormat::Rgb8, 0},          // one pixel wide
      {9, 1, 7, PixelFormat::Rgba8, 0},         // one pixel high
      {300, 301, 257, PixelFormat::Rgb8, 1},
  };
  const std::array<float, 3> mean{0.485f, 0.456f, 0.406f}, std{0.229f, 0.224f, 0.225f};
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const Frame f = random_frame(c.w, c.h, c.format, c.pad, seed++);
    const Preprocess p = prep_of(c.side, mean, std);
    std::vector<float> got(p.slice_size() + 7, 42.0f);
    frame_to_tensor(p, f, got);
    const auto want = reference(f, c.side, mean, std);
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - want[i]));
    EXPECT_LT(worst, 1e-5) << c.w << "x" << c.h << " -> " << c.side;
    EXPECT_EQ(got[want.size()], 42.0f) << "wrote past the slice";
  }
}

TEST(Preprocess, EdgesFormatsAndThreads) {
  // mean = std = 0.5: byte 0 becomes -1, byte 255 becomes 1; R×R input reads the pixels as they are.
  const Preprocess half = prep_of(2, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  std::vector<uint8_t> px = {0, 255, 0, 255, 0, 255, 0, 0, 0, 255, 255, 255};
  const Frame f = Frame::make("cam", 0, 2, 2, 6, PixelFormat::Rgb8, own_pixels(px));
  std::vector<float> t(half.slice_size());
  frame_to_tensor(half, f, t);
  EXPECT_EQ(t, (std::vector<float>{-1, 1, -1, 1, 1, -1, -1, 1, -1, 1, -1, 1}));

  // Rgba8 gives what Rgb8 with the same colour bytes gives.
  const Frame rgba = random_frame(33, 17, PixelFormat::Rgba8, 0, 9);
  std::vector<uint8_t> rgb_px;
  for (size_t i = 0; i < rgba.bytes().size(); i += 4) rgb_px.insert(rgb_px.end(), &rgba.bytes()[i], &rgba.bytes()[i + 3]);
  const Frame rgb = Frame::make("cam", 0, 33, 17, 99, PixelFormat::Rgb8, own_pixels(rgb_px));
  const Preprocess p = prep_of(24, {0.1f, 0.2f, 0.3f}, {0.3f, 0.2f, 0.1f});
  std::vector<float> a(p.slice_size()), b(p.slice_size());
  frame_to_tensor(p, rgba, a);
  frame_to_tensor(p, rgb, b);
  EXPECT_EQ(a, b);

  // One thread or many: the same values.
  const Frame big = random_frame(800, 600, PixelFormat::Rgb8, 0, 4);
  const Preprocess q = prep_of(320, {0, 0, 0}, {1, 1, 1});
  std::vector<float> many(q.slice_size()), one(q.slice_size());
  frame_to_tensor(q, big, many);
  {
    ComputeThreadLimit limit(1);
    frame_to_tensor(q, big, one);
  }
  EXPECT_EQ(many, one);

  // The vector paths and the plain loops: the same values, resized (a third across: every
  // column weight 0) or taken as they are.
  for (const Frame& frame : {random_frame(301, 257, PixelFormat::Rgb8, 3, 5), random_frame(672, 448, PixelFormat::Rgb8, 0, 9),
                             random_frame(672, 300, PixelFormat::Rgba8, 8, 10), random_frame(224, 224, PixelFormat::Rgb8, 0, 6),
                             random_frame(224, 224, PixelFormat::Rgba8, 4, 7)}) {
    const Preprocess r = prep_of(224, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f});
    std::vector<float> fast(r.slice_size()), plain(r.slice_size());
    frame_to_tensor(r, frame, fast);
    imaging::kernels::set_simd(false);
    frame_to_tensor(r, frame, plain);
    imaging::kernels::set_simd(true);
    EXPECT_EQ(fast, plain) << frame.width << " " << to_string(frame.format);
  }

  // A 16-bit frame is shown as 8-bit colour first.
  std::vector<uint16_t> codes(4 * 3, 65535);
  const Frame g16 = Frame::from_gray16(share_text("cam"), 0, 4, 3, codes, ValueScale::make(16));
  std::vector<float> g(q.slice_size());
  frame_to_tensor(q, g16, g);
  EXPECT_FLOAT_EQ(g[0], 1.0f);
  EXPECT_FLOAT_EQ(g.back(), 1.0f);
}

// A model's input from camera frames wakes only the workers it needs, since each woken one
// yields for a while afterwards beside the session's threads: one at most for a backbone's
// 224 x 224 (some 0.1 ms of work), three for a detector's 640 x 640, one frame or a batch (the
// session's four threads).
TEST(Preprocess, AModelInputWakesOnlyTheWorkersItNeeds) {
  ComputeThreadLimit limit(8);
  const Frame hd = random_frame(1920, 1080, PixelFormat::Rgb8, 0, 8);
  const struct {
    uint32_t side;
    size_t frames;
    size_t most_woken;
  } cases[] = {{224, 1, 1}, {640, 1, 3}, {640, 3, 3}};
  for (const auto& c : cases) {
    const Preprocess p = prep_of(c.side, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f});
    const std::vector<const Frame*> frames(c.frames, &hd);
    std::vector<float> got(c.frames * p.slice_size()), want(got.size());
    {
      ComputeThreadLimit one(1);
      fill_batch(p, frames, want);
    }
    EXPECT_LE(zorq::test::fewest_threads_woken([&] { fill_batch(p, frames, got); }), c.most_woken) << c.side;
    EXPECT_EQ(got, want) << c.side;
  }
}

TEST(Preprocess, FillBatchPutsEachFrameInItsSlice) {
  const Preprocess p = prep_of(8, {0, 0, 0}, {1, 1, 1});
  const Frame red = test::solid(20, 10, 255, 0, 0), blue = test::solid(5, 7, 0, 0, 255);
  const Frame* frames[] = {&red, &blue, &red};
  std::vector<float> buf(3 * p.slice_size(), -1.0f);
  fill_batch(p, frames, buf);
  const size_t plane = 64;
  EXPECT_EQ(buf[0], 1.0f);                                 // frame 0, red plane
  EXPECT_EQ(buf[p.slice_size() + 2 * plane], 1.0f);        // frame 1, blue plane
  EXPECT_EQ(buf[p.slice_size()], 0.0f);                    // frame 1, red plane
  EXPECT_EQ(buf[2 * p.slice_size() + plane - 1], 1.0f);    // frame 2
  // Fewer slices than frames: only whole slices are filled.
  std::vector<float> two(2 * p.slice_size() + 5, -1.0f);
  fill_batch(p, frames, two);
  EXPECT_EQ(two.back(), -1.0f);
}

}  // namespace
}  // namespace zorq::infer
