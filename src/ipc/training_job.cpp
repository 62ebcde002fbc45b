/*
 * Lets one training or analysis job run at a time and settles where its model goes. `busy` in the
 * application state is the lock, held for the life of a `TrainingJob`, and `stop` carries the
 * cancel request; the free functions keep no state.
 */
#include "ipc/training_job.h"

#include <fmt/format.h>

#include <system_error>

#include "core/error.h"
#include "core/text.h"
#include "ipc/app_state.h"
#include "ipc/events.h"

namespace zorq::ipc {
namespace fs = std::filesystem;

TrainingJob::TrainingJob(AppState& state, JobKind kind) : state_(state) {
  // A constructor that throws runs no destructor, so a refused job cannot release the flag held by
  // the running one.
  if (state_.busy.exchange(true)) throw Error(std::string(kind == JobKind::Trainer ? kBusyTrainer : kBusyAnalysis));
  state_.stop.exchange(false);
  // Checked after the reset: the other way round, the reset could wipe a stop request made in
  // between.
  if (state_.ending()) state_.stop.store(true);
}

TrainingJob::~TrainingJob() { state_.busy.exchange(false); }

std::atomic<bool>& TrainingJob::cancel() const { return state_.stop; }

std::string trimmed_out(std::string_view out, std::string_view empty_text) {
  const std::string_view t = trim_unicode(out);
  if (t.empty()) throw Error(std::string(empty_text));
  return std::string(t);
}

fs::path output_folder(const ProjectRoots& roots, std::string_view trimmed) {
  const fs::path p{std::string(trimmed)};
  return p.is_absolute() ? p : roots.project / p;
}

void check_output_folder(const fs::path& folder, const std::function<bool(const fs::path&)>& earlier_result,
                         bool unlistable_passes) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as existing.
  if (!fs::exists(fs::symlink_status(folder, ec))) return;
  fs::directory_iterator it(folder, ec);
  // A plain file also lands here, as it cannot be listed.
  if (ec) {
    if (unlistable_passes) return;
    throw Error(ec.message());
  }
  if (it == fs::directory_iterator()) return;
  if (earlier_result(folder)) return;
  throw Error(fmt::format("{} already has other files in it; choose an empty or new folder", display_path(folder)));
}

fs::path find_anomaly_backbone(const ProjectRoots& roots) {
  auto holds = [](const fs::path& base) {
    std::error_code ec;
    return fs::is_regular_file(base / fs::path(std::string(kAnomalyBackbone)) / "backbone.onnx", ec);
  };
  if (holds(roots.project)) return roots.project / fs::path(std::string(kAnomalyBackbone));
  for (const auto& r : roots.roots)
    if (holds(r)) return r / fs::path(std::string(kAnomalyBackbone));
  throw Error(fmt::format("the anomaly backbone ({}) is missing from this installation", kAnomalyBackbone));
}

std::function<void(const Json&)> job_progress(EventSink& events, std::string event) {
  // The sink is held by reference and must outlive the callback.
  return [&events, event = std::move(event)](const Json& payload) { events.emit(event, payload); };
}

}  // namespace zorq::ipc
