#pragma once
// Colour: brightness/contrast and grayscale of a frame, named colour channels, HSV and
// L*a*b* of a pixel, and giving pixels a new brightness while keeping their colour.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/frame.h"

namespace zorq::imaging {

// Optional grayscale, then T[v] = round((v - 128) * contrast + 128 + brightness) per channel. Rgba8.
Frame adjust_colour(const Frame& frame, bool grayscale, float brightness, float contrast);

// One named channel of packed RGB bytes as one byte per pixel ("red", "hue", "lightness",
// "a (green–red)" ...); an unknown name gives the luma.
std::vector<uint8_t> colour_channel(std::span<const uint8_t> rgb, std::string_view name);

// (hue in degrees 0 <= h < 360, saturation 0..1, value 0..1)
std::array<float, 3> rgb_to_hsv(std::array<uint8_t, 3> pixel);
// (L*, a*, b*), sRGB with the D65 white point
std::array<float, 3> rgb_to_lab(std::array<uint8_t, 3> pixel);

// Gives pixel i the brightness luma[i] while keeping R - Y and B - Y; covers
// min(rgb.size() / 3, luma.size()) pixels and returns three bytes for each.
std::vector<uint8_t> apply_luma(std::span<const uint8_t> rgb, std::span<const uint8_t> luma);
// The same into out, three bytes for each of those pixels, not cleared first.
void apply_luma(std::span<const uint8_t> rgb, std::span<const uint8_t> luma, uint8_t* out);

}  // namespace zorq::imaging
