// The dataset commands that work on whole sets of pictures: importing a YOLO-labelled folder,
// previewing the hold-out split, and summarising a folder of pictures before training.
#include "core/text.h"
#include "datasets/layouts.h"
#include "datasets/split.h"
#include "datasets/yolo_import.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// `folder` is joined to the project, but `images` is used as sent, so a relative one resolves
// against the process's working directory. An absolute `folder` replaces the project part of the
// path.
Json dataset_import_yolo(const Args& args, CommandContext& ctx) {
  const std::string folder = args.text("folder");
  const fs::path images(args.text("images"));
  const std::string pattern = args.text("pattern");
  const auto project_path = args.opt_text("projectPath");
  const fs::path dir = ctx.state.project_roots(project_path).project / folder;
  return datasets::yolo_import_report_json(datasets::import_yolo(dir, images, pattern));
}

Json dataset_split(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const datasets::SplitGrouping grouping = datasets::SplitGrouping::from_group(args.i64("group"));
  const std::string for_model = args.text("forModel");
  // Only the exact text "detector" selects the split of reviewed pictures. Any other value,
  // "Detector" included, gets the split of good pictures without an error.
  const datasets::SplitReport report = for_model == "detector" ? datasets::split_reviewed_pictures(dir, grouping)
                                                               : datasets::split_good_pictures(dir, grouping);
  return datasets::split_report_json(report);
}

Json dataset_summary(const Args& args, CommandContext& ctx) {
  const std::string folder = args.text("folder");
  const auto good = args.opt_text("goodNames");
  const auto bad = args.opt_text("badNames");
  const auto project_path = args.opt_text("projectPath");
  const fs::path project = ctx.state.project_roots(project_path).project;
  const datasets::FolderNames names = datasets::folder_names(good.value_or(""), bad.value_or(""));
  // The folder text is trimmed and the names are built just as train_classifier does it, so for
  // the same arguments the summary describes the scan that a training would start from. Keep the
  // two in step.
  const datasets::DatasetScan scan = datasets::scan_dataset(project / std::string(trim_unicode(folder)), names);
  path_json(scan.root);  // a root that is not UTF-8 cannot be replied
  return datasets::summary_json(datasets::summarize_dataset(scan));
}

}  // namespace

// Each command is added as a Task, like the dataset commands that browse and edit.
void add_dataset_import_commands(CommandTable& table) {
  table.add("dataset_import_yolo", RunsOn::Task, dataset_import_yolo);
  table.add("dataset_split", RunsOn::Task, dataset_split);
  table.add("dataset_summary", RunsOn::Task, dataset_summary);
}

}  // namespace zorq::ipc
