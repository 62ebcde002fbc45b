/*
 * Turns a Report into a JSON document and a small CSV table of its classes, and writes both into a
 * folder. The JSON is built by appending to one string: the helpers for text, numbers and keys are
 * combined into those for boxes, classes and images, and encode_detection_report joins them in a
 * fixed order. Helpers only append, so their order of calls is the order of the output, and each
 * caller must close the brackets it opens. Unset or non-finite numbers become null in the JSON and
 * empty cells in the CSV.
 */
#include "evaluation/report.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"

namespace zorq::evaluation {

namespace {

void put_text(std::string& out, std::string_view raw) {
  // Names from label files may carry bytes that are not UTF-8; the reader insists on UTF-8.
  const std::string fixed = valid_utf8(raw) ? std::string() : lossy_utf8(raw);
  // Only a view, so `fixed` must outlive it; valid input is used without a copy.
  const std::string_view text = fixed.empty() ? raw : std::string_view(fixed);
  out.push_back('"');
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fall
  // under the control character test.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// JSON has no notation for NaN or infinity, so these become null.
void put_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  // Gives the shortest text that reads back as the same float, whatever the locale: 0.1f becomes
  // 0.1. No terminator is written, hence the append up to r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_opt(std::string& out, const std::optional<float>& v) {
  if (v) put_float(out, *v); else out += "null";
}

void put_count(std::string& out, uint64_t v) { out += std::to_string(v); }

// Puts the comma before the key, so it suits every member after an object's first; the helpers
// below write the first key together with the opening brace. The key isn't escaped and must hold
// no quote, backslash or control character.
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

void put_rect(std::string& out, const Rect& r) {
  out += "{\"x1\":";
  put_float(out, r.x1);
  put_key(out, "y1");
  put_float(out, r.y1);
  put_key(out, "x2");
  put_float(out, r.x2);
  put_key(out, "y2");
  put_float(out, r.y2);
  out.push_back('}');
}

void put_at(std::string& out, const AtConfidence& a) {
  out += "{\"confidence\":";
  put_float(out, a.confidence);
  put_key(out, "precision");
  put_float(out, a.precision);
  put_key(out, "recall");
  put_float(out, a.recall);
  put_key(out, "f1");
  put_float(out, a.f1);
  out.push_back('}');
}

// Found comes first, then the total: 3 found of 5 gives [3,5].
void put_pair(std::string& out, const FoundOf& p) {
  out.push_back('[');
  put_count(out, p[0]);
  out.push_back(',');
  put_count(out, p[1]);
  out.push_back(']');
}

void put_labelled(std::string& out, const Labelled& l) {
  out += "{\"class\":";
  put_text(out, l.class_name);
  put_key(out, "rect");
  put_rect(out, l.rect);
  out.push_back('}');
}

void put_predicted(std::string& out, const Predicted& p) {
  out += "{\"class\":";
  put_text(out, p.class_name);
  put_key(out, "score");
  put_float(out, p.score);
  put_key(out, "rect");
  put_rect(out, p.rect);
  out.push_back('}');
}

// `put` is called with the output and one item and must write exactly one JSON value; the commas
// are added here. An empty list gives [].
template <class T, class Put>
void put_list(std::string& out, const std::vector<T>& items, Put&& put) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    put(out, items[i]);
  }
  out.push_back(']');
}

// Metrics without a value keep their key and hold null, so each class has the same set of members.
void put_class(std::string& out, const ClassResult& c) {
  out += "{\"class\":";
  put_text(out, c.class_name);
  put_key(out, "labelled");
  put_count(out, c.labelled);
  put_key(out, "predicted");
  put_count(out, c.predicted);
  put_key(out, "ap50");
  put_opt(out, c.ap50);
  put_key(out, "ap");
  put_opt(out, c.ap);
  put_key(out, "precision");
  put_opt(out, c.precision);
  put_key(out, "recall");
  put_opt(out, c.recall);
  put_key(out, "curve");
  // Curve points are bare triples without keys, so readers depend on the order recall, precision,
  // score.
  put_list(out, c.curve, [](std::string& o, const CurvePoint& p) {
    o.push_back('[');
    put_float(o, p[0]);
    o.push_back(',');
    put_float(o, p[1]);
    o.push_back(',');
    put_float(o, p[2]);
    o.push_back(']');
  });
  out.push_back('}');
}

