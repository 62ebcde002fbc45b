#pragma once
// Pictures for alignment tests: a busy "board" of overlapping grey rectangles and a single
// notched part on a plain background, both drawn from exact geometry.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/align_math.h"
#include "imaging/planes.h"

namespace zorq::geometry::test {

inline imaging::Gray blank(size_t w, size_t h, uint8_t v) { return {std::vector<uint8_t>(w * h, v), w, h}; }

// Rectangles of random size and grey, last drawn on top; the seed picks them.
inline imaging::Gray board(size_t w, size_t h, uint64_t seed, size_t count = 160) {
  imaging::Gray g = blank(w, h, 40);
  SplitMix64 r(seed);
  for (size_t k = 0; k < count; ++k) {
    const size_t rw = 6 + r.next_u64() % (w / 6), rh = 6 + r.next_u64() % (h / 6);
    const size_t x0 = r.next_u64() % (w - rw), y0 = r.next_u64() % (h - rh);
    const uint8_t v = uint8_t(20 + r.next_u64() % 216);
    for (size_t y = y0; y < y0 + rh; ++y)
      for (size_t x = x0; x < x0 + rw; ++x) g.pixels[y * w + x] = v;
  }
  return g;
}

inline std::vector<uint8_t> to_rgb(const imaging::Gray& g) {
  std::vector<uint8_t> rgb(g.pixels.size() * 3);
  for (size_t i = 0; i < g.pixels.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = g.pixels[i];
  return rgb;
}

inline imaging::Gray rgb_to_gray(std::span<const uint8_t> rgb, size_t w, size_t h) {
  imaging::Gray g = blank(w, h, 0);
  for (size_t i = 0; i < w * h; ++i) g.pixels[i] = rgb[3 * i];
  return g;
}

// An L-shaped part (long arm 90 x 30 px, short arm 30 x 30 px, times `size`) whose outer
// corner sits at the origin, placed by `m` (part to picture); 4 x 4 samples a pixel so edges
// are graded.
inline imaging::Gray part_picture(size_t w, size_t h, const Mat3& m, uint8_t background = 30,
                                  uint8_t part = 210, double size = 1.0) {
  const Mat3 inv = m.inverse();
  imaging::Gray g = blank(w, h, background);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          Point2 p = inv.apply(double(x) + (sx - 1.5) / 4.0, double(y) + (sy - 1.5) / 4.0);
          p = {p.x / size, p.y / size};
          const bool arm = p.x >= 0 && p.x < 90 && p.y >= 0 && p.y < 30;
          const bool foot = p.x >= 0 && p.x < 30 && p.y >= 30 && p.y < 60;
          inside += arm || foot;
        }
      g.pixels[y * w + x] = uint8_t(background + (part - background) * inside / 16);
    }
  return g;
}

// Turn by `deg` (clockwise on screen) and shift by (tx, ty).
inline Mat3 rigid(double deg, double tx, double ty, double scale = 1.0) {
  const double a = deg * 3.141592653589793 / 180.0;
  Mat3 m;
  m.m = {scale * std::cos(a), -scale * std::sin(a), tx, scale * std::sin(a), scale * std::cos(a), ty, 0, 0, 1};
  return m;
}

// Turn by `deg` about (cx, cy), then shift by (tx, ty).
inline Mat3 turn_about(double deg, double cx, double cy, double tx, double ty, double scale = 1.0) {
  return rigid(0, cx + tx, cy + ty) * rigid(deg, 0, 0, scale) * rigid(0, -cx, -cy);
}

// Largest distance between where two transforms put the points of a grid over the middle
// 70 % of w x h.
inline double max_gap(const Mat3& a, const Mat3& b, double w, double h) {
  double worst = 0.0;
  for (double y = 0.15 * h; y <= 0.85 * h + 1e-9; y += 0.175 * h)
    for (double x = 0.15 * w; x <= 0.85 * w + 1e-9; x += 0.175 * w) {
      const Point2 p = a.apply(x, y), q = b.apply(x, y);
      worst = std::max(worst, std::hypot(p.x - q.x, p.y - q.y));
    }
  return worst;
}

}  // namespace zorq::geometry::test
