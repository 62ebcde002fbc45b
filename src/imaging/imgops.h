#pragma once
// Whole-frame operations (RGBA conversion, resize, crop, rotate/flip, colour adjustment,
// fixed threshold, box blur), the Gaussian blur of float planes, and the colour-channel
// and luma-transfer helpers. All are pure: they read their input and return new data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/frame.h"

namespace zorq::imaging {

// 8-bit RGBA working picture: width * height * 4 bytes, R G B A, rows packed.
struct RgbaBuffer {
  PixelBytes pixels;
  uint32_t width = 1;
  uint32_t height = 1;
};

// Any frame as RGBA (a Gray16 frame through its display levels). A zero width or height
// gives a zero-filled buffer of 1 in that direction.
RgbaBuffer to_rgba(const Frame& frame);

// Bilinear resize with half-pixel centres to max(width,1) x max(height,1), Rgba8.
// A Gray16 frame is resized from its display version (Frame::to_display_rgb8).
Frame resize_bilinear(const Frame& frame, uint32_t width, uint32_t height);

// Crop clamped into the frame (always at least one pixel). Gray16 stays Gray16, else Rgba8.
Frame crop_frame(const Frame& frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Clockwise quarter turns, then mirrors on the output's axes. Rgba8.
Frame rotate_flip(const Frame& frame, uint32_t quarter_turns, bool flip_horizontal, bool flip_vertical);

// Optional grayscale, then T[v] = round((v - 128) * contrast + 128 + brightness) per channel. Rgba8.
Frame adjust_colour(const Frame& frame, bool grayscale, float brightness, float contrast);

// White where (luma > level) xor invert, else black; alpha as converted. Rgba8, carrying
// its mask (the white pixels).
Frame threshold_fixed(const Frame& frame, uint8_t level, bool invert);

// Repeated separable mean filter of radius min(radius, 50), passes (0 taken as 1). Rgba8.
Frame box_blur(const Frame& frame, uint32_t radius, uint32_t passes);

// Unnormalised Gaussian weights exp(-i^2 / ((sigma * 2) * sigma)) for the offsets
// first..last inclusive, ascending; empty when first > last.
std::vector<float> gaussian_kernel(float sigma, int64_t first, int64_t last);

// Separable Gaussian blur of a float plane, edges reflected without repeating the edge
// pixel. sigma > 0; the plane holds at least width * height values and width >= 1.
std::vector<float> gaussian_blur(std::span<const float> plane, size_t width, size_t height, float sigma);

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
