#include "ipc/app_state.h"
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

void remove_session_marker(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / "session.json", ec);
}

}  // namespace zorq::ipc
