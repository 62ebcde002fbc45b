#pragma once
// Model folders for the inference tests: the tiny ONNX models of tests/data/infer (made by
// make_models.py beside these tests) with a model.json written by the test.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/frame.h"
#include "infer/session.h"
#include "support/test_util.h"

namespace zorq::infer::test {

inline std::filesystem::path model_data(const std::string& name) {
  return std::filesystem::path(ZORQ_SOURCE_DIR) / "tests" / "data" / "infer" / name;
}

// `dir`/`folder` with model.json = `json` and model.onnx copied from tests/data/infer/`onnx`
// (none when empty).
inline std::filesystem::path model_folder(const std::filesystem::path& dir, const std::string& folder,
                                          const std::string& onnx, const std::string& json,
                                          const std::string& onnx_name = "model.onnx") {
  const auto f = dir / folder;
  std::filesystem::create_directories(f);
  zorq::test::write_file(f / "model.json", json);
  if (!onnx.empty())
    std::filesystem::copy_file(model_data(onnx), f / onnx_name, std::filesystem::copy_options::overwrite_existing);
  return f;
}

// A model.json of the given family; `extra` is spliced in as further members.
inline std::string meta_json(const std::string& family, int resolution, const std::string& classes,
                             const std::string& extra = "") {
  return "{\"family\": \"" + family + "\", \"variant\": \"t\", \"resolution\": " + std::to_string(resolution) +
         ", \"mean\": [0, 0, 0], \"std\": [1, 1, 1], \"class_names\": " + classes + extra + "}";
}

// A frame of one colour, or of the bytes given (packed rows).
inline Frame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint64_t seq = 0) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
  }
  return Frame::make("cam", seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// Stands in for the GPU providers: records what is appended and fails the kinds it is told to.
class FakeProviders : public ProviderSeam {
 public:
  struct Call {
    ProviderKind kind;
    ProviderOptions settings;
  };
  bool tensorrt_ok = false;
  bool cuda_ok = false;
  std::vector<Call> calls;
  // Blocks of one run open their sessions on their own threads (held by pointer so that
  // `fake = {}` still resets a fixture).
  std::shared_ptr<std::mutex> calls_mutex = std::make_shared<std::mutex>();

  void append(OrtSessionOptions*, ProviderKind kind, const ProviderOptions& settings) override {
    {
      std::lock_guard lock(*calls_mutex);
      calls.push_back({kind, settings});
    }
    if (kind == ProviderKind::TensorRt && !tensorrt_ok) throw Error("libnvinfer.so.10: cannot open shared object file");
    if (kind == ProviderKind::Cuda && !cuda_ok) throw Error("libcudart.so.12 is missing");
  }
  bool loadable(ProviderKind kind) override {
    if (kind == ProviderKind::TensorRt) return tensorrt_ok;
    if (kind == ProviderKind::Cuda) return cuda_ok;
    return true;
  }
  // The value of `key` in the TensorRT options of the last TensorRT call ("" when unset).
  std::string trt_option(const std::string& key) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->kind == ProviderKind::TensorRt) {
        for (const auto& [k, v] : it->settings)
          if (k == key) return v;
        return "";
      }
    return "";
  }
};

}  // namespace zorq::infer::test
