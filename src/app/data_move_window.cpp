// The data-move window: a second, small shell whose worker copies what renames could not move.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/data_move.h"
#include "app/runtime_env.h"
#include "core/error.h"
#include "core/log.h"
#include "ipc/app_state.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "runtime/registry.h"
#include "shell/desktop.h"

#include <spdlog/spdlog.h>

namespace zorq::app {
namespace fs = std::filesystem;
namespace {

// What the worker and the commands share; outlives the shell, since a closed window may
// leave the worker running until the process ends.
struct MoveShared {
  // `mutex` guards `state` and `sink_mutex` guards `sink`. Being separate, they let a status
  // request be answered while an event is being sent.
  std::mutex mutex;
  MoveState state;
  std::mutex sink_mutex;
  ipc::EventSink* sink = nullptr;

  // Holds the lock during the whole send, so whoever clears `sink` waits for a running send and
  // can let the sink go afterwards.
  void emit(const MoveState& s) {
    std::lock_guard lock(sink_mutex);
    if (sink) sink->emit("zorq://data-move", s.to_json());
  }
};

// Runs on a detached thread and therefore owns its paths and a share of MoveShared. Each progress
// report is stored, but events go out at least 100 ms apart: of reports at 0, 40 and 120 ms, the
// first and third are sent.
void data_move_thread(std::shared_ptr<MoveShared> shared, fs::path old_dir, fs::path data_dir) {
  using Clock = std::chrono::steady_clock;
  // One second in the past, so the first report is sent at once.
  auto last = Clock::now() - std::chrono::seconds(1);
  const MoveState final_state = data_move_run(old_dir, data_dir, [&](const MoveState& s) {
    {
      std::lock_guard lock(shared->mutex);
      shared->state = s;
    }
    if (Clock::now() - last < std::chrono::milliseconds(100)) return;
    last = Clock::now();
    shared->emit(s);
  });
  {
    std::lock_guard lock(shared->mutex);
    shared->state = final_state;
  }
  // Sent outside the throttle, so the page gets the end result even right after another event.
  shared->emit(final_state);
  // After a failure the program is not restarted; the window stays with the note until the user
  // continues or closes it.
  if (final_state.failed) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  try {
    platform::restart_program();
  } catch (const std::exception& e) {
    logger("zorq_studio::data_move")->error("cannot restart ZORQ: {}", e.what());
  }
}

void add_data_move_commands(ipc::CommandTable& table, std::shared_ptr<MoveShared> shared) {
  using ipc::RunsOn;
  // Gives the latest stored state, including reports the throttle held back and those from before
  // the page was listening.
  table.add("data_move_status", RunsOn::Handler, [shared](const ipc::Args&, ipc::CommandContext&) {
    std::lock_guard lock(shared->mutex);
    return shared->state.to_json();
  });
  // Starts the program again with the move skipped, then ends this one. The new process is spawned
  // first, so if that fails the error reaches the page and this window stays open.
  table.add("data_move_continue", RunsOn::Handler, [](const ipc::Args&, ipc::CommandContext&) -> Json {
    const auto exe = platform::executable_path();
    if (!exe) throw Error("the program's own file is unknown");
    // The variable is given through env(1) so nothing in this process's environment changes.
    std::vector<std::string> argv = {"/usr/bin/env", "ZORQ_SKIP_DATA_MOVE=1", exe->string()};
    auto args = platform::program_arguments();
    // The first argument is the program's own name, which the full path already in argv replaces;
    // the user's other arguments are passed on.
    if (!args.empty()) args.erase(args.begin());
    argv.insert(argv.end(), args.begin(), args.end());
    try {
      platform::spawn_detached(argv);
    } catch (const std::exception& e) {
      throw Error(fmt::format("cannot restart ZORQ: {}", e.what()));
    }
    // Ends the shell the same way a quit request does.
    ::kill(::getpid(), SIGTERM);
    return Json(nullptr);
  });
}

}  // namespace

std::optional<int> data_move_gate(const shell::AssetTable& assets, uint16_t port, bool window) {
  // Presence alone counts, so a variable set to an empty text skips the move too.
  if (std::getenv("ZORQ_DATA_DIR") || std::getenv("ZORQ_SKIP_DATA_MOVE")) return std::nullopt;
  const fs::path old_dir = legacy_data_dir();
  const fs::path data_dir = data_dir_resolve();
  if (!data_move_plan(old_dir, data_dir)) return std::nullopt;

  auto shared = std::make_shared<MoveShared>();
  // Filled in before the worker exists, so no lock is needed and an early status request already
  // shows both folders.
  shared->state.from = old_dir.string();
  shared->state.to = data_dir.string();
  static runtime::NodeLibrary no_blocks;
  ipc::AppPaths paths;
  paths.data = data_dir;
  paths.gpu_runtime = data_dir / "gpu-runtime";
  ipc::AppState state(paths, no_blocks);
  ipc::CommandTable commands;
  add_data_move_commands(commands, shared);

  shell::DesktopOptions desktop;
  desktop.port = port;
  desktop.window = window;
  desktop.assets = &assets;
  desktop.website_data = data_dir / "webview";
  if (!window) {
    desktop.on_ready = [](const std::string& url) {
      std::cout << "ZORQ Studio is moving its data: open " << url << " in a browser" << std::endl;
    };
  }
  // The sink is stored before the worker starts, so its first event is not lost. The thread is
  // detached because closing the window must not wait for a long copy.
  desktop.on_setup = [shared, old_dir, data_dir](ipc::EventSink& sink) {
    {
      std::lock_guard lock(shared->sink_mutex);
      shared->sink = &sink;
    }
    std::thread(data_move_thread, shared, old_dir, data_dir).detach();
  };
  // After this returns the worker no longer touches the sink, though it may go on copying. It is
  // also called when run_desktop throws, as on_ending may not have run then; a second call does no
  // harm.
  auto forget_sink = [shared] {
    std::lock_guard lock(shared->sink_mutex);
    shared->sink = nullptr;
  };
  desktop.on_ending = forget_sink;
  try {
    shell::run_desktop(state, commands, desktop);
  } catch (const std::exception& e) {
    forget_sink();
    std::cerr << "ZORQ Studio failed to start: " << error_text(e) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace zorq::app
