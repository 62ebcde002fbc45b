#pragma once
// The picture warp under augmentation, one output row segment at a time: positions in
// 1/128 pixel steps, mirrored (reflect-101) borders and integer weights, so the AVX2 and
// the plain path, and any thread count, give the same bytes.
#include <cstddef>
#include <cstdint>

namespace zorq::imaging::detail {

// Output pixel (x, y) samples the source at (a00 x + a01 y + a02, a10 x + a11 y + a12).
struct InverseMap {
  float a00 = 1.f, a01 = 0.f, a02 = 0.f;
  float a10 = 0.f, a11 = 1.f, a12 = 0.f;
};

// Longest segment warp_segment takes.
inline constexpr uint32_t WARP_SEGMENT = 256;

// Pixels [first, first + n) of output row y (n <= WARP_SEGMENT), bilinear from the
// width x height source of `channels` (1 to 4) bytes a pixel, into `out`.
void warp_segment(const uint8_t* src, uint32_t width, uint32_t height, uint32_t channels, const InverseMap& m,
                  uint32_t y, uint32_t first, uint32_t n, uint8_t* out);

// The total of n bytes.
uint64_t byte_total(const uint8_t* p, size_t n);

}  // namespace zorq::imaging::detail
