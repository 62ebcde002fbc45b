/*
 * Turns manifests and label records into JSON text and back, and keeps them as files in a dataset
 * folder. Opening a folder checks the manifest first, then lists the labels and settles marked
 * files under the folder's lock, and then parses the listed labels one by one, counting those that
 * fail. An id leads to its record through "labels/{id}.json", and the record's image field leads
 * on to the picture. The label file also decides whether a marked picture or thumbnail is renamed
 * into place or removed. Writes go to a temporary that then replaces the target.
 */
#include "datasets/dataset.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/log.h"

namespace zorq::datasets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "dataset.json";
constexpr std::string_view kFormat = "zorq-dataset";
// Far above any label or manifest; a larger file is refused rather than read.
constexpr uint64_t kFileLimit = 64ull << 20;

JsonText parse_document(std::string_view text) {
  JsonReadOptions options;
  options.skip_byte_order_marks = true;
  return JsonText::parse(text, options);
}

// A null and an absent key end the same way, as an empty optional; a value of another type goes to
// doc.string.
std::optional<std::string> optional_string(const JsonText& doc, const JsonNode& node) {
  if (node.type == JsonNode::Type::Null) return std::nullopt;
  return doc.string(node);
}

LabelBox read_box(const JsonText& doc, const JsonNode& node) {
  LabelBox box;
  RecordReader reader(doc, node, "struct LabelBox");
  reader.read([&](const JsonMember& m) {
    const std::optional<LabelBoxField> field = label_box_field_visit(m.key);
    if (!field) return false;
    switch (*field) {
      case LabelBoxField::Label: box.label = doc.string(m.value); break;
      case LabelBoxField::ClassId:
        // Null leaves class_id unset, the same as a box without the key; score below follows the
        // same rule.
        if (m.value.type != JsonNode::Type::Null) box.class_id = doc.u32(m.value);
        break;
      case LabelBoxField::Score:
        if (m.value.type != JsonNode::Type::Null) box.score = doc.f32(m.value);
        break;
      case LabelBoxField::X1: box.x1 = doc.f32(m.value); break;
      case LabelBoxField::Y1: box.y1 = doc.f32(m.value); break;
      case LabelBoxField::X2: box.x2 = doc.f32(m.value); break;
      case LabelBoxField::Y2: box.y2 = doc.f32(m.value); break;
    }
    return true;
  });
  // Checked once the whole object has been read, because the members may come in any order.
  // Without it a box lacking a corner would silently keep the default 0.
  for (std::string_view key : {"label", "x1", "y1", "x2", "y2"}) reader.require(key);
  return box;
}

Json box_json(const LabelBox& box) {
  Json j = Json::object();
  j["label"] = box.label;
  // Unset class_id and score are left out of the text, unlike video_s and verdict in record_text,
  // which are written as null. The readers take both forms as unset.
  if (box.class_id) j["class_id"] = *box.class_id;
  if (box.score) j["score"] = json_f32(*box.score);
  j["x1"] = json_f32(box.x1);
  j["y1"] = json_f32(box.y1);
  j["x2"] = json_f32(box.x2);
  j["y2"] = json_f32(box.y2);
  return j;
}

// Puts the id into the path unchecked, so callers must have made sure that it is a plain file
// name.
fs::path label_path(const fs::path& dir, std::string_view id) {
  return dir / fmt::format("labels/{}.json", id);
}

