#pragma once
// The desktop window: the editor's page in a web view, with native file dialogs, question
// boxes, the window title and file drops offered to the page. The window lives in a module
// of its own (libzorq_window.so, built only with WebKitGTK) that is loaded when a window is
// asked for, so a start without one never pays for loading the web engine.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/dispatcher.h"
#include "ipc/events.h"

namespace zorq::shell {

struct WindowOptions {
  std::string url;     // the launch address, secret included
  std::string origin;  // "http://127.0.0.1:{port}": the only place the page may go
  std::filesystem::path website_data;  // the page's storage, kept between launches
  int width = 1440;
  int height = 900;
  int min_width = 900;
  int min_height = 600;
  // Told every address the page was kept from (never the launch address itself).
  std::function<void(const std::string& uri)> on_refused;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenRequest {
  std::optional<std::string> title;
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_path;
};

struct SaveRequest {
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_path;
};

struct AskRequest {
  std::optional<std::string> title;
  std::string message;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  // Runs the window's event loop on the thread that opened it, until the window closes,
  // quit() is called, or SIGTERM or SIGINT arrives.
  virtual void run() = 0;
  // From any thread.
  virtual void quit() = 0;

  // The page's native services, called from command threads (never the window's); they wait
  // for the user. A window that closes meanwhile answers as if cancelled.
  virtual std::optional<std::vector<std::string>> open_dialog(const OpenRequest& request) = 0;  // none: cancelled
  virtual std::optional<std::string> save_dialog(const SaveRequest& request) = 0;
  virtual bool ask(const AskRequest& request) = 0;
  virtual void set_title(const std::string& title) = 0;
  // The window's title as shown now.
  virtual std::string title() = 0;
};

// Whether the window module is installed beside the program.
bool window_available();

// Loads the window module and opens the window on the calling thread, which must then call
// run(). Throws Error when the module is missing or there is no display.
std::unique_ptr<NativeWindow> open_window(const WindowOptions& options, ipc::EventSink& events);

// Shows why the program could not start in a box of its own and returns once the user closed
// it; false (at once) without the window module or a display.
bool show_start_failure(const std::string& text);

// dialog_open, dialog_save, dialog_ask (tasks: they wait for the user) and window_set_title,
// served by whatever window `window` holds when they are called (none yet: cancelled, null).
using WindowSlot = std::shared_ptr<std::atomic<NativeWindow*>>;
void add_window_commands(ipc::CommandTable& table, WindowSlot window);

// The local file paths of a text/uri-list drop ("file://" URIs, percent-decoded); other
// schemes, other hosts and comment lines are left out.
std::vector<std::string> paths_from_uri_list(const std::string& uri_list);

// The module's one entry point.
using OpenWindowFn = NativeWindow* (*)(const WindowOptions& options, ipc::EventSink& events, std::string& error);
inline constexpr const char* WINDOW_MODULE = "libzorq_window.so";
inline constexpr const char* WINDOW_ENTRY = "zorq_open_window";
using ShowStartFailureFn = bool (*)(const char* text);
inline constexpr const char* START_FAILURE_ENTRY = "zorq_show_start_failure";

}  // namespace zorq::shell
