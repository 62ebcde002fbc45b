#pragma once
// Turning an ONNX image classifier into a model folder under the models folder: checked
// against the confirmed settings, built aside and swapped into place.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "infer/onnx_check.h"

namespace zorq::models {

struct ImportRequest {
  std::string id;
  std::string title;
  std::string block;
  std::vector<std::string> classes;
  uint32_t resolution = 0;
  std::array<float, 3> mean{};
  std::array<float, 3> std{};
  std::string license;  // empty when not given
};

// The editor's request object. Error with the reader's reason ("missing field `{}`",
// "invalid type: ...", "invalid length ...") when it is malformed.
ImportRequest import_request_from_json(const Json& value);

// The external data files an ONNX file named `name` may keep beside it: "{name}_data", "{name}.data".
std::array<std::string, 2> external_data_names(std::string_view name);
// 1 to 80 ASCII letters, digits, "-", "_" and ".", not beginning with ".".
bool is_model_folder_name(std::string_view name);

// Whether the input's batch dimension is open; Error naming what does not fit an image classifier.
bool check_classifier_io(const infer::OnnxIo& io, size_t class_count, uint32_t resolution);

// Copies the model and its external data into `work` and writes "model.json" and "zorq-model.json".
void write_import_folder(const std::filesystem::path& onnx_file, const std::filesystem::path& work,
                         const infer::OnnxIo& io, const ImportRequest& request, bool dynamic_batch,
                         const Json& source);

// Checks, builds ".{id}.partial", checks that the copy opens on its own, and swaps it in as
// models/{id}. Gives the model folder's path.
std::filesystem::path import_onnx_classifier(const std::filesystem::path& onnx_file, const ImportRequest& request,
                                             const Json& source, const std::filesystem::path& models_dir);

}  // namespace zorq::models