std::string read_bytes(const fs::path& path) {
  std::string bytes = read_file_bytes(path, kFileLimit);
  if (!valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
  return bytes;
}

// The rules of the platform's path parsing: a relative path of plain names only; "." after
// the first name and doubled separators are skipped.
bool stays_inside(std::string_view image) {
  const fs::path p{std::string(image)};
  // A path can have a root without being absolute: on Windows "C:x" has only a root name and "\x"
  // only a root directory. Joined to the dataset folder, either could replace part of it.
  if (p.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  bool first = true;
  for (const fs::path& part : p) {
    const std::string s = part.string();
    // Refused wherever it stands, even in "images/../images/a.png", which would end up inside
    // again. "images/./a.png" passes, while "./images/a.png" is refused by the next test.
    if (s == "..") return false;
    if (s == ".") {
      if (first) return false;
      continue;
    }
    if (s.empty()) continue;  // a trailing separator
    first = false;
  }
  return !first;
}

}  // namespace

std::optional<LabelBoxField> label_box_field_visit(std::string_view key) noexcept {
  if (key == "label") return LabelBoxField::Label;
  if (key == "class_id") return LabelBoxField::ClassId;
  if (key == "score") return LabelBoxField::Score;
  if (key == "x1") return LabelBoxField::X1;
  if (key == "y1") return LabelBoxField::Y1;
  if (key == "x2") return LabelBoxField::X2;
  if (key == "y2") return LabelBoxField::Y2;
  return std::nullopt;
}

// ---- texts ----

std::string manifest_text(const dataset::Manifest& manifest) {
  Json j = Json::object();
  j["format"] = manifest.format;
  j["version"] = manifest.version;
  j["created"] = manifest.created;
  j["classes"] = manifest.classes;
  return dump_json(j, 2);
}

std::string record_text(const dataset::Record& record) {
  Json j = Json::object();
  j["image"] = record.image;
  j["width"] = record.width;
  j["height"] = record.height;
  j["source"] = record.source;
  j["frame"] = record.frame;
  // An unset name is left out, but an unset video_s or verdict is written as null. parse_record
  // reads either form back as an empty optional, so a record without them survives the round trip.
  if (record.name) j["name"] = *record.name;
  j["video_s"] = record.video_s ? json_f64(*record.video_s) : Json(nullptr);
  j["time"] = record.time;
  j["node"] = record.node;
  j["reason"] = record.reason;
  Json boxes = Json::array();
  for (const LabelBox& box : record.boxes) boxes.push_back(box_json(box));
  j["boxes"] = std::move(boxes);
  j["reviewed"] = record.reviewed;
  j["verdict"] = record.verdict ? Json(*record.verdict) : Json(nullptr);
  return dump_json(j, 2);
}

dataset::Manifest parse_manifest(std::string_view text) {
  const JsonText doc = parse_document(text);
  dataset::Manifest m;
  m.classes.clear();
  RecordReader reader(doc, doc.root(), "struct Manifest");
  reader.read([&](const JsonMember& member) {
    if (member.key == "format") {
      m.format = doc.string(member.value);
    } else if (member.key == "version") {
      m.version = doc.u32(member.value);
    } else if (member.key == "created") {
      m.created = doc.string(member.value);
    } else if (member.key == "classes") {
      m.classes = doc.strings(member.value);
    } else {
      return false;
    }
    return true;
  });
  // Manifest starts out with a valid format and version, so without this check an empty object
  // would pass as a version 1 dataset. A missing classes list is accepted and stays empty.
  for (std::string_view key : {"format", "version", "created"}) reader.require(key);
  return m;
}

dataset::Record parse_record(std::string_view text) {
  const JsonText doc = parse_document(text);
  dataset::Record r;
  RecordReader reader(doc, doc.root(), "struct Record");
  reader.read([&](const JsonMember& m) {
    const std::string& k = m.key;
    const JsonNode& v = m.value;
    if (k == "image") {
      r.image = doc.string(v);
    } else if (k == "width") {
      r.width = doc.u32(v);
    } else if (k == "height") {
      r.height = doc.u32(v);
    } else if (k == "source") {
      r.source = doc.string(v);
    } else if (k == "frame") {
      r.frame = doc.u64(v);
    } else if (k == "name") {
      r.name = optional_string(doc, v);
    } else if (k == "video_s") {
      if (v.type == JsonNode::Type::Null) {
        r.video_s.reset();
      } else {
        r.video_s = doc.f64(v);
      }
    } else if (k == "time") {
      r.time = doc.string(v);
    } else if (k == "node") {
      r.node = doc.string(v);
    } else if (k == "reason") {
      r.reason = doc.string(v);
    } else if (k == "boxes") {
      const std::vector<JsonNode>& items = doc.sequence(v);
      r.boxes.reserve(items.size());
      for (const JsonNode& item : items) r.boxes.push_back(read_box(doc, item));
    } else if (k == "reviewed") {
      r.reviewed = doc.boolean(v);
    } else if (k == "verdict") {
      r.verdict = optional_string(doc, v);
    } else {
      return false;
    }
    return true;
  });
  // The other keys may be missing and keep the defaults of Record: no name, video_s or verdict, no
  // boxes, and reviewed false.
  for (std::string_view key : {"image", "width", "height", "source", "frame", "time", "node", "reason"})
    reader.require(key);
  return r;
}

// ---- files ----

fs::path atomic_partial_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.json" gives "a.b.partial". A dot at position 0 belongs to
  // the name, so ".x" does not shrink to an empty stem.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  // The temporary sits beside its target, so the rename stays within one folder. Names that differ
  // only in their extension share one temporary, so writes to "x.json" and "x.png" in the same
  // folder must not overlap.
  return path.parent_path() / (stem + ".partial");
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  // replace_file flushes the content before the rename and removes the temporary on failure.
  context_cannot_write(path, [&] { replace_file(path, atomic_partial_path(path), bytes); });
}

