#pragma once
// Sampling an RGB picture at a run of source positions, as lens correction and flat views do.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zorq::imaging::kernels {

// n output pixels from n (x, y) source positions: black unless -0.5 < x < width - 0.5 and
// -0.5 < y < height - 0.5 (NaN: black); else the position limited to the picture, bilinear
// in f32 per channel, rounded half away from zero. The AVX2 path gives the same bytes.
void bilinear_rgb_run(const uint8_t* rgb, uint32_t width, uint32_t height, const std::pair<float, float>* at, size_t n,
                      uint8_t* out);

}  // namespace zorq::imaging::kernels
