/*
 * Turns the JSON report of a result folder back into a Report, and resolves a picture name from it
 * to a file below that folder. read_detection_report loads the text under a size limit, parses it
 * and hands the root node to deserialize_report, which descends through small readers for the
 * nested records and lists. Those readers get the document along with their node, because values
 * are converted and errors raised through the document. Records are filled by a callback on their
 * keys, and the required keys are checked afterwards, so the order of keys in the file is free.
 * report_picture_file shares no state with the parsing.
 */
#include "evaluation/report_read.h"

#include <algorithm>

#include "core/error.h"
#include "core/fileio.h"
#include "evaluation/report.h"

namespace zorq::evaluation {

namespace {

// Large result folders hold many pictures; the report itself stays far below this.
constexpr uint64_t REPORT_LIMIT = 1ull << 30;

// An array of exactly N values; the reader's own length error otherwise.
template <size_t N>
const std::vector<JsonNode>& exactly(const JsonText& doc, const JsonNode& n, std::string_view what) {
  // The error is raised at the end of the array node, and callers index the returned items without
  // a further check, so N must cover the highest index they use. The reference points into the
  // parsed document and lives no longer than it.
  const auto& items = doc.sequence(n);
  if (items.size() != N) doc.invalid_value(n, what, n.end);
  return items;
}

// The pattern of the record readers here: the callback stores a key it knows and returns true, or
// returns false to tell the reader that the key is not part of the record. A new field needs a
// branch in the callback, and a place in the require list if a file without it must be refused.
Rect read_rect(const JsonText& doc, const JsonNode& node) {
  Rect r;
  RecordReader reader(doc, node, "struct Rect");
  reader.read([&](const JsonMember& m) {
    if (m.key == "x1") r.x1 = doc.f32(m.value);
    else if (m.key == "y1") r.y1 = doc.f32(m.value);
    else if (m.key == "x2") r.x2 = doc.f32(m.value);
    else if (m.key == "y2") r.y2 = doc.f32(m.value);
    else return false;
    return true;
  });
  // Must follow read(), since only then is it known which keys the object held.
  for (auto k : {"x1", "y1", "x2", "y2"}) reader.require(k);
  return r;
}

Labelled read_labelled(const JsonText& doc, const JsonNode& node) {
  Labelled l;
  RecordReader reader(doc, node, "struct Labelled");
  reader.read([&](const JsonMember& m) {
    if (m.key == "class") l.class_name = doc.string(m.value);
    else if (m.key == "rect") l.rect = read_rect(doc, m.value);
    else return false;
    return true;
  });
  for (auto k : {"class", "rect"}) reader.require(k);
  return l;
}

Predicted read_predicted(const JsonText& doc, const JsonNode& node) {
  Predicted p;
  RecordReader reader(doc, node, "struct Predicted");
  reader.read([&](const JsonMember& m) {
    if (m.key == "class") p.class_name = doc.string(m.value);
    else if (m.key == "score") p.score = doc.f32(m.value);
    else if (m.key == "rect") p.rect = read_rect(doc, m.value);
    else return false;
    return true;
  });
  for (auto k : {"class", "score", "rect"}) reader.require(k);
  return p;
}

Mistakes read_mistakes(const JsonText& doc, const JsonNode& node) {
  Mistakes x;
  RecordReader reader(doc, node, "struct Mistakes");
  reader.read([&](const JsonMember& m) {
    if (m.key == "missed") x.missed = doc.u64(m.value);
    else if (m.key == "phantom") x.phantom = doc.u64(m.value);
    else if (m.key == "wrong_class") x.wrong_class = doc.u64(m.value);
    else if (m.key == "misplaced") x.misplaced = doc.u64(m.value);
    else return false;
    return true;
  });
  for (auto k : {"missed", "phantom", "wrong_class", "misplaced"}) reader.require(k);
  return x;
}

// "picture", "boxes" and "predictions" are missing from the require list on purpose of the format:
// a picture entry without them still reads, and those fields keep the defaults of ImageResult.
ImageResult read_image(const JsonText& doc, const JsonNode& node) {
  ImageResult im;
  RecordReader reader(doc, node, "struct ImageResult");
  reader.read([&](const JsonMember& m) {
    if (m.key == "name") im.name = doc.string(m.value);
    else if (m.key == "labelled") im.labelled = doc.u64(m.value);
    else if (m.key == "found") im.found = doc.u64(m.value);
    else if (m.key == "mistakes") im.mistakes = read_mistakes(doc, m.value);
    else if (m.key == "picture") im.picture = doc.opt_string(m.value);
    else if (m.key == "boxes") im.boxes = read_list(doc, m.value, read_labelled);
    else if (m.key == "predictions") im.predictions = read_list(doc, m.value, read_predicted);
    else return false;
    return true;
  });
  for (auto k : {"name", "labelled", "found", "mistakes"}) reader.require(k);
  return im;
}

// A pair is stored by place and not by key, so the order of the two counts in the file is the
// order of the fields of FoundOf.
FoundOf read_pair(const JsonText& doc, const JsonNode& node) {
  const auto& items = exactly<2>(doc, node, "an array of two counts");
  return {doc.u64(items[0]), doc.u64(items[1])};
}

SizeRecall read_sizes(const JsonText& doc, const JsonNode& node) {
  SizeRecall s;
  RecordReader reader(doc, node, "struct SizeRecall");
  reader.read([&](const JsonMember& m) {
    if (m.key == "small") s.small = read_pair(doc, m.value);
    else if (m.key == "medium") s.medium = read_pair(doc, m.value);
    else if (m.key == "large") s.large = read_pair(doc, m.value);
    else return false;
    return true;
  });
  for (auto k : {"small", "medium", "large"}) reader.require(k);
  return s;
}

// Like read_pair, by place: the three numbers fill CurvePoint in its declared field order, so
// reordering that struct would silently change what a stored curve means.
CurvePoint read_point(const JsonText& doc, const JsonNode& node) {
  const auto& items = exactly<3>(doc, node, "an array of three numbers");
  return {doc.f32(items[0]), doc.f32(items[1]), doc.f32(items[2])};
}

// The four rates go through opt_f32 and are not required, so a class without them is valid. The
// counts and the curve must be there, even if the curve is an empty list.
ClassResult read_class(const JsonText& doc, const JsonNode& node) {
  ClassResult c;
  RecordReader reader(doc, node, "struct ClassResult");
  reader.read([&](const JsonMember& m) {
    if (m.key == "class") c.class_name = doc.string(m.value);
    else if (m.key == "labelled") c.labelled = doc.u64(m.value);
    else if (m.key == "predicted") c.predicted = doc.u64(m.value);
    else if (m.key == "ap50") c.ap50 = doc.opt_f32(m.value);
    else if (m.key == "ap") c.ap = doc.opt_f32(m.value);
    else if (m.key == "precision") c.precision = doc.opt_f32(m.value);
    else if (m.key == "recall") c.recall = doc.opt_f32(m.value);
    else if (m.key == "curve") c.curve = read_list(doc, m.value, read_point);
    else return false;
    return true;
  });
  for (auto k : {"class", "labelled", "predicted"}) reader.require(k);
  reader.require("curve");
  return c;
}

}  // namespace

AtConfidence deserialize_at_confidence(const JsonText& doc, const JsonNode& node) {
  AtConfidence a;
  RecordReader reader(doc, node, "struct AtConfidence");
  reader.read([&](const JsonMember& m) {
    if (m.key == "confidence") a.confidence = doc.f32(m.value);
    else if (m.key == "precision") a.precision = doc.f32(m.value);
    else if (m.key == "recall") a.recall = doc.f32(m.value);
    else if (m.key == "f1") a.f1 = doc.f32(m.value);
    else return false;
    return true;
  });
  for (auto k : {"confidence", "precision", "recall", "f1"}) reader.require(k);
  return a;
}

// Covers an explicit null only. When "best" is missing altogether this is not called, and Report
// keeps its default for the field.
std::optional<AtConfidence> deserialize_option_at_confidence(const JsonText& doc, const JsonNode& node) {
  if (node.type == JsonNode::Type::Null) return std::nullopt;
  return deserialize_at_confidence(doc, node);
}

Report deserialize_report(const JsonText& doc, const JsonNode& node) {
  Report r;
  // Emptied first so that the format compared in read_detection_report can come only from the
  // document, not from a default of Report.
  r.format.clear();
  RecordReader reader(doc, node, "struct Report");
  reader.read([&](const JsonMember& m) {
    const auto& v = m.value;
    if (m.key == "format") r.format = doc.string(v);
    else if (m.key == "created") r.created = doc.string(v);
    else if (m.key == "running") r.running = doc.boolean(v);
    else if (m.key == "truth_from") r.truth_from = doc.string(v);
    else if (m.key == "iou") r.iou = doc.f32(v);
    else if (m.key == "confidence") r.confidence = doc.f32(v);
    else if (m.key == "pictures") r.pictures = doc.u64(v);
    else if (m.key == "unlabelled") r.unlabelled = doc.u64(v);
    else if (m.key == "map50") r.map50 = doc.opt_f32(v);
    else if (m.key == "map") r.map = doc.opt_f32(v);
    else if (m.key == "classes") r.classes = read_list(doc, v, read_class);
    else if (m.key == "overall") r.overall = deserialize_at_confidence(doc, v);
    else if (m.key == "f1_curve") r.f1_curve = read_list(doc, v, deserialize_at_confidence);
    else if (m.key == "best") r.best = deserialize_option_at_confidence(doc, v);
    else if (m.key == "sizes") r.sizes = read_sizes(doc, v);
    else if (m.key == "lowest_score") r.lowest_score = doc.opt_f32(v);
    else if (m.key == "images") r.images = read_list(doc, v, read_image);
    else return false;
    return true;
  });
  // "map50", "map", "best" and "lowest_score" are in neither list, so a report without them is
  // accepted.
  for (auto k : {"format", "created", "running", "truth_from", "iou", "confidence", "pictures", "unlabelled"})
    reader.require(k);
  for (auto k : {"classes", "overall", "f1_curve", "sizes", "images"}) reader.require(k);
  return r;
}

std::optional<std::filesystem::path> report_picture_file(const std::filesystem::path& folder,
                                                         std::string_view picture) {
  namespace fs = std::filesystem;
  // A path may be cut at a NUL when it reaches the system, so the name checked here and the file
  // opened later could differ.
  if (picture.empty() || picture.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path rel(picture);
  // Wider than a test for an absolute path: on Windows "C:a.jpg" and "\a.jpg" are not absolute,
  // yet joining them to the folder would drop part or all of it.
  if (rel.has_root_path()) return std::nullopt;
  // An empty part is what a trailing slash leaves, so "pictures/" is refused as well as
  // "pictures/../a.jpg".
  for (const auto& part : rel)
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  std::error_code ec;
  // The folder is resolved before the join so that both paths compared below have their links and
  // relative parts worked out in the same way. The weak form also accepts a path whose last parts
  // do not exist, so a result here does not mean that the file is there.
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  const fs::path full = fs::weakly_canonical(base / rel, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters: with base "/r/out", the path "/r/out2/a.jpg"
  // stops at "out" against "out2" and is refused, although its text begins with the base. Giving
  // both ends keeps the walk in range when the resolved path is the shorter one.
  const auto [end, unused] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (end != base.end() || full == base) return std::nullopt;
  return full;
}

Report read_detection_report(const std::filesystem::path& folder) {
  const auto file = folder / REPORT_FILE;
  std::string text;
  // Loading and parsing have separate try blocks because they end in different messages: a failure
  // here means there are no results to show, a failure in the next block means that the file
  // exists but cannot be understood.
  try {
    text = read_utf8_file_bytes(file, REPORT_LIMIT);
  } catch (const std::exception& e) {
    throw Error("no detection results in " + display_path(folder) + " yet: run the graph", e);
  }
  Report report;
  try {
    const JsonText doc = JsonText::parse(text);
    report = deserialize_report(doc, doc.root());
  } catch (const std::exception& e) {
    throw Error(display_path(file) + " is damaged", e);
  }
  // Stands outside the try block so that its message is not wrapped as "damaged". It runs only
  // after the required keys were read, so a foreign JSON file without them is reported as damaged
  // instead.
  if (report.format != REPORT_FORMAT) throw Error(display_path(file) + " is not a detection evaluation");
  return report;
}

}  // namespace zorq::evaluation
