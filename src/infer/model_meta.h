#pragma once
// The description of a model folder ("model.json"), read before any ONNX file is opened.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace zorq::infer {

// Largest picture side a model may ask for: keeps 16 × 3 × R × R floats far from overflow and
// the batch buffer within what a machine can hold.
inline constexpr uint32_t kMaxResolution = 8192;

struct ModelMeta {
  std::string family;
  std::string variant;
  uint32_t resolution = 0;
  std::array<float, 3> mean{};
  std::array<float, 3> std{};
  std::vector<std::string> class_names;
  Json batch;  // null when absent
  Json io;     // null when absent
  uint64_t dims = 0;
  std::array<uint64_t, 2> grid{0, 0};
  uint64_t channels = 3;
  uint64_t multiple = 1;

  // `batch` is exactly the string "dynamic".
  bool dynamic_batch() const;
  // io.inputs[0][0] when it is a string, else "input".
  std::string declared_input_name() const;
};

// The rules every reader of a model folder's "model.json" parses it by, the folder checks of
// the editor included: leading byte-order marks are skipped.
JsonReadOptions model_json_options();

// The whole "model.json" of `folder` as UTF-8 text, the one way every reader takes it; none
// when the folder has no such file. Errors: "cannot read {file}: {cause}" and "{file} is not
// UTF-8 text".
std::optional<std::string> read_model_json_text(const std::filesystem::path& folder);

// Reads "model.json" of `folder`. Errors: "no model.json in {}" (the folder) when it has none,
// those of read_model_json_text, and "{}/model.json is malformed" with the reason, line and
// column as cause.
ModelMeta load_model_meta(const std::filesystem::path& folder);

// Reads a description from text (the reader behind load_model_meta).
ModelMeta parse_model_meta(std::string_view text, const JsonReadOptions& options = {});

// The description in `text`, the content of the file at `path`, with the errors of
// load_model_meta.
ModelMeta model_meta_from_text(const std::filesystem::path& path, std::string_view text);

}  // namespace zorq::infer
