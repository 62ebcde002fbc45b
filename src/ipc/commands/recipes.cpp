// The recipe dialog's commands: list the recipes of a project and of the training tools, run
// one into an output folder with "zorq://recipe" progress, and confirm a project's recipe
// script so that it may run.
#include <fmt/format.h>

#include "classifiers/classifier.h"
#include "classifiers/embedding_classifier.h"
#include "core/error.h"
#include "core/text.h"
#include "datasets/layouts.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/events.h"
#include "ipc/training_env.h"
#include "ipc/training_job.h"
#include "training/recipe_runner.h"
#include "training/recipes.h"
#include "training/script_trust.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// Recipes and problems are answered side by side, so a recipe folder that cannot be used shows up
// as a message instead of failing the whole list.
Json recipes_list(const Args& args, CommandContext& ctx) {
  const std::optional<std::string> project_path = args.opt_text("projectPath");
  const AppPaths paths = ctx.state.paths();
  const std::vector<training::RecipeRoot> roots = recipe_roots(paths, project_path);
  const training::RecipeList list = training::list_recipes(roots);
  // A project's script says whether it may run as it is now, so the editor can offer to confirm it.
  const fs::path confirmations = recipe_confirmations(paths);
  Json recipes = Json::array();
  for (const training::Recipe& r : list.recipes) {
    Json entry = training::recipe_entry_json(r);
    // Other recipes get no "confirmed" key at all, so the editor must read its absence as "nothing
    // to confirm", not as false.
    if (r.origin == "project" && !r.manifest.native)
      entry["confirmed"] = training::recipe_confirmed(confirmations, r.dir);
    recipes.push_back(std::move(entry));
  }
  Json problems = Json::array();
  for (const training::RecipeProblem& p : list.problems)
    problems.push_back(Json{{"dir", path_json(p.dir)}, {"message", p.message}});
  // The first root is reported as the project's folder, so recipe_roots must return at least one
  // root and keep that one in front.
  return Json{{"recipes", std::move(recipes)}, {"problems", std::move(problems)}, {"project_dir", path_json(roots.front().folder)}};
}

// The result points into `list`, which must outlive it; passing a temporary list would leave it
// dangling. With a repeated id the first recipe listed wins.
const training::Recipe& find_recipe(const training::RecipeList& list, const std::string& id) {
  for (const training::Recipe& r : list.recipes)
    if (r.id == id) return r;
  throw Error(fmt::format("recipe `{}` not found", id));
}

Json run_recipe(const Args& args, CommandContext& ctx) {
  // Made before the arguments are read, so whatever its constructor refuses is reported ahead of a
  // bad argument. It must live until the run ends, because the run holds a pointer to its cancel
  // flag.
  TrainingJob job(ctx.state, JobKind::Trainer);
  const std::string id = args.text("id");
  const Json params = args.object("params");
  const std::string out = trimmed_out(args.text("out"), "choose a folder for the result");
  const std::optional<std::string> project_path = args.opt_text("projectPath");

  const AppPaths paths = ctx.state.paths();
  const ProjectRoots roots = project_roots(paths, project_path);
  const std::vector<training::RecipeRoot> folders = recipe_roots(paths, project_path);
  const training::TrainingEnv env = training_environment(paths);

  // Kept in a local because `recipe`, and through it run.recipe, points into it during the whole
  // run.
  const training::RecipeList list = training::list_recipes(folders);
  const training::Recipe& recipe = find_recipe(list, id);

  training::RecipeRunArgs run;
  run.recipe = &recipe;
  run.settings = params;
  run.settings_folder = roots.project;
  run.out = output_folder(roots, out);
  // The work folder is named after the recipe's id, so different recipes do not mix their files;
  // two runs of one recipe use the same folder.
  run.work = env.data / "recipes" / recipe.id;
  run.env = env;
  run.cancel = &job.cancel();
  run.confirmations = recipe_confirmations(paths);
  EventSink& events = ctx.events;
  // The event is encoded by the training code and parsed again here, so the editor gets the same
  // fields that event_to_json writes. The sink is captured by reference and has to outlast the
  // run.
  run.on_event = [&events](const training::Event& event) {
    events.emit("zorq://recipe", Json::parse(training::event_to_json(event)));
  };
  Json reply = training::recipe_run_json(training::run_training_recipe(run));
  // The trimmed text the user gave, not the folder output_folder made of it, so the editor can put
  // it into a block's parameter as it is.
  reply["model_param"] = out;
  return reply;
}

