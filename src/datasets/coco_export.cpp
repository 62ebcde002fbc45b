/*
 * Turns the reviewed pictures of a dataset into a fresh export folder with three groups, each
 * holding pictures and one COCO annotation file. The class list is fixed first, because box counts
 * and category ids are both positions in it. The pictures are then split, linked or copied into
 * place and described in JSON arrays, where an entry's id is its index. Training pictures may also
 * get changed copies, which go into the same arrays as their originals.
 */
#include "datasets/coco_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/text.h"
#include "datasets/collect.h"
#include "media/pictures.h"

namespace zorq::datasets {

namespace fs = std::filesystem;

namespace {

// The pointers lead into the caller's list of reviewed entries, which must outlive the group and
// not grow meanwhile. `counts_boxes` is off for "test", whose pictures are those of "valid" and
// would be counted twice.
struct Group {
  const char* name;
  std::vector<const DatasetEntry*> pictures;
  bool counts_boxes;
};

// Gives the position from 0; callers add 1 for the category id. A missing label is a Bug because
// coco_class_list gathers the labels from the same reviewed entries.
size_t class_position(const std::vector<std::string>& classes, const std::string& label) {
  const auto it = std::find(classes.begin(), classes.end(), label);
  if (it == classes.end()) throw Bug("every label is a class");
  return size_t(it - classes.begin());
}

// A link costs no space; a copy is the fallback where the file system refuses one.
void place_file(const fs::path& from, const fs::path& to) {
  // A hard link shares its data with the dataset's picture, so an exported picture must not be
  // edited in place.
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw Error("cannot copy " + display_path(from), Error(ec.message()));
}

// The stored box as COCO's left, top, width, height. Corners are ordered first: a box stored
// the wrong way round (an old import, a hand-edited label) must not reach the trainer with a
// negative size.
Json annotation(size_t id, size_t image_id, size_t category, const LabelBox& box) {
  const float x1 = std::min(box.x1, box.x2), x2 = std::max(box.x1, box.x2);
  const float y1 = std::min(box.y1, box.y2), y2 = std::max(box.y1, box.y2);
  // A box stored as (50, 20) to (10, 60) gives left 10, top 20, width 40, height 40 and area 1600.
  const float w = x2 - x1, h = y2 - y1;
  Json a = Json::object();
  a["id"] = id;
  a["image_id"] = image_id;
  a["category_id"] = category;
  a["bbox"] = Json::array({json_f32_wide(x1), json_f32_wide(y1), json_f32_wide(w), json_f32_wide(h)});
  a["area"] = json_f32_wide(w * h);
  a["iscrowd"] = 0;
  return a;
}

// Id 0 goes to a placeholder, so real classes start at 1: "cat" and "dog" become 1 and 2.
// Annotations must use the same shift by one.
Json categories_json(const std::vector<std::string>& classes) {
  Json out = Json::array();
  auto add = [&](size_t id, const std::string& name) {
    Json c = Json::object();
    c["id"] = id;
    c["name"] = name;
    c["supercategory"] = "none";
    out.push_back(std::move(c));
  };
  add(0, "_unused");
  for (size_t i = 0; i < classes.size(); ++i) add(i + 1, classes[i]);
  return out;
}

Json image_json(size_t id, const std::string& name, uint32_t width, uint32_t height) {
  Json image = Json::object();
  image["id"] = id;
  image["file_name"] = name;
  image["width"] = width;
  image["height"] = height;
  return image;
}

// The name without its extension; the whole name when it has none (or starts with its only dot).
std::string stem_of(const std::string& name) {
  // Only the last dot counts: "a.b.png" gives "a.b", while ".png" stays whole.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Passed by reference from picture to picture so that the random state carries on instead of
// starting over. `spec` is a reference too and must outlive this.
struct Copies {
  const imaging::AugmentSpec& spec;
  uint64_t state;
};

// The changed copies of one training picture, each written beside it with its moved boxes.
void add_copies(Copies& copies, const DatasetEntry& e, const fs::path& file, const std::string& name,
                const fs::path& folder, const std::vector<std::string>& classes, Json& images, Json& annotations,
                uint64_t& written) {
  // Decoded once; each copy starts from these unchanged pixels, not from the copy before it.
  const imaging::RgbImage rgb = picture_rgb(media::read_picture(file));
  const std::string stem = name.empty() ? e.id : stem_of(name);
  // Boxes are in the recorded picture size, which can differ from the decoded one: recorded 1920
  // wide and decoded 960 wide gives 0.5, so x = 100 becomes 50. A recorded size of 0 counts as 1
  // to keep the division defined.
  const float sx = float(rgb.width) / float(e.record.width == 0 ? 1 : e.record.width);
  const float sy = float(rgb.height) / float(e.record.height == 0 ? 1 : e.record.height);
  for (uint32_t k = 1; k <= copies.spec.copies; ++k) {
    const imaging::Augmentation change = imaging::draw_augmentation(copies.spec, copies.state);
    imaging::AugmentedPicture changed = imaging::augment_picture(change, rgb.pixels, rgb.width, rgb.height, 3);
    // Checked before the encoder gets the buffer, which must hold three bytes per pixel. The cast
    // keeps the product from wrapping at 32 bits.
    if (changed.bytes.size() < size_t(changed.width) * changed.height * 3) throw Bug("sized for the picture");
    const std::string copy_name = fmt::format("{}.aug{}.jpg", stem, k);
    imaging::RgbImage out{std::move(changed.bytes), changed.width, changed.height};
    const std::vector<uint8_t> jpeg = imaging::encode_jpeg(out, 95);
    try {
      const fs::path target = folder / copy_name;
      replace_file(target, partial_path(target), {reinterpret_cast<const char*>(jpeg.data()), jpeg.size()});
    } catch (const std::exception& err) {
      throw Error("cannot write " + copy_name, err);
    }
    // Taken before the push, so it is the index the new image gets. The size written comes from
    // the changed picture, not from the record.
    const size_t image_id = images.size();
    images.push_back(image_json(image_id, copy_name, out.width, out.height));
    for (const LabelBox& box : e.record.boxes) {
      const imaging::AugmentBox scaled{box.x1 * sx, box.y1 * sy, box.x2 * sx, box.y2 * sy};
      const auto moved = imaging::augment_boxes(change, scaled, rgb.width, rgb.height);
      // A box with no place left in the changed picture gets no annotation; the copy stays listed
      // even when it loses all its boxes.
      if (!moved) continue;
      const LabelBox placed{box.label, std::nullopt, std::nullopt, moved->x1, moved->y1, moved->x2, moved->y2};
      annotations.push_back(annotation(annotations.size(), image_id, class_position(classes, box.label) + 1, placed));
    }
    ++written;
  }
}

}  // namespace

std::vector<std::string> coco_class_list(const std::vector<std::string>& manifest_classes,
                                         const std::vector<DatasetEntry>& reviewed) {
  // The set drops repeats and also gives the byte order used for labels the manifest lacks.
  std::set<std::string> used;
  for (const DatasetEntry& e : reviewed)
    for (const LabelBox& b : e.record.boxes) used.insert(b.label);
  std::vector<std::string> classes;
  for (const std::string& c : manifest_classes) {
    // Manifest classes without a box are left out and repeats are taken once. Manifest dog, cat,
    // cow with used labels ant, cat, dog gives dog, cat, ant.
    if (used.contains(c) && std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
  }
  for (const std::string& label : used) {
    if (std::find(classes.begin(), classes.end(), label) == classes.end()) classes.push_back(label);
  }
  return classes;
}

CocoExportSummary export_coco(const fs::path& dataset_dir, const fs::path& export_dir, SplitGrouping grouping,
                              const imaging::AugmentSpec& augment, uint64_t seed) {
  const dataset::Manifest manifest = read_dataset_manifest(dataset_dir);
  const Dataset data = open_dataset(dataset_dir);
  // Complete before the groups take pointers into it; adding to it later could leave them
  // dangling.
  std::vector<DatasetEntry> reviewed;
  for (const DatasetEntry& e : data.entries)
    if (e.record.reviewed) reviewed.push_back(e);

  CocoExportSummary summary;
  summary.classes = coco_class_list(manifest.classes, reviewed);
  // Pictures without boxes count towards the minimum below, but at least one box must exist:
  // twelve reviewed pictures with no boxes stop here, nine with boxes stop at the next check.
  if (summary.classes.empty())
    throw Error("no reviewed picture has boxes yet; label some pictures and accept them (Enter) first");
  if (reviewed.size() < COCO_MIN_REVIEWED)
    throw Error(fmt::format("only {}; label and accept at least {} (100+ per class work well)",
                            count_text(reviewed.size(), "reviewed picture", "reviewed pictures"), COCO_MIN_REVIEWED));
  // Runs parallel to `classes` and must have its size before boxes are counted by position.
  summary.boxes.assign(summary.classes.size(), 0);

  std::error_code ec;
  // Clearing the whole folder keeps pictures of an earlier export out of this one. Removing a hard
  // link drops that name alone, so the dataset's own files stay. A folder that does not exist is
  // no error.
  fs::remove_all(export_dir, ec);
  if (ec) throw Error("cannot clear " + display_path(export_dir), Error(ec.message()));

  const SplitOutcome split = hold_out_split(dataset_dir, reviewed, grouping, false);
  Group train{"train", {}, true}, valid{"valid", {}, true}, test{"test", {}, false};
  for (const DatasetEntry& e : reviewed) {
    // With ten reviewed pictures and two held out, "train" gets eight, and "valid" and "test" get
    // the same two.
    if (split.held_ids.contains(e.id)) {
      valid.pictures.push_back(&e);
      test.pictures.push_back(&e);
    } else {
      train.pictures.push_back(&e);
    }
  }
  summary.train = train.pictures.size();
  summary.valid = valid.pictures.size();

  const Json categories = categories_json(summary.classes);
  // One generator serves the whole export, drawn in training-picture order.
  Copies copies{augment, imaging::augment_state(seed)};
  const bool make_copies = augment.copies >= 1 && imaging::is_active(augment);
  for (const Group* group : {&train, &valid, &test}) {
    const fs::path folder = export_dir / group->name;
    context_cannot_create(folder, [&] {
      std::error_code cec;
      fs::create_directories(folder, cec);
      if (cec) throw Error(cec.message());
    });
    // Fresh arrays for each group, so image and annotation ids start at 0 in each annotation file.
    Json images = Json::array();
    Json annotations = Json::array();
    for (const DatasetEntry* e : group->pictures) {
      const fs::path file = dataset_picture_path(dataset_dir, e->id);
      std::string name = file.has_filename() ? lossy_utf8(file.filename().string()) : e->id;
      place_file(file, folder / name);
      const size_t image_id = images.size();
      images.push_back(image_json(image_id, name, e->record.width, e->record.height));
      for (const LabelBox& box : e->record.boxes) {
        const size_t i = class_position(summary.classes, box.label);
        if (group->counts_boxes) ++summary.boxes[i];
        annotations.push_back(annotation(annotations.size(), image_id, i + 1, box));
      }
      // Copies follow their original in the arrays: with two copies a picture, the first takes
      // image ids 0, 1 and 2 and the next original gets 3. Their boxes are not added to
      // `summary.boxes`.
      if (make_copies && group == &train)
        add_copies(copies, *e, file, name, folder, summary.classes, images, annotations, summary.augmented);
    }
    Json doc = Json::object();
    doc["images"] = std::move(images);
    doc["annotations"] = std::move(annotations);
    doc["categories"] = categories;
    // Written after the group's pictures are in place, so a failure while placing them leaves the
    // folder without an annotation file.
    write_file_atomically(folder / "_annotations.coco.json", dump_json(doc));
  }
  return summary;
}

}  // namespace zorq::datasets
