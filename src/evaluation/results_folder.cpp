// "results.json", "results.csv" and "pictures" of a results folder: written by the Evaluate
// Results block from its thread, read at any moment by the evaluation commands.
#include "evaluation/results_folder.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"

namespace zorq::evaluation {

namespace fs = std::filesystem;

namespace {

// Thirteen columns in the order in which results_csv prints its values. Nothing ties the two
// together by name, so a column added or moved here needs the same change in the format string and
// the arguments there.
constexpr std::string_view kCsvHeader =
    "part,truth,score_a,verdict_a,score_b,verdict_b,picture,product,recognised,class_a,confidence_a,class_b,"
    "confidence_b\n";

// Absent values are left out, not written as null. An object with no keys can result, and
// read_judged turns it back into a Judged without values, which stays distinct from a side that is
// absent.
Json judged_json(const Judged& j) {
  Json out = Json::object();
  if (j.score) out["score"] = json_f32(*j.score);
  if (j.verdict) out["verdict"] = *j.verdict;
  if (j.class_name) out["class"] = *j.class_name;
  if (j.confidence) out["confidence"] = json_f32(*j.confidence);
  return out;
}

// Absent gives an empty cell, so a missing score cannot be taken for 0.0000; a score of 0.5 prints
// as "0.5000".
std::string four_decimals(const std::optional<float>& v) { return v ? fmt::format("{:.4f}", double(*v)) : ""; }

std::string opt_field(const std::optional<std::string>& v) { return v ? results_csv_field(*v) : std::string(); }

// Our own picture files: five or more digits and ".jpg".
bool own_picture_name(const std::string& name) {
  // Nine is five digits plus ".jpg". "00007.jpg" passes; "7.jpg" and "photo.jpg" do not, so
  // prepare_results_folder leaves them alone. Longer numbers must pass too, since
  // results_picture_name grows beyond five digits from index 100000 on.
  if (name.size() < 9 || !name.ends_with(".jpg")) return false;
  for (size_t i = 0; i + 4 < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// ---- reading ----

// The fields of a record given as an object (by key) or an array (by place). Unknown keys are
// skipped, a repeated key is an error; null counts as absent.
template <size_t N>
std::array<const JsonNode*, N> record_fields(const JsonText& doc, const JsonNode& node,
                                             const std::array<std::string_view, N>& names, std::string_view what) {
  // Starts as all null pointers, and a null pointer means that the field was not given. The others
  // point into the node tree, so they are valid only as long as the document.
  std::array<const JsonNode*, N> out{};
  if (node.type == JsonNode::Type::Object) {
    for (const JsonMember& m : node.members) {
      for (size_t i = 0; i < N; ++i) {
        if (m.key != names[i]) continue;
        // The slot holds the address of the node, not its value, so a repeat is noticed even when
        // the first value was null.
        if (out[i]) doc.duplicate_field(m);
        out[i] = &m.value;
      }
    }
  } else if (node.type == JsonNode::Type::Array) {
    // Only a longer array is refused here. A shorter one leaves its last slots null, and the
    // caller decides through required() or present() whether that is acceptable.
    if (node.items.size() > N) doc.invalid_value(node, fmt::format("{} with {} elements", what, N));
    for (size_t i = 0; i < node.items.size(); ++i) out[i] = &node.items[i];
  } else {
    doc.invalid_type(node, what);
  }
  return out;
}

// Checks only that the field was given. A JSON null gets past this point and is left to the typed
// read that follows.
const JsonNode& required(const JsonText& doc, const JsonNode& record, const JsonNode* field, std::string_view key) {
  if (!field) doc.missing_field(record, key);
  return *field;
}

bool present(const JsonNode* field) { return field && field->type != JsonNode::Type::Null; }

std::optional<std::string> opt_string(const JsonText& doc, const JsonNode* f) {
  return present(f) ? std::optional<std::string>(doc.string(*f)) : std::nullopt;
}
std::optional<float> opt_f32(const JsonText& doc, const JsonNode* f) {
  return present(f) ? std::optional<float>(doc.f32(*f)) : std::nullopt;
}

// The places in kNames are the indexes into f below and also the order of the array form, so the
// list and the reads must change together.
std::optional<Judged> read_judged(const JsonText& doc, const JsonNode* node) {
  if (!present(node)) return std::nullopt;
  static constexpr std::array<std::string_view, 4> kNames = {"score", "verdict", "class", "confidence"};
  const auto f = record_fields(doc, *node, kNames, "struct Judged");
  return Judged{opt_f32(doc, f[0]), opt_string(doc, f[1]), opt_string(doc, f[2]), opt_f32(doc, f[3])};
}

Row read_row(const JsonText& doc, const JsonNode& node) {
  // This order fixes the meaning of rows stored as arrays: a new name belongs at the end, because
  // inserting one earlier would shift the fields of such rows.
  static constexpr std::array<std::string_view, 9> kNames = {"part",    "source",     "frame", "truth",  "product",
                                                             "recognised", "a",        "b",     "picture"};
  const auto f = record_fields(doc, node, kNames, "struct Row");
  Row row;
  row.part = doc.string(required(doc, node, f[0], "part"));
  row.source = doc.string(required(doc, node, f[1], "source"));
  row.frame = doc.u64(required(doc, node, f[2], "frame"));
  row.truth = opt_string(doc, f[3]);
  row.product = opt_string(doc, f[4]);
  row.recognised = opt_string(doc, f[5]);
  row.a = read_judged(doc, f[6]);
  row.b = read_judged(doc, f[7]);
  row.picture = opt_string(doc, f[8]);
  return row;
}

}  // namespace

// Five digits is a minimum width: index 7 gives "pictures/00007.jpg" and index 123456 gives
// "pictures/123456.jpg". The name uses a forward slash because it is also stored in the row and
// later split by results_picture_path.
std::string results_picture_name(size_t index) { return fmt::format("pictures/{:05}.jpg", index); }

// Text without a comma or quote is returned as it is. Otherwise it is wrapped in quotes and inner
// quotes are doubled: a,"b" becomes "a,""b""".
std::string results_csv_field(std::string_view text) {
  if (text.find_first_of(",\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The keys must match the name lists of parse_results, read_row and read_judged, since those skip
// a key they do not know and a misspelt optional one would vanish without an error.
Json results_json(const Results& r) {
  Json out = Json::object();
  out["format"] = r.format;
  out["created"] = r.created;
  out["running"] = r.running;
  out["border"] = json_f32(r.border);
  out["a_name"] = r.a_name;
  if (r.b_name) out["b_name"] = *r.b_name;
  out["truth_from"] = r.truth_from;
  Json rows = Json::array();
  for (const Row& row : r.rows) {
    Json j = Json::object();
    j["part"] = row.part;
    j["source"] = row.source;
    j["frame"] = row.frame;
    if (row.truth) j["truth"] = *row.truth;
    if (row.product) j["product"] = *row.product;
    if (row.recognised) j["recognised"] = *row.recognised;
    if (row.a) j["a"] = judged_json(*row.a);
    if (row.b) j["b"] = judged_json(*row.b);
    if (row.picture) j["picture"] = *row.picture;
    rows.push_back(std::move(j));
  }
  out["rows"] = std::move(rows);
  return out;
}

std::string results_csv(const Results& r) {
  std::string out(kCsvHeader);
  for (const Row& row : r.rows) {
    // Stands in for a side that was not judged, so its four cells come out empty and the row keeps
    // its thirteen columns.
    const Judged none;
    const Judged& a = row.a ? *row.a : none;
    const Judged& b = row.b ? *row.b : none;
    out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{}\n", results_csv_field(row.part),
                       row.truth.value_or(""), four_decimals(a.score), a.verdict.value_or(""), four_decimals(b.score),
                       b.verdict.value_or(""), row.picture.value_or(""), opt_field(row.product),
                       opt_field(row.recognised), opt_field(a.class_name), four_decimals(a.confidence),
                       opt_field(b.class_name), four_decimals(b.confidence));
  }
  return out;
}

// Only requires that a format is given; read_evaluation_results compares it with RESULTS_FORMAT.
Results parse_results(std::string_view text) {
  const JsonText doc = JsonText::parse(text);
  const JsonNode& root = doc.root();
  static constexpr std::array<std::string_view, 8> kNames = {"format", "created", "running",    "border",
                                                             "a_name", "b_name",  "truth_from", "rows"};
  const auto f = record_fields(doc, root, kNames, "struct Results");
  Results r;
  r.format = doc.string(required(doc, root, f[0], "format"));
  r.created = doc.string(required(doc, root, f[1], "created"));
  r.running = doc.boolean(required(doc, root, f[2], "running"));
  r.border = doc.f32(required(doc, root, f[3], "border"));
  r.a_name = doc.string(required(doc, root, f[4], "a_name"));
  r.b_name = opt_string(doc, f[5]);
  r.truth_from = doc.string(required(doc, root, f[6], "truth_from"));
  for (const JsonNode& row : doc.sequence(required(doc, root, f[7], "rows"))) r.rows.push_back(read_row(doc, row));
  return r;
}

// Makes the folder ready for a new run. The whole listing is checked before anything is removed,
// so a folder refused for its other files is left as it was.
void prepare_results_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path pictures = folder / "pictures";
  // Creating "pictures" creates the missing folders above it too, and a new folder has nothing to
  // check or empty.
  if (!fs::exists(fs::status(folder, ec))) {
    fs::create_directories(pictures, ec);
    if (ec) throw Error("cannot create " + display_path(folder), Error(ec.message()));
    return;
  }
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw Error(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Names of an earlier run are let through so that its folder can be used again. The old
    // "results.json" and "results.csv" are not removed here; they stay until
    // write_evaluation_results replaces them.
    if (name == "pictures" || name == "results.json" || name == "results.csv" || name.ends_with(".partial")) continue;
    throw Error(fmt::format("{} has other files in it; choose an empty or new folder for the results",
                            display_path(folder)));
  }
  // Empty "pictures" of our own files only: nothing is followed through a link and nothing
  // below it is touched, so a folder the user put there keeps its contents.
  const fs::file_status st = fs::symlink_status(pictures, ec);
  // The status was taken without following links, so a link to a folder does not count as a folder
  // here and goes to the other branch.
  if (fs::is_directory(st)) {
    for (fs::directory_iterator p(pictures, ec), end; !ec && p != end; p.increment(ec)) {
      // Separate from ec, which the loop condition tests: one picture that cannot be removed must
      // not end the emptying of the rest.
      std::error_code one;
      if (own_picture_name(p->path().filename().string()) && fs::is_regular_file(p->symlink_status(one)))
        fs::remove(p->path(), one);
    }
  } else if (fs::exists(st) || fs::is_symlink(st)) {
    fs::remove(pictures, ec);  // a file or a link under our name: the link itself, never its target
  }
  // Failures while emptying are dropped; only whether "pictures" can be created decides. A folder
  // that is already there is no error.
  ec.clear();
  fs::create_directories(pictures, ec);
  if (ec) throw Error("cannot create " + display_path(folder), Error(ec.message()));
}

// If the JSON cannot be written, the exception leaves before the table is touched, so the table is
// not renewed without the JSON.
void write_evaluation_results(const fs::path& folder, const Results& results) {
  const fs::path json_path = folder / "results.json";
  const std::string json = dump_json(results_json(results));
  context_cannot_write(json_path, [&] { replace_file(json_path, partial_path(json_path), json); });
  const fs::path csv_path = folder / "results.csv";
  try {
    replace_file(csv_path, partial_path(csv_path), results_csv(results));
  } catch (const std::exception&) {
    // The table is a convenience copy (often open in a spreadsheet); the JSON is what counts.
  }
}

// Changes only the Results in memory and the picture file; the new name reaches "results.json"
// with the next write_evaluation_results.
bool save_results_picture(const fs::path& folder, Results& results, size_t index, std::span<const uint8_t> jpeg) {
  if (index >= results.rows.size()) return false;
  const std::string name = results_picture_name(index);
  const fs::path path = folder / name;
  try {
    replace_file(path, partial_path(path), std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  } catch (const std::exception&) {
    return false;
  }
  // Set only after the file is in place, so a failed save does not make the row point to a picture
  // that was not stored.
  results.rows[index].picture = name;
  return true;
}

Results read_evaluation_results(const fs::path& folder) {
  const fs::path path = folder / "results.json";
  std::string bytes;
  try {
    // A failure to read is reported as no results yet, apart from the parse below, whose failures
    // concern a file that does exist.
    bytes = read_file_bytes(path, DOCUMENT_FILE_LIMIT);
  } catch (const std::exception& e) {
    throw Error(fmt::format("no results in {} yet; run the graph", display_path(folder)), e);
  }
  Results r = context_damaged(path, [&] { return parse_results(bytes); });
  if (r.format != RESULTS_FORMAT) throw Error(fmt::format("{} is not an ZORQ results file", display_path(path)));
  return r;
}

// Works on the text alone, so the picture need not exist. Both slashes separate parts on all
// platforms: "pictures//./a.jpg" gives pictures/a.jpg under the folder, while "../a.jpg", "/a.jpg"
// and "./a.jpg" are refused.
fs::path results_picture_path(const fs::path& folder, std::string_view name) {
  const auto refuse = [&] { return Error(fmt::format("`{}` is outside the results folder", name)); };
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) throw refuse();
  fs::path out = folder;
  size_t start = 0;
  bool first = true;
  // With "<=" a trailing slash yields one last empty part, which is skipped below. The loop ends
  // because start moves to one past the end of the name.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    // On Windows, appending a part with a drive such as "C:" or "D:x" can replace the path built
    // so far, so it is refused at any place in the name.
    const bool drive = part.size() >= 2 && part[1] == ':' &&
                       ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    if (part == ".." || drive || (first && part == ".")) throw refuse();
    first = false;
    if (part.empty() || part == ".") continue;
    out /= fs::path(std::string(part));
  }
  return out;
}

}  // namespace zorq::evaluation
