#pragma once
// The ONNX models made by make_onnx_models.py, built once per script version into the build
// folder and shared by the test processes.
#include <filesystem>

namespace zorq::test {

const std::filesystem::path& onnx_models();

}  // namespace zorq::test
