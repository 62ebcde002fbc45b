/*
 * Turns a folder of pictures with YOLO label files into entries of a dataset. import_yolo lists
 * the matching pictures, finds the label folder and the class names, then takes the pictures one
 * at a time: decode, read the label text, turn its lines into pixel boxes, store the picture,
 * write its label record. Class names met on the way are merged into the manifest once, at the end
 * and under the folder lock. A picture that can't be decoded is reported and passed over, while an
 * empty listing ends the import before a dataset is opened.
 */
#include "datasets/yolo_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"
#include "datasets/collect.h"
#include "datasets/labels.h"
#include "datasets/yolo_names.h"
#include "media/pictures.h"

namespace zorq::datasets {

namespace fs = std::filesystem;

namespace {

// Label files hold a few lines per picture; anything this large is not one.
constexpr uint64_t LABEL_LIMIT = 64ull << 20;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// A folder named with a trailing separator still has its real parent.
fs::path without_trailing_separator(const fs::path& folder) {
  // "a/set/" has no file name and becomes "a/set", so the caller's parent_path() gives "a" and not
  // the same folder again.
  return folder.has_filename() || !folder.has_parent_path() ? folder : folder.parent_path();
}

bool listed_picture(const fs::path& entry) {
  const std::string ext = entry.extension().string();
  // The size test turns away a missing extension and a bare "." before substr(1) cuts off the dot.
  if (ext.size() < 2 || !valid_utf8(ext)) return false;
  const std::string lowered = lower_ascii(ext.substr(1));
  return lowered == "jpg" || lowered == "jpeg" || lowered == "png" || lowered == "bmp" || lowered == "tif" ||
         lowered == "tiff";
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return goes only where a line feed follows it. A final line feed adds no empty
    // line: "a\r\nb\n" gives "a" and "b".
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The class number cut toward zero; negative numbers and NaN give 0, huge ones saturate.
uint64_t class_index(float c) {
  if (std::isnan(c) || c <= 0) return 0;
  // As a float the literal rounds to 2^64, the first value a uint64_t can't hold, so the cast
  // below stays in range.
  if (c >= 18446744073709551615.0f) return std::numeric_limits<uint64_t>::max();
  return uint64_t(c);
}

// A read error or text that isn't UTF-8 gives nothing, and import_yolo then counts the picture as
// unlabelled. An empty file does give text, so its picture arrives reviewed with no boxes.
std::optional<std::string> read_label_text(const fs::path& path) {
  try {
    std::string text = read_file_bytes(path, LABEL_LIMIT);
    if (!valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const Bug&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool matches_file_pattern(std::string_view pattern_text, const fs::path& path) {
  const std::string_view trimmed = trim_unicode(pattern_text);
  if (trimmed.empty()) return true;
  const std::string raw_name = path.filename().string();
  if (!valid_utf8(raw_name)) return false;
  const std::string pattern = lower_unicode(trimmed);
  const std::string name = lower_unicode(raw_name);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Cuts the pattern at its stars and keeps empty pieces: "img*" gives "img" and "", and a lone
  // "*" gives two empty pieces that fit any name.
  for (;;) {
    const size_t star = pattern.find('*', start);
    parts.push_back(std::string_view(pattern).substr(start, star == std::string::npos ? std::string::npos : star - start));
    if (star == std::string::npos) break;
    start = star + 1;
  }
  if (parts.size() == 1) return name == pattern;
  const std::string_view first = parts.front(), last = parts.back();
  // The length test keeps the two ends from overlapping: "ab*ba" must not take "aba", where both
  // would claim the "b".
  if (name.size() < first.size() + last.size() || !name.starts_with(first) || !name.ends_with(last)) return false;
  std::string_view middle = std::string_view(name).substr(first.size(), name.size() - first.size() - last.size());
  // Taking the leftmost hit leaves the longest rest for the later pieces, so no backtracking is
  // needed. For "img*_0*.jpg" and "img_a_01.jpg" the middle is "_a_01", "_0" is found at 2 and "1"
  // is left over.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    const size_t at = middle.find(parts[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + parts[i].size());
  }
  return true;
}

std::vector<LabelBox> yolo_label_boxes(std::string_view text, const std::vector<std::string>& names, uint32_t width,
                                       uint32_t height) {
  const float W = float(width), H = float(height);
  std::vector<LabelBox> boxes;
  for (const std::string_view line : text_lines(text)) {
    const std::vector<float> n = parse_number_fields(line);
    if (n.size() < 5) continue;
    const uint64_t k = class_index(n[0]);
    const float cx = n[1], cy = n[2], w = n[3], h = n[4];
    // Centre and size are fractions of the picture: at a width of 640, cx 0.5 and w 0.25 give a
    // half width of 80 and edges at 240 and 400.
    const float half_w = (w * W) * 0.5f, half_h = (h * H) * 0.5f;
    LabelBox box;
    // A class number past the end of the names becomes the label itself, such as "7".
    box.label = k < names.size() ? names[k] : std::to_string(k);
    box.x1 = std::round(std::fmax(cx * W - half_w, 0.0f));
    box.y1 = std::round(std::fmax(cy * H - half_h, 0.0f));
    box.x2 = std::round(std::fmin(cx * W + half_w, W));
    box.y2 = std::round(std::fmin(cy * H + half_h, H));
    // A centre outside the picture or a zero size would store an inverted or empty box;
    // label editing's rules order the corners and drop what is under 2 pixels.
    if (std::optional<LabelBox> kept = normalise_box_corners(box, W, H)) boxes.push_back(std::move(*kept));
  }
  return boxes;
}

YoloImportReport import_yolo(const fs::path& dataset_dir, const fs::path& picture_dir, std::string_view pattern) {
  const fs::path folder = without_trailing_separator(picture_dir);
  const fs::path parent = folder.parent_path();
  std::error_code ec;
  const bool labels_beside = !parent.empty() && fs::is_directory(parent / "labels", ec);
  const fs::path label_dir = labels_beside ? parent / "labels" : folder;
  const std::vector<std::string> names = yolo_class_names(folder);

  std::vector<std::pair<std::string, fs::path>> listed;
  context_cannot_read(picture_dir, [&] {
    fs::directory_iterator it(picture_dir, ec);
    if (ec) throw Error(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (listed_picture(p) && matches_file_pattern(pattern, p)) listed.emplace_back(p.filename().string(), p);
    }
  });
  // Directory order is unspecified; sorting by name makes the import order and the frame numbers
  // repeatable.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (listed.empty()) {
    const std::string_view trimmed = trim_unicode(pattern);
    throw Error(fmt::format("no pictures{} in {}", trimmed.empty() ? "" : fmt::format(" matching `{}`", trimmed),
                            display_path(picture_dir)));
  }

  // Opened only after the listing proved non-empty, so a mistyped pattern doesn't create a
  // dataset.
  DatasetWriter writer = open_or_create_dataset(dataset_dir);
  std::vector<std::string> classes = read_dataset_manifest(dataset_dir).classes;
  for (const std::string& n : names)
    if (!contains(classes, n)) classes.push_back(n);

  YoloImportReport report;
  for (const auto& [file_name, path] : listed) {
    const std::string stem = lossy_utf8(path.stem().string());
    media::Picture8 picture;
    try {
      picture = media::read_picture(path);
    } catch (const Bug&) {
      throw;
    } catch (const std::exception& e) {
      report.skipped.push_back(fmt::format("{}: {}", display_path(picture_dir / path.filename()), e.what()));
      continue;
    }
    imaging::RgbImage rgb = picture_rgb(picture);
    const uint32_t W = rgb.width, H = rgb.height;
    std::vector<LabelBox> boxes;
    bool reviewed = false;
    // Built from the raw stem, because the lossy copy may no longer spell the name on disk.
    if (const auto text = read_label_text(label_dir / (path.stem().string() + ".txt"))) {
      boxes = yolo_label_boxes(*text, names, W, H);
      reviewed = true;
    } else {
      ++report.unlabelled;
    }
    for (const LabelBox& b : boxes)
      if (!contains(classes, b.label)) classes.push_back(b.label);

    // The count of stored pictures doubles as the frame number, so skipped pictures leave no gap.
    const Frame frame = Frame::make("import", report.pictures, W, H, size_t(W) * 3, PixelFormat::Rgb8,
                                    own_pixels(std::move(rgb.pixels)));
    DatasetEntry entry = add_dataset_picture(writer, frame, {}, "import", "imported", false, 95);
    // Counted before the next line moves the boxes away.
    report.boxes += boxes.size();
    entry.record.boxes = std::move(boxes);
    entry.record.reviewed = reviewed;
    entry.record.name = stem;
    entry.record.source = stem;
    write_picture_label(dataset_dir, entry.id, entry.record);
    ++report.pictures;
  }

  // Class edits made while the pictures went in are kept: the import only adds its names.
  const auto lock = lock_dataset_folder(dataset_dir);
  // Read again under the lock, since the copy taken before the loop may be out of date by now.
  dataset::Manifest manifest = read_dataset_manifest(dataset_dir);
  for (const std::string& c : classes)
    if (!contains(manifest.classes, c)) manifest.classes.push_back(c);
  write_dataset_manifest(dataset_dir, manifest);
  report.classes = manifest.classes;
  return report;
}

Json yolo_import_report_json(const YoloImportReport& r) {
  Json j = Json::object();
  j["pictures"] = r.pictures;
  j["boxes"] = r.boxes;
  j["unlabelled"] = r.unlabelled;
  j["skipped"] = r.skipped;
  j["classes"] = r.classes;
  return j;
}

}  // namespace zorq::datasets
