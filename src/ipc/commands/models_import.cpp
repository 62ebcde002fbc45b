// Importing image classifiers: from an ONNX file on disk, or from a repository of the model hub.
#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "core/error.h"
#include "core/text.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/events.h"
#include "models/hub_import.h"
#include "models/hub_lookup.h"
#include "models/onnx_import.h"
#include "models/onnx_inspect.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// Shared by import_onnx_model and onnx_guess, so a path pasted with blanks around it names the
// same file in both; hub_import passes its "file" on as given.
std::string trimmed_file(const Args& args) { return std::string(trim_unicode(args.text("file"))); }

// A record argument read by the model store's reader; its reason is shown under the key.
template <class Read>
auto record_arg(const Args& args, std::string_view key, Read&& read) {
  // Read outside the try: a failure of args.object itself keeps its own error, and just the
  // reader's Error is reworded under the key.
  const Json value = args.object(key);
  try {
    return read(value);
  } catch (const Error& e) {
    // Must not return, since there is no value to hand back after it.
    args.fail(key, e.what());
  }
}

// The entry of an install or import in AppState.installs, removed on every way out.
class InstallEntry {
 public:
  // The test and the insertion share one lock, so two imports of one id cannot both pass. When
  // this throws, the destructor does not run, and the entry of the import already under way stays
  // in the map.
  InstallEntry(AppState& state, std::string id) : state_(state), id_(std::move(id)) {
    std::lock_guard lock(state_.installs_mutex);
    if (state_.installs.count(id_)) throw Error(fmt::format("{} is already being installed", id_));
    state_.installs.emplace(id_, cancel_);
  }
  ~InstallEntry() {
    std::lock_guard lock(state_.installs_mutex);
    state_.installs.erase(id_);
  }
  // A copy would erase the id a second time, perhaps when a later import already holds it.
  InstallEntry(const InstallEntry&) = delete;
  InstallEntry& operator=(const InstallEntry&) = delete;
  const std::atomic<bool>& cancel() const { return *cancel_; }

 private:
  AppState& state_;
  std::string id_;
  // Shared, so a holder of the pointer can still set the flag after this entry is gone.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

Json import_onnx_model(const Args& args, CommandContext& ctx) {
  const std::string file = trimmed_file(args);
  const models::ImportRequest request = record_arg(args, "request", models::import_request_from_json);
  const Json source = {{"file", file}};
  models::import_onnx_classifier(file, request, source, ctx.state.data_dir() / "models");
  return "models/" + request.id;
}

Json onnx_guess(const Args& args, CommandContext&) { return models::to_json(models::guess_onnx_model(trimmed_file(args))); }

Json hub_look(const Args& args, CommandContext&) {
  const std::string repo = args.text("repo");
  const std::optional<std::string> token = models::hub_token();
  Json reply = models::to_json(models::look_up_hub_model(repo, token));
  // Tells that a token was found here, not that the hub accepted it; without one the lookup still
  // runs.
  reply["signed_in"] = token.has_value();
  return reply;
}

Json hub_import(const Args& args, CommandContext& ctx) {
  const models::HubModel model = record_arg(args, "model", models::hub_model_from_json);
  const std::string file = args.text("file");
  const models::ImportRequest request = record_arg(args, "request", models::import_request_from_json);
  // Lives until the function returns, so the cancel flag passed below stays valid for the whole
  // import, and an exception also frees the id.
  InstallEntry entry(ctx.state, request.id);
  const std::optional<std::string> token = models::hub_token();
  const fs::path models_dir = ctx.state.data_dir() / "models";
  EventSink& events = ctx.events;
  const models::ProgressFn progress = [&events](const models::InstallProgress& p) {
    events.emit("zorq://model-install", p.to_json());
  };
  models::import_hub_model(model, file, request, token, models_dir, progress, entry.cancel());
  return "models/" + request.id;
}

}  // namespace

void add_model_import_commands(CommandTable& table) {
  table.add("import_onnx_model", RunsOn::Task, import_onnx_model);
  table.add("onnx_guess", RunsOn::Task, onnx_guess);
  table.add("hub_look", RunsOn::Task, hub_look);
  table.add("hub_import", RunsOn::Task, hub_import);
}

}  // namespace zorq::ipc
