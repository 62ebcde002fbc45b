/*
 * Guesses how an ONNX classifier wants its pictures and what its outputs are called. The model
 * check runs first and its error reaches the caller; a missing or malformed side file only leaves
 * the defaults or the next source in force. Side files are looked for beside the model and then in
 * the folder above. Class names come from a plain text list, failing that from config.json,
 * failing that from the output's shape. A fixed size in the model's own input overrules the
 * resolution a configuration states, so that step has to follow the preprocessing step.
 */
#include "models/onnx_inspect.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

// Side files are small; anything larger is not one.
constexpr uint64_t kSideFileLimit = 16ull << 20;

struct SideFile {
  fs::path path;
  std::string text;
};

// Folder order is precedence: the first folder with a usable copy wins. Text that is not UTF-8 is
// passed over like a missing file, so a good copy one folder up can still be found.
std::optional<SideFile> find_side_file(const std::vector<fs::path>& folders, std::string_view name) {
  for (const auto& folder : folders) {
    const fs::path p = folder / name;
    try {
      std::string text = read_file_bytes(p, kSideFileLimit);
      if (!valid_utf8(text)) continue;
      return SideFile{p, std::move(text)};
    } catch (const std::exception&) {
      // missing or unreadable: the next folder is tried
    }
  }
  return std::nullopt;
}

