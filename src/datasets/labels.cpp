/*
 * Applies edits to a dataset folder, whose state is a manifest with the class list and one label
 * record per picture. Each operation on the folder takes its lock first and holds it until it
 * returns, because it reads records, changes them in memory and writes them back. The manifest is
 * read next, ahead of any change. A box without a score counts as confirmed throughout: its class
 * name is the kind that has to appear in the manifest. Several records are written one after
 * another, so a failure midway leaves the earlier ones changed.
 */
#include "datasets/labels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/error.h"
#include "core/text.h"

namespace zorq::datasets {

namespace fs = std::filesystem;

namespace {

// No verdict passes as well; callers use it to clear one that was set.
void check_verdict(const std::optional<std::string>& verdict) {
  if (verdict && *verdict != "ok" && *verdict != "ng")
    throw Error(fmt::format("`{}` is not a verdict (ok or ng)", *verdict));
}

// Compares exactly, so "Dent" and "dent" are two classes.
bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string trimmed_name(std::string_view text) {
  std::string name(trim_unicode(text));
  if (name.empty()) throw Error("a box needs a class name");
  return name;
}

// The box as stored, or none when it is too small (or its corners are not numbers).
std::optional<LabelBox> normalise_box(const LabelBox& in, float width, float height, bool reviewed) {
  // Corners come first, so a box that is too small is dropped before its name is looked at; an
  // empty name on it raises no Error.
  std::optional<LabelBox> box = normalise_box_corners(in, width, height);
  if (!box) return std::nullopt;
  box->label = trimmed_name(in.label);
  // Review turns a scored box into a confirmed one by dropping its score, which later makes its
  // class count as in use.
  box->score = reviewed ? std::nullopt : in.score;
  // The class id stays only beside a score, on a box that has not been reviewed.
  box->class_id = (reviewed || !in.score) ? std::nullopt : in.class_id;
  return box;
}

// Removes `name` from the folder open at `folder_fd` when it is a regular file (not a link).
void remove_regular_file_at(int folder_fd, const std::string& name) {
  // Looks at the entry itself and not at a link's target. A missing file, a link or a folder is
  // quietly left alone.
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::unlinkat(folder_fd, name.c_str(), 0);
}

// Opens a sub-folder of the dataset without following a link at either step.
int open_sub_folder(const fs::path& dir, const char* sub) {
  const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return -1;
  // Opening relative to `top` keeps to the folder already opened, and O_NOFOLLOW makes a link
  // named `sub` fail. The caller closes the returned descriptor; -1 means there is none.
  const int fd = ::openat(top, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(top);
  return fd;
}

// Deletes the picture file the label names, but only its own name under "images".
void remove_picture_file(const fs::path& dir, std::string_view id, const fs::path& named) {
  // Works on the text of the path without touching the disk: "images/../images/7.png" becomes
  // "images/7.png" and matches id 7, while "../7.png" matches neither allowed name and nothing is
  // deleted.
  const fs::path rel = named.lexically_relative(dir).lexically_normal();
  std::string name;
  for (const char* ext : {"jpg", "png"}) {
    if (rel == fs::path(fmt::format("images/{}.{}", id, ext))) name = fmt::format("{}.{}", id, ext);
  }
  if (name.empty()) return;
  const int images = open_sub_folder(dir, "images");
  if (images < 0) return;
  remove_regular_file_at(images, name);
  ::close(images);
}

void remove_thumbnail(const fs::path& dir, std::string_view id) {
  const int thumbs = open_sub_folder(dir, "thumbs");
  if (thumbs < 0) return;
  remove_regular_file_at(thumbs, fmt::format("{}.jpg", id));
  ::close(thumbs);
}

}  // namespace

std::optional<LabelBox> normalise_box_corners(const LabelBox& in, float width, float height) {
  // Comparisons with NaN are false, so min, max and the size test below would let such a box
  // through. Infinite corners are fine, as clamping brings them to the picture's edge.
  if (std::isnan(in.x1) || std::isnan(in.y1) || std::isnan(in.x2) || std::isnan(in.y2)) return std::nullopt;
  // clamp needs its lower bound to be no greater than the upper one, so width and height must not
  // be negative.
  const float left = std::clamp(std::min(in.x1, in.x2), 0.0f, width);
  const float right = std::clamp(std::max(in.x1, in.x2), 0.0f, width);
  const float top = std::clamp(std::min(in.y1, in.y2), 0.0f, height);
  const float bottom = std::clamp(std::max(in.y1, in.y2), 0.0f, height);
  // Measured before rounding: 10.4 to 12.3 is 1.9 wide and dropped, though it would round to 10
  // and 12. A span of 2 or more cannot round to less than 2.
  if (right - left < 2 || bottom - top < 2) return std::nullopt;
  LabelBox box = in;
  box.x1 = std::round(left);
  box.y1 = std::round(top);
  box.x2 = std::round(right);
  box.y2 = std::round(bottom);
  return box;
}

dataset::Record save_picture_labels(const fs::path& dir, std::string_view id, const std::vector<LabelBox>& boxes,
                                    const std::optional<std::string>& verdict, bool reviewed) {
  const auto lock = lock_dataset_folder(dir);
  dataset::Manifest manifest = read_dataset_manifest(dir);
  check_verdict(verdict);
  dataset::Record record = read_picture_label(dir, id);
  std::vector<LabelBox> kept;
  for (const LabelBox& in : boxes) {
    if (std::optional<LabelBox> box = normalise_box(in, float(record.width), float(record.height), reviewed))
      kept.push_back(std::move(*box));
  }
  bool grew = false;
  for (const LabelBox& box : kept) {
    // Names on boxes that still carry a score stay out of the class list until the box is
    // confirmed.
    if (!box.score && !contains(manifest.classes, box.label)) {
      manifest.classes.push_back(box.label);
      grew = true;
    }
  }
  // The manifest goes first: if writing the record then fails, the list holds a spare class, but
  // no record uses a class the list lacks.
  if (grew) write_dataset_manifest(dir, manifest);
  record.boxes = std::move(kept);
  record.verdict = verdict;
  record.reviewed = reviewed;
  write_picture_label(dir, id, record);
  return record;
}

// Given names keep their order, followed by classes still in use: "dent", " dent " and "scratch",
// with a confirmed box "hole", give dent, scratch, hole.
std::vector<std::string> set_dataset_classes(const fs::path& dir, const std::vector<std::string>& names) {
  const auto lock = lock_dataset_folder(dir);
  dataset::Manifest manifest = read_dataset_manifest(dir);
  std::vector<std::string> list;
  for (const std::string& raw : names) {
    std::string name = trimmed_name(raw);
    if (!contains(list, name)) list.push_back(std::move(name));
  }
  const Dataset data = open_dataset(dir);
  for (const DatasetEntry& entry : data.entries) {
    for (const LabelBox& box : entry.record.boxes) {
      if (!box.score && !contains(list, box.label)) list.push_back(box.label);
    }
  }
  manifest.classes = list;
  write_dataset_manifest(dir, manifest);
  return list;
}

// Only the new name is trimmed; `from` must match the stored label exactly. Labels are written
// before the manifest, so after a failure midway the same call can be repeated and picks up the
// boxes that still have the old name.
RenameOutcome rename_dataset_class(const fs::path& dir, const std::string& from, const std::string& to_text) {
  const auto lock = lock_dataset_folder(dir);
  dataset::Manifest manifest = read_dataset_manifest(dir);
  const std::string to = trimmed_name(to_text);
  if (to == from) return RenameOutcome{manifest.classes, 0};
  Dataset data = open_dataset(dir);
  RenameOutcome out;
  for (DatasetEntry& entry : data.entries) {
    bool changed = false;
    for (LabelBox& box : entry.record.boxes) {
      if (box.label != from) continue;
      box.label = to;
      // The id belonged to the old name, so it must not stay with the new one.
      box.class_id.reset();
      changed = true;
    }
    if (!changed) continue;
    write_picture_label(dir, entry.id, entry.record);
    ++out.changed;
  }
  std::vector<std::string>& classes = manifest.classes;
  const auto at = std::find(classes.begin(), classes.end(), from);
  // With classes [a, b], renaming a to b merges them into [b], while renaming a to c keeps the
  // position and gives [c, b].
  if (at != classes.end()) {
    if (contains(classes, to)) {
      classes.erase(at);
    } else {
      *at = to;
    }
  } else if (!contains(classes, to) && out.changed > 0) {
    // The old name was used by boxes but absent from the list, so the new one is added at the end.
    classes.push_back(to);
  }
  write_dataset_manifest(dir, manifest);
  out.classes = classes;
  return out;
}

std::vector<DatasetEntry> set_picture_verdicts(const fs::path& dir, const std::vector<std::string>& ids,
                                               const std::optional<std::string>& verdict) {
  const auto lock = lock_dataset_folder(dir);
  // The result is not used; the call matters for an Error it may throw before any label is
  // changed.
  read_dataset_manifest(dir);
  check_verdict(verdict);
  std::vector<DatasetEntry> out;
  for (const std::string& id : ids) {
    dataset::Record record = read_picture_label(dir, id);
    // The boxes and the reviewed flag keep their values; only the verdict is replaced.
    record.verdict = verdict;
    write_picture_label(dir, id, record);
    out.push_back(DatasetEntry{id, std::move(record)});
  }
  return out;
}

uint64_t remove_dataset_pictures(const fs::path& dir, const std::vector<std::string>& ids) {
  const auto lock = lock_dataset_folder(dir);
  read_dataset_manifest(dir);
  uint64_t removed = 0;
  for (const std::string& id : ids) {
    // The picture's path is fetched before the unlink, while the label that names it still exists.
    const fs::path picture = dataset_picture_path(dir, id);
    const fs::path label = dir / fmt::format("labels/{}.json", id);
    // A label that cannot be deleted stops the run, with its picture and thumbnail untouched. An
    // id given twice therefore ends in an Error the second time, when its label is gone.
    if (::unlink(label.c_str()) != 0) {
      // Saved at once, since building the message may change errno.
      const int err = errno;
      throw Error("cannot delete " + display_path(label), Error(std::system_category().message(err)));
    }
    remove_picture_file(dir, id, picture);
    remove_thumbnail(dir, id);
    ++removed;
  }
  return removed;
}

}  // namespace zorq::datasets
