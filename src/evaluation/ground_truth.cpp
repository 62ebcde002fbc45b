/*
 * Loads truth boxes from one of three sources into a single DetectionTruth. The path decides the
 * loader: a file is parsed as COCO, a folder whose dataset manifest can be read is loaded as a
 * dataset, and other folders are searched for YOLO labels. Each loader stores boxes as left, top,
 * right and bottom edges under the key made by truth_picture_key, and truth_boxes reduces a
 * picture's name with the same function before it looks it up. Class names that occur only in
 * boxes join the class list last, and truth_class_name relies on that completed list.
 */
#include "evaluation/ground_truth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "core/text.h"
#include "datasets/dataset.h"
#include "datasets/yolo_names.h"

namespace zorq::evaluation {

namespace fs = std::filesystem;

namespace {

// COCO files of large sets run to hundreds of megabytes.
constexpr uint64_t COCO_LIMIT = 2ull << 30;
// 64 MiB, the cap for one YOLO .txt file.
constexpr uint64_t LABEL_FILE_LIMIT = 64ull << 20;

// Width and height are in pixels and serve as divisors that turn this image's boxes into
// fractions.
struct CocoImage {
  uint64_t id = 0;
  std::string file_name;
  float width = 0.f;
  float height = 0.f;
};
// The bbox holds left, top, width and height in pixels; load_coco converts it to edges.
struct CocoAnnotation {
  uint64_t image_id = 0;
  uint64_t category_id = 0;
  std::array<float, 4> bbox{};
};
struct CocoCategory {
  uint64_t id = 0;
  std::string name;
};
struct Coco {
  std::vector<CocoImage> images;
  std::vector<CocoAnnotation> annotations;
  std::vector<CocoCategory> categories;
};

// Only "images" is required at the top level; without "annotations" or "categories" those lists
// stay empty. Each callback returns true for a key it has consumed and false for one it doesn't
// handle.
Coco parse_coco(std::string_view text) {
  const JsonText doc = JsonText::parse(text);
  Coco coco;
  RecordReader top(doc, doc.root(), "struct Coco");
  top.read([&](const JsonMember& m) {
    if (m.key == "images") {
      for (const auto& n : doc.sequence(m.value)) {
        CocoImage im;
        RecordReader r(doc, n, "struct Image");
        r.read([&](const JsonMember& f) {
          if (f.key == "id") im.id = doc.u64(f.value);
          else if (f.key == "file_name") im.file_name = doc.string(f.value);
          else if (f.key == "width") im.width = doc.f32(f.value);
          else if (f.key == "height") im.height = doc.f32(f.value);
          else return false;
          return true;
        });
        // Checked after reading, because a missing field would otherwise keep its default and look
        // like a real id 0 or width 0.
        for (auto k : {"id", "file_name", "width", "height"}) r.require(k);
        coco.images.push_back(std::move(im));
      }
    } else if (m.key == "annotations") {
      for (const auto& n : doc.sequence(m.value)) {
        CocoAnnotation a;
        RecordReader r(doc, n, "struct Annotation");
        r.read([&](const JsonMember& f) {
          if (f.key == "image_id") a.image_id = doc.u64(f.value);
          else if (f.key == "category_id") a.category_id = doc.u64(f.value);
          else if (f.key == "bbox") {
            const auto& items = doc.sequence(f.value);
            // The count is checked before the loop, which reads items 0 to 3 and fills an array of
            // exactly four.
            if (items.size() != 4) doc.invalid_value(f.value, "an array of four numbers", f.value.end);
            for (size_t i = 0; i < 4; ++i) a.bbox[i] = doc.f32(items[i]);
          } else return false;
          return true;
        });
        for (auto k : {"image_id", "category_id", "bbox"}) r.require(k);
        coco.annotations.push_back(a);
      }
    } else if (m.key == "categories") {
      for (const auto& n : doc.sequence(m.value)) {
        CocoCategory c;
        RecordReader r(doc, n, "struct Category");
        r.read([&](const JsonMember& f) {
          if (f.key == "id") c.id = doc.u64(f.value);
          else if (f.key == "name") c.name = doc.string(f.value);
          else return false;
          return true;
        });
        for (auto k : {"id", "name"}) r.require(k);
        coco.categories.push_back(std::move(c));
      }
    } else {
      return false;
    }
    return true;
  });
  top.require("images");
  return coco;
}

// Reading and parsing fail with different messages, so the user can tell an unreadable file from
// one with the wrong content; both keep the original error as the cause.
DetectionTruth load_coco(const fs::path& path) {
  std::string text;
  try {
    text = read_utf8_file_bytes(path, COCO_LIMIT);
  } catch (const std::exception& e) {
    throw Error("cannot read " + display_path(path), e);
  }
  Coco coco;
  try {
    coco = parse_coco(text);
  } catch (const std::exception& e) {
    throw Error(display_path(path) + " isn't a COCO annotation file (images, annotations, categories)", e);
  }
  text.clear();
  // Points into coco.images, so that vector must not change while this map is in use. If an id
  // occurs twice, the later image wins.
  std::unordered_map<uint64_t, const CocoImage*> images;
  for (const auto& im : coco.images) images[im.id] = &im;
  std::unordered_map<uint64_t, std::string> names;
  for (const auto& c : coco.categories) names[c.id] = c.name;

  DetectionTruth truth;
  truth.truth_from = "COCO file " + display_path(path);
  // Creates an entry for each image before any annotation is seen, so an image without annotations
  // counts as labelled and empty rather than as unlabelled.
  for (const auto& im : coco.images) truth.pictures.try_emplace(truth_picture_key(im.file_name));
  for (const auto& a : coco.annotations) {
    const auto it = images.find(a.image_id);
    // An annotation whose image isn't in the file has no picture to belong to and no size to
    // divide by.
    if (it == images.end()) continue;
    const auto name = names.find(a.category_id);
    // A size below 1 becomes 1, which keeps the divisions below away from zero.
    const float w = std::max(it->second->width, 1.f), h = std::max(it->second->height, 1.f);
    const auto [x, y, bw, bh] = a.bbox;
    // In a 200 x 100 image, the bbox 50, 20, 100, 40 becomes the edges 0.25, 0.2, 0.75, 0.6. A
    // category id without a name uses the number itself as its class name.
    truth.pictures[truth_picture_key(it->second->file_name)].push_back(
        {name != names.end() ? name->second : std::to_string(a.category_id), {x / w, y / h, (x + bw) / w, (y + bh) / h}});
  }
  for (const auto& c : coco.categories) truth.classes.push_back(c.name);
  return truth;
}

// Takes only reviewed entries and scales their pixel edges by the picture's size. A reviewed entry
// without boxes still gets a key, so it counts as labelled and empty.
DetectionTruth load_dataset(const fs::path& path) {
  const auto ds = datasets::open_dataset(path);
  DetectionTruth truth;
  truth.truth_from = "ZORQ dataset " + display_path(path);
  std::vector<std::pair<std::string, std::string>> saved_names;  // saved picture's key, stored key
  bool any = false;
  for (const auto& entry : ds.entries) {
    const auto& rec = entry.record;
    if (!rec.reviewed) continue;
    any = true;
    const float w = static_cast<float>(std::max<uint32_t>(rec.width, 1));
    const float h = static_cast<float>(std::max<uint32_t>(rec.height, 1));
    std::vector<Labelled> boxes;
    for (const auto& b : rec.boxes) boxes.push_back({b.label, {b.x1 / w, b.y1 / h, b.x2 / w, b.y2 / h}});
    // The stored original name is preferred; the entry's id stands in when there is none.
    const std::string key = truth_picture_key(rec.name ? *rec.name : entry.id);
    truth.pictures[key] = std::move(boxes);
    // Collected now and turned into aliases after the loop, since only then are all the stored
    // names known. An entry named "cat.jpg" with the id "0007" is filed under "cat" and offers
    // "0007" as an alias.
    for (const std::string& saved : {entry.id, rec.image}) {
      std::string other = truth_picture_key(saved);
      if (!saved.empty() && other != key) saved_names.emplace_back(std::move(other), key);
    }
  }
  // The dataset's own picture files pair too (an Image Folder on its "images"), unless a stored
  // original name already holds that key.
  for (auto& [saved, key] : saved_names)
    if (!truth.pictures.count(saved)) truth.aliases[std::move(saved)] = std::move(key);
  // One reviewed entry is enough, even without boxes; with none there is nothing to evaluate
  // against.
  if (!any)
    throw Error(display_path(path) + " has no checked pictures (mark them reviewed in \u25a6 Browse pictures)");
  truth.classes = datasets::read_dataset_manifest(path).classes;
  return truth;
}

// A classes.txt lists names, not boxes, so it must not become a picture called "classes". The
// comparison is case-sensitive: ".TXT" doesn't count.
bool is_label_file(const fs::path& p) { return p.extension() == ".txt" && p.filename() != "classes.txt"; }

// Uses the error_code form, so a path that can't be examined gives false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Stops at the first label file. A folder that can't be opened gives false.
bool holds_label_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (is_label_file(it->path())) return true;
  return false;
}

// The folder itself, its "labels", or the "labels" of its splits.
std::vector<fs::path> yolo_label_folders(const fs::path& p) {
  // A path with a trailing slash has an empty file name, so "data/labels/" is first reduced to
  // "data/labels".
  fs::path named = p;
  if (named.filename().empty() && named.has_parent_path()) named = named.parent_path();
  // Label files directly in the folder count only when it has no "labels" subfolder; otherwise
  // stray .txt files beside that subfolder would be taken for labels.
  if (holds_label_files(p) && !named.filename().empty() && !is_dir(p / "labels")) return {p};
  if (is_dir(p / "labels")) return {p / "labels"};
  std::vector<fs::path> out;
  // Every split that exists is used, not just the first. The result is empty when none does, which
  // load_yolo reports as an error.
  for (const char* split : {"train", "valid", "val", "test"})
    if (is_dir(p / split / "labels")) out.push_back(p / split / "labels");
  return out;
}

// Drops a trailing slash first, because the standard parent of "set/labels/" is "set/labels" and
// not "set". Returns an empty path when there is no parent, which callers must check.
fs::path parent_of(const fs::path& p) {
  fs::path q = p;
  if (q.filename().empty() && q.has_parent_path()) q = q.parent_path();
  return q.has_relative_path() ? q.parent_path() : fs::path();
}

// Converting a float outside the range of uint64_t is undefined, so the limits are handled first:
// NaN and negatives give 0, 2^64 and above give the maximum. Fractions are cut off, so 2.9 gives
// 2.
uint64_t class_index(float v) {
  if (std::isnan(v) || v < 0.f) return 0;
  if (v >= 18446744073709551616.f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// A file that can't be read or isn't UTF-8 yields empty text, so it doesn't stop the load; its
// picture is then recorded without boxes.
std::string read_label_text(const fs::path& path) {
  try {
    std::string text = read_file_bytes(path, LABEL_FILE_LIMIT);
    return valid_utf8(text) ? text : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

// Each line holds a class index, then the box's centre, width and height as fractions. With the
// values 2, 0.5, 0.5, 0.2, 0.4 the edges become 0.4, 0.3, 0.6, 0.7.
std::vector<Labelled> parse_label_file(std::string_view text, const std::vector<std::string>& classes) {
  std::vector<Labelled> boxes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    start = end + 1;
    const auto n = datasets::parse_number_fields(line);
    // Skips blank and incomplete lines; fields after the fifth are ignored.
    if (n.size() < 5) continue;
    const uint64_t idx = class_index(n[0]);
    const float x = n[1], y = n[2], w = n[3], h = n[4];
    // An index beyond the class list becomes its own number as text, the form truth_class_name
    // looks for.
    boxes.push_back({idx < classes.size() ? classes[idx] : std::to_string(idx),
                     {x - w / 2.f, y - h / 2.f, x + w / 2.f, y + h / 2.f}});
  }
  return boxes;
}

// Class names must be found before any label file is parsed, because parse_label_file turns
// indices into names with truth.classes.
DetectionTruth load_yolo(const fs::path& path) {
  const auto folders = yolo_label_folders(path);
  if (folders.empty())
    throw Error("no labels found in " + display_path(path) +
                ": expected YOLO .txt files (a `labels` folder), a COCO .json file or an ZORQ dataset");
  DetectionTruth truth;
  // The first non-empty list wins and serves all folders. The places are tried in order: the
  // sibling "images", the label folder, its parent and its grandparent, so for "set/train/labels"
  // the search ends at "set".
  for (const auto& d : folders) {
    if (!truth.classes.empty()) break;
    const fs::path parent = parent_of(d);
    std::vector<fs::path> candidates;
    if (!parent.empty()) candidates.push_back(parent / "images");
    candidates.push_back(d);
    if (!parent.empty()) {
      candidates.push_back(parent);
      const fs::path grand = parent_of(parent);
      if (!grand.empty()) candidates.push_back(grand);
    }
    for (const auto& c : candidates) {
      if (!truth.classes.empty()) break;
      truth.classes = datasets::yolo_class_names(c);
    }
  }
  std::string joined;
  for (const auto& d : folders) joined += (joined.empty() ? "" : ", ") + display_path(d);
  truth.truth_from = "YOLO labels in " + joined;
  for (const auto& d : folders) {
    std::error_code ec;
    fs::directory_iterator it(d, ec), end;
    if (ec) throw Error("cannot read " + display_path(d), std::system_error(ec));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path file = it->path();
      if (!is_label_file(file)) continue;
      const std::string stem = lossy_utf8(file.stem().string());
      truth.pictures[truth_picture_key(stem)] = parse_label_file(read_label_text(file), truth.classes);
    }
  }
  return truth;
}

// Class names met in boxes but missing from the list, appended in name order.
void extend_truth_classes(DetectionTruth& truth) {
  // Grows along with the extras, so a name met in many boxes is appended once.
  std::unordered_set<std::string> known(truth.classes.begin(), truth.classes.end());
  std::vector<std::string> extra;
  for (const auto& [key, boxes] : truth.pictures)
    for (const auto& b : boxes)
      if (known.insert(b.class_name).second) extra.push_back(b.class_name);
  // The pictures sit in an unordered map, so without sorting the order of the extras could differ
  // between runs or platforms.
  std::sort(extra.begin(), extra.end());
  truth.classes.insert(truth.classes.end(), extra.begin(), extra.end());
}

}  // namespace

DetectionTruth load_detection_truth(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  DetectionTruth truth;
  if (fs::is_regular_file(status)) {
    truth = load_coco(path);
  } else if (fs::is_directory(status)) {
    bool dataset = false;
    // The manifest is read only as a test here; failing it means the folder is tried as YOLO
    // labels.
    try {
      datasets::read_dataset_manifest(path);
      dataset = true;
    } catch (const std::exception&) {
    }
    truth = dataset ? load_dataset(path) : load_yolo(path);
  } else if (fs::exists(status)) {
    truth = load_coco(path);  // a pipe or device: reading refuses it by name
  } else {
    throw Error(display_path(path) + " doesn't exist");
  }
  extend_truth_classes(truth);
  return truth;
}

std::string truth_picture_key(std::string_view name) {
  // Accepts both kinds of slash on any platform, since names may come from another system.
  const size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = base.substr(dot + 1);
    // Keeps dots that belong to the name: "scan.2024-01" stays whole because its ending has seven
    // characters and a hyphen. Only the last ending goes, so "a.tar.gz" gives "a.tar".
    const bool short_ext = !ext.empty() && ext.size() <= 5 &&
                           std::all_of(ext.begin(), ext.end(), [](char c) {
                             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                           });
    if (short_ext) base = base.substr(0, dot);
  }
  return lower_unicode(base);
}

// The result points into `truth`, so it is valid only while that object lives and the entry stays
// in place.
const std::vector<Labelled>* truth_boxes(const DetectionTruth& truth, std::string_view name) {
  std::string key = truth_picture_key(name);
  if (const auto alias = truth.aliases.find(key); alias != truth.aliases.end()) key = alias->second;
  const auto it = truth.pictures.find(key);
  return it == truth.pictures.end() ? nullptr : &it->second;
}

std::map<std::string, uint64_t> truth_class_counts(const DetectionTruth& truth) {
  std::map<std::string, uint64_t> counts;
  for (const auto& [key, boxes] : truth.pictures)
    for (const auto& b : boxes) ++counts[b.class_name];
  return counts;
}

// "class 3" stays as it is if the truth lists that very name, becomes "3" if only that is listed,
// and is otherwise returned unchanged. The number is compared as text, so "class 03" looks for
// "03".
std::string truth_class_name(const DetectionTruth& truth, std::string predicted) {
  constexpr std::string_view prefix = "class ";
  if (!predicted.starts_with(prefix)) return predicted;
  const std::string number = predicted.substr(prefix.size());
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return predicted;
  const auto& cls = truth.classes;
  if (std::find(cls.begin(), cls.end(), predicted) != cls.end()) return predicted;
  if (std::find(cls.begin(), cls.end(), number) != cls.end()) return number;
  return predicted;
}

}  // namespace zorq::evaluation
