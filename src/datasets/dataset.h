#pragma once
// Dataset folders: the manifest "dataset.json", one label record per picture in "labels",
// the pictures in "images" and their thumbnails in "thumbs". Every file is replaced whole.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::datasets {

// One labelled box; corners in pixels of the stored picture.
struct LabelBox {
  std::string label;
  std::optional<uint32_t> class_id;
  std::optional<float> score;
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;

  bool operator==(const LabelBox&) const = default;
};

namespace dataset {

// The content of "dataset.json".
struct Manifest {
  std::string format = "zorq-dataset";
  uint32_t version = 1;
  std::string created;
  std::vector<std::string> classes;

  bool operator==(const Manifest&) const = default;
};

// The content of "labels/{id}.json".
struct Record {
  std::string image;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string source;
  uint64_t frame = 0;
  std::optional<std::string> name;
  std::optional<double> video_s;
  std::string time;
  std::string node;
  std::string reason;
  std::vector<LabelBox> boxes;
  bool reviewed = false;
  std::optional<std::string> verdict;

  bool operator==(const Record&) const = default;
};

}  // namespace dataset

// The box field a key of a box object names; none for a key that is skipped.
enum class LabelBoxField : uint8_t { Label, ClassId, Score, X1, Y1, X2, Y2 };
std::optional<LabelBoxField> label_box_field_visit(std::string_view key) noexcept;

// ---- the files ----

// "dataset.json" of the folder, checked; Errors "{dir} is not an ZORQ dataset (no dataset.json)",
// "{file} is damaged", "... (format `{}`)" and the newer-version refusal.
dataset::Manifest read_dataset_manifest(const std::filesystem::path& dir);
void write_dataset_manifest(const std::filesystem::path& dir, const dataset::Manifest& manifest);

// "labels/{id}.json" after check_picture_id; "cannot read {}" or "{} is damaged".
dataset::Record read_picture_label(const std::filesystem::path& dir, std::string_view id);
// Does not check the id (callers made it or had it accepted by read_picture_label). Written
// through `temporary` when one is given, else through "labels/{id}.partial".
void write_picture_label(const std::filesystem::path& dir, std::string_view id, const dataset::Record& record,
                         const std::filesystem::path& temporary = {});

// The whole content under the final name with its extension replaced by "partial", flushed
// to disk, then renamed over `path`; "cannot write {path}" on failure, the old file kept.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// "dataset.partial" for "dataset.json", "x.partial" for "x" and ".x.partial" for ".x".
std::filesystem::path atomic_partial_path(const std::filesystem::path& path);

// "`{id}` is not a dataset picture id" unless the id is non-empty ASCII letters, digits, "-",
// "." and "_" and does not start with ".".
void check_picture_id(std::string_view id);

// The JSON texts as the files hold them (two-space indent, no final line break).
std::string manifest_text(const dataset::Manifest& manifest);
std::string record_text(const dataset::Record& record);
// The texts read under the reading rules (byte-order marks skipped); JsonReadError on failure.
dataset::Manifest parse_manifest(std::string_view text);
dataset::Record parse_record(std::string_view text);

// ---- adding pictures whole ----

// An add writes the picture and its thumbnail under names with this mark, then the label
// record, which decides the add, then renames the two into place. A kill leaves marked names
// only, which the next open settles.
inline constexpr std::string_view ADDING_MARK = ".zorq-adding.";
// "{folder}/.zorq-adding.{name}" for "{folder}/{name}".
std::filesystem::path adding_path(const std::filesystem::path& path);
// Renames into place the marked files of adds whose label record was written, removes every
// other marked file in "images", "thumbs" and "labels"; names without the mark stay. Failures
// are logged. Holds the folder's edit lock.
void settle_dataset_adds(const std::filesystem::path& dir);

// ---- opening ----

struct DatasetEntry {
  std::string id;
  dataset::Record record;

  bool operator==(const DatasetEntry&) const = default;
};

struct Dataset {
  std::vector<DatasetEntry> entries;  // ids in byte order
  uint64_t damaged = 0;               // label files listed but not readable
};

// The ids of the ".json" files in "labels", byte-sorted; a missing folder gives none.
std::vector<std::string> read_label_folder(const std::filesystem::path& dir);
// Every readable label, after settle_dataset_adds; a damaged one is logged and counted, never
// an error.
Dataset open_dataset(const std::filesystem::path& dir);
// The picture file of a picture, refusing an `image` that leaves the folder:
// "picture `{id}` points outside the dataset ({image})".
std::filesystem::path dataset_picture_path(const std::filesystem::path& dir, std::string_view id);

// ---- edits within the process ----

// Held around every read-modify-write of one dataset folder's files (manifest, labels, picture
// ids), so edits made at once in this process take turns instead of losing each other's
// changes. Folders are told apart by their absolute, link-resolved path. A thread holding it may
// take it again (edits open the dataset).
std::unique_lock<std::recursive_mutex> lock_dataset_folder(const std::filesystem::path& dir);

}  // namespace zorq::datasets
