#pragma once
// The one record every command works through: the live run, the folders, the block-kind
// registry, model installs in progress and the flags of long jobs. Each part has its own lock
// or is atomic; no lock covers two parts.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/paths.h"
#include "runtime/run_graph.h"

namespace zorq::ipc {

class AppState {
 public:
  AppState(AppPaths paths, const runtime::NodeLibrary& registry);
  // Stops a run still going.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Copies taken under the paths lock.
  AppPaths paths() const;
  std::filesystem::path data_dir() const;  // app_data_dir
  ProjectRoots project_roots(const std::optional<std::string>& project_path) const;
  // The set-up hook: the installation's resource folder holds "models".
  void set_models_dir(std::filesystem::path folder);

  const runtime::NodeLibrary& registry;
  runtime::LiveRun run;  // the graph and the probes' frames, with their own locks

  // Model id -> cancel flag of its installation in progress.
  std::mutex installs_mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> installs;

  std::atomic<bool> gpu_pack_installing{false};
  std::atomic<bool> busy{false};  // a training or analysis job runs
  std::atomic<bool> stop{false};  // the stop request long jobs poll

  // The program is ending: every long job gets the stop request a user's Stop gives (training
  // and analysis jobs, model installs), and a training job taken from now on starts stopped.
  void stop_long_jobs();
  bool ending() const noexcept { return ending_.load(); }
  // Waits up to `limit` for the training or analysis job to end; true when none runs.
  bool wait_no_job(std::chrono::milliseconds limit) const;

 private:
  std::atomic<bool> ending_{false};
  mutable std::mutex paths_mutex_;
  AppPaths paths_;
};

// Removes "session.json" from the data folder, ignoring a failure: its absence marks a clean exit.
void remove_session_marker(const std::filesystem::path& data_dir);

}  // namespace zorq::ipc
