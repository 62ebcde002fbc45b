#pragma once
// The camera-like test picture the pixel benchmarks share, the parts picture of the finder
// benchmarks, and frames that borrow bytes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "core/frame.h"

namespace zorq::bench {

// Smooth gradients, a checker of edges every 64 pixels and a little noise; a fourth channel
// is opaque alpha. Two channels are the bytes of 16-bit codes. `seed` varies the pattern.
inline std::vector<uint8_t> camera_bytes(int width, int height, int channels, int seed = 0) {
  std::vector<uint8_t> v(size_t(width) * height * channels);
  std::mt19937 gen(uint32_t(seed + 1));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const int val =
            c == 3 ? 255 : x / (8 + seed) + y / 5 * (c + 1) + ((x / 64 + y / 64) % 2) * 90 + int(gen() % 16);
        v[(size_t(y) * width + x) * channels + c] = uint8_t(val & 0xff);
      }
  return v;
}

constexpr size_t kBeltWidth = 1920, kBeltHeight = 1080;

// Parts on a shaded belt, kBeltWidth x kBeltHeight gray: bright bars and discs (washers) and
// dark discs (holes) on a left-to-right shade, with noise.
inline std::vector<uint8_t> belt_gray() {
  constexpr size_t kW = kBeltWidth, kH = kBeltHeight;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.f, 5.f);
  std::vector<float> level(kW * kH);
  for (size_t y = 0; y < kH; ++y)
    for (size_t x = 0; x < kW; ++x) level[y * kW + x] = 70.f + 40.f * float(x) / kW;
  auto disc = [&](float cx, float cy, float r, float v) {
    for (int y = std::max(0, int(cy - r)); y < std::min(int(kH), int(cy + r) + 1); ++y)
      for (int x = std::max(0, int(cx - r)); x < std::min(int(kW), int(cx + r) + 1); ++x)
        if (std::hypot(float(x) - cx, float(y) - cy) <= r) level[size_t(y) * kW + size_t(x)] = v;
  };
  auto bar = [&](float x0, float y0, float x1, float y1, float v) {
    for (int y = int(y0); y < int(y1); ++y)
      for (int x = int(x0); x < int(x1); ++x) level[size_t(y) * kW + size_t(x)] = v;
  };
  for (int i = 0; i < 10; ++i) {
    const float x = float(100 + rng() % 1600), y = float(100 + rng() % 800);
    bar(x, y, x + 80 + float(rng() % 200), y + 20 + float(rng() % 60), 190.f);
  }
  for (int i = 0; i < 40; ++i) disc(float(60 + rng() % 1800), float(60 + rng() % 960), float(10 + rng() % 30), 200.f);
  for (int i = 0; i < 15; ++i) disc(float(60 + rng() % 1800), float(60 + rng() % 960), float(8 + rng() % 20), 25.f);
  std::vector<uint8_t> gray(level.size());
  for (size_t i = 0; i < level.size(); ++i) gray[i] = uint8_t(std::clamp(level[i] + noise(rng), 0.f, 255.f));
  return gray;
}

// A frame over bytes that outlive it (the frame only reads them), rows packed.
inline Frame borrowed_frame(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, PixelFormat format) {
  struct Borrowed : PixelStorage {
    std::span<const uint8_t> b;
    std::span<const uint8_t> bytes() const noexcept override { return b; }
  };
  auto s = std::make_shared<Borrowed>();
  s->b = bytes;
  return Frame::make("bench", 0, width, height, size_t(width) * bytes_per_pixel(format), format, s);
}

}  // namespace zorq::bench
