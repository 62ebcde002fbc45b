#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>

#include "app/crash.h"
#include "app/data_move.h"
#include "app/gpu_pack.h"
#include "app/logging.h"
#include "app/runtime_env.h"
#include "app/session.h"
#include "app/update.h"
#include "app/version.h"
#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"
#include "core/log.h"
#include "core/pool.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "media/env.h"
#include "models/install.h"
#include "nodes/library.h"
#include "platform/child_process.h"
#include "platform/descendants.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/run.h"
#include "shell/assets.h"
#include "shell/desktop.h"
#include "shell/window.h"

#include <spdlog/spdlog.h>

namespace zorq::app {
namespace fs = std::filesystem;
namespace {

constexpr uint16_t DEFAULT_PORT = 47821;
// What a training child gets to honour its stop file once the program ends, wherever it was
// started from (a job, a graph's block): the shell waits as long for the jobs, and the end has
// to fit the shut-down's bound.
constexpr auto QUIT_STOP_GRACE = std::chrono::seconds(3);

struct Options {
  bool window = true;
  uint16_t port = DEFAULT_PORT;
};

const char* USAGE =
    "usage: zorq-studio [--no-window] [--port N]\n"
    "  --no-window  serve the editor for a browser and print its address\n"
    "  --port N     the local server's port (default 47821; 0 picks a free one)\n";

// None: the program ends with `exit_code`.
std::optional<Options> parse_options(int argc, char** argv, int& exit_code) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    std::string_view port_text;
    if (a == "--no-window") {
      o.window = false;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      exit_code = 0;
      return std::nullopt;
    }
    if (a == "--port" && i + 1 < argc) {
      port_text = argv[++i];
    } else if (a.starts_with("--port=")) {
      port_text = a.substr(7);
    } else {
      std::cerr << "zorq-studio: unknown option " << a << "\n" << USAGE;
      exit_code = 2;
      return std::nullopt;
    }
    unsigned long v = 0;
    bool ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) ok = ok && c >= '0' && c <= '9';
    if (ok) v = std::stoul(std::string(port_text));
    if (!ok || v > 65535) {
      std::cerr << "zorq-studio: the port must be a number from 0 to 65535, not " << port_text << "\n";
      exit_code = 2;
      return std::nullopt;
    }
    o.port = static_cast<uint16_t>(v);
  }
  return o;
}

// The installation's resource folder is the program's own folder.
void setup_resource_models(ipc::AppState& state) {
  const auto exe = platform::executable_path();
  if (!exe) return;
  const fs::path models = exe->parent_path() / "models";
  std::error_code ec;
  if (fs::is_directory(models, ec)) state.set_models_dir(models);
}

}  // namespace

int run_main(int argc, char** argv, const shell::AssetTable& assets) {
  platform::tune_allocator();
  platform::set_program_arguments(argc, argv);
  int exit_code = 0;
  const auto options = parse_options(argc, argv, exit_code);
  if (!options) return exit_code;
  if (!options->window) shell::catch_quit_signals();
  // A hang-up ends the program as a quit signal does: a recording is finished, no crash is told.
  platform::end_on_hangup();
  // Nothing the program starts outlives it or slips away from it: orphans come back here.
  platform::hold_descendants();

  // 1. Data an older installation kept in the per-user folder; a copy runs in its own window.
  if (const auto moved = data_move_gate(assets, options->port, options->window)) return *moved;
  // 2. Compute pool.
  init_compute_priority();
  // 3. Runtime environment and data folder.
  const ipc::AppPaths paths = runtime_env_setup();
  const fs::path data = paths.data;

  // A second start on the same data folder would take the first one's log and marker.
  std::optional<platform::FileLock> instance;
  try {
    instance = platform::FileLock::try_acquire(data / ".instance.lock");
    if (!instance) {
      std::cerr << fmt::format("ZORQ Studio is already running with the data folder {}\n", display_path(data));
      return 1;
    }
  } catch (const std::exception&) {
    // A data folder that cannot hold the lock cannot hold the rest either; go on without.
  }
  // What writers killed in an earlier run left: only this instance uses the data folder now.
  if (instance) {
    settle_noted_swaps(data / "swaps");
    models::sweep_model_leftovers(data / "models");
    sweep_registry_leftovers(data);
  }
  keep_swap_notes_in(data / "swaps");

  // 4. Log folder.
  const fs::path logs = data / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  // 5. Previous log.
  fs::rename(logs / "zorq.log", logs / "zorq.prev.log", ec);
  // When the previous log could not be kept aside, this run appends to it rather than erase it.
  const bool log_kept = !ec || !fs::exists(logs / "zorq.log");
  // 6. Previous session.
  const fs::path marker = data / "session.json";
  try {
    const std::string text = read_text_file(marker);
    fs::remove(marker, ec);
    if (const auto previous = parse_session(text)) {
      report_unclean_exit(data, previous->session, logs / "zorq.prev.log");
    }
  } catch (const std::exception&) {
    // no marker: the previous run ended cleanly
  }
  // 7. This session.
  const std::string session = new_session_id();
  try {
    write_file_atomic(marker, session_json(Session{session, platform::process_id()}));
  } catch (const std::exception&) {
  }
  // 8. Logging.
  start_logging(logs / "zorq.log", std::getenv("ZORQ_LOG"), log_kept);
  // 9. Crash handler.
  install_crash_handler(session, logs / "zorq.log", data / "crash-reports");
  runtime::set_bug_reporter([session, logs, data](const std::string& thread, const std::string& text) {
    try {
      write_crash_report(data / "crash-reports",
                         crash_report_new("panic", session, text, std::nullopt, thread, platform::stack_trace(2),
                                          log_tail(logs / "zorq.log")));
    } catch (...) {
    }
  });
  // 10. First log line.
  logger("zorq_studio::crash")->info("ZORQ Studio {} starting ({})", APP_VERSION, OS_TEXT);
  // 11. GStreamer's plug-in registry, on a thread of its own: in a fresh data folder it takes
  // seconds, which the first run would otherwise spend on one of its own threads.
  media::start_gstreamer();

  // 12. The shell with the registry, the application state and the commands.
  runtime::NodeLibrary registry = nodes::node_library();
  ipc::AppState state(paths, registry);
  setup_resource_models(state);
  ipc::CommandTable commands;
  ipc::add_standard_commands(commands);
  add_crash_commands(commands);
  add_update_commands(commands, default_updater_settings());
  add_gpu_pack_commands(commands);

  shell::DesktopOptions desktop;
  desktop.port = options->port;
  desktop.window = options->window;
  desktop.assets = &assets;
  desktop.website_data = data / "webview";
  desktop.on_ending = [] { platform::limit_console_stop_grace(QUIT_STOP_GRACE); };
  if (!options->window) {
    desktop.on_ready = [](const std::string& url) {
      std::cout << "ZORQ Studio is ready: open " << url << " in a browser" << std::endl;
    };
  }
  try {
    shell::run_desktop(state, commands, desktop);
  } catch (const std::exception& e) {
    const std::string text = error_text(e);
    logger("zorq_studio::shell")->error("ZORQ Studio failed to start: {}", text);
    std::cerr << "ZORQ Studio failed to start: " << text << std::endl;
    ipc::remove_session_marker(data);
    // Started from the desktop, nobody reads the terminal: the reason is shown before the end.
    if (options->window) shell::show_start_failure(text);
    return 1;
  }
  // The exit event: the marker's absence is what marks a clean exit.
  ipc::remove_session_marker(data);
  logger("zorq_studio::shell")->info("ZORQ Studio ended");
  return 0;
}

}  // namespace zorq::app
