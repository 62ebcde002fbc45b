// Training an embedding classifier from a folder of pictures sorted into classes, and the map of
// such a folder's pictures.
#include <fmt/format.h>

#include "classifiers/embedding_classifier.h"
#include "classifiers/embedding_map.h"
#include "core/error.h"
#include "core/text.h"
#include "datasets/layouts.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/training_job.h"
#include "models/lookup.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// Surrounding whitespace is cut before the path is built. A relative folder then hangs off the
// project folder and an absolute one stands as given: " pictures/a " under the project "/p"
// becomes "/p/pictures/a". Both commands below resolve their folder here, so the same text leads
// them to the same pictures.
fs::path picture_folder(const ProjectRoots& roots, const std::string& folder) {
  const fs::path p{std::string(trim_unicode(folder))};
  return p.is_absolute() ? p : roots.project / p;
}

Json train_classifier(const Args& args, CommandContext& ctx) {
  const std::string folder = args.text("folder");
  const auto good = args.opt_text("goodNames");
  const auto bad = args.opt_text("badNames");
  const std::vector<std::string> classes = args.texts("classes");
  const std::string out = args.text("out");
  const auto project_path = args.opt_text("projectPath");

  // Lives until the function returns, because its cancel handle is passed to the training call
  // further down.
  TrainingJob job(ctx.state, JobKind::Trainer);
  const ProjectRoots roots = ctx.state.project_roots(project_path);
  const std::string trimmed = trimmed_out(out);
  const fs::path output = output_folder(roots, trimmed);
  check_output_folder(
      output,
      [](const fs::path& f) {
        // The result is tested before its block is read, since a folder may have no description.
        // Such a folder answers false, as does a model made for another block.
        const auto info = models::describe_model_folder(f);
        return info && info->block == "ai.classify";
      },
      false);
  // Absent names are passed on as empty text, so leaving out goodNames and sending "" come to the
  // same thing.
  const datasets::FolderNames names = datasets::folder_names(good.value_or(""), bad.value_or(""));
  const datasets::DatasetScan scan = datasets::scan_dataset(picture_folder(roots, folder), names);
  classifier::TrainRequest request;
  request.pictures = classifier::classifier_pictures(scan, classes);
  request.backbone_folder = find_anomaly_backbone(roots);
  request.trained_on = lossy_utf8(picture_folder(roots, folder).string());
  request.backbone_name = std::string(kAnomalyBackbone);
  request.output = output;
  request.device = infer::DeviceChoice::automatic();
  const auto emit = job_progress(ctx.events, "zorq://train");
  const classifier::ClassifierSummary summary = classifier::train_knn_classifier(
      request, [&](const classifier::ClassifierProgress& p) { emit(p.to_json()); }, job.cancel());
  Json reply = summary.to_json();
  // The reply carries the output as trimmed text, not the resolved path held in `output`.
  reply["model_param"] = trimmed;
  return reply;
}

Json embedding_map(const Args& args, CommandContext& ctx) {
  const std::string folder = args.text("folder");
  const std::vector<std::string> classes = args.texts("classes");
  const auto project_path = args.opt_text("projectPath");

  TrainingJob job(ctx.state, JobKind::Analysis);
  const ProjectRoots roots = ctx.state.project_roots(project_path);
  // This command takes no goodNames or badNames, so the default folder names decide here even
  // where a training run on the same folder was given its own.
  const datasets::DatasetScan scan = datasets::scan_dataset(picture_folder(roots, folder), datasets::default_folder_names());
  const std::vector<classifier::ClassifierPicture> pictures = classifier::classifier_pictures(scan, classes);
  const fs::path backbone = find_anomaly_backbone(roots);
  const auto emit = job_progress(ctx.events, "zorq://map");
  const std::vector<classifier::MapPoint> points = classifier::build_embedding_map(
      pictures, backbone, [&](const classifier::MapProgress& p) { emit(p.to_json()); }, job.cancel());
  // Starting from an array makes a map without points reply [] rather than null.
  Json reply = Json::array();
  for (const auto& p : points) reply.push_back(p.to_json());
  return reply;
}

}  // namespace

void add_classifier_commands(CommandTable& table) {
  table.add("train_classifier", RunsOn::Task, train_classifier);
  table.add("embedding_map", RunsOn::Task, embedding_map);
}

}  // namespace zorq::ipc
