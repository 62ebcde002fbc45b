#pragma once
// One ONNX Runtime environment for the whole process; sessions of every module share it, and
// share its intra-op thread pool.
// Include only from .cpp files: the runtime's headers are heavy.
#include <onnxruntime_cxx_api.h>

namespace zorq::infer {

// The environment, made at first use with the shared intra-op pool.
Ort::Env& ort_env();

// Threads of the shared intra-op pool, the calling thread of a run included: the machine's
// cores, at most 8.
int shared_intra_op_threads();

}  // namespace zorq::infer
