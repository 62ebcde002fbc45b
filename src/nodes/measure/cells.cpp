/*
 * Helpers for blocks that measure pictures and compare them with a table. One part pairs a picture
 * with a mask of its valid area through the number in its file name; another reads a reference CSV
 * into a header and rows and turns its fields into numbers; the rest writes result files and
 * rounds values. Unusable files throw an Error, while fields that do not parse come back as
 * nullopt for the caller to handle.
 */
#include "nodes/measure/cells.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/util.h"
#include "io/inspection.h"
#include "media/pairing.h"
#include "nodes/logic/logic.h"
#include "runtime/build_context.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace fs = std::filesystem;

ParamSpec valid_folder_param() {
  return ParamSpec::path("valid_folder", "Valid areas folder (optional)", "", true)
      .help("Masks of the area to measure (white), paired by the number in the file name; empty = the whole picture");
}

ParamSpec valid_files_param() { return ParamSpec::text("valid_files", "Valid area files", "gt_region*.png"); }

ParamSpec results_param(std::string help) {
  ParamSpec results = ParamSpec::path("results", "Save measures (optional)", "", false).extensions({"csv"}).help(std::move(help));
  // The pointer can be followed because ParamSpec::path has just made this a path parameter.
  results.kind.as<ParamKind::Path>()->save = true;
  return results;
}

// A field of only white space counts as empty, so no file is asked for.
std::optional<fs::path> results_path_param(const runtime::BuildContext& b) {
  if (trim_unicode(b.view().text("results")).empty()) return std::nullopt;
  return b.path_param("results");
}

PictureKey picture_key(const Frame& frame) {
  return {frame.picture_name ? lossy_utf8(*frame.picture_name) : std::string(),
          media::picture_number(frame.picture_name.get())};
}

// No result means that the whole picture is measured. That happens without a message when no
// folder is set or the picture has no number, and with a warning when the folder has no mask for
// that number.
std::optional<std::vector<uint8_t>> valid_area_of(runtime::NodeContext& ctx, const std::optional<FilesByNumber>& areas,
                                                  const PictureKey& picture, uint32_t width, uint32_t height) {
  if (!areas || !picture.number) return std::nullopt;
  const auto found = areas->find(*picture.number);
  if (found != areas->end()) return media::load_matching_mask(found->second, width, height);
  ctx.log_warn(fmt::format("no valid area for picture '{}'; measuring the whole picture", picture.name));
  return std::nullopt;
}

std::optional<FilesByNumber> valid_areas_param(const runtime::BuildContext& b) {
  if (trim_unicode(b.view().text("valid_folder")).empty()) return std::nullopt;
  const fs::path folder = b.path_param("valid_folder");
  const std::string& pattern = b.view().text("valid_files");
  FilesByNumber files = media::files_by_number(folder, pattern);
  // A folder was asked for, so finding no masks is an error here; otherwise each numbered picture
  // would just be measured whole with a warning.
  if (files.empty()) throw Error(fmt::format("no files matching '{}' in {}", pattern, display_path(folder)));
  return files;
}

// The first line that is not blank is the header. Rows keep the fields they have, so a row can be
// shorter than the header and an index from find_column must be checked against it.
ReferenceCsv read_reference_csv(const fs::path& path) {
  const std::string bytes = context_cannot_read(path, [&] { return read_file_bytes(path, DOCUMENT_FILE_LIMIT); });
  if (!valid_utf8(bytes)) throw Error("cannot read " + display_path(path), Error("it is not UTF-8 text"));
  ReferenceCsv out;
  bool have_header = false;
  size_t start = 0;
  const std::string_view text = bytes;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // After a last line without a line feed this lies past the end, which ends the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode(line).empty()) continue;
    std::vector<std::string> fields = parse_csv_line(line);
    if (!have_header) {
      for (std::string& f : fields) f = lower_unicode(trim_unicode(f));
      out.header = std::move(fields);
      have_header = true;
    } else {
      out.rows.push_back(std::move(fields));
    }
  }
  if (!have_header) throw Error(fmt::format("{} is empty", display_path(path)));
  return out;
}

// The comparison is exact and read_reference_csv lower-cases the header, so the name must be given
// in lower case. Of duplicate columns the first wins.
std::optional<size_t> find_column(const std::vector<std::string>& header, std::string_view name) {
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  return std::nullopt;
}

std::optional<uint64_t> parse_picture_number(std::string_view field) {
  field = trim_unicode(field);
  // from_chars takes no plus sign, so one is removed: "+12" gives 12. "-3", "12a" and numbers
  // beyond 64 bits give nullopt.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal(std::string_view field) {
  field = trim_unicode(field);
  // The plus stays when another sign follows, so "+-5" is refused instead of being read as -5.
  if (field.size() > 1 && field.front() == '+' && field[1] != '-' && field[1] != '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return v;
}

void write_results_file(const fs::path& path, std::string_view text) {
  const fs::path folder = path.parent_path();
  // A bare file name has no parent folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error("cannot create " + display_path(folder), Error(ec.message()));
  }
  write_file_atomic(path, text);
}

// The inspection log's rule: quoted as CSV, and guarded against being taken for a formula.
std::string table_text(std::string_view text) { return io::quote_csv_field(text); }

// Halves go away from zero: 0.125 with 2 decimals becomes 12.5, then 13, then 0.13.
double round_to(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

}  // namespace zorq::nodes
