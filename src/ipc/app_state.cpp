#include "ipc/app_state.h"

#include <thread>

#include "training/training_slot.h"

namespace zorq::ipc {

AppState::AppState(AppPaths paths, const runtime::NodeLibrary& registry) : registry(registry), paths_(std::move(paths)) {
  // Train Model blocks of graph runs take the same one-training slot as the commands.
  training::set_training_slot(&busy);
}

AppState::~AppState() {
  // The run ends before the flag it may hold goes away.
  run.stop_graph();
  if (training::training_slot() == &busy) training::set_training_slot(nullptr);
}

AppPaths AppState::paths() const {
  std::lock_guard lock(paths_mutex_);
  return paths_;
}

std::filesystem::path AppState::data_dir() const {
  std::lock_guard lock(paths_mutex_);
  return paths_.data;
}

ProjectRoots AppState::project_roots(const std::optional<std::string>& project_path) const {
  std::lock_guard lock(paths_mutex_);
  return ipc::project_roots(paths_, project_path);
}

void AppState::set_models_dir(std::filesystem::path folder) {
  std::lock_guard lock(paths_mutex_);
  paths_.models = std::move(folder);
}

void AppState::stop_long_jobs() {
  // `ending_` before `stop`: a job taken meanwhile either sees the first or has its reset of
  // the stop request overwritten by the second.
  ending_.store(true);
  stop.store(true);
  std::lock_guard lock(installs_mutex);
  for (auto& [id, flag] : installs) flag->store(true);
}

bool AppState::wait_no_job(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (busy.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void remove_session_marker(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / "session.json", ec);
}

}  // namespace zorq::ipc
