/*
 * Collects metric values into named series during training and carries them to and from
 * "training-curves.json". add_curve_point builds the Curves value, write_training_curves stores it
 * in a folder, and read_training_curves brings it back through decode_training_curves. The
 * direction of a metric is judged from its name once, when its series is created, and is
 * afterwards stored and read as data.
 */
#include "training/training_curves.h"

#include <array>
#include <cmath>
#include <fstream>

#include "core/error.h"
#include "core/fileio.h"

namespace zorq::training {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 6> CURVE_WORDS = {"loss", "error", "err", "mae", "mse", "rmse"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Splits the name at everything but ASCII letters and digits and compares whole lower-cased words.
// "val_Loss" gives "val" and "loss" and matches; "lossless" and "mse2" are single words that do
// not.
bool lower_is_better_metric(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    if (!ascii_alnum(name[i])) {
      ++i;
      continue;
    }
    std::string word;
    while (i < name.size() && ascii_alnum(name[i])) {
      const char c = name[i++];
      word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (std::string_view w : CURVE_WORDS)
      if (word == w) return true;
  }
  return false;
}

void add_curve_point(Curves& curves, std::string_view name, std::optional<double> step, double value) {
  // Returning before the lookup means a metric that has only been NaN or infinite gets no series,
  // and a skipped value does not advance the count used for missing steps.
  if (!std::isfinite(value)) return;
  Series* series = nullptr;
  for (Series& s : curves.series) {
    if (s.name == name) {
      series = &s;
      break;
    }
  }
  if (!series) {
    curves.series.push_back(Series{std::string(name), lower_is_better_metric(name), {}});
    // Valid only until the next push_back on the vector, so it must not be kept beyond this call.
    series = &curves.series.back();
  }
  // Without a step the point's position counts from 1: after points at 10 and 20, the next one
  // lands at 3. Points stay in order of arrival and are not sorted by x.
  const double x = step ? *step : static_cast<double>(series->points.size() + 1);
  series->points.emplace_back(x, value);
}

Json curves_to_json(const Curves& curves) {
  Json series = Json::array();
  for (const Series& s : curves.series) {
    Json points = Json::array();
    for (const auto& [x, y] : s.points) points.push_back(Json::array({json_f64(x), json_f64(y)}));
    series.push_back(Json{{"name", s.name}, {"lower_is_better", s.lower_is_better}, {"points", std::move(points)}});
  }
  return Json{{"x", curves.x}, {"series", std::move(series)}};
}

std::string training_curves_text(const Curves& curves) { return dump_json(curves_to_json(curves)); }

void write_training_curves(const fs::path& folder, const Curves& curves) {
  bool any = false;
  for (const Series& s : curves.series) any = any || !s.points.empty();
  // With no points at all nothing is written, and a file already in the folder stays as it was.
  if (!any) return;
  const fs::path path = folder / "training-curves.json";
  const std::string text = training_curves_text(curves);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked after close, which flushes the buffer, so this one test covers a failed open, write or
  // flush.
  if (!out) throw Error(std::string("cannot write ") + display_path(path));
}

Curves decode_training_curves(std::string_view bytes) {
  const JsonText doc = JsonText::parse(bytes);
  Curves curves;
  RecordReader top(doc, doc.root(), "struct Curves");
  top.read([&](const JsonMember& m) {
    if (m.key == "x") {
      curves.x = doc.string(m.value);
    } else if (m.key == "series") {
      for (const JsonNode& item : doc.sequence(m.value)) {
        Series s;
        RecordReader rec(doc, item, "struct Series");
        rec.read([&](const JsonMember& f) {
          if (f.key == "name") {
            s.name = doc.string(f.value);
          } else if (f.key == "lower_is_better") {
            s.lower_is_better = doc.boolean(f.value);
          } else if (f.key == "points") {
            for (const JsonNode& point : doc.sequence(f.value)) {
              const auto& xy = doc.sequence(point);
              // A point must hold exactly two numbers, x then y, since both are read by index
              // below.
              if (xy.size() != 2) doc.fail(point.end, "invalid length, expected a point of two numbers");
              s.points.emplace_back(doc.f64(xy[0]), doc.f64(xy[1]));
            }
          } else {
            return false;
          }
          return true;
        });
        rec.require("name");
        rec.require("lower_is_better");
        rec.require("points");
        // Series are appended as they stand, without add_curve_point's lookup, so two with the
        // same name stay separate.
        curves.series.push_back(std::move(s));
      }
    } else {
      return false;
    }
    return true;
  });
  top.require("x");
  top.require("series");
  return curves;
}

// A missing, unreadable or malformed file gives the same empty result, so a caller cannot tell
// these cases apart.
std::optional<Curves> read_training_curves(const fs::path& folder) {
  try {
    return decode_training_curves(read_file_bytes(folder / "training-curves.json", DOCUMENT_FILE_LIMIT));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zorq::training
