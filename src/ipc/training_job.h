#pragma once
// The rules every training or analysis job shares: one job at a time, the stop request, the
// output folder a model goes into, and where the built-in anomaly backbone is found.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "ipc/paths.h"

namespace zorq::ipc {

class AppState;
class EventSink;

// Trainers refuse a second job with the first text, analyses (heat-map check, embedding map)
// with the second.
enum class JobKind { Trainer, Analysis };

inline constexpr std::string_view kBusyTrainer = "a model is already being trained";
inline constexpr std::string_view kBusyAnalysis = "a model is being trained; try again when it is done";
inline constexpr std::string_view kAnomalyBackbone = "models/anomaly-resnet18";

// Holds `AppState.busy` from construction to destruction. Taking it is one exchange: when a
// job already runs the constructor throws the kind's busy text and touches neither flag;
// otherwise the stop request is reset (unless the program is ending).
class TrainingJob {
 public:
  TrainingJob(AppState& state, JobKind kind);
  ~TrainingJob();
  TrainingJob(const TrainingJob&) = delete;
  TrainingJob& operator=(const TrainingJob&) = delete;

  // The stop request, handed to trainers as their cancel flag.
  std::atomic<bool>& cancel() const;

 private:
  AppState& state_;
};

// `out` trimmed of Unicode white space; empty gives `empty_text`.
std::string trimmed_out(std::string_view out, std::string_view empty_text = "choose a folder for the model");

// The project folder joined with the trimmed `out` (an absolute one stands for itself).
std::filesystem::path output_folder(const ProjectRoots& roots, std::string_view trimmed);

// Refuses a folder that holds entries of which none is an earlier result:
// "{} already has other files in it; choose an empty or new folder". `earlier_result` is asked
// about the folder itself. A path that does not exist passes; one that cannot be listed passes
// when `unlistable_passes`, else fails with the listing error's text.
void check_output_folder(const std::filesystem::path& folder,
                         const std::function<bool(const std::filesystem::path&)>& earlier_result,
                         bool unlistable_passes);

// The first of the project folder and the search roots whose "models/anomaly-resnet18" holds
// "backbone.onnx", as that folder; else "the anomaly backbone (models/anomaly-resnet18) is
// missing from this installation".
std::filesystem::path find_anomaly_backbone(const ProjectRoots& roots);

// A progress callback that emits each record as the payload of `event`; a failed emission is
// dropped.
std::function<void(const Json&)> job_progress(EventSink& events, std::string event);

}  // namespace zorq::ipc
