// The model panel of an AI block: the model folders that suit it, and which blocks of the
// editor's graph have a model they cannot run.
#include <string>
#include <vector>

#include "core/error.h"
#include "core/graph.h"
#include "core/graph_error.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "models/local_models.h"
#include "models/lookup.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// The folder relative to the first searched folder that holds it, with "/" between parts;
// else the whole path.
std::string choice_value(const fs::path& folder, const std::vector<fs::path>& searched) {
  for (const auto& base : searched) {
    // Works on the path text alone. For /p/models/a the base /p gives "models/a", while /q gives
    // "../p/models/a"; an empty result means the two cannot be related. The last two cases move on
    // to the next base.
    const fs::path rel = folder.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") continue;
    std::string out;
    // Joined by hand so that the separator is "/" on every platform.
    for (const auto& part : rel) {
      if (part.empty() || part == ".") continue;
      out += (out.empty() ? "" : "/") + lossy_utf8(part.string());
    }
    return out;
  }
  return lossy_utf8(folder.string());
}

// Starts from the standard options and sets only where models are looked for.
runtime::RunOptions options_for(const ProjectRoots& roots) {
  runtime::RunOptions options = runtime::RunOptions::make();
  options.project = roots.project;
  options.roots = roots.roots;
  return options;
}

// Each reply row has the value to store in the block, a label and a detail; no suitable folder
// gives an empty array.
Json models_list(const Args& args, CommandContext& ctx) {
  const std::string kind = args.text("kind");
  const auto project_path = args.opt_text("projectPath");
  const ProjectRoots roots = ctx.state.project_roots(project_path);
  // The project is searched first, so choice_value prefers a path relative to it, and falls to the
  // other roots in their order.
  std::vector<fs::path> searched{roots.project};
  searched.insert(searched.end(), roots.roots.begin(), roots.roots.end());
  Json out = Json::array();
  for (const auto& info : models::list_model_folders(searched, kind)) {
    Json j = Json::object();
    j["value"] = choice_value(info.path, searched);
    j["label"] = info.description;
    j["detail"] = info.details;
    out.push_back(std::move(j));
  }
  return out;
}

// Replies with an object from node id to the problem's text, empty when none is reported.
Json model_problems(const Args& args, CommandContext& ctx) {
  const std::string json = args.text("json");
  const auto project_path = args.opt_text("projectPath");
  Graph graph;
  try {
    graph = parse_graph(json);
  } catch (const std::exception& e) {
    // Text that does not parse as a graph is turned into a rejection carrying only the message, so
    // the caller can tell it from an empty list of problems.
    throw UiRejection(UiError{e.what(), std::nullopt});
  }
  // Built from the same project roots as models_list uses.
  const runtime::RunOptions options = options_for(ctx.state.project_roots(project_path));
  Json out = Json::object();
  for (auto& [node, text] : models::graph_model_problems(graph, ctx.state.registry, options)) out[node] = text;
  return out;
}

}  // namespace

void add_model_choice_commands(CommandTable& table) {
  table.add("models_list", RunsOn::Handler, models_list);
  table.add("model_problems", RunsOn::Handler, model_problems);
}

}  // namespace zorq::ipc
