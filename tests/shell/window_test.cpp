// The window under a display (ctest runs this suite once more under Xvfb for it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "shell/event_hub.h"
#include "shell/server.h"
#include "shell/window.h"
#include "support/test_util.h"

namespace zorq::shell {
namespace {

// The title starts as "loading" and the script moves it on, so the title read from the window
// tells how far the page got.
const std::string_view PAGE =
    "<!doctype html><html><head><title>loading</title><script src=\"/app.js\"></script></head><body></body></html>";
// Connects its event stream (which needs the secret cookie), then tries to leave the origin.
const std::string_view SCRIPT =
    "const es = new EventSource('/events?client=window');\n"
    "es.onopen = () => {\n"
    "  document.title = 'opened';\n"
    "  location.href = 'http://127.0.0.2:8123/elsewhere';\n"
    "  setTimeout(() => { document.title = 'still here'; }, 300);\n"
    "};\n";
// The entries point straight at the bytes of PAGE and SCRIPT, which are string literals and so
// live as long as the program.
const Asset ASSETS[] = {
    {"/index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(PAGE.data()), PAGE.size(), false,
     PAGE.size()},
    {"/app.js", "text/javascript; charset=utf-8", reinterpret_cast<const unsigned char*>(SCRIPT.data()), SCRIPT.size(),
     false, SCRIPT.size()},
};
const AssetTable TABLE{ASSETS, ""};

// Polls `pred` on the calling thread about every 20 ms for up to 60 s. It takes no lock, so a
// predicate that reads shared data must lock for itself.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Window, ThePageGetsInStaysOnItsOriginAndReachesTheNativeServices) {
  if (!window_available() || !std::getenv("DISPLAY")) GTEST_SKIP() << "needs WebKitGTK and a display";
  zorq::test::TempDir dir;
  runtime::NodeLibrary registry;
  ipc::AppState state(ipc::AppPaths{dir.path(), dir / "gpu-runtime", {}, {}, false}, registry);
  ipc::CommandTable table;
  ipc::add_standard_commands(table);
  EventHub hub;
  ipc::Dispatcher dispatcher(table, ipc::CommandContext{state, hub});
  ServerOptions server_options;
  // Port 0 asks the system for a free port, so the addresses below are taken from the server
  // instead of being written here.
  server_options.port = 0;
  LocalServer server(server_options, TABLE, dispatcher, hub);

  // The refusal callback and the driver thread both touch this list, so each takes the mutex.
  std::mutex refused_mutex;
  std::vector<std::string> refused;
  WindowOptions options;
  options.url = server.launch_url();
  options.origin = server.origin();
  options.website_data = dir / "webview";
  options.on_refused = [&](const std::string& uri) {
    std::lock_guard l(refused_mutex);
    refused.push_back(uri);
  };
  // The commands are registered before there is a window, so they get a shared slot that is filled
  // once open_window returns.
  auto slot = std::make_shared<std::atomic<NativeWindow*>>(nullptr);
  add_window_commands(table, slot);
  auto window = open_window(options, hub);
  slot->store(window.get());
  server.start();

  std::promise<std::string> cancelled_dialog;
  std::string title_after_command;
  bool connected = false, kept = false, stayed = false;
  std::string title_seen;
  // run() keeps this thread busy until quit(), so the checks need a thread of their own.
  std::thread driver([&] {
    connected = eventually([&] { return hub.connected_streams() == 1; });
    kept = eventually([&] {
      std::lock_guard l(refused_mutex);
      return !refused.empty();
    });
    // The page sets this title 300 ms after it tried to leave. Only a script that is still running
    // can do that, and the stream count of 1 shows that its connection survived too.
    stayed = eventually([&] { return window->title() == "still here"; }) && hub.connected_streams() == 1;
    title_seen = window->title();
    ipc::NullEventSink none;
    ipc::CommandContext ctx{state, none};
    const ipc::Reply set = ipc::run_command(*table.find("window_set_title"), Json{{"title", "Set by command"}}, ctx);
    if (set.ok) title_after_command = window->title();
    // A question asked while the window goes counts as cancelled, whichever comes first.
    std::thread ask([&] {
      ipc::NullEventSink sink;
      ipc::CommandContext c{state, sink};
      cancelled_dialog.set_value(ipc::run_command(*table.find("dialog_ask"), Json{{"message", "Discard changes?"}}, c).json);
    });
    // quit() comes before the join because nobody answers the question here: the thread asking it
    // can only finish once the window goes.
    window->quit();
    ask.join();
  });
  window->run();
  driver.join();
  server.stop();
  dispatcher.shutdown();
  // Cleared after the server and the dispatcher have stopped, while the window itself still
  // exists.
  slot->store(nullptr);

  EXPECT_TRUE(connected) << "the page's script got the secret cookie and its stream";
  // An assertion, because front() below needs at least one entry.
  ASSERT_TRUE(kept) << "title: " << title_seen;
  EXPECT_EQ(refused.front(), "http://127.0.0.2:8123/elsewhere");
  EXPECT_TRUE(stayed) << "the page is still the editor's";
  EXPECT_EQ(title_after_command, "Set by command");
  EXPECT_EQ(cancelled_dialog.get_future().get(), "false");
}

}  // namespace
}  // namespace zorq::shell
