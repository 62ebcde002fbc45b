#pragma once
// A frame into a model's input: bilinear resize to R × R fused with the per-plane
// normalisation, three float planes (red, green, blue), rows in parallel on the compute pool.
#include <array>
#include <cstdint>
#include <filesystem>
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

// The most one picture's input may take (3 × R × R floats; R up to 4729): a model asking for
// more would fail on its first frame, when the buffer or the runtime's own tensors cannot be had.
inline constexpr uint64_t kMaxPictureInputBytes = uint64_t(256) << 20;

// Refuses, when the model is opened, a model whose picture input takes more than
// kMaxPictureInputBytes: "{folder} needs a {R}×{R} input ({} MiB per picture), more than ...".
void check_input_size(const std::filesystem::path& folder, const ModelMeta& meta);

// Writes the first 3 × R × R values of `slice` (which must hold that many) from the frame.
// Gray16 frames are shown as Rgb8 first.
void frame_to_tensor(const Preprocess& prep, const Frame& frame, std::span<float> slice);

// Slice k of `buffer` from frame k, in parallel; as many as there are frames and whole slices.
void fill_batch(const Preprocess& prep, std::span<const Frame* const> frames, std::span<float> buffer);

}  // namespace zorq::infer
