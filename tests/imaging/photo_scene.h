#pragma once
// Photo-like gray pictures for searches that must behave on real scenes: detail at every
// scale (value noise whose octaves fall off more gently than 1/f), lit unevenly, with solid shapes whose edges are softened as a
// lens would, and a copy of such a picture as a different camera would see it (another
// gain and offset, sensor noise). The same seed always gives the same picture.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "imaging/planes.h"

namespace zorq::test {

inline imaging::Gray photo_scene(size_t w, size_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> v(w * h, 0.0);
  // Octaves of smoothly interpolated lattice noise, amplitude in proportion to the cell.
  for (size_t cell = 128; cell >= 2; cell /= 2) {
    const size_t gw = w / cell + 2, gh = h / cell + 2;
    std::vector<double> lattice(gw * gh);
    for (double& l : lattice) l = u(rng) - 0.5;
    const double amp = 4.0 * std::sqrt(double(cell));
    for (size_t y = 0; y < h; ++y) {
      const double fy = double(y) / double(cell);
      const size_t iy = size_t(fy);
      const double ty = (fy - double(iy)) * (fy - double(iy)) * (3 - 2 * (fy - double(iy)));
      for (size_t x = 0; x < w; ++x) {
        const double fx = double(x) / double(cell);
        const size_t ix = size_t(fx);
        const double tx = (fx - double(ix)) * (fx - double(ix)) * (3 - 2 * (fx - double(ix)));
        const double* r0 = lattice.data() + iy * gw + ix;
        const double* r1 = r0 + gw;
        v[y * w + x] += amp * ((r0[0] * (1 - tx) + r0[1] * tx) * (1 - ty) + (r1[0] * (1 - tx) + r1[1] * tx) * ty);
      }
    }
  }
  // Things in the scene: discs and boxes brighter or darker than what lies behind them,
  // half of them printed or woven with stripes.
  for (int k = 0; k < 30; ++k) {
    const double cx = u(rng) * double(w), cy = u(rng) * double(h), r = 5 + u(rng) * double(std::min(w, h)) / 8;
    const double level = u(rng) * 160 - 80, angle = u(rng) * 3.14159, freq = 6.283 / (4 + u(rng) * 12);
    const double stripes = k % 2 ? 25 + u(rng) * 20 : 0;
    const bool disc = k % 3 != 0;
    const size_t xa = size_t(std::max(0.0, cx - r)), xb = size_t(std::clamp(cx + r + 1, 0.0, double(w)));
    const size_t ya = size_t(std::max(0.0, cy - r)), yb = size_t(std::clamp(cy + r + 1, 0.0, double(h)));
    for (size_t y = ya; y < yb; ++y)
      for (size_t x = xa; x < xb; ++x) {
        const double dx = double(x) - cx, dy = double(y) - cy;
        if (disc ? dx * dx + dy * dy <= r * r : std::abs(dx) <= r && std::abs(dy) <= r * 0.6)
          v[y * w + x] += level + stripes * std::sin(freq * (dx * std::cos(angle) + dy * std::sin(angle)));
      }
  }
  // Lines of small dark marks, as print on a label.
  for (int line = 0; line < 8; ++line) {
    size_t x = rng() % w;
    const size_t y = rng() % h, size = 3 + rng() % 5, count = 6 + rng() % 20;
    for (size_t m = 0; m < count; ++m, x += size + 1 + rng() % 3)
      for (size_t yy = y; yy < std::min(h, y + size + rng() % 3); ++yy)
        for (size_t xx = x; xx < std::min(w, x + 1 + rng() % size); ++xx) v[yy * w + xx] -= 70;
  }
  // Uneven light, then the lens: a 3 x 3 blur.
  const double gx = u(rng) * 0.08 - 0.04, gy = u(rng) * 0.08 - 0.04;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) v[y * w + x] += 128 + gx * double(x) + gy * double(y);
  imaging::Gray g{std::vector<uint8_t>(w * h), w, h};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      double s = 0;
      int n = 0;
      for (size_t yy = y ? y - 1 : 0; yy <= std::min(y + 1, h - 1); ++yy)
        for (size_t xx = x ? x - 1 : 0; xx <= std::min(x + 1, w - 1); ++xx, ++n) s += v[yy * w + xx];
      g.pixels[y * w + x] = uint8_t(std::clamp(std::lround(s / n), 0L, 255L));
    }
  return g;
}

// The same scene through another camera: v * gain + offset plus Gaussian noise of `sigma`.
inline imaging::Gray other_camera(const imaging::Gray& g, double gain, double offset, double sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  imaging::Gray out = g;
  for (uint8_t& p : out.pixels) p = uint8_t(std::clamp(std::lround(p * gain + offset + noise(rng)), 0L, 255L));
  return out;
}

inline imaging::Gray crop_of(const imaging::Gray& g, size_t x0, size_t y0, size_t w, size_t h) {
  imaging::Gray out{std::vector<uint8_t>(w * h), w, h};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) out.pixels[y * w + x] = g.pixels[(y0 + y) * g.width + x0 + x];
  return out;
}

}  // namespace zorq::test
