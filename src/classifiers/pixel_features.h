#pragma once
// The per-pixel features of the pixel classifier: luma and optional colour planes of a picture,
// smoothed at a few scales, with scale-normalised edge, blob and ridge responses. Training and
// prediction both go through these, so a forest's feature indices mean the same everywhere.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::classifiers {

// width * height floats, row by row with no gap.
using FloatPlane = std::vector<float>;

struct FeatureSet {
  std::vector<float> scales;  // Gaussian sigmas in pixels, ascending
  bool colour = false;        // red, green and blue smoothed at every scale too
};

// Input planes of one picture; values 0..1. The colour planes are present exactly when colour
// features were asked for.
struct ForestInput {
  FloatPlane luma;
  FloatPlane red, green, blue;
  uint32_t width = 0;
  uint32_t height = 0;

  bool has_colour() const noexcept { return !red.empty(); }
};

// Feature kinds per scale: 5, or 8 with the colour planes.
constexpr size_t features_per_scale(bool colour) noexcept { return colour ? 8 : 5; }
// 1 + scales * per-scale kinds.
constexpr size_t feature_count(size_t scales, bool colour) noexcept {
  return 1 + scales * features_per_scale(colour);
}

// `bytes` holds height rows of `stride` bytes; the first three bytes of every pixel are red,
// green and blue (bytes_per_pixel 3 or 4).
ForestInput forest_input_planes(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, size_t stride,
                                size_t bytes_per_pixel, bool colour);

// One plane per feature, in feature order: Intensity, then per scale Smoothed, Edges, Blobs,
// Bright ridges, Dark ridges (and Red, Green, Blue when the input has colour).
std::vector<FloatPlane> forest_feature_stack(std::span<const float> scales, const ForestInput& input);

std::vector<std::string> forest_feature_names(const FeatureSet& features);

// "{kind} σ{scale}", the scale in its shortest 32-bit form without exponent ("Edges σ1.6").
std::string feature_name(std::string_view kind, float scale);

// The scales the user typed ("0.7, 1.6; 3.5"): ascending, without repeats, each 0.3–20.
// Throws Error with the text to show.
std::vector<float> parse_forest_scales(std::string_view text);

// The scale as feature names write it ("0.7", "1", "20").
std::string scale_text(float scale);

}  // namespace zorq::classifiers