// Exactly one JSON value; a byte-order mark makes it invalid here.
std::optional<Json> parse_json(std::string_view text) {
  // Reading and conversion share the try, so a failure of either gives nullopt, which the callers
  // treat like an absent file.
  try {
    return JsonText::to_json(JsonText::parse(text).root());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A value can be stored as unsigned or as signed, so both are asked. A floating-point number gives
// nothing, even a whole one such as 224.0.
std::optional<uint64_t> non_negative_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return std::nullopt;
}

// The pointer looks into `object` and is good only while that lives unchanged. Null for a
// non-object lets callers pass the result straight on.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Takes 224, {"height": 224, "width": 224} or {"shortest_edge": 256}. `height` is preferred to
// `shortest_edge`, and the width is not read.
std::optional<uint32_t> size_value(const Json* v) {
  if (!v) return std::nullopt;
  std::optional<uint64_t> n = non_negative_integer(v);
  if (!n && v->is_object()) n = non_negative_integer(member(*v, "height"));
  if (!n && v->is_object()) n = non_negative_integer(member(*v, "shortest_edge"));
  if (!n) return std::nullopt;
  return uint32_t(*n & 0xFFFFFFFFu);  // the low 32 bits
}

// True unless the key holds the boolean false.
bool flag(const Json& config, std::string_view key) {
  const Json* v = member(config, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}

// Entries that are not numbers are dropped before counting. One number serves all three channels,
// [0.5] becoming 0.5, 0.5, 0.5; any count but one or three gives the fallback.
std::array<float, 3> channel_values(const Json* v, std::array<float, 3> fallback) {
  if (!v || !v->is_array()) return fallback;
  std::vector<float> numbers;
  for (const auto& e : *v) {
    if (e.is_number()) numbers.push_back(float(e.get<double>()));
  }
  if (numbers.size() == 3) return {numbers[0], numbers[1], numbers[2]};
  if (numbers.size() == 1) return {numbers[0], numbers[0], numbers[0]};
  return fallback;
}

// One leading "+" and leading zeros are accepted, so "+7" and "007" both give 7. A sign alone, a
// minus or a space gives nothing.
std::optional<uint64_t> decimal_index(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying: n * 10 + d fits in 64 bits exactly when n is at most (max - d) /
    // 10 rounded down.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// As replies write every 32-bit float: by its shortest text (0.485, not its widening).
Json floats_json(const std::array<float, 3>& v) {
  Json j = Json::array();
  for (float f : v) j.push_back(json_f32(f));
  return j;
}

}  // namespace

std::vector<std::string> non_empty_trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without another LF the rest becomes empty, which ends the loop after this last line.
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = trim_unicode(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> hub_class_names(const Json& config) {
  const Json* labels = member(config, "id2label");
  if (!labels || !labels->is_object()) return {};
  std::vector<std::pair<uint64_t, std::string>> pairs;
  for (const auto& [key, value] : labels->items()) {
    const auto index = decimal_index(key);
    if (!index || !value.is_string()) continue;
    pairs.emplace_back(*index, value.get<std::string>());
  }
  // Ordered by number, because as text "10" comes before "2".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // After sorting, a gap or a duplicate shows as an index that differs from its position: 0, 2
    // fails at 1, and 0, 1, 1 fails at 2. No partial list is given, since names would then sit on
    // the wrong outputs.
    if (pairs[i].first != i) return {};
    names.push_back(std::move(pairs[i].second));
  }
  return names;
}

HubPreprocessing read_hub_preprocessing(const Json& config) {
  HubPreprocessing p;
  const std::optional<uint32_t> size = size_value(member(config, "size"));
  // A missing key counts as cropping on. The crop is the last size step, so `crop_size` decides,
  // with `size` standing in when it gives no number.
  if (!flag(config, "do_center_crop")) {
    p.resolution = size;
  } else {
    const std::optional<uint32_t> crop = size_value(member(config, "crop_size"));
    p.resolution = crop ? crop : size;
  }
  if (!flag(config, "do_normalize")) {
    // Mean 0 and deviation 1 leave the values as they are.
    p.mean = {0.f, 0.f, 0.f};
    p.std = {1.f, 1.f, 1.f};
  } else {
    p.mean = channel_values(member(config, "image_mean"), kDefaultMean);
    p.std = channel_values(member(config, "image_std"), kDefaultStd);
  }
  if (!flag(config, "do_rescale")) {
    // The model takes 0..255 values: the 0..1 normalisation is scaled to match.
    for (auto& v : p.mean) v = v / 255.f;
    // This works because (v - m/255) / (s/255) equals (255v - m) / s. With m = 0 and s = 1, a v of
    // 1.0 becomes 255.
    for (auto& v : p.std) v = v / 255.f;
  }
  return p;
}

OnnxGuess guess_onnx_model(const fs::path& onnx_file) {
  OnnxGuess g;
  g.onnx = infer::check_onnx_model(onnx_file);

  std::error_code ec;
  // Made absolute because a bare "model.onnx" has an empty parent path, which would hide the
  // folder above.
  fs::path file = fs::absolute(onnx_file, ec);
  if (ec) file = onnx_file;
  std::vector<fs::path> folders{file.parent_path()};
  const fs::path above = folders[0].parent_path();
  if (!above.empty() && above != folders[0]) folders.push_back(above);

  // Each name is tried in both folders before the next name, so labels.txt one folder up beats a
  // classes.txt beside the model.
  for (const char* name : {"labels.txt", "classes.txt", "synset.txt"}) {
    if (auto found = find_side_file(folders, name)) {
      g.classes = non_empty_trimmed_lines(found->text);
      g.notes.push_back("class names from " + display_path(found->path));
      break;
    }
  }
  if (g.classes.empty()) {
    if (auto found = find_side_file(folders, "config.json")) {
      if (auto config = parse_json(found->text)) {
        g.classes = hub_class_names(*config);
        if (!g.classes.empty()) g.notes.push_back("class names from " + display_path(found->path));
      }
    }
  }
  if (auto found = find_side_file(folders, "preprocessor_config.json")) {
    if (auto config = parse_json(found->text)) {
      const HubPreprocessing p = read_hub_preprocessing(*config);
      g.resolution = p.resolution;
      g.mean = p.mean;
      g.std = p.std;
      g.notes.push_back("preprocessing from " + display_path(found->path));
    }
  }
  if (!g.onnx.inputs.empty()) {
    const auto& shape = g.onnx.inputs[0].shape;
    // The third dimension is the height in batch, channels, height, width order. A value of 0 or
    // less leaves the earlier guess.
    if (shape.size() >= 3 && shape[2] > 0 && shape[2] <= int64_t(UINT32_MAX)) g.resolution = uint32_t(shape[2]);
  }
  if (g.classes.empty() && !g.onnx.outputs.empty()) {
    const auto& shape = g.onnx.outputs[0].shape;
    // Made-up names only for a count a person could type over; a huge one is left alone.
    constexpr int64_t kMaxMadeUp = 1'000'000;
    // Multiplies the dimensions after the batch: {1, 1000} gives 1000 names and {1, 10, 1, 1}
    // gives 10.
    int64_t n = 1;
    bool known = true;
    for (size_t i = 1; i < shape.size() && known; ++i) {
      // Comparing with the limit divided by n keeps the product within 1,000,000 without ever
      // computing a larger one.
      if (shape[i] < 1 || shape[i] > kMaxMadeUp / n) known = false;
      else n *= shape[i];
    }
    if (known) {
      for (int64_t i = 0; i < n; ++i) g.classes.push_back(fmt::format("class {}", i));
      g.notes.push_back(fmt::format(
          "no class names found next to the file: named class 0 … class {}; type the real ones", n - 1));
    }
  }
  return g;
}

Json to_json(const OnnxGuess& g) {
  Json j = Json::object();
  j["onnx"] = infer::to_json(g.onnx);
  j["classes"] = g.classes;
  j["resolution"] = g.resolution ? Json(*g.resolution) : Json(nullptr);
  j["mean"] = floats_json(g.mean);
  j["std"] = floats_json(g.std);
  j["notes"] = g.notes;
  return j;
}

}  // namespace zorq::models
