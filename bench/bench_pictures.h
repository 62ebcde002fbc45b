#pragma once
// The camera-like test picture the pixel benchmarks share, and frames that borrow bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "core/frame.h"

namespace zorq::bench {

// Smooth gradients, a checker of edges every 64 pixels and a little noise; a fourth channel
// is opaque alpha. Two channels are the bytes of 16-bit codes.
inline std::vector<uint8_t> camera_bytes(int width, int height, int channels) {
  std::vector<uint8_t> v(size_t(width) * height * channels);
  std::mt19937 gen(1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const int val =
            c == 3 ? 255 : x / 8 + y / 5 * (c + 1) + ((x / 64 + y / 64) % 2) * 90 + int(gen() % 16);
        v[(size_t(y) * width + x) * channels + c] = uint8_t(val & 0xff);
      }
  return v;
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
