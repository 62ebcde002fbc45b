// The page's native services as commands, and the loading of the window module.
#include <dlfcn.h>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/folders.h"
#include "shell/window.h"

namespace zorq::shell {
namespace fs = std::filesystem;
namespace {

// A missing or null "filters" means no filters. The errors thrown inside carry no argument name;
// the catch below reports their reason under "filters", wherever in the list the fault was.
std::vector<DialogFilter> read_filters(const ipc::Args& args) {
  std::vector<DialogFilter> out;
  const Json* v = args.find("filters");
  if (!v || v->is_null()) return out;
  try {
    if (!v->is_array()) throw ipc::ArgError("", fmt::format("invalid type: {}, expected a sequence", ipc::describe_json(*v)));
    for (const auto& item : *v) {
      if (!item.is_object()) {
        throw ipc::ArgError("", fmt::format("invalid type: {}, expected struct DialogFilter", ipc::describe_json(item)));
      }
      DialogFilter f;
      // The name may be missing or null and then stays empty; the extensions are required.
      if (item.contains("name") && !item["name"].is_null()) f.name = ipc::read::text(item["name"]);
      if (!item.contains("extensions")) throw ipc::ArgError("", "missing field `extensions`");
      f.extensions = ipc::read::texts(item["extensions"]);
      out.push_back(std::move(f));
    }
  } catch (const ipc::ArgError& e) {
    args.fail("filters", e.reason());
  }
  return out;
}

// Gives the first match, the program's own folder before its parent. A folder that cannot be read
// counts as one without the module, because the error code is only there to keep the check from
// throwing.
std::optional<fs::path> window_module() {
  const auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  // Beside the program, or one folder up (test programs live below the build folder).
  for (const fs::path& dir : {exe->parent_path(), exe->parent_path().parent_path()}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / WINDOW_MODULE, ec)) return dir / WINDOW_MODULE;
  }
  return std::nullopt;
}

}  // namespace

bool window_available() { return window_module().has_value(); }

std::unique_ptr<NativeWindow> open_window(const WindowOptions& options, ipc::EventSink& events) {
  const auto module = window_module();
  if (!module) {
    throw Error(fmt::format("this installation has no window ({} is missing): start with --no-window", WINDOW_MODULE));
  }
  // RTLD_NOW resolves the module's functions here, so a missing one fails as an error message now
  // and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the lookups of
  // other libraries.
  void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw Error(fmt::format("cannot load the window: {}", ::dlerror()));
  // The module stays loaded for the process's life: its code runs until the very end.
  auto open = reinterpret_cast<OpenWindowFn>(::dlsym(handle, WINDOW_ENTRY));
  if (!open) throw Error(fmt::format("cannot load the window: {}", ::dlerror()));
  std::string error;
  // The entry point reports failure by a null window and a filled `error`; this side turns that
  // into the exception callers expect.
  NativeWindow* window = open(options, events, error);
  if (!window) throw Error(error);
  return std::unique_ptr<NativeWindow>(window);
}

bool show_start_failure(const std::string& text) {
  const auto module = window_module();
  if (!module) return false;
  void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto show = reinterpret_cast<ShowStartFailureFn>(::dlsym(handle, START_FAILURE_ENTRY));
  // A module without this entry counts as no module: this function reports a failure already under
  // way, so it answers false and does not throw.
  return show && show(text.c_str());
}

// Each handler holds its own copy of the shared slot and loads the pointer when it is called, so
// the commands can be added before a window exists.
void add_window_commands(ipc::CommandTable& table, WindowSlot slot) {
  using ipc::RunsOn;
  table.add("dialog_open", RunsOn::Task, [slot](const ipc::Args& args, ipc::CommandContext&) -> Json {
    OpenRequest r;
    r.title = args.opt_text("title");
    r.directory = args.opt_boolean("directory").value_or(false);
    r.multiple = args.opt_boolean("multiple").value_or(false);
    r.filters = read_filters(args);
    r.default_path = args.opt_text("defaultPath");
    NativeWindow* w = slot->load();
    // Without a window the answer is the same as for a cancelled dialog, so the page has one case
    // to handle.
    const auto chosen = w ? w->open_dialog(r) : std::nullopt;
    if (!chosen) return nullptr;
    // The reply's shape follows the request: with `multiple` a list, even for one file; otherwise
    // the first path alone, or null for an empty choice.
    if (r.multiple) return Json(*chosen);
    return chosen->empty() ? Json(nullptr) : Json(chosen->front());
  });
  table.add("dialog_save", RunsOn::Task, [slot](const ipc::Args& args, ipc::CommandContext&) -> Json {
    SaveRequest r;
    r.title = args.opt_text("title");
    r.filters = read_filters(args);
    r.default_path = args.opt_text("defaultPath");
    NativeWindow* w = slot->load();
    const auto chosen = w ? w->save_dialog(r) : std::nullopt;
    return chosen ? Json(*chosen) : Json(nullptr);
  });
  table.add("dialog_ask", RunsOn::Task, [slot](const ipc::Args& args, ipc::CommandContext&) -> Json {
    AskRequest r;
    r.title = args.opt_text("title");
    r.message = args.text("message");
    r.kind = args.opt_text("kind").value_or("info");
    r.ok_label = args.opt_text("okLabel").value_or("OK");
    r.cancel_label = args.opt_text("cancelLabel").value_or("Cancel");
    NativeWindow* w = slot->load();
    // No window counts as the cancel button.
    return w ? w->ask(r) : false;
  });
  // This one waits for the window's thread but not for the user, unlike the three dialogs above.
  table.add("window_set_title", RunsOn::Handler, [slot](const ipc::Args& args, ipc::CommandContext&) {
    const std::string title = args.text("title");
    if (NativeWindow* w = slot->load()) w->set_title(title);
    return Json(nullptr);
  });
}

}  // namespace zorq::shell
