#pragma once
// Runs one training recipe from start to finish: settings checked, result folder guarded,
// environment installed for scripts, training into "<out>.partial" (script in the training
// environment, or a built-in trainer), the run recorded ("training.log", "training-curves.json",
// "zorq-run.json") and the new folder swapped into the place of the result folder. A run that
// fails before the swap leaves an earlier result untouched.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"
#include "training/environment.h"
#include "training/events.h"
#include "training/recipes.h"

namespace zorq::training {

using RecipeInputs = std::map<std::string, std::filesystem::path>;

struct NativeOutcome {
  Json summary;  // null when none
  bool stopped = false;
};

// A trainer built into the program: completed settings, inputs, output folder, event sink
// (callable from any thread) and the cancel flag.
using NativeTrainer = std::function<NativeOutcome(const Json& settings, const RecipeInputs& inputs,
                                                  const std::filesystem::path& out, const EventSink& on_event,
                                                  const std::atomic<bool>& cancel)>;

// The trainer of a manifest's "native" name in this build; throws Error when it is not built in.
NativeTrainer builtin_trainer(std::string_view name);

struct RecipeRunArgs {
  const Recipe* recipe = nullptr;
  Json settings = Json::object();
  std::filesystem::path settings_folder;  // relative path settings resolve against it
  RecipeInputs inputs;
  std::filesystem::path out;
  std::filesystem::path work;
  TrainingEnv env;
  EventSink on_event;
  const std::atomic<bool>* cancel = nullptr;
  // The store of confirmed scripts (script_trust.h); a project's script runs only when confirmed
  // there, from a copy of its folder made in `work` ("recipe") and checked as the script starts.
  std::optional<std::filesystem::path> confirmations;
  // Replaces builtin_trainer for a native recipe when set.
  NativeTrainer native;
  // How long a script may take to honour the stop file before it and all its descendants are ended.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(60)};
};

struct RecipeRun {
  std::string recipe;
  std::filesystem::path dir;
  std::filesystem::path log;
  std::optional<Produces> produces;
  Json summary;
  MetricTable metrics;
  double seconds = 0;
  bool stopped = false;
};

struct ScriptOutcome {
  Json summary;
  bool stopped = false;
  MetricTable metrics;
};

inline constexpr const char* PARTIAL_MARKER = ".zorq-partial";

RecipeRun run_training_recipe(const RecipeRunArgs& args);

// The script path: "settings.json" in the work folder, the interpreter of the environment,
// every output line into the log, events to `on_event`.
ScriptOutcome run_recipe_script(const Recipe& recipe, const Json& settings, const RecipeInputs& inputs,
                                const std::filesystem::path& partial, const std::filesystem::path& work,
                                const std::filesystem::path& log, const TrainingEnv& env, const EventSink& on_event,
                                const std::atomic<bool>& cancel, std::chrono::milliseconds stop_grace);

// "<name>.<suffix>" beside the path.
std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix);

// Moves the finished folder to `target` through "<target>.old".
void replace_folder(const std::filesystem::path& finished, const std::filesystem::path& target);

// The run as the editor gets it: recipe, dir, metrics, summary, stopped, seconds, log, then
// produces when the recipe declares it.
Json recipe_run_json(const RecipeRun& run);

// RFC 3339 local time with its offset (never "Z") and 0, 3, 6 or 9 fraction digits.
std::string local_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace zorq::training