void put_image(std::string& out, const ImageResult& im) {
  out += "{\"name\":";
  put_text(out, im.name);
  put_key(out, "labelled");
  put_count(out, im.labelled);
  put_key(out, "found");
  put_count(out, im.found);
  put_key(out, "mistakes");
  out += "{\"missed\":";
  put_count(out, im.mistakes.missed);
  put_key(out, "phantom");
  put_count(out, im.mistakes.phantom);
  put_key(out, "wrong_class");
  put_count(out, im.mistakes.wrong_class);
  put_key(out, "misplaced");
  put_count(out, im.mistakes.misplaced);
  out.push_back('}');
  // Unlike the optional numbers, a missing picture path leaves out the key altogether.
  if (im.picture) {
    put_key(out, "picture");
    put_text(out, *im.picture);
  }
  put_key(out, "boxes");
  put_list(out, im.boxes, put_labelled);
  put_key(out, "predictions");
  put_list(out, im.predictions, put_predicted);
  out.push_back('}');
}

// An empty cell keeps "no value" apart from a real zero, which is written as 0.0000.
std::string csv_number(const std::optional<float>& v) {
  if (!v || !std::isfinite(*v)) return {};
  return fmt::format("{:.4f}", static_cast<double>(*v));
}

}  // namespace

std::string encode_detection_report(const Report& r) {
  std::string out;
  // Only a starting estimate that saves reallocations: 100 images reserve 29,696 bytes, and the
  // string still grows when more is needed.
  out.reserve(4096 + r.images.size() * 256);
  out += "{\"format\":";
  put_text(out, r.format);
  put_key(out, "created");
  put_text(out, r.created);
  put_key(out, "running");
  out += r.running ? "true" : "false";
  put_key(out, "truth_from");
  put_text(out, r.truth_from);
  put_key(out, "iou");
  put_float(out, r.iou);
  put_key(out, "confidence");
  put_float(out, r.confidence);
  put_key(out, "pictures");
  put_count(out, r.pictures);
  put_key(out, "unlabelled");
  put_count(out, r.unlabelled);
  put_key(out, "map50");
  put_opt(out, r.map50);
  put_key(out, "map");
  put_opt(out, r.map);
  put_key(out, "classes");
  put_list(out, r.classes, put_class);
  put_key(out, "overall");
  put_at(out, r.overall);
  put_key(out, "f1_curve");
  put_list(out, r.f1_curve, put_at);
  put_key(out, "best");
  if (r.best) put_at(out, *r.best); else out += "null";
  put_key(out, "sizes");
  out += "{\"small\":";
  put_pair(out, r.sizes.small);
  put_key(out, "medium");
  put_pair(out, r.sizes.medium);
  put_key(out, "large");
  put_pair(out, r.sizes.large);
  out.push_back('}');
  put_key(out, "lowest_score");
  put_opt(out, r.lowest_score);
  put_key(out, "images");
  put_list(out, r.images, put_image);
  out.push_back('}');
  return out;
}

// Writes one row per class in the report's order; the header and the row format must keep the same
// seven columns.
std::string encode_classes_csv(const Report& r) {
  std::string out = "class,labelled,predicted,ap50,ap50_95,precision,recall\n";
  for (const auto& c : r.classes) {
    std::string name = c.class_name;
    // Cells aren't quoted, so a comma in a name would shift the columns after it. It becomes a
    // space in this copy of the name, while the JSON keeps the original.
    for (char& ch : name)
      if (ch == ',') ch = ' ';
    out += fmt::format("{},{},{},{},{},{},{}\n", name, c.labelled, c.predicted, csv_number(c.ap50), csv_number(c.ap),
                       csv_number(c.precision), csv_number(c.recall));
  }
  return out;
}

// Creates the folder with its parents if needed; one that already exists is no error. The JSON
// goes first and its failure reaches the caller, so the table is attempted only once the report is
// written.
void write_detection_report(const std::filesystem::path& folder, const Report& report) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw Error(fmt::format("{}: {}", display_path(folder), ec.message()));
  const std::string bytes = encode_detection_report(report);
  const auto json_path = folder / REPORT_FILE;
  context_cannot_write(json_path, [&] { replace_file(json_path, partial_path(json_path), bytes); });
  // The table is a convenience copy: a failure here leaves the report itself in place.
  try {
    const auto csv_path = folder / CLASSES_FILE;
    replace_file(csv_path, partial_path(csv_path), encode_classes_csv(report));
  } catch (const std::exception&) {
  }
}

}  // namespace zorq::evaluation
