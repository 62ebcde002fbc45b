#pragma once
// The object detector: an RF-DETR network run on batches of frames, its queries decoded into
// detections in pixels of each frame.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/packet.h"
#include "infer/model_meta.h"
#include "infer/preprocess.h"
#include "infer/session.h"

namespace zorq::infer {

// Largest batch of a model with a dynamic batch.
inline constexpr size_t kMaxDynamicBatch = 16;

struct Detector {
  InferSession session;
  std::vector<float> input;  // batch tensor, reused
  ModelMeta meta;
  std::vector<SharedText> labels;  // per class name; null for an empty name
  std::string input_name;
  size_t max_batch = 1;
  Preprocess prep;
  size_t max_detections = 300;
  float default_threshold = 0.5f;
};

Detector load_detector(const std::filesystem::path& folder, DeviceChoice choice);

// One list per frame, in order. thresholds[k] applies to frame k; missing ones use the default.
std::vector<std::vector<Detection>> detect_batch(Detector& detector, std::span<const Frame* const> frames,
                                                 std::span<const float> thresholds);

// The decoding of one frame's queries: `boxes` Q × 4 (cx, cy, w, h relative), `logits` Q × C.
std::vector<Detection> decode_detections(std::span<const float> boxes, std::span<const float> logits, size_t queries,
                                         size_t classes, float threshold, float width, float height,
                                         std::span<const SharedText> labels, size_t max_detections);

}  // namespace zorq::infer
