// The system's folders, the restart, the stop request of long jobs.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"
#include "datasets/dataset.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

Json zorq_folders(const Args&, CommandContext& ctx) {
  const AppPaths paths = ctx.state.paths();
  Json j = Json::object();
  j["data"] = path_json(paths.data);
  j["projects"] = path_json(projects_dir(paths));
  j["datasets"] = path_json(paths.data / "datasets");
  return j;
}

Json show_data_folder(const Args&, CommandContext& ctx) {
  platform::open_in_file_manager(ctx.state.data_dir());
  return nullptr;
}

Json show_datasets_folder(const Args&, CommandContext& ctx) {
  const fs::path folder = ctx.state.data_dir() / "datasets";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message());
  platform::open_in_file_manager(folder);
  return nullptr;
}

// The project's own "recipes" folder (training tools' recipes are never opened from here).
Json show_recipes_folder(const Args& args, CommandContext& ctx) {
  const auto project_path = args.opt_text("projectPath");
  const fs::path folder = project_roots(ctx.state.paths(), project_path).project / "recipes";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(fmt::format("cannot create {}: {}", display_path(folder), ec.message()));
  platform::open_in_file_manager(folder);
  return nullptr;
}

// Only a folder whose manifest reads is opened: the editor names datasets, not any folder.
Json show_dataset_folder(const Args& args, CommandContext&) {
  const fs::path dir = fs::path(args.text("dir"));
  datasets::read_dataset_manifest(dir);
  platform::open_in_file_manager(dir);
  return nullptr;
}

// The new program image replaces this one a moment after the answer: the command's reply and
// its acceptance are written by other threads, and an exec before they are out would drop them.
Json restart_app(const Args&, CommandContext& ctx) {
  if (!platform::executable_path()) throw Error("cannot restart: the program's own file is unknown");
  ctx.state.run.stop_graph();
  remove_session_marker(ctx.state.data_dir());
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    try {
      platform::restart_program();
    } catch (const std::exception& e) {
      logger("zorq_studio::shell")->error("{}", e.what());
    }
  }).detach();
  return nullptr;
}

Json stop_training(const Args&, CommandContext& ctx) {
  ctx.state.stop.store(true);
  return nullptr;
}

// The editor's window never runs a data move, so there is never one to report.
Json data_move_status(const Args&, CommandContext&) { return nullptr; }

}  // namespace

void add_system_commands(CommandTable& table) {
  table.add("zorq_folders", RunsOn::Handler, zorq_folders);
  table.add("show_data_folder", RunsOn::Handler, show_data_folder);
  table.add("show_datasets_folder", RunsOn::Handler, show_datasets_folder);
  table.add("show_dataset_folder", RunsOn::Handler, show_dataset_folder);
  table.add("show_recipes_folder", RunsOn::Handler, show_recipes_folder);
  table.add("restart_app", RunsOn::Handler, restart_app);
  table.add("stop_training", RunsOn::Handler, stop_training);
  table.add("data_move_status", RunsOn::Handler, data_move_status);
}

void add_standard_commands(CommandTable& table) {
  add_graph_commands(table);
  add_registry_commands(table);
  add_file_commands(table);
  add_system_commands(table);
  add_probe_commands(table);
  add_chain_commands(table);
  add_camera_commands(table);
  add_model_catalog_commands(table);
  add_model_choice_commands(table);
  add_model_import_commands(table);
  add_dataset_commands(table);
  add_dataset_import_commands(table);
  add_inspection_log_commands(table);
  add_evaluation_commands(table);
  add_classifier_commands(table);
  add_anomaly_commands(table);
  add_training_view_commands(table);
  add_detector_training_commands(table);
  add_recipe_commands(table);
  add_kaggle_commands(table);
}

}  // namespace zorq::ipc
