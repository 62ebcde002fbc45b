#pragma once
// SLIC superpixels: compact regions of similar colour, made connected, and the two
// pictures that show them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorq::imaging {

struct Superpixels {
  std::vector<uint32_t> labels;  // one per pixel, 0..count-1 in raster order of first pixel
  uint32_t count = 0;
};

// Iterations above this cap run as the cap: the clustering settles within about ten.
inline constexpr size_t kSlicMaxIterations = 30;

// The clustering colour of one RGB8 pixel: sRGB to L*a*b* in single precision.
std::array<float, 3> slic_lab(uint8_t r, uint8_t g, uint8_t b);

// `pixels`: packed RGB8, width * height * 3 bytes. Grid step max(size, 2) (sizes below 3
// act as 2); iterations 0 act as 1.
Superpixels slic_superpixels(std::span<const uint8_t> pixels, size_t width, size_t height, int64_t size,
                             float compactness, size_t iterations);

struct SuperpixelPictures {
  std::vector<uint8_t> regions;   // every pixel in its label's mean colour
  std::vector<uint8_t> outlines;  // the input, with label borders painted amber
};

// Both pictures packed RGB8 of width * height pixels. A label at or above `count` is
// counted (and coloured) as `count`.
SuperpixelPictures superpixel_colours(std::span<const uint8_t> pixels, std::span<const uint32_t> labels,
                                      uint32_t count, size_t width, size_t height);

}  // namespace zorq::imaging