void check_picture_id(std::string_view id) {
  // No path separator is allowed, so the id names a file directly in "labels". Refusing a leading
  // "." rules out "..", and also names starting with ADDING_MARK, so an unsettled label cannot be
  // read as a picture.
  const bool ok = !id.empty() && id.front() != '.' && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!ok) throw Error(fmt::format("`{}` is not a dataset picture id", lossy_utf8(id)));
}

dataset::Manifest read_dataset_manifest(const fs::path& dir) {
  const fs::path file = dir / kManifestName;
  std::string text;
  try {
    text = read_bytes(file);
  } catch (...) {
    // Whatever stops the read, be it a missing file, the size limit or bad UTF-8, is reported
    // under this one message. Text that was read but does not parse is called damaged instead.
    rethrow_with_context(fmt::format("{} is not an ZORQ dataset (no {})", display_path(dir), kManifestName));
  }
  dataset::Manifest m = context_damaged(file, [&] { return parse_manifest(text); });
  // The format is compared before the version, because a version number says nothing about a file
  // of another format. After that, versions 0 and 1 are accepted.
  if (m.format != kFormat)
    throw Error(fmt::format("{} is not an ZORQ dataset (format `{}`)", display_path(dir), m.format));
  if (m.version >= 2)
    throw Error(fmt::format("{} was made by a newer ZORQ (dataset version {}); update ZORQ to open it",
                            display_path(dir), m.version));
  return m;
}

void write_dataset_manifest(const fs::path& dir, const dataset::Manifest& manifest) {
  // No lock is taken here: a caller that changes a manifest it has read holds lock_dataset_folder
  // from the read to this write.
  write_file_atomically(dir / kManifestName, manifest_text(manifest));
}

namespace {
// Declared ahead because read_picture_label needs it before its definition. The unnamed namespaces
// of one source file are the same namespace, so both name one function.
dataset::Record read_label(const fs::path& dir, std::string_view id, bool listed_regular);
}  // namespace

// No listing has shown the type of this file, so false selects the ordinary read.
dataset::Record read_picture_label(const fs::path& dir, std::string_view id) { return read_label(dir, id, false); }

void write_picture_label(const fs::path& dir, std::string_view id, const dataset::Record& record,
                         const fs::path& temporary) {
  const fs::path file = label_path(dir, id);
  // A corner written as null would make the label unreadable from then on.
  for (const LabelBox& box : record.boxes) {
    // Only the corners need this, since read_box takes a null score as unset but has no such case
    // for a corner. The test comes before any writing, so a refused record leaves the old label as
    // it was.
    if (!std::isfinite(box.x1) || !std::isfinite(box.y1) || !std::isfinite(box.x2) || !std::isfinite(box.y2))
      throw Error("cannot write " + display_path(file), Error("a box corner is not a finite number"));
  }
  // A temporary named by adding_path carries the mark, so settle_folder can find and remove it
  // after a kill. The default ".partial" name has no mark and is left alone there.
  if (temporary.empty()) {
    write_file_atomically(file, record_text(record));
  } else {
    context_cannot_write(file, [&] { replace_file(file, temporary, record_text(record)); });
  }
}

