#pragma once
// Opening an ONNX file only to learn its inputs and outputs (imports and the import dialog).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace zorq::infer {

// One input or output of a model.
struct TensorInfo {
  std::string name;
  std::vector<int64_t> shape;  // -1 for a dimension that is not fixed; empty when not a tensor
  bool is_float = false;       // a tensor of 32-bit floats
  bool operator==(const TensorInfo&) const = default;
};

struct OnnxIo {
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;
  bool operator==(const OnnxIo&) const = default;
};

// {"name", "shape", "float"}.
Json to_json(const TensorInfo& t);
// {"inputs", "outputs"}.
Json to_json(const OnnxIo& io);

// Opens the file as a session on the processor alone and lists its inputs and outputs; the
// session is dropped again. Error "{path} is not an ONNX model ONNX Runtime can open" over the
// runtime's reason ("File at `{path}` does not exist" for a missing file).
OnnxIo check_onnx_model(const std::filesystem::path& path);

}  // namespace zorq::infer
