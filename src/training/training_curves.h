#pragma once
// Training curves: the values named metrics took while a model trained, kept beside the model
// in "training-curves.json".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zorq::training {

struct Series {
  std::string name;
  bool lower_is_better = false;
  std::vector<std::pair<double, double>> points;  // (x, y) in arrival order
};

struct Curves {
  std::string x;              // "step" or "epoch"
  std::vector<Series> series;  // in order of first appearance
};

// True when one word of the name (ASCII letters and digits, ASCII lower-cased) is loss, error,
// err, mae, mse or rmse.
bool lower_is_better_metric(std::string_view name);

// Appends (step, value), or (points so far + 1, value) without a step; a value that is not
// finite adds nothing.
void add_curve_point(Curves& curves, std::string_view name, std::optional<double> step, double value);

// The compact file text.
std::string training_curves_text(const Curves& curves);
// The reply form: {x, series: [{name, lower_is_better, points}]}.
Json curves_to_json(const Curves& curves);

// Writes "training-curves.json" into the folder directly under its name, or nothing when no
// series has a point. Throws Error with the file system's reason.
void write_training_curves(const std::filesystem::path& folder, const Curves& curves);

// Decodes a whole file; throws JsonReadError at the first fault.
Curves decode_training_curves(std::string_view bytes);

// The curves of the folder's "training-curves.json"; none on any failure.
std::optional<Curves> read_training_curves(const std::filesystem::path& folder);

}  // namespace zorq::training
