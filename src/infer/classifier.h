#pragma once
// Image classifiers: one probability per class for a whole picture, batches of frames at once.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/frame.h"
#include "infer/model_meta.h"
#include "infer/preprocess.h"
#include "infer/session.h"

namespace zorq::infer {

struct Classifier {
  InferSession session;
  std::vector<float> input;  // batch tensor, reused
  std::string input_name;
  ModelMeta meta;
  Preprocess prep;
  size_t max_batch = 1;
};

Classifier load_classifier(const std::filesystem::path& folder, DeviceChoice choice);
// The same with the folder's description already read from its "model.json".
Classifier load_classifier(const std::filesystem::path& folder, DeviceChoice choice, ModelMeta meta);

// One list of K probabilities (in the order of class_names) per frame; no frames: no run.
std::vector<std::vector<float>> classify_batch(Classifier& classifier, std::span<const Frame* const> frames);
std::vector<float> classify_frames(Classifier& classifier, const Frame& frame);

// The model's values as probabilities: kept when they already are a distribution (all in
// 0..1, summing to 1 within 0.001), else a softmax.
std::vector<float> to_probabilities(std::span<const float> values);

}  // namespace zorq::infer
