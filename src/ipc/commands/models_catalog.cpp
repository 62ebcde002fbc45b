// The Models dialog: the catalog with what is installed, installs with progress events, their
// stop requests, and removal.
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/events.h"
#include "models/catalog.h"
#include "models/install.h"
#include "models/installed.h"
#include "models/local_models.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// Lists catalog and imported models, installs and removes catalog models, and lets a running
// install be stopped. An install registers its id with a stop flag in AppState.installs, which is
// guarded by installs_mutex; cancel_model_install finds the flag there by id and raises it, and
// the installer is given the same flag to watch. The entry goes when the install returns or
// throws. Listing, installing and removal all take their folder from models_dir, so they see the
// same models.
Json catalog_row_json(const models::CatalogRow& row) {
  const auto& e = row.entry;
  Json j = Json::object();
  j["id"] = e.id;
  j["title"] = e.title;
  j["block"] = e.block;
  j["description"] = e.description;
  j["license"] = e.license;
  j["version"] = e.version;
  j["file"] = e.file;
  j["size"] = e.size;
  j["unpacked"] = e.unpacked;
  j["sha256"] = e.sha256;
  j["installed"] = row.installed ? Json(*row.installed) : Json(nullptr);
  j["update"] = row.update;
  j["bytes"] = row.bytes;
  j["path"] = path_json(row.path);
  return j;
}

// Starts from the model's own record and adds to it; a model with no block has null there.
Json local_model_json(const models::LocalModel& m) {
  Json j = m.record.to_json();
  j["block"] = m.block ? Json(*m.block) : Json(nullptr);
  j["bytes"] = m.bytes;
  j["path"] = path_json(m.path);
  return j;
}

fs::path models_dir(CommandContext& ctx) { return ctx.state.data_dir() / "models"; }

Json model_catalog(const Args&, CommandContext& ctx) {
  // One fetch serves both lists, so they are built against the same catalog; "online" passes on
  // what the fetch reported.
  const auto fetched = models::fetch_model_catalog();
  const fs::path folder = models_dir(ctx);
  Json rows = Json::array();
  for (const auto& row : models::installed_models(fetched.catalog, folder)) rows.push_back(catalog_row_json(row));
  Json imported = Json::array();
  for (const auto& m : models::list_local_models(fetched.catalog, folder)) imported.push_back(local_model_json(m));
  Json reply = Json::object();
  reply["online"] = fetched.online;
  reply["models"] = std::move(rows);
  reply["imported"] = std::move(imported);
  return reply;
}

// The entry of one install in AppState.installs, taken out however the install ends.
class InstallSlot {
 public:
  // Lookup and insertion happen under one lock, so two installs of the same id cannot both get in;
  // different ids may run side by side. The flag exists before this body runs, since members are
  // initialized first.
  InstallSlot(AppState& state, std::string id) : state_(state), id_(std::move(id)) {
    std::lock_guard lock(state_.installs_mutex);
    // A throw here leaves the object unconstructed, so its destructor does not run and the entry
    // of the install already under way stays.
    if (state_.installs.count(id_)) throw Error(fmt::format("{} is already being installed", id_));
    state_.installs.emplace(id_, flag_);
  }
  ~InstallSlot() {
    std::lock_guard lock(state_.installs_mutex);
    state_.installs.erase(id_);
  }
  // A copy would erase the same entry a second time, perhaps when a newer install owns it.
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  // The reference is good only while the slot lives.
  const std::atomic<bool>& stop() const { return *flag_; }

 private:
  AppState& state_;
  std::string id_;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

Json install_model(const Args& args, CommandContext& ctx) {
  const std::string id = args.text("id");
  // Taken before the catalog is fetched, so a stop asked for during the fetch is already recorded
  // when the installer receives the flag.
  InstallSlot slot(ctx.state, id);
  const auto fetched = models::fetch_model_catalog();
  EventSink& events = ctx.events;
  models::install_catalog_model(
      fetched.catalog, id, models_dir(ctx),
      [&events](const models::InstallProgress& p) { events.emit("zorq://model-install", p.to_json()); }, slot.stop());
  // Relative to the data directory: the id "abc" replies "models/abc".
  return "models/" + id;
}

// Only raises the flag and returns at once, without waiting for the install to end. An id with no
// install running is ignored and also replies null.
Json cancel_model_install(const Args& args, CommandContext& ctx) {
  const std::string id = args.text("id");
  // Held over both the lookup and the store, so the slot cannot erase the entry in between.
  std::lock_guard lock(ctx.state.installs_mutex);
  if (auto it = ctx.state.installs.find(id); it != ctx.state.installs.end()) it->second->store(true);
  return nullptr;
}

Json uninstall_model(const Args& args, CommandContext& ctx) {
  const std::string id = args.text("id");
  if (ctx.state.run.running_run()) throw Error("Stop the running graph first: it may be using this model.");
  models::uninstall_catalog_model(models_dir(ctx), id);
  return nullptr;
}

}  // namespace

void add_model_catalog_commands(CommandTable& table) {
  table.add("model_catalog", RunsOn::Task, model_catalog);
  table.add("install_model", RunsOn::Task, install_model);
  // Useful only while install_model is still running, as the entry it looks for goes with that
  // call.
  table.add("cancel_model_install", RunsOn::Handler, cancel_model_install);
  table.add("uninstall_model", RunsOn::Task, uninstall_model);
}

}  // namespace zorq::ipc
