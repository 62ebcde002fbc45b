// The anomaly commands: training (from a reviewed dataset, from ticked folders, from the
// products of a folder dataset), the heat-map check, the folder scan, and product sets.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "anomaly/folder_scan.h"
#include "anomaly/heatmap_check.h"
#include "anomaly/product_set.h"
#include "anomaly/product_training.h"
#include "core/error.h"
#include "core/text.h"
#include "datasets/layouts.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/events.h"
#include "ipc/training_job.h"
#include "models/lookup.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// All three trainings report on this event, but the payload differs: train_anomaly sends
// AnomalyProgress, the other two send ProductProgress. A listener has to cope with both.
constexpr const char* kTrainEvent = "zorq://train";

std::string trim(std::string_view text) { return std::string(trim_unicode(text)); }

// The output folder of a training, refused when it holds something other than a model.
fs::path checked_output(const ProjectRoots& roots, const std::string& out, const char* empty_text) {
  const fs::path folder = output_folder(roots, trimmed_out(out, empty_text));
  check_output_folder(folder, anomaly::folder_can_hold_model, true);
  return folder;
}

// Only the split is set here; the other settings keep their defaults. A missing group is read as
// group 0.
anomaly::AnomalyTrainSettings settings_with(std::optional<int64_t> group) {
  anomaly::AnomalyTrainSettings s;
  s.split = datasets::SplitGrouping::from_group(group.value_or(0));
  return s;
}

void set_augment(anomaly::AnomalyTrainSettings& s, const std::optional<std::string>& text) {
  s.augment = imaging::parse_augment_spec(text.value_or(""));
}

// The reply carries the folder as the caller wrote it, trimmed but not resolved. product_reply
// does the same and adds the resolved folder as "dir".
Json with_model_param(Json reply, const std::string& out) {
  reply["model_param"] = trim(out);
  return reply;
}

Json product_reply(const anomaly::ProductTrainResult& r, const std::string& out, const fs::path& dir) {
  Json list = Json::array();
  for (const auto& p : r.products) {
    Json j = Json::object();
    j["name"] = p.name;
    // Kept in a variable because begin and end must come from the same object, which has to live
    // through the loop. The summary's fields land beside "name" in one flat object, so a summary
    // field with that key would replace the product's name.
    const Json fields = p.summary.to_json();
    for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
    list.push_back(std::move(j));
  }
  Json reply = Json::object();
  reply["products"] = std::move(list);
  reply["set"] = r.set;
  reply["model_param"] = trim(out);
  reply["dir"] = path_json(dir);
  return reply;
}

// The run options serve only to carry the project and its roots to the lookup; everything else in
// them stays as make() set it.
fs::path resolve_model(const ProjectRoots& roots, const std::string& text) {
  runtime::RunOptions options = runtime::RunOptions::make();
  options.project = roots.project;
  options.roots = roots.roots;
  return models::resolve_model_path(options, trim(text));
}

Json train_anomaly(const Args& args, CommandContext& ctx) {
  // Taken as written, neither trimmed nor joined to the project folder, unlike the folder
  // arguments of the other commands.
  const fs::path dataset(args.text("datasetDir"));
  const std::string out = args.text("out");
  const auto project_path = args.opt_text("projectPath");
  anomaly::AnomalyTrainSettings settings = settings_with(args.opt_i64("group"));
  set_augment(settings, args.opt_text("augment"));
  // The arguments are read before the job is made, so a missing key or a wrong type refuses the
  // command before any job starts. The job must stay in scope until the training returns, since
  // the training works with its cancel flag.
  TrainingJob job(ctx.state, JobKind::Trainer);
  const ProjectRoots roots = ctx.state.project_roots(project_path);
  const fs::path folder = checked_output(roots, out, "choose a folder for the model");
  const fs::path backbone = find_anomaly_backbone(roots);
  const auto emit = job_progress(ctx.events, kTrainEvent);
  const anomaly::AnomalyTrainSummary s = anomaly::train_anomaly_from_dataset(
      dataset, backbone, std::string(kAnomalyBackbone), folder, settings,
      [&](const anomaly::AnomalyProgress& p) { emit(p.to_json()); }, job.cancel());
  // The folder now holds a single model, so a products file from an earlier product set must not
  // stay beside it. This comes after the training, so one that throws does not reach the removal.
  anomaly::remove_products_file(folder);
  return with_model_param(s.to_json(), out);
}

