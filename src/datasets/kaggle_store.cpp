/*
 * Keeps track of the downloaded datasets through the marker, a small JSON text inside a version
 * folder. Reading a marker gives the folder with its metadata; listing walks
 * kaggle/owner/dataset/version and takes the folders whose marker parses. A reference typed by the
 * user is cut down to checked owner and dataset names before deletion builds a path from them.
 * Listing first sweeps up deletions that were cut short, and the suggestions for a mistyped name
 * start from that list.
 */
#include "datasets/kaggle_store.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "models/removal.h"

namespace zorq::datasets {
namespace fs = std::filesystem;
using kaggle::Info;
using kaggle::Record;

namespace {

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file sets the failure state on s, not on in, so it comes back as an empty string;
  // none means the file could not be opened or read.
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// Accepts "current" or "v" with ASCII digits, so the name that delete_kaggle_dataset appends to a
// path holds no separator and no dots. A bare "v" is refused.
bool is_version_name(std::string_view n) {
  if (n == "current") return true;
  if (n.size() < 2 || n[0] != 'v') return false;
  return std::all_of(n.begin() + 1, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ref_help() {
  return fmt::format("give the dataset as owner/dataset, e.g. mvtec/anomaly-detection, or paste its {} address",
                     kKaggleDomain);
}

// A null value leaves its field empty, and no key is demanded here. A node that is no object gives
// none, which parse_kaggle_marker turns into an error.
std::optional<Info> read_info(const JsonText& doc, const JsonNode& node) {
  if (node.type != JsonNode::Type::Object) return std::nullopt;
  Info info;
  RecordReader r(doc, node, "info");
  r.read([&](const JsonMember& m) {
    const bool null = m.value.type == JsonNode::Type::Null;
    if (m.key == "title") info.title = null ? std::nullopt : std::optional(doc.string(m.value));
    else if (m.key == "license") info.license = null ? std::nullopt : std::optional(doc.string(m.value));
    else if (m.key == "bytes") info.bytes = null ? std::nullopt : std::optional(doc.u64(m.value));
    else if (m.key == "version") info.version = null ? std::nullopt : std::optional(doc.u64(m.value));
    else return false;
    return true;
  });
  return info;
}

}  // namespace

Json downloaded_dataset_json(const DownloadedDataset& d) {
  Json j = Json::object();
  j["dataset"] = d.dataset;
  j["folder"] = d.folder;
  j["title"] = opt_json(d.title);
  j["license"] = opt_json(d.license);
  j["files"] = d.files;
  j["bytes"] = d.bytes;
  j["downloaded"] = d.downloaded;
  j["path"] = d.path.string();
  return j;
}

// "." and ".." are made of allowed characters but would step through the folder tree, so they are
// refused by name. A slash is not in the set, so an accepted name stays one path component.
bool valid_kaggle_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Whatever stands before the hub's domain is dropped, so a pasted address works with or without a
// scheme. After the domain, "datasets/owner/name/data?x=1" loses "datasets/", then the query,
// leaving "owner/name/data"; the first slash ends the owner and the next one ends the name, so
// "data" is ignored. Text without a slash, or with a part that valid_kaggle_name refuses, throws
// the help text.
KaggleRef parse_kaggle_ref(std::string_view text) {
  std::string_view t = trim_unicode(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  const std::string domain = std::string(kKaggleDomain) + "/";
  if (const size_t at = t.find(domain); at != std::string_view::npos) {
    t = t.substr(at + domain.size());
    while (t.starts_with("datasets/")) t.remove_prefix(9);
  }
  if (const size_t cut = t.find_first_of("?#"); cut != std::string_view::npos) t = t.substr(0, cut);
  const size_t slash = t.find('/');
  if (slash == std::string_view::npos) throw Error(ref_help());
  const std::string_view owner = t.substr(0, slash);
  std::string_view rest = t.substr(slash + 1);
  const std::string_view name = rest.substr(0, rest.find('/'));
  if (!valid_kaggle_name(owner) || !valid_kaggle_name(name)) throw Error(ref_help());
  return {std::string(owner), std::string(name)};
}

// Counts insertions, deletions and replacements in code points, so an accented letter stored in
// two bytes is one edit. A single row is kept: before row[j] is overwritten it holds the value
// from above, and diag holds the one above and to the left. For "ab" and "b" the row goes from 0 1
// to 1 1 to 2 1, so the distance is 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  const std::vector<uint32_t> x = utf8_code_points(a), y = utf8_code_points(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t old = row[j];
      row[j] = std::min({row[j - 1] + 1, old + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = old;
    }
  }
  return row[y.size()];
}

std::string write_kaggle_marker(const Record& r) {
  Json info = Json::object();
  info["title"] = opt_json(r.info.title);
  info["license"] = opt_json(r.info.license);
  info["bytes"] = opt_json(r.info.bytes);
  info["version"] = opt_json(r.info.version);
  Json j = Json::object();
  j["dataset"] = r.dataset;
  j["version"] = opt_json(r.version);
  j["info"] = std::move(info);
  j["files"] = r.files;
  j["downloaded"] = r.downloaded;
  return dump_json(j, 2);
}

// Any failure, be it bad JSON, a wrong type or a missing key, gives none, so callers treat a
// damaged marker like an absent one.
std::optional<Record> parse_kaggle_marker(std::string_view text) {
  try {
    const JsonText doc = JsonText::parse(text);  // a byte-order mark is an error here
    Record rec;
    std::optional<Info> info;
    RecordReader r(doc, doc.root(), "a marker");
    r.read([&](const JsonMember& m) {
      if (m.key == "dataset") rec.dataset = doc.string(m.value);
      else if (m.key == "version")
        rec.version = m.value.type == JsonNode::Type::Null ? std::nullopt : std::optional(doc.u64(m.value));
      else if (m.key == "info") {
        info = read_info(doc, m.value);
        if (!info) doc.invalid_type(m.value, "an object");
      } else if (m.key == "files") rec.files = doc.u64(m.value);
      else if (m.key == "downloaded") rec.downloaded = doc.string(m.value);
      else return false;
      return true;
    });
    // Has to come before *info is read, which is empty when the marker had no "info" key.
    // "version" is not demanded, because a copy in "current" may have no number.
    for (const char* key : {"dataset", "info", "files", "downloaded"}) r.require(key);
    rec.info = std::move(*info);
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<fs::path, Info>> read_kaggle_marker(fs::path folder) {
  const auto text = read_whole(folder / kKaggleMarker);
  if (!text) return std::nullopt;
  auto rec = parse_kaggle_marker(*text);
  if (!rec) return std::nullopt;
  return std::pair{std::move(folder), std::move(rec->info)};
}

uint64_t folder_size(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  uint64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Does not follow links, so a link back to a parent folder can't make the recursion endless,
    // and files outside the folder are not counted.
    const fs::file_status st = it->symlink_status(e2);
    if (e2) continue;
    if (fs::is_directory(st)) {
      total += folder_size(it->path());
    } else if (fs::is_symlink(st)) {
      // The link itself: the length of its target text, as lstat reports it.
      const fs::path target = fs::read_symlink(it->path(), e2);
      if (!e2) total += target.native().size();
    } else {
      const uintmax_t n = it->file_size(e2);
      if (!e2) total += n;
    }
  }
  return total;
}

std::vector<fs::path> list_dir_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (fs::is_directory(it->path(), e2)) out.push_back(it->path());
  }
  return out;
}

// Removes as much as it can: after a failed entry it goes on with the others and returns false,
// with the first error kept in ec. A path that does not exist counts as removed.
bool remove_tree_no_follow(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return !ec;
  }
  bool ok = true;
  if (fs::is_directory(st)) {
    // symlink_status said "folder", so this is a real folder: its entries are looked at with
    // symlink_status again and links are removed as links.
    std::error_code e2;
    fs::directory_iterator it(path, e2), end;
    for (; !e2 && it != end; it.increment(e2)) {
      std::error_code e3;
      if (!remove_tree_no_follow(it->path(), e3)) {
        ok = false;
        if (!ec) ec = e3;
      }
    }
    if (e2) {
      ok = false;
      if (!ec) ec = e2;
    }
  }
  std::error_code e4;
  // Deletes a link itself, not what it points to, and a folder only when it is empty. If an entry
  // above could not be removed this fails as well, and ec keeps the entry's error as the more
  // telling one.
  fs::remove(path, e4);
  if (e4) {
    if (!ec) ec = e4;
    return false;
  }
  return ok;
}

std::vector<DownloadedDataset> downloaded_kaggle_datasets(const fs::path& datasets_dir) {
  std::vector<DownloadedDataset> out;
  const fs::path root = datasets_dir / "kaggle";
  for (const fs::path& owner : list_dir_entries(root)) {
    for (const fs::path& dataset : list_dir_entries(owner)) {
      // Deletions cut short go now; a look-alike folder of the user's stays, unlisted.
      models::sweep_deletion_folders(dataset);
      for (const fs::path& version : list_dir_entries(dataset)) {
        const std::string name = valid_utf8(version.filename().string()) ? version.filename().string() : "";
        // A folder still being deleted may hold a readable marker, so it is passed over by name
        // before the marker is looked at.
        if (name.ends_with(".deleting")) continue;
        const auto text = read_whole(version / kKaggleMarker);
        if (!text) continue;
        auto rec = parse_kaggle_marker(*text);
        if (!rec) continue;
        DownloadedDataset d;
        d.dataset = rec->dataset;
        d.folder = name;
        d.title = rec->info.title;
        d.license = rec->info.license;
        d.files = rec->files;
        d.bytes = folder_size(version);
        d.downloaded = rec->downloaded;
        d.path = version;
        out.push_back(std::move(d));
      }
    }
  }
  // Newest first, by comparing the times as text. This works for what rfc3339_utc writes, as the
  // fields run from year to fraction and "+" sorts before "." and the digits, so a shorter
  // fraction comes out as the earlier time.
  std::stable_sort(out.begin(), out.end(),
                   [](const DownloadedDataset& a, const DownloadedDataset& b) { return a.downloaded > b.downloaded; });
  return out;
}

void delete_kaggle_dataset(const fs::path& datasets_dir, std::string_view dataset, std::string_view folder) {
  const KaggleRef ref = parse_kaggle_ref(dataset);
  if (!is_version_name(folder)) throw Error(fmt::format("{} is not a downloaded version", folder));
  const fs::path dataset_dir = datasets_dir / "kaggle" / ref.owner / ref.dataset;
  const fs::path version = dataset_dir / std::string(folder);
  std::error_code ec;
  // The marker must be a regular file and not a link, so a folder that merely has a version's name
  // is not deleted.
  if (!fs::is_regular_file(fs::symlink_status(version / kKaggleMarker, ec)))
    throw Error(fmt::format("{}/{} ({}) is not in the downloaded datasets", ref.owner, ref.dataset, folder));
  const bool whole = models::remove_through_deletion_folder(
      version, [&] { return fmt::format("cannot delete {}/{}: is a program using its files?", ref.owner, ref.dataset); });
  if (!whole)
    throw Error(fmt::format("deleted {}/{} only partly; the rest goes next time the list is shown", ref.owner,
                            ref.dataset));
  fs::remove(dataset_dir, ec);  // only when empty
  fs::remove(datasets_dir / "kaggle" / ref.owner, ec);
}

std::vector<std::string> kaggle_suggestions_filter(const std::vector<std::string>& names, std::string_view wanted,
                                                   std::string_view dataset) {
  const std::string suffix = "/" + std::string(dataset);
  std::vector<std::string> out;
  for (const std::string& d : names) {
    if (d == wanted) continue;
    // For wanted "anna/cars", "ana/cars" passes with distance 1, and "somebody/cars" passes
    // because the dataset part is the same.
    if (edit_distance(d, wanted) <= 3 || d.ends_with(suffix)) out.push_back(d);
  }
  std::sort(out.begin(), out.end());
  // A dataset with several versions on disk appears once per version in names. unique drops
  // neighbours only, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> similar_downloaded_datasets(const fs::path& datasets_dir, std::string_view owner,
                                                     std::string_view dataset) {
  std::vector<std::string> names;
  for (const DownloadedDataset& d : downloaded_kaggle_datasets(datasets_dir)) names.push_back(d.dataset);
  return kaggle_suggestions_filter(names, fmt::format("{}/{}", owner, dataset), dataset);
}

}  // namespace zorq::datasets
