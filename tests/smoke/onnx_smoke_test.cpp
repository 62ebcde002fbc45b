/*
 * Builds a tiny ONNX model with Python, loads it into ONNX Runtime and compares its output with
 * the same sum worked out in C++. The weights are formatted into the script from the arrays the
 * check uses, so both sides share one source of numbers. One session then serves two batch sizes,
 * and at the end an input of the wrong rank must raise an exception.
 */
#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/test_util.h"

namespace {

// Y = Relu(X * W + B) for X[N,4], with a symbolic batch size N.
constexpr std::array<float, 12> kW = {0.5f, -1.f, 2.f, 1.5f, 0.25f, -0.75f, -2.f, 1.f, 0.125f, 3.f, -0.5f, 1.f};
constexpr std::array<float, 3> kB = {0.1f, -0.2f, 0.3f};

// fmt fills {w} and {b}, so any other brace added to this script must be doubled. Under `python
// -c`, sys.argv[1] is the first argument after the script, here the model's path.
const char* const kBuildModel = R"(
import sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
w = np.array([{w}], dtype=np.float32).reshape(4, 3)
b = np.array([{b}], dtype=np.float32)
graph = helper.make_graph(
    [helper.make_node("MatMul", ["X", "W"], ["XW"]),
     helper.make_node("Add", ["XW", "B"], ["S"]),
     helper.make_node("Relu", ["S"], ["Y"])],
    "smoke",
    [helper.make_tensor_value_info("X", TensorProto.FLOAT, ["N", 4])],
    [helper.make_tensor_value_info("Y", TensorProto.FLOAT, ["N", 3])],
    initializer=[numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
)";

TEST(OnnxRuntimeSmoke, RunsATinyModelBuiltByPython) {
  zorq::test::TempDir dir;
  const auto model = dir / "tiny.onnx";
  const std::string script = fmt::format(fmt::runtime(kBuildModel), fmt::arg("w", fmt::join(kW, ", ")),
                                         fmt::arg("b", fmt::join(kB, ", ")));
  std::string out;
  ASSERT_EQ(zorq::test::run_program({zorq::test::system_python(), "-c", script, model.string()}, &out), 0) << out;

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(2);  // the default ran single-threaded
  // Idle worker threads sleep instead of busy-waiting for work.
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(env, model.c_str(), options);

  ASSERT_EQ(session.GetInputCount(), 1u);
  Ort::TypeInfo input_type = session.GetInputTypeInfo(0);  // kept: the shape info only views it
  // The symbolic dimension N is reported as -1.
  const auto shape = input_type.GetTensorTypeAndShapeInfo().GetShape();
  EXPECT_EQ(shape, (std::vector<int64_t>{-1, 4}));

  for (const int64_t batch : {int64_t{1}, int64_t{5}}) {
    std::vector<float> x(size_t(batch) * 4);
    // Values run from -2.25 to 2.25 in steps of 0.75, so sums of both signs can reach the Relu.
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i % 7) - 3) * 0.75f;
    const std::array<int64_t, 2> dims = {batch, 4};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor uses the memory of `x` without copying it, so `x` must stay alive and unresized
    // until Run returns.
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), dims.data(), dims.size());
    const char* in_names[] = {"X"};
    const char* out_names[] = {"Y"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    ASSERT_EQ(outputs.size(), 1u);
    const auto out_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
    ASSERT_EQ(out_shape, (std::vector<int64_t>{batch, 3}));
    const float* y = outputs[0].GetTensorData<float>();
    for (int64_t r = 0; r < batch; ++r) {
      for (size_t c = 0; c < 3; ++c) {
        // W is stored row by row, so entry (k, c) is kW[k * 3 + c]. Row 0 of x is -2.25, -1.5,
        // -0.75, 0: column 0 sums to -1.775, which Relu turns into 0, and column 1 to -0.2 + 2.25
        // - 0.375 - 0.75 = 0.925.
        float s = kB[c];
        for (size_t k = 0; k < 4; ++k) s += x[size_t(r) * 4 + k] * kW[k * 3 + c];
        EXPECT_NEAR(y[r * 3 + int64_t(c)], std::max(0.f, s), 1e-5f) << "row " << r << " col " << c;
      }
    }
  }

  // A wrong rank is refused with ONNX Runtime's error, not a crash.
  std::vector<float> x3(8);
  // 1 * 2 * 4 matches the 8 floats, so the tensor itself is valid and the refusal has to come from
  // Run.
  const std::array<int64_t, 3> bad = {1, 2, 4};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, x3.data(), x3.size(), bad.data(), bad.size());
  const char* in_names[] = {"X"};
  const char* out_names[] = {"Y"};
  try {
    session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    FAIL() << "a rank-3 input was accepted";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid rank"), std::string::npos) << e.what();
  }
}

}  // namespace