Json train_anomaly_folder(const Args& args, CommandContext& ctx) {
  const std::string root_text = args.text("folder");
  const std::vector<std::string> ticked = args.texts("folders");
  const bool per_product = args.boolean("perProduct");
  const std::string out = args.text("out");
  const auto augment = args.opt_text("augment");
  const auto project_path = args.opt_text("projectPath");
  // This command takes no "group" argument, so the split is always the one for group 0.
  anomaly::AnomalyTrainSettings settings = settings_with(std::nullopt);
  set_augment(settings, augment);
  TrainingJob job(ctx.state, JobKind::Trainer);
  const ProjectRoots roots = ctx.state.project_roots(project_path);
  const fs::path folder = checked_output(roots, out, "choose a folder for the model");
  const fs::path backbone = find_anomaly_backbone(roots);
  // Joining with / keeps the right side alone when it is absolute, so both forms work: with the
  // project in /work/p, "parts/a" gives /work/p/parts/a, while "/data/a" stays /data/a. Trimming
  // comes first because a leading space would make an absolute path relative.
  const fs::path root = roots.project / fs::path(trim(root_text));
  const auto emit = job_progress(ctx.events, kTrainEvent);
  const auto result = anomaly::train_products_from_folders(
      root, ticked, per_product, backbone, std::string(kAnomalyBackbone), folder, settings,
      [&](const anomaly::ProductProgress& p) { emit(p.to_json()); }, job.cancel());
  return product_reply(result, out, folder);
}

Json train_anomaly_dataset(const Args& args, CommandContext& ctx) {
  const std::string dataset_text = args.text("folder");
  const auto good_names = args.opt_text("goodNames");
  const auto bad_names = args.opt_text("badNames");
  const std::vector<std::string> wanted = args.texts("products");
  const std::string out = args.text("out");
  const auto project_path = args.opt_text("projectPath");
  TrainingJob job(ctx.state, JobKind::Trainer);
  const ProjectRoots roots = ctx.state.project_roots(project_path);
  const fs::path folder = checked_output(roots, out, "choose a folder for the model");
  const datasets::FolderNames names = datasets::folder_names(good_names.value_or(""), bad_names.value_or(""));
  const fs::path dataset = roots.project / fs::path(trim(dataset_text));
  const datasets::DatasetScan scan = datasets::scan_dataset(dataset, names);
  std::vector<anomaly::ProductPictures> products;
  for (auto& [name, pictures] : datasets::pictures_by_product(scan, wanted)) {
    // Every chosen product is counted before the training starts, so one product with too few
    // pictures refuses the whole command and no model is trained. A product without a name is
    // called "the dataset" in the message.
    if (pictures.size() < anomaly::kMinTrainPictures)
      throw Error(fmt::format("{} has only {} to train on; at least {} are needed",
                              name.empty() ? std::string("the dataset") : name,
                              count_text(pictures.size(), "good picture", "good pictures"), anomaly::kMinTrainPictures));
    products.push_back({name, pictures});
  }
  const fs::path backbone = find_anomaly_backbone(roots);
  const auto emit = job_progress(ctx.events, kTrainEvent);
  // Trains on the pictures gathered above instead of scanning again. The settings are the defaults
  // with group 0, as this command reads neither "group" nor "augment".
  const auto result = anomaly::train_product_set(
      products, display_path(dataset), backbone, std::string(kAnomalyBackbone), folder, settings_with(std::nullopt),
      [&](const anomaly::ProductProgress& p) { emit(p.to_json()); }, job.cancel());
  return product_reply(result, out, folder);
}

Json heatmap_check(const Args& args, CommandContext& ctx) {
  const std::string dataset_text = args.text("folder");
  const std::string model_text = args.text("model");
  const std::vector<std::string> products = args.texts("products");
  const auto project_path = args.opt_text("projectPath");
  // An analysis goes through TrainingJob like a training does, and gets its stop request the same
  // way, through job.cancel().
  TrainingJob job(ctx.state, JobKind::Analysis);
  const ProjectRoots roots = ctx.state.project_roots(project_path);
  const fs::path dataset = roots.project / fs::path(trim(dataset_text));
  // There are no "goodNames" or "badNames" here, so only the default folder names are recognised,
  // even if the model was trained with others.
  const datasets::DatasetScan scan = datasets::scan_dataset(dataset, datasets::default_folder_names());
  const fs::path model = resolve_model(roots, model_text);
  const fs::path backbone = find_anomaly_backbone(roots);
  // The cache lies in the application's data folder, not in the project.
  const fs::path cache = ctx.state.data_dir() / "cache" / "heatmap-check";
  const auto emit = job_progress(ctx.events, "zorq://heatmap");
  const anomaly::HeatmapReport report = anomaly::run_heatmap_check(
      scan, products, model, backbone, cache, infer::DeviceChoice::automatic(),
      [&](const anomaly::HeatmapProgress& p) { emit(p.to_json()); }, job.cancel());
  // Paths go through path_json so one that is not UTF-8 refuses the reply instead of mangling it.
  path_json(report.out);
  // The results are dropped on purpose: only a throw matters, and it has to come before the reply
  // is built.
  for (const auto& p : report.products)
    for (const auto& e : p.examples) path_json(e.picture), path_json(e.overlay);
  return report.to_json();
}

