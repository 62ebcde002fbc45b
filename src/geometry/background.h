#pragma once
// A per-pixel background model for a fixed camera: up to three colour components per pixel
// (weight, mean colour, one variance), classifying every new frame as background, shadow or
// foreground and then adapting to it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"

namespace zorq::geometry {

struct BackgroundModel {
  // 15 values per pixel in three planes, one per component: component k of pixel i at
  // (k * pixels + i) * 5 = weight, mean R, G, B, variance. Pixels that use one component
  // touch only the first plane.
  std::vector<float> cells;
  std::vector<uint8_t> counts;  // components in use per pixel, 0..3
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frames_seen = 0;

  const float* component(size_t pixel, unsigned k) const noexcept {
    return cells.data() + (k * size_t(width) * height + pixel) * 5;
  }
  float* component(size_t pixel, unsigned k) noexcept {
    return cells.data() + (k * size_t(width) * height + pixel) * 5;
  }
};

struct BackgroundParams {
  float absorb = 250.0f;      // frames after which a still object is background
  float sensitivity = 4.0f;   // standard deviations a background colour may differ
  bool detect_shadows = true;
  bool learn = true;
};

inline constexpr uint8_t kMaskBackground = 0;
inline constexpr uint8_t kMaskShadow = 127;
inline constexpr uint8_t kMaskForeground = 255;
// The first frames of a model, averaged in at 1, 1/2, 1/3 ...; the rate set by `absorb`
// applies from this frame on.
inline constexpr uint64_t kBackgroundLearningFrames = 30;

BackgroundModel new_background_model(uint32_t width, uint32_t height);

// Classifies `rgb` (packed, the model's size) against the model as it was, then learns the
// frame. Returns one byte per pixel: 0 background, 127 shadow, 255 foreground. Throws Bug
// when `rgb` is shorter than the model.
PixelBytes update_background_model(BackgroundModel& model, std::span<const uint8_t> rgb,
                                   const BackgroundParams& params);

// The learning rate that an update with these settings uses after `frames_seen` frames.
float background_learning_rate(const BackgroundParams& params, uint64_t frames_seen);

}  // namespace zorq::geometry