// ---- adding pictures whole ----

fs::path adding_path(const fs::path& path) {
  return path.parent_path() / fmt::format("{}{}", ADDING_MARK, path.filename().string());
}

namespace {

// settle_dataset_adds for one of its folders; the caller holds the folder's edit lock.
void settle_folder(const fs::path& dir, std::string_view sub) {
  {
    const fs::path folder = dir / sub;
    // Names are gathered first and acted on afterwards, because renaming or removing entries
    // during the walk could change what the iterator still returns.
    std::vector<std::string> marked;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      // symlink_status does not follow links, so a link or a folder whose name starts with the
      // mark is left untouched.
      if (name.starts_with(ADDING_MARK) && fs::is_regular_file(it->symlink_status(type_ec))) marked.push_back(name);
    }
    bool changed = false;
    for (const std::string& name : marked) {
      const std::string rest = name.substr(ADDING_MARK.size());
      const size_t dot = rest.rfind('.');
      // The id is the name without mark and last extension: ".zorq-adding.a.b.png" gives the rest
      // "a.b.png" and the id "a.b", whose record is "labels/a.b.json". A rest without a dot gives
      // an empty id, and the file is removed.
      const std::string id = dot == std::string::npos ? std::string() : rest.substr(0, dot);
      std::error_code exists_ec;
      // Only a picture or thumbnail whose record was written is kept; temporaries never are.
      const bool recorded = std::string_view(sub) != "labels" && !rest.ends_with(".partial") && !id.empty() &&
                            id.front() != '.' && fs::exists(fs::symlink_status(label_path(dir, id), exists_ec)) &&
                            !fs::exists(fs::symlink_status(folder / rest, exists_ec));
      std::error_code step_ec;
      // A marked file whose final name already exists goes to the removal branch, so the file in
      // place is kept. Marked labels go there too, since a label counts only once it has its final
      // name.
      if (recorded) {
        fs::rename(folder / name, folder / rest, step_ec);
      } else {
        fs::remove(folder / name, step_ec);
      }
      // A failed step does not stop the others or the opening of the dataset. The marked name
      // stays and is tried again when the folder is next settled.
      if (step_ec)
        logger("zorq_runtime::dataset")
            ->warn("cannot settle {}: {}", display_path(folder / name), step_ec.message());
      changed = true;
    }
    // One sync serves the whole batch, and a folder without marked names is not synced at all.
    if (changed) sync_folder(folder);
  }
}

// The label folder's ids as read_label_folder gives them, each with whether the listing
// showed a regular file, and whether it holds marked names for settle_dataset_adds.
struct LabelListing {
  std::vector<std::pair<std::string, bool>> ids;
  bool marked = false;
};

LabelListing list_labels(const fs::path& dir) {
  const fs::path folder = dir / "labels";
  LabelListing out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A dataset without a "labels" folder counts as empty; another error must not pass for an
    // empty dataset, so it is thrown.
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw Error("cannot read " + display_path(folder), Error(ec.message()));
  }
  // One level only: nothing below "labels" is entered, so links cannot lead into a cycle.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Tested before the name filter, so a marked temporary that does not end in ".json" is noticed
    // as well. A marked name that does end so also gets into ids, which is why open_dataset lists
    // again after settling the labels.
    if (name.starts_with(ADDING_MARK)) out.marked = true;
    if (name.size() < 5 || !name.ends_with(".json") || !valid_utf8(name)) continue;
    // The entry's own type as the listing gave it (no status call); a link is read the long way.
    std::error_code type_ec;
    const bool regular = !it->is_symlink(type_ec) && it->is_regular_file(type_ec);
    name.resize(name.size() - 5);
    out.ids.emplace_back(std::move(name), regular);
  }
  // Names are unique within a folder, so the flag never decides the order. std::string compares as
  // unsigned bytes, which gives the byte order promised for the entries.
  std::sort(out.ids.begin(), out.ids.end());
  return out;
}

