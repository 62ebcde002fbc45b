#include "shell/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/redact.h"
#include "platform/child_process.h"
#include "shell/event_hub.h"
#include "shell/server.h"
#include "shell/window.h"

#include <spdlog/spdlog.h>

namespace zorq::shell {
namespace {

// How long training children get to honour their stop file when the program ends.
constexpr std::chrono::seconds kJobGrace{3};

// The handler only writes the signal's number into a pipe that the main thread reads.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(quit_pipe[1], &b, 1);
  errno = saved;
}

int wait_quit_signal() {
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = ::read(quit_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

// A shut-down waits for runs, commands and pipelines to end; one that is wedged (a GStreamer
// pipeline that never stops, a read that never returns) would keep the process alive and, with
// the quit signals caught, deaf to them.
void bound_shutdown(int exit_code, std::chrono::milliseconds limit) {
  std::thread([exit_code, limit] {
    std::this_thread::sleep_for(limit);
    // Nothing that could wait on a lock a wedged thread holds: a raw write, then the end.
    static constexpr char note[] = "zorq-studio: the shut-down did not finish in time; ending now\n";
    (void)!::write(STDERR_FILENO, note, sizeof note - 1);
    ::_exit(exit_code);
  }).detach();
}

void catch_quit_signals() {
  if (quit_pipe[0] < 0 && ::pipe2(quit_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

void run_desktop(ipc::AppState& state, ipc::CommandTable& commands, const DesktopOptions& options) {
  auto log = logger("zorq_studio::shell");
  EventHub hub;
  // The graph's threads report to `hub`: on every way out of here the run ends before the hub
  // goes, and after the server and the commands, which could start another one meanwhile.
  struct EndRun {
    ipc::AppState& state;
    ~EndRun() { state.run.stop_graph(); }
  } end_run{state};
  ipc::CommandContext ctx{state, hub};
  ServerOptions server_options;
  server_options.port = options.port;
  // Declared before the server, so it outlives the server's threads that call it.
  ipc::Dispatcher dispatcher(commands, ctx);
  LocalServer server(server_options, options.assets ? *options.assets : fallback_assets(), dispatcher, hub);
  log->info("serving the editor on {}", server.origin());

  // The page's native services are in the table before the first request; they reach the
  // window once it is open.
  auto slot = std::make_shared<std::atomic<NativeWindow*>>(nullptr);
  if (options.window) add_window_commands(commands, slot);
  server.start();
  if (options.on_ready) options.on_ready(server.launch_url());
  if (options.on_setup) options.on_setup(hub);

  // Loading the web engine takes a while; the server answers meanwhile.
  std::unique_ptr<NativeWindow> window;
  if (options.window) {
    WindowOptions w;
    w.url = server.launch_url();
    w.origin = server.origin();
    w.website_data = options.website_data;
    w.on_refused = [log](const std::string& uri) {
      log->warn("kept the editor from going to {}", redact_secrets(uri));
    };
    try {
      window = open_window(w, hub);
    } catch (...) {
      server.stop();
      dispatcher.shutdown();
      throw;
    }
    slot->store(window.get());
  }

  if (window) {
    window->run();
    bound_shutdown(1);
  } else {
    catch_quit_signals();
    const int sig = wait_quit_signal();
    log->info("ending on signal {}", sig);
    bound_shutdown(128 + sig);
  }
  if (options.on_ending) options.on_ending();
  // Long jobs get the user's Stop first and wind down while the run ends. The run first, while
  // its end can still reach the pages; then the streams (their threads belong to the server)
  // and the server. A training child that honours its stop file has a moment to end (and
  // save); the children left then are ended, so that the commands can finish.
  state.stop_long_jobs();
  state.run.stop_graph();
  server.stop();
  state.wait_no_job(kJobGrace);
  platform::kill_console_children();
  dispatcher.shutdown();
  slot->store(nullptr);
  window.reset();
}

}  // namespace zorq::shell
