// The evaluation views' commands: the results of Evaluate Results and of Evaluate Detections,
// their pictures, and the settings comparison table of the recipe dialog. They only read or
// write files; the blocks replace their files whole, so a read during a run is safe.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "evaluation/report.h"
#include "evaluation/report_read.h"
#include "evaluation/results_folder.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/data_url.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// The folder argument joined to the project's folder (an absolute one stands by itself).
fs::path project_folder(const Args& args, CommandContext& ctx, const std::string& folder) {
  const ProjectRoots roots = ctx.state.project_roots(args.opt_text("projectPath"));
  return roots.project / fs::path(folder);
}

// "dir" first, then the members of the record.
Json with_dir(const fs::path& dir, const Json& record) {
  Json out = Json::object();
  out["dir"] = path_json(dir);
  for (const auto& [key, value] : record.items()) out[key] = value;
  return out;
}

Json evaluation_read(const Args& args, CommandContext& ctx) {
  const fs::path dir = project_folder(args, ctx, args.text("folder"));
  return with_dir(dir, evaluation::results_json(evaluation::read_evaluation_results(dir)));
}

// The report file writes a whole float without a fraction ("1"); a reply writes every number
// field with one ("1.0"), so only the counts stay whole.
void floats_outside_counts(Json& j, bool counts) {
  static const std::set<std::string, std::less<>> kCounts = {
      "pictures", "unlabelled", "labelled", "predicted", "found", "missed", "phantom", "wrong_class", "misplaced", "sizes"};
  if (j.is_object()) {
    for (auto& item : j.items()) floats_outside_counts(item.value(), counts || kCounts.count(item.key()) > 0);
  } else if (j.is_array()) {
    for (Json& v : j) floats_outside_counts(v, counts);
  } else if (j.is_number_integer() && !counts) {
    j = json_f32(float(j.get<int64_t>()));
  }
}

Json detection_results_read(const Args& args, CommandContext& ctx) {
  const fs::path dir = project_folder(args, ctx, args.text("folder"));
  const evaluation::Report report = evaluation::read_detection_report(dir);
  Json record = Json::parse(evaluation::encode_detection_report(report));
  floats_outside_counts(record, false);
  return with_dir(dir, record);
}

// Whether `path`, with links resolved, still lies in `folder` (or is the folder itself).
bool inside(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return true;  // nothing to resolve: the read fails on its own
  const fs::path full = fs::weakly_canonical(path, ec);
  if (ec) return true;
  const auto [end, unused] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  return end == base.end();
}

Json evaluation_image(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const std::string picture = args.text("picture");
  const fs::path path = evaluation::results_picture_path(dir, picture);
  // A link inside the folder must not lead the reader out of it either.
  if (!inside(dir, path)) throw Error(fmt::format("`{}` is outside the results folder", picture));
  const std::string bytes = with_context([&] { return fmt::format("cannot read {}", display_path(path)); },
                                         [&] { return read_file_bytes(path, DOCUMENT_FILE_LIMIT); });
  return jpeg_data_url({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Json save_comparison(const Args& args, CommandContext& ctx) {
  std::string out = args.text("out");
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!out.empty() && ws(out.back())) out.pop_back();
  size_t lead = 0;
  while (lead < out.size() && ws(out[lead])) ++lead;
  const std::string csv = args.text("csv");
  const fs::path folder = project_folder(args, ctx, out.substr(lead));
  const fs::path file = folder / "comparison.csv";
  const auto fail = [&](const std::string& reason) {
    return Error(fmt::format("cannot write {}: {}", display_path(file), reason));
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw fail(ec.message());
  // Written in place: the table is opened in spreadsheets that hold the name, not a handle.
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  if (!f || !f.write(csv.data(), std::streamsize(csv.size())) || !f.flush())
    throw fail(std::error_code(errno, std::generic_category()).message());
  return path_json(file);
}

}  // namespace

void add_evaluation_commands(CommandTable& table) {
  table.add("evaluation_read", RunsOn::Task, evaluation_read);
  table.add("detection_results_read", RunsOn::Task, detection_results_read);
  table.add("evaluation_image", RunsOn::Task, evaluation_image);
  table.add("save_comparison", RunsOn::Task, save_comparison);
}

}  // namespace zorq::ipc