dataset::Record read_label(const fs::path& dir, std::string_view id, bool listed_regular) {
  // Comes before the path is built, so a bad id never reaches the file system. Ids from a listing
  // pass through here too: a file named just ".json" has an empty id and fails at this line.
  check_picture_id(id);
  const fs::path file = label_path(dir, id);
  const std::string text = context_cannot_read(file, [&] {
    // Both ways of reading apply the same size limit and the same UTF-8 check; the flag only
    // chooses how the file is opened and read.
    if (!listed_regular) return read_bytes(file);
    std::string bytes = read_listed_file_bytes(file, kFileLimit);
    if (!valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  return context_damaged(file, [&] { return parse_record(text); });
}

}  // namespace

void settle_dataset_adds(const fs::path& dir) {
  // The lock must have a name: an unnamed result would be destroyed, and the folder unlocked, at
  // the end of this statement.
  const auto lock = lock_dataset_folder(dir);
  for (const char* sub : {"images", "thumbs", "labels"}) settle_folder(dir, sub);
}

// ---- opening ----

std::vector<std::string> read_label_folder(const fs::path& dir) {
  // Uses the same name filter as list_labels, and the two should change together. Nothing is
  // settled and no id is checked here, so the result can hold ids that read_picture_label refuses.
  const fs::path folder = dir / "labels";
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ids;
    throw Error("cannot read " + display_path(folder), Error(ec.message()));
  }
  // One level only: nothing below "labels" is entered, so links cannot lead into a cycle.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() < 5 || !name.ends_with(".json") || !valid_utf8(name)) continue;
    name.resize(name.size() - 5);
    ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Dataset open_dataset(const fs::path& dir) {
  // Called for its errors alone. A folder that is not a readable dataset is refused here, before
  // settling could rename or remove anything in it.
  read_dataset_manifest(dir);
  // The labels are listed once, before the adds are settled: settling the pictures and
  // thumbnails leaves the label folder alone, and only marked labels would change the listing,
  // which is then made again.
  LabelListing labels;
  bool listing_failed = false;  // settled first and listed again, which gives the error
  {
    const auto lock = lock_dataset_folder(dir);
    try {
      labels = list_labels(dir);
    } catch (const Error&) {
      listing_failed = true;
    }
    settle_folder(dir, "images");
    settle_folder(dir, "thumbs");
    if (labels.marked || listing_failed) {
      settle_folder(dir, "labels");
      labels = list_labels(dir);
    }
  }
  Dataset out;
  out.entries.reserve(labels.ids.size());
  // The lock taken above has been released by now, so reading many labels does not hold up edits.
  // A label removed since the listing fails to read and counts as damaged.
  for (const auto& [id, regular] : labels.ids) {
    try {
      out.entries.push_back(DatasetEntry{id, read_label(dir, id, regular)});
    } catch (const std::exception& e) {
      logger("zorq_runtime::dataset")->warn("{}", error_text(e));
      ++out.damaged;
    }
  }
  return out;
}

fs::path dataset_picture_path(const fs::path& dir, std::string_view id) {
  // The location comes from the record, not from the id, so the label must be readable. The
  // picture file itself is not looked up, and the returned path may name nothing.
  const dataset::Record record = read_picture_label(dir, id);
  if (!stays_inside(record.image))
    throw Error(fmt::format("picture `{}` points outside the dataset ({})", id, record.image));
  return dir / fs::path(record.image);
}

// ---- edits within the process ----

std::unique_lock<std::recursive_mutex> lock_dataset_folder(const fs::path& dir) {
  // Guards the table only and is released before the folder's own mutex is waited for. Otherwise
  // one busy folder would block callers that want a different one.
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and accepts a missing tail, so a
  // folder not yet created gets a key too. If that fails, the key is the absolute path tidied as
  // text, with links left unresolved.
  fs::path key = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) key = fs::absolute(dir, ec).lexically_normal();
  std::recursive_mutex* m = nullptr;
  {
    std::lock_guard guard(table_lock);
    // Entries are never erased and each mutex has its own allocation, so the pointer stays valid
    // after the table is unlocked.
    std::unique_ptr<std::recursive_mutex>& slot = table[key.string()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::recursive_mutex>(*m);
}

}  // namespace zorq::datasets
