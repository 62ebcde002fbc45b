#pragma once
// Detector training: the dataset exported as COCO, the training tool's environment installed
// when needed, "train_detector.py" run as a child with its progress lines turned into log
// lines, curve points and progress records, and a summary of the run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasets/split.h"
#include "imaging/augment.h"
#include "training/detector_progress.h"
#include "training/environment.h"
#include "training/training_curves.h"

namespace zorq::training {

struct DetectorTrainingOptions {
  datasets::SplitGrouping group = datasets::SplitGrouping::automatic();
  std::string variant = "small";
  imaging::AugmentSpec augment;
  uint32_t epochs = 40;
  uint32_t batch_size = 4;
  uint32_t grad_accum = 4;
};

DetectorTrainingOptions detector_training_defaults();

// The detector training script of the tools folder; throws Error "this installation has no
// detector training script" when the installation does not ship it, so a training is refused
// before anything is exported or downloaded for it.
std::filesystem::path detector_training_script(const TrainingEnv& env);

struct DetectorTrainingSummary {
  std::filesystem::path dir;
  std::vector<std::string> classes;
  uint64_t train = 0;
  uint64_t valid = 0;
  std::vector<uint64_t> boxes;
  uint32_t epochs = 0;
  std::optional<double> map50;
  std::optional<double> map;
  bool stopped = false;
  double seconds = 0;
  std::filesystem::path log;
};

// What one run keeps while the script runs; the line handler updates it.
struct DetectorRunState {
  std::function<void(std::string_view)> log;  // writes one line to "training.log"
  std::vector<std::string> stderr_tail;       // at most 40 lines, oldest first
  uint32_t last_epoch = 0;
  std::optional<double> best_map50;
  std::optional<double> best_map;
  Curves curves{"epoch", {}};
  std::optional<Progress::Done> done;
  std::optional<std::string> error;
  std::function<void(const Progress&)> on_progress;
};

// One output line of the script: logged, kept in the error tail, or decoded and relayed.
void on_detector_output_line(DetectorRunState& state, std::string_view line, bool from_stdout);

// `out` must be new, empty or hold an earlier model ("model.json"); the new model is built
// beside it and replaces it only when the script reports it done, so a failed run keeps the
// earlier one. `work` is the training data folder's "work".
DetectorTrainingSummary run_detector_training(const std::filesystem::path& dataset, const std::filesystem::path& out,
                                              const std::filesystem::path& work, const TrainingEnv& env,
                                              const DetectorTrainingOptions& options,
                                              const std::function<void(const Progress&)>& on_progress,
                                              const std::atomic<bool>& cancel);

}  // namespace zorq::training
