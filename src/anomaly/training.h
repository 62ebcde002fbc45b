#pragma once
// Training one anomaly model from good pictures: backbone patch features, a calibration bank
// and a final bank picked by the coreset, a threshold learned from held-out pictures, and
// product fingerprints; written as a model folder.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/json.h"
#if __has_include("imaging/augment.h")
#include "imaging/augment.h"
#define ZORQ_TRAIN_AUGMENT 1
#endif
#include "infer/session.h"

namespace zorq::anomaly {

inline constexpr uint64_t kMinTrainPictures = 5;

struct AnomalyTrainSettings {
  // The hold-out split's grouping: {kind, name parts} of datasets::SplitGrouping. Only
  // training from a dataset reads it.
  std::array<uint64_t, 2> split{0, 0};
#ifdef ZORQ_TRAIN_AUGMENT
  imaging::AugmentSpec augment;
#endif
  uint64_t bank_max = 10000;
  uint64_t bank_min = 4000;
  uint64_t max_pictures = 400;
  uint64_t seed = 0;
  float bank_fraction = 0.1f;
  float margin = 1.0f;
  infer::DeviceChoice device = infer::DeviceChoice::automatic();
};

struct AnomalyProgress {
  enum class Stage { Loading, Features, Bank, Calibrating, Saving };
  Stage stage = Stage::Loading;
  uint64_t pass = 0;  // Bank only
  uint64_t done = 0;  // Features and Bank
  uint64_t total = 0;
  // {"stage", then the stage's fields}.
  Json to_json() const;
};

struct AnomalyTrainSummary {
  std::filesystem::path dir;
  uint64_t images = 0;
  uint64_t skipped_ng = 0;
  uint64_t unreadable = 0;
  uint64_t bank_size = 0;
  float threshold = 0;
  std::vector<float> held_out_scores;
  std::string backend;
  uint64_t augmented = 0;
  Json to_json() const;
};

using AnomalyProgressFn = std::function<void(const AnomalyProgress&)>;

AnomalyTrainSummary train_anomaly_model(const std::vector<std::filesystem::path>& pictures,
                                        const std::optional<std::vector<bool>>& held_out, const std::string& dataset,
                                        const std::filesystem::path& backbone_folder, const std::string& backbone_name,
                                        const std::filesystem::path& out, const AnomalyTrainSettings& settings,
                                        const AnomalyProgressFn& progress, const std::atomic<bool>& cancel);

// The picture as an Rgba8 frame (alpha 255) named "dataset", sequence 0.
Frame load_rgb_picture(const std::filesystem::path& path);

// ⌊rows × bank_fraction⌋ clamped to [min(rows, bank_min), min(rows, bank_max)].
uint64_t bank_target_size(const AnomalyTrainSettings& settings, uint64_t rows);

// The held-out threshold from the held-out pictures' largest smoothed distances: the larger of
// mean + 3σ and the largest score × margin, never below 1e-6 so the model's scores stay finite.
float held_out_threshold(const std::vector<float>& scores, float margin);

// The work list after the cap and the mix: (picture index, held out) in training order.
std::vector<std::pair<size_t, bool>> training_work_list(size_t pictures, const std::optional<std::vector<bool>>& held_out,
                                                        uint64_t max_pictures);

}  // namespace zorq::anomaly
