#pragma once
// Segmentation models: one value per class for every pixel, at the picture's own size (padded
// by mirroring up to the model's multiple, cropped back afterwards).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/frame.h"
#include "infer/model_meta.h"
#include "infer/session.h"

namespace zorq::infer {

// Largest `multiple` a segmentation model may pad to: keeps padded sizes in range.
inline constexpr uint64_t kMaxMultiple = 4096;

// The per-pixel result for one picture: `classes` planes of height × width values.
struct ProbabilityMap {
  std::vector<float> values;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t classes = 0;

  // The values of class k; k < classes.
  std::span<const float> plane(size_t k) const;
};

struct Segmenter {
  InferSession session;
  std::vector<float> input;  // padded input tensor, reused
  std::string input_name;
  ModelMeta meta;
};

Segmenter load_segmenter(const std::filesystem::path& folder, DeviceChoice choice);
ProbabilityMap segment_frame(Segmenter& segmenter, const Frame& frame);

// The model input of one frame: `channels` planes of padded_h × padded_w (mirrored padding),
// normalised by the model's mean and std; a single plane holds luma. Rows in parallel.
void segment_input(const ModelMeta& meta, const Frame& frame, uint32_t padded_w, uint32_t padded_h,
                   std::span<float> out);

}  // namespace zorq::infer
