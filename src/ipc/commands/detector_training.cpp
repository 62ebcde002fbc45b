// The detector-training panel's commands: what keeps a training from starting, and training a
// detector from a dataset with "zorq://train-detector" progress.
#include <algorithm>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/augment.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/events.h"
#include "ipc/training_env.h"
#include "ipc/training_job.h"
#include "platform/gpu_probe.h"
#include "training/detector_training.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

constexpr uint32_t MOST_EPOCHS = 500;

// An empty value becomes null, so the key stays in the reply and a missing score cannot be
// mistaken for 0.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json train_detector(const Args& args, CommandContext& ctx) {
  const fs::path dataset(args.text("datasetDir"));
  const std::string out_arg = args.text("out");
  const std::optional<std::string> project_path = args.opt_text("projectPath");
  const uint32_t epochs = args.u32("epochs");
  const std::optional<int64_t> group = args.opt_i64("group");
  const std::string augment_text = args.opt_text("augment").value_or("");

  // Parsed before the job is created, so an augmentation text that the parser rejects ends the
  // command first. An absent one is parsed as empty text.
  const imaging::AugmentSpec augment = imaging::parse_augment_spec(augment_text);
  TrainingJob job(ctx.state, JobKind::Trainer);
  const std::string out = trimmed_out(out_arg);
  const AppPaths paths = ctx.state.paths();
  // The output folder and the environment are both worked out from the one `paths` value taken
  // above, so they agree with each other.
  const fs::path out_folder = output_folder(project_roots(paths, project_path), out);
  const training::TrainingEnv env = training_environment(paths);
  if (!platform::nvidia_gpu_probe()) throw Error("training a detector needs an NVIDIA GPU (none was found)");
  // Called only for the error it throws; the returned value is dropped. It runs before the
  // training call, as the GPU test does, so a setup that cannot train is refused early.
  training::detector_training_script(env);

  training::DetectorTrainingOptions options = training::detector_training_defaults();
  options.group = datasets::SplitGrouping::from_group(group.value_or(0));
  options.augment = augment;
  // Out-of-range counts are pulled in rather than refused: 0 trains for 1 epoch, 900 for 500, and
  // 100 stays 100.
  options.epochs = std::clamp<uint32_t>(epochs, 1, MOST_EPOCHS);

  EventSink& events = ctx.events;
  const training::DetectorTrainingSummary s = training::run_detector_training(
      dataset, out_folder, env.data / "work", env, options,
      [&events](const training::Progress& p) { events.emit("zorq://train-detector", training::progress_to_json(p)); },
      job.cancel());
  Json j = Json::object();
  j["dir"] = path_json(s.dir);
  j["classes"] = s.classes;
  j["train"] = s.train;
  j["valid"] = s.valid;
  j["boxes"] = s.boxes;
  j["epochs"] = s.epochs;
  j["map50"] = optional_number(s.map50);
  j["map"] = optional_number(s.map);
  j["stopped"] = s.stopped;
  j["seconds"] = s.seconds;
  j["log"] = path_json(s.log);
  j["model_param"] = out;
  return j;
}

// Goes through the same environment, GPU and script checks as train_detector, but puts the first
// failure into "problem" instead of failing the command. A check added to one belongs in the other
// too.
Json detector_training_status(const Args&, CommandContext& ctx) {
  std::optional<training::TrainingEnv> env;
  std::optional<std::string> problem;
  try {
    env = training_environment(ctx.state.paths());
  } catch (const Bug&) {
    // A Bug is passed on, not shown to the user as a problem with their setup.
    throw;
  } catch (const std::exception& e) {
    problem = e.what();
  }
  const std::optional<platform::GpuInfo> gpu = platform::nvidia_gpu_probe();
  // An environment problem found earlier is kept, so the GPU message appears only when nothing
  // else has failed.
  if (!problem && !gpu) problem = "Training a detector needs an NVIDIA GPU (none was found)";
  if (!problem) {
    try {
      // `env` can be dereferenced here because it stays empty only when `problem` was set above.
      training::detector_training_script(*env);
    } catch (const Error& e) {
      problem = e.what();
    }
  }
  Json j = Json::object();
  // Independent of "problem": a computer with a ready environment but no NVIDIA GPU replies true
  // here and still names the missing GPU.
  j["installed"] = env && training::training_env_ready(*env);
  // Fixed figures, not measured on this computer.
  j["download_gb"] = 3.0;
  j["disk_gb"] = 6.0;
  j["root"] = env ? path_json(env->data) : Json("");
  j["gpu"] = gpu ? Json(gpu->name) : Json(nullptr);
  j["problem"] = problem ? Json(*problem) : Json(nullptr);
  return j;
}

}  // namespace

void add_detector_training_commands(CommandTable& table) {
  table.add("train_detector", RunsOn::Task, train_detector);
  table.add("detector_training_status", RunsOn::Task, detector_training_status);
}

}  // namespace zorq::ipc
