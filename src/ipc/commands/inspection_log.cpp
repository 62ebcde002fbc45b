// The station view's reading of an inspection log: a day's summary and a kept picture.
#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "io/inspection.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/data_url.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// Kept pictures are small JPEGs; a larger file is no picture of this log.
constexpr uint64_t PICTURE_LIMIT = 256ull << 20;

// The day read with white space around it ignored; a refusal names the text as sent.
io::Date read_date(const std::string& text) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string_view s = text;
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  try {
    return io::parse_log_date(s);
  } catch (const Error& e) {
    const std::string reason = e.causes().empty() ? std::string() : e.causes().front();
    throw Error(fmt::format("`{}` is not a date (YYYY-MM-DD)", text), Error(reason));
  }
}

Json inspection_summary(const Args& args, CommandContext& ctx) {
  const std::string folder = args.text("folder");
  const auto project_path = args.opt_text("projectPath");
  const auto date_text = args.opt_text("date");
  const fs::path dir = ctx.state.project_roots(project_path).project / folder;
  std::optional<io::Date> date;
  if (date_text && !date_text->empty()) date = read_date(*date_text);
  const io::DaySummary summary = io::inspection_day_summary(dir, date);
  Json j = Json::object();
  j["dir"] = path_json(dir);
  Json fields = io::day_summary_json(summary);
  for (auto& [key, value] : fields.items()) j[key] = std::move(value);
  return j;
}

Json inspection_image(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const std::string image = args.text("image");
  const fs::path file = io::inspection_picture_path(dir, image);
  std::string bytes;
  try {
    bytes = read_file_bytes(file, PICTURE_LIMIT);
  } catch (const std::exception& e) {
    throw Error(fmt::format("cannot read {}: {}", display_path(file), error_text(e)));
  }
  return jpeg_data_url(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

void add_inspection_log_commands(CommandTable& table) {
  table.add("inspection_summary", RunsOn::Task, inspection_summary);
  table.add("inspection_image", RunsOn::Task, inspection_image);
}

}  // namespace zorq::ipc
