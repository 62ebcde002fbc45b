#pragma once
// A frame into a model's input: bilinear resize to R × R fused with the per-plane
// normalisation, three float planes (red, green, blue), rows in parallel on the compute pool.
#include <array>
#include <cstdint>
#include <span>

#include "core/frame.h"
#include "infer/model_meta.h"

namespace zorq::infer {

struct Preprocess {
  uint32_t side = 0;               // R
  std::array<float, 3> scale{};    // 1 / (255 × std)
  std::array<float, 3> offset{};   // −mean / std

  static Preprocess from_meta(const ModelMeta& meta);
  size_t slice_size() const { return size_t(3) * side * side; }
};

// Writes the first 3 × R × R values of `slice` (which must hold that many) from the frame.
// Gray16 frames are shown as Rgb8 first.
void frame_to_tensor(const Preprocess& prep, const Frame& frame, std::span<float> slice);

// Slice k of `buffer` from frame k, in parallel; as many as there are frames and whole slices.
void fill_batch(const Preprocess& prep, std::span<const Frame* const> frames, std::span<float> buffer);

}  // namespace zorq::infer