// Makes no TrainingJob, so a folder can be listed while a training is going on.
Json anomaly_scan_folder(const Args& args, CommandContext& ctx) {
  const std::string folder = args.text("folder");
  const ProjectRoots roots = ctx.state.project_roots(args.opt_text("projectPath"));
  Json list = Json::array();
  for (const auto& f : anomaly::list_picture_folders(roots.project / fs::path(trim(folder)))) list.push_back(f.to_json());
  return list;
}

// [[a, b], ...] with exactly two elements each, read by `first` and `second`.
template <class A, class B>
std::vector<std::pair<A, B>> pairs_of(const Args& args, std::string_view key, A (*first)(const Json&),
                                      B (*second)(const Json&)) {
  const Json list = args.value(key);
  // args.value lets null through, so a null list is refused here by its type and not as a missing
  // key.
  if (!list.is_array()) args.fail(key, fmt::format("invalid type: {}, expected a sequence", describe_json(list)));
  std::vector<std::pair<A, B>> out;
  for (const Json& item : list) {
    if (!item.is_array() || item.size() != 2)
      args.fail(key, fmt::format("invalid type: {}, expected a tuple of size 2", describe_json(item)));
    // The element readers throw with an empty key, so the reason is thrown again under the list's
    // key. One bad pair refuses the whole list: in [["a", 0.5], ["b", "x"]] the second pair fails
    // and the first is not used.
    try {
      out.emplace_back(first(item[0]), second(item[1]));
    } catch (const ArgError& e) {
      args.fail(key, e.reason());
    }
  }
  return out;
}

// weakly_canonical follows links and accepts a path whose last parts do not exist yet, so
// /m/x/../set and /m/set compare equal. It gives an empty path on failure, and two failures would
// look like the same folder; so if either fails, both are compared by their normalised text.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
  return (ec1 || ec2) ? a.lexically_normal() == b.lexically_normal() : ca == cb;
}

Json anomaly_combine(const Args& args, CommandContext& ctx) {
  const std::string out = args.text("out");
  const auto pairs = pairs_of<std::string, std::string>(args, "products", read::text, read::text);
  const ProjectRoots roots = ctx.state.project_roots(args.opt_text("projectPath"));
  const std::string trimmed = trimmed_out(out, "choose a folder for the product set");
  const fs::path folder = output_folder(roots, trimmed);
  // A product set has its own test of what the folder may already hold, different from the one the
  // trainings use.
  check_output_folder(folder, anomaly::folder_can_hold_product_set, true);
  std::vector<std::pair<std::string, fs::path>> products;
  // Model folders are joined to the project directly and do not go through resolve_model, so they
  // must be paths.
  for (const auto& [name, model] : pairs) products.emplace_back(trim(name), roots.project / fs::path(trim(model)));
  // Writing the set there would delete that product's own model files.
  for (const auto& [name, model] : products)
    if (same_folder(model, folder))
      throw Error(fmt::format("{} holds the model of product {}: choose another folder for the product set",
                              display_path(folder), name));
  // Reached only once every product has passed the folder check, so a refusal leaves the folder
  // untouched.
  anomaly::combine_product_set(folder, products);
  return trimmed;
}

// pairs_of takes plain function pointers with the exact result type, so reading a float needs this
// wrapper around the double reader.
float border_of(const Json& v) { return float(read::number(v)); }

Json set_product_borders(const Args& args, CommandContext& ctx) {
  const std::string model = args.text("model");
  const auto borders = pairs_of<std::string, float>(args, "borders", read::text, border_of);
  const ProjectRoots roots = ctx.state.project_roots(args.opt_text("projectPath"));
  Json names = Json::array();
  // The reply lists the names that update_product_borders returns, not the names in the request.
  for (const std::string& n : anomaly::update_product_borders(resolve_model(roots, model), borders)) names.push_back(n);
  return names;
}

}  // namespace

// Callers use these texts to reach the commands, so changing one breaks them without a compile
// error.
void add_anomaly_commands(CommandTable& table) {
  table.add("train_anomaly", RunsOn::Task, train_anomaly);
  table.add("train_anomaly_folder", RunsOn::Task, train_anomaly_folder);
  table.add("train_anomaly_dataset", RunsOn::Task, train_anomaly_dataset);
  table.add("heatmap_check", RunsOn::Task, heatmap_check);
  table.add("anomaly_scan_folder", RunsOn::Task, anomaly_scan_folder);
  table.add("anomaly_combine", RunsOn::Task, anomaly_combine);
  table.add("set_product_borders", RunsOn::Task, set_product_borders);
}

}  // namespace zorq::ipc
