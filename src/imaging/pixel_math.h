#pragma once
// Small per-pixel helpers shared by the image operations. Header-only so the hot
// loops inline them and the compiler can vectorise.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/pool.h"

namespace zorq::imaging::detail {

// Index k of a line of n values mirrored at both ends without repeating the end value
// (period 2n - 2), as the blurs read their borders.
inline size_t reflect_index(int64_t k, int64_t n) noexcept {
  if (n <= 1) return 0;
  const int64_t period = 2 * n - 2;
  int64_t m = (k < 0 ? -k : k) % period;
  if (m >= n) m = period - m;
  return size_t(m);
}

// Same result as zorq::to_u8 (half away from zero, clamp to 0..255, NaN to 0) for every
// float, without a libm call, so loops around it vectorise.
inline uint8_t round_u8(float v) noexcept {
  v = v > 0.f ? v : 0.f;  // NaN fails the test and becomes 0
  v = v < 255.f ? v : 255.f;
  const int t = static_cast<int>(v);
  const float frac = v - static_cast<float>(t);  // exact for 0 <= v < 2^23
  return static_cast<uint8_t>(t + (frac >= 0.5f ? 1 : 0));
}

// The integer brightness of one RGB pixel: BT.601 weights in thousandths, halves up.
inline uint8_t luma_of(uint32_t r, uint32_t g, uint32_t b) noexcept {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// Runs body(y_begin, y_end) over the rows of a width-wide picture on the compute pool,
// in chunks of whole rows covering at least 4096 pixels each.
template <class Body>
void for_rows(size_t width, size_t height, Body&& body) {
  parallel_for(height, rows_per_chunk(width), std::forward<Body>(body));
}

// Runs body(begin, end) over runs of 4096 consecutive pixels.
template <class Body>
void for_pixel_runs(size_t count, Body&& body) {
  parallel_for(count, 4096, std::forward<Body>(body));
}

// (dx, dy) of the 8 neighbours in the fixed visiting order, and of the 4 edge neighbours.
constexpr std::array<std::array<int, 2>, 8> kNeighbours8{
    {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
constexpr std::array<std::array<int, 2>, 4> kNeighbours4{{{0, -1}, {-1, 0}, {1, 0}, {0, 1}}};

}  // namespace zorq::imaging::detail
