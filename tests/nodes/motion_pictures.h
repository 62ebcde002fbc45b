#pragma once
// Pictures for the motion blocks: a band-limited texture moved by known amounts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/frame.h"

namespace zorq::nodes::motion_test {

// Gray texture of random plane waves `wave` to 2.5 * `wave` pixels long, its content moved by
// (sx, sy), one byte per pixel.
inline std::vector<uint8_t> texture(uint32_t w, uint32_t h, double sx = 0, double sy = 0, double wave = 20,
                                    uint32_t seed = 7) {
  struct Wave {
    double kx, ky, phase;
  };
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Wave> waves;
  for (int i = 0; i < 16; ++i) {
    const double angle = u(gen) * 2 * M_PI, length = wave * (1 + 1.5 * u(gen));
    waves.push_back({std::cos(angle) * 2 * M_PI / length, std::sin(angle) * 2 * M_PI / length, u(gen) * 2 * M_PI});
  }
  std::vector<uint8_t> out(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double px = double(x) - sx, py = double(y) - sy;
      double f = 128;
      for (const Wave& q : waves) f += 15 * std::sin(q.kx * px + q.ky * py + q.phase);
      out[size_t(y) * w + x] = uint8_t(std::lround(std::clamp(f, 0.0, 255.0)));
    }
  return out;
}

inline Frame rgb_of(const std::vector<uint8_t>& gray, uint32_t w, uint32_t h, uint64_t seq,
                    const std::string& source = "cam") {
  std::vector<uint8_t> px(gray.size() * 3);
  for (size_t i = 0; i < gray.size(); ++i) px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = gray[i];
  return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

}  // namespace zorq::nodes::motion_test
