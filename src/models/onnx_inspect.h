#pragma once
// What can be learned about an ONNX classifier before it is imported: its inputs and outputs,
// class names kept beside it and the preprocessing a hub-style configuration states.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "infer/onnx_check.h"

namespace zorq::models {

inline constexpr std::array<float, 3> kDefaultMean = {0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> kDefaultStd = {0.229f, 0.224f, 0.225f};

struct HubPreprocessing {
  std::optional<uint32_t> resolution;
  std::array<float, 3> mean = kDefaultMean;
  std::array<float, 3> std = kDefaultStd;
};

struct OnnxGuess {
  infer::OnnxIo onnx;
  std::vector<std::string> classes;
  std::optional<uint32_t> resolution;
  std::array<float, 3> mean = kDefaultMean;
  std::array<float, 3> std = kDefaultStd;
  std::vector<std::string> notes;
};

// {"onnx", "classes", "resolution", "mean", "std", "notes"}; floats widened to 64 bits.
Json to_json(const OnnxGuess& guess);

// Checks the file with ONNX Runtime (its error is the only failure) and reads the side files
// beside it and in the folder above.
OnnxGuess guess_onnx_model(const std::filesystem::path& onnx_file);

// The preprocessing of a "preprocessor_config.json"; never fails, falls back per key.
HubPreprocessing read_hub_preprocessing(const Json& config);

// The class names of a "config.json"'s `id2label` in index order; empty unless the indices
// are exactly 0..n-1.
std::vector<std::string> hub_class_names(const Json& config);

// Lines split at LF (a CR before it belongs to the break), trimmed of Unicode white space,
// empty ones dropped.
std::vector<std::string> non_empty_trimmed_lines(std::string_view text);

}  // namespace zorq::models
