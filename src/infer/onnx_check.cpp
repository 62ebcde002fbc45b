/*
 * Opens a model in a short-lived ONNX Runtime session and reduces its declared inputs and outputs
 * to plain structs that can be written as JSON. check_onnx_model rules out a missing file, builds
 * the session on the shared environment and hands it to read_io, which passes each name and type
 * to describe. The result holds its own strings and shapes, so it stays valid after the session is
 * gone.
 */
#include "infer/onnx_check.h"

#include <fmt/format.h>

#include <system_error>

#include "core/error.h"
#include "infer/ort_env.h"

namespace zorq::infer {
namespace {

TensorInfo describe(const std::string& name, const Ort::TypeInfo& type) {
  TensorInfo t;
  t.name = name;
  // A sequence, map or other non-tensor value keeps its name, with an empty shape and is_float
  // false.
  if (type.GetONNXType() != ONNX_TYPE_TENSOR) return t;
  // The shape info only views `type`, which the caller keeps alive.
  const auto tensor = type.GetTensorTypeAndShapeInfo();
  t.shape = tensor.GetShape();
  for (auto& d : t.shape) {
    // One value for every open dimension keeps the defaulted comparison of TensorInfo meaningful.
    if (d < 0) d = -1;
  }
  t.is_float = tensor.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  return t;
}

OnnxIo read_io(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions alloc;
  OnnxIo io;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    // The returned pointer owns the name until the end of this iteration; describe copies it into
    // a string before that.
    const auto name = session.GetInputNameAllocated(i, alloc);
    const Ort::TypeInfo type = session.GetInputTypeInfo(i);
    io.inputs.push_back(describe(name.get(), type));
  }
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    const auto name = session.GetOutputNameAllocated(i, alloc);
    const Ort::TypeInfo type = session.GetOutputTypeInfo(i);
    io.outputs.push_back(describe(name.get(), type));
  }
  return io;
}

}  // namespace

Json to_json(const TensorInfo& t) {
  Json j = Json::object();
  j["name"] = t.name;
  j["shape"] = t.shape;
  j["float"] = t.is_float;
  return j;
}

Json to_json(const OnnxIo& io) {
  Json j = Json::object();
  j["inputs"] = Json::array();
  for (const auto& t : io.inputs) j["inputs"].push_back(to_json(t));
  j["outputs"] = Json::array();
  for (const auto& t : io.outputs) j["outputs"].push_back(to_json(t));
  return j;
}

OnnxIo check_onnx_model(const std::filesystem::path& path) {
  const std::string message = display_path(path) + " is not an ONNX model ONNX Runtime can open";
  std::error_code ec;
  // This overload does not throw: a path that cannot be queried is reported as missing too.
  if (!std::filesystem::exists(path, ec)) {
    throw Error(message, Error(fmt::format("File at `{}` does not exist", display_path(path))));
  }
  try {
    Ort::SessionOptions options;
    // Only the names and shapes are wanted: one thread, no graph rewriting.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    const Ort::Session session(ort_env(), path.c_str(), options);
    return read_io(session);
  } catch (const Ort::Exception& e) {
    throw Error(message, Error(e.what()));
  }
}

}  // namespace zorq::infer