// Fine-tunes a network classifier with the "image-classifier" recipe: the pictures of a folder
// sorted into classes go to it as "pictures.csv"; the classes are read back from its model.
Json train_cnn_classifier(const Args& args, CommandContext& ctx) {
  // Here the arguments are read before the job is made, so a missing one is answered without
  // touching the job.
  const std::string folder = args.text("folder");
  const std::vector<std::string> classes = args.texts("classes");
  Json settings = args.object("settings");
  const std::string out_text = args.text("out");
  const std::optional<std::string> project_path = args.opt_text("projectPath");

  TrainingJob job(ctx.state, JobKind::Trainer);
  const std::string out = trimmed_out(out_text);
  const AppPaths paths = ctx.state.paths();
  const ProjectRoots roots = project_roots(paths, project_path);
  const std::vector<training::RecipeRoot> folders = recipe_roots(paths, project_path);
  const training::TrainingEnv env = training_environment(paths);

  const training::RecipeList list = training::list_recipes(folders);
  const training::Recipe* recipe = nullptr;
  // Takes the first match in list order, as find_recipe does, but a miss gets its own message: the
  // user did not choose this recipe by id.
  for (const training::Recipe& r : list.recipes)
    if (!recipe && r.id == "image-classifier") recipe = &r;
  if (!recipe) throw Error("the image-classifier recipe is missing from this installation");

  // A relative folder is taken from the project, while an absolute one replaces it: with project
  // /home/p, "sets/a" gives /home/p/sets/a and "/data/a" stays /data/a.
  const fs::path pictures_folder = roots.project / fs::path(std::string(trim_unicode(folder)));
  const datasets::DatasetScan scan = datasets::scan_dataset(pictures_folder, datasets::default_folder_names());
  const std::vector<classifier::ClassifierPicture> pictures = classifier::classifier_pictures(scan, classes);

  const fs::path work = env.data / "recipes" / recipe->id;
  std::error_code ec;
  // The error code is tested rather than the returned bool, which is also false when the folder
  // already exists.
  fs::create_directories(work, ec);
  if (ec) throw Error(ec.message());
  // The same path on every run, inside the work folder that the recipe gets below.
  const fs::path csv = work / "pictures.csv";
  classifier::write_pictures_csv(pictures, csv);
  // Set after the editor's settings were read, so these two replace any "list" or "folder" it
  // sent. They must be in place before `settings` is copied into the run.
  settings["list"] = lossy_utf8(csv.string());
  settings["folder"] = lossy_utf8(pictures_folder.string());

  training::RecipeRunArgs run;
  run.recipe = recipe;
  run.settings = settings;
  run.settings_folder = roots.project;
  run.out = output_folder(roots, out);
  run.work = work;
  run.env = env;
  run.cancel = &job.cancel();
  run.confirmations = recipe_confirmations(paths);
  EventSink& events = ctx.events;
  run.on_event = [&events](const training::Event& event) {
    events.emit("zorq://recipe", Json::parse(training::event_to_json(event)));
  };
  const training::RecipeRun result = training::run_training_recipe(run);
  // Read from the folder the run reports, so it has to wait for the run to finish. The reply's
  // class names thus come from the finished model, not from the request.
  const classifier::Header header = classifier::read_classifier_meta(result.dir);
  Json reply = training::recipe_run_json(result);
  reply["model_param"] = out;
  reply["classes"] = header.names();
  // The key is present either way; null means the model's header holds no validation.
  reply["validation"] = header.validation ? classifier::validation_json(*header.validation) : Json(nullptr);
  return reply;
}

// The editor asks the user once, then calls this; the script as it is now may run from then on.
Json confirm_recipe_script(const Args& args, CommandContext& ctx) {
  const std::string id = args.text("id");
  const AppPaths paths = ctx.state.paths();
  const training::RecipeList list = training::list_recipes(recipe_roots(paths, args.opt_text("projectPath")));
  const training::Recipe& recipe = find_recipe(list, id);
  // Refused before script_path is asked for, as a native recipe has no script to confirm.
  if (recipe.manifest.native) throw Error(fmt::format("recipe `{}` has no script; it uses a built-in trainer", id));
  const fs::path script = recipe.script_path();
  // Uses the same confirmations file and recipe folder as the check in recipes_list, so the next
  // listing finds what is stored here. The hash goes back with the script's path.
  const std::string hash = training::confirm_recipe(recipe_confirmations(paths), recipe.dir);
  return Json{{"script", path_json(script)}, {"sha256", hash}};
}

}  // namespace

// All four go to the task pool. A training run keeps its thread until it ends, and stop_training,
// a Handler command, has to get through meanwhile.
void add_recipe_commands(CommandTable& table) {
  table.add("recipes_list", RunsOn::Task, recipes_list);
  table.add("run_recipe", RunsOn::Task, run_recipe);
  table.add("confirm_recipe_script", RunsOn::Task, confirm_recipe_script);
  table.add("train_cnn_classifier", RunsOn::Task, train_cnn_classifier);
}

}  // namespace zorq::ipc
