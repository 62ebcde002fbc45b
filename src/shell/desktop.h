#pragma once
// The desktop shell as a whole: the local server with its event streams and dispatcher, and
// the window (or, without one, the address printed for a browser), run until the window
// closes or SIGTERM/SIGINT arrives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "ipc/app_state.h"
#include "ipc/dispatcher.h"
#include "shell/assets.h"

namespace zorq::shell {

struct DesktopOptions {
  uint16_t port = 47821;  // 0: any free port
  bool window = true;
  const AssetTable* assets = nullptr;  // default: the stand-in page
  std::filesystem::path website_data;  // the window's page storage
  // Told the launch address once requests are answered (without a window: printed for the
  // user's browser).
  std::function<void(const std::string& url)> on_ready;
  // Given the event sink once the server runs; `on_ending` runs when the shell is told to end,
  // before that sink goes away.
  std::function<void(ipc::EventSink& events)> on_setup;
  std::function<void()> on_ending;
};

// Catches SIGTERM and SIGINT from here on, so that run_desktop without a window ends cleanly
// on them (libraries may have started threads before main, so blocking them would not do).
// Call first thing in main; the window installs its own handling.
void catch_quit_signals();

// From now on the process has `limit` to finish shutting down; after that it ends with
// _exit(exit_code), whatever is still waiting.
void bound_shutdown(int exit_code, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs the shell on the calling (main) thread until it is told to end; returns then, after the
// server and the commands have stopped. Throws Error when the server or the window cannot
// start. Once told to end, long jobs are asked to stop and training children still running
// 3 s later are ended; the process has 10 s to finish shutting down, after that it ends with
// _exit (128 + the signal's number, or 1 after the window closed).
void run_desktop(ipc::AppState& state, ipc::CommandTable& commands, const DesktopOptions& options);

}  // namespace zorq::shell
