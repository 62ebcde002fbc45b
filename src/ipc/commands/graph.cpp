// Graph and project commands: thin wrappers over the live run and the project files.
#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/graph.h"
#include "core/graph_error.h"
#include "core/validate.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/training_env.h"
#include "ipc/commands/kaggle.h"
#include "ipc/data_url.h"
#include "ipc/events.h"
#include "ipc/project_save.h"
#include "platform/memory.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

void check_project_file(const std::string& path) {
  if (!has_project_extension(path)) throw Error(fmt::format("{} is not an ZORQ project (.zorq or .json)", path));
}

void check_json(const std::string& contents) {
  try {
    (void)JsonText::parse(contents);
  } catch (const std::exception& e) {
    throw Error(fmt::format("refusing to save invalid JSON: {}", e.what()));
  }
}

Json read_graph_file(const Args& args, CommandContext&) {
  const std::string path = args.text("path");
  check_project_file(path);
  const std::string text = read_text_file(path);  // "cannot read {path}: {reason}"
  if (!valid_utf8(text)) throw Error(fmt::format("cannot read {}: stream did not contain valid UTF-8", path));
  // A byte-order mark left by another editor would stop the editor's JSON reader.
  return Json(std::string(skip_bom(text)));
}

Json write_graph_file(const Args& args, CommandContext&) {
  const std::string path = args.text("path");
  const std::string contents = args.text("contents");
  check_project_file(path);
  check_json(contents);
  write_project_file(path, contents);
  return nullptr;
}

// The editor's Save: the project text under `path`, with the settings and models that must
// follow it from the folder of `projectPath` (none: untitled). Replies with the settings it
// rewrote, [{"node", "key", "value"}].
Json save_project(const Args& args, CommandContext& ctx) {
  const std::string path = args.text("path");
  const std::string contents = args.text("contents");
  const auto project_path = args.opt_text("projectPath");
  check_project_file(path);
  check_json(contents);
  Graph graph;
  try {
    graph = parse_graph(contents);
  } catch (const std::exception& e) {
    throw Error(fmt::format("refusing to save {}: {}", path, e.what()));
  }
  const SavePlan plan = plan_project_save(graph, ctx.state.registry, ctx.state.project_roots(project_path),
                                          ctx.state.project_roots(path), !project_path);
  save_project_files(path, relinked_text(contents, plan.relinks), plan);
  Json out = Json::array();
  for (const SettingRelink& r : plan.relinks) out.push_back(Json{{"node", r.id}, {"key", r.key}, {"value", r.value}});
  return out;
}

std::vector<std::string> validate(const std::string& json, const runtime::NodeLibrary& registry) {
  try {
    const Graph graph = parse_graph(json);
    return validate_graph_against_registry(graph, registry.specs());
  } catch (const GraphError& e) {
    throw runtime::UiError::from_graph_error(e);
  }
}

Json validate_graph(const Args& args, CommandContext& ctx) {
  const std::string json = args.text("json");
  Json order = Json::array();
  for (auto& id : validate(json, ctx.state.registry)) order.push_back(std::move(id));
  return order;
}

Json run_graph(const Args& args, CommandContext& ctx) {
  const std::string json = args.text("json");
  const auto project_path = args.opt_text("projectPath");
  runtime::RunGraphInputs inputs;
  {
    const ProjectRoots roots = ctx.state.project_roots(project_path);
    inputs.project = roots.project;
    inputs.roots = roots.roots;
  }
  inputs.datasets = ctx.state.data_dir() / "datasets";
  try {
    const AppPaths paths = ctx.state.paths();
    inputs.training =
        runtime::TrainingSetup{training_environment(paths), recipe_roots(paths, project_path), recipe_confirmations(paths)};
  } catch (const Bug&) {
    throw;
  } catch (const std::exception&) {
    // Without the training tools the run has no training set-up; a Train Model block says so.
  }
  inputs.load_kaggle_credentials = load_kaggle_credentials;
  EventSink* events = &ctx.events;
  const uint64_t run = ctx.state.run.run_graph(
      ctx.state.registry, inputs, json, [events](uint64_t number, const runtime::RuntimeEvent& e) {
        emit_run_event(*events, number, e);
        // Every block has finished: the frames its threads freed go back to the system now
        // rather than sit in their heaps until the next run.
        if (e.as<runtime::RuntimeEvent::Stopped>()) platform::release_free_memory();
      });
  // The page that started it tells its own run's end from that of the run it replaced.
  return Json{{"run", run}};
}

Json stop_graph(const Args&, CommandContext& ctx) {
  ctx.state.run.stop_graph();
  platform::release_free_memory();
  return nullptr;
}

// A page loaded while a graph runs learns of it here: null, or {"run"} with the number its
// "zorq://run" events carry.
Json graph_running(const Args&, CommandContext& ctx) {
  const auto run = ctx.state.run.running_run();
  if (!run) return nullptr;
  return Json{{"run", *run}};
}

Json set_node_param(const Args& args, CommandContext& ctx) {
  const std::string node = args.text("node");
  const std::string key = args.text("key");
  const Json value = args.value("value");
  return ctx.state.run.set_node_param(node, key, value);
}

Json node_command(const Args& args, CommandContext& ctx) {
  const std::string node = args.text("node");
  std::string command = args.text("command");
  ctx.state.run.node_command(node, std::move(command));
  return nullptr;
}

Json grab_frame(const Args& args, CommandContext& ctx) {
  const std::string json = args.text("json");
  const std::string node = args.text("node");
  const auto project_path = args.opt_text("projectPath");
  const auto at_seconds = args.opt_number("atSeconds");
  runtime::GrabInputs inputs;
  {
    const ProjectRoots roots = ctx.state.project_roots(project_path);
    inputs.project = roots.project;
    inputs.roots = roots.roots;
  }
  inputs.datasets = ctx.state.data_dir() / "datasets";
  const runtime::PictureResult picture = runtime::grab_frame(ctx.state.registry, inputs, json, node, at_seconds);
  Json j = Json::object();
  j["image"] = jpeg_data_url(picture.jpeg);
  j["width"] = picture.width;
  j["height"] = picture.height;
  j["from"] = picture.from;
  j["at_seconds"] = picture.at_seconds ? json_f64(*picture.at_seconds) : Json(nullptr);
  return j;
}

}  // namespace

void add_graph_commands(CommandTable& table) {
  table.add("run_graph", RunsOn::Task, run_graph);
  table.add("stop_graph", RunsOn::Task, stop_graph);
  table.add("graph_running", RunsOn::Handler, graph_running);
  table.add("validate_graph", RunsOn::Handler, validate_graph);
  table.add("grab_frame", RunsOn::Task, grab_frame);
  table.add("set_node_param", RunsOn::Handler, set_node_param);
  table.add("node_command", RunsOn::Handler, node_command);
  table.add("read_graph_file", RunsOn::Task, read_graph_file);
  table.add("write_graph_file", RunsOn::Task, write_graph_file);
  table.add("save_project", RunsOn::Task, save_project);
}

}  // namespace zorq::ipc
