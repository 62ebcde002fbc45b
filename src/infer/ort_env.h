#pragma once
// One ONNX Runtime environment for the whole process; sessions of every module share it.
// Include only from .cpp files: the runtime's headers are heavy.
#include <onnxruntime_cxx_api.h>

namespace zorq::infer {

Ort::Env& ort_env();

}  // namespace zorq::infer
