#pragma once
// Thresholds: Otsu's global level, the adaptive (local mean) threshold, hysteresis over a
// float plane, and the fixed threshold of a whole frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"
#include "imaging/planes.h"

namespace zorq::imaging {

// Otsu's level over `bins` bins (values above the last bin count in it): values <= level
// are dark. Of equal maxima the lowest level wins; 0 when no split exists.
size_t otsu_level(std::span<const uint16_t> values, size_t bins);
uint8_t otsu_level_u8(std::span<const uint8_t> values);

// 1 where the pixel is strictly above the mean of the (2*(block/2)+1)-square around it,
// clipped at the border, minus `offset`.
std::vector<uint8_t> adaptive_threshold(const Gray& plane, uint32_t block, double offset);
std::vector<uint8_t> adaptive_threshold_f32(std::span<const float> values, size_t width, size_t height,
                                            uint32_t block, double offset);

// Pixels >= high, plus pixels >= low joined to them through 8-connected pixels >= low.
std::vector<uint8_t> hysteresis_mask(std::span<const float> values, size_t width, size_t height, float low,
                                     float high);

// White where (luma > level) xor invert, else black; alpha as converted. Rgba8, carrying
// its mask (the white pixels).
Frame threshold_fixed(const Frame& frame, uint8_t level, bool invert);

}  // namespace zorq::imaging
