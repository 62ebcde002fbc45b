#pragma once
// Inference sessions: the ordered execution providers, the one place sessions are made, and
// runs on 32-bit float tensors. The runtime's own headers stay in session.cpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infer/model_meta.h"

struct OrtSessionOptions;  // the runtime's C handle; appended to through the provider seam

namespace zorq::infer {

enum class ExecutionProvider : uint8_t { TensorrtFp16, TensorrtFp32, Cuda, Cpu };

// "TensorRT FP16", "TensorRT FP32", "CUDA", "CPU".
std::string_view display_name(ExecutionProvider provider) noexcept;

enum class Precision : uint8_t { Fp16, Fp32 };

// What an AI block asks for. The precision applies to Auto and TensorRt: Auto in fp32 tries
// TensorRT in full precision first and still falls back to CUDA and the CPU.
struct DeviceChoice {
  enum class Kind : uint8_t { Auto, TensorRt, Cuda, Cpu };
  Kind kind = Kind::Auto;
  Precision precision = Precision::Fp16;

  static constexpr DeviceChoice automatic(Precision p = Precision::Fp16) { return {Kind::Auto, p}; }
  static constexpr DeviceChoice tensorrt(Precision p) { return {Kind::TensorRt, p}; }
  static constexpr DeviceChoice cuda() { return {Kind::Cuda, Precision::Fp16}; }
  static constexpr DeviceChoice cpu() { return {Kind::Cpu, Precision::Fp16}; }
  bool operator==(const DeviceChoice&) const = default;
};

// From a block's `device` and `precision` texts: "tensorrt", "cuda" and "cpu" name a device,
// every other text is Auto; the precision is fp16 exactly when the text is "fp16".
DeviceChoice device_choice(std::string_view device, std::string_view precision);

// Detectors, classifiers and feature backbones.
std::vector<ExecutionProvider> providers_for(DeviceChoice choice);
// Patch scorers and segmentation models: never TensorRT.
std::vector<ExecutionProvider> providers_without_tensorrt(DeviceChoice choice);

// ---------------------------------------------------------------------------------------------
// The provider seam: every execution provider is appended through it, so tests can stand in
// for GPU providers this machine cannot load.

enum class ProviderKind : uint8_t { TensorRt, Cuda, Cpu };
using ProviderOptions = std::vector<std::pair<std::string, std::string>>;  // keys in the order set

class ProviderSeam {
 public:
  virtual ~ProviderSeam() = default;
  // Appends the provider with its options; throws when it cannot be set up. Cpu adds nothing.
  virtual void append(OrtSessionOptions* options, ProviderKind kind, const ProviderOptions& settings) = 0;
  // Whether the provider's libraries can be loaded here at all (not whether a GPU works).
  virtual bool loadable(ProviderKind kind) = 0;
};

// The seam in use: the runtime's own providers unless a ScopedProviderSeam stands in.
ProviderSeam& provider_seam();

class ScopedProviderSeam {
 public:
  explicit ScopedProviderSeam(ProviderSeam& seam);
  ~ScopedProviderSeam();
  ScopedProviderSeam(const ScopedProviderSeam&) = delete;
  ScopedProviderSeam& operator=(const ScopedProviderSeam&) = delete;

 private:
  ProviderSeam* previous_;
};

// ---------------------------------------------------------------------------------------------
// Sessions

class InferSession {
 public:
  struct Impl;

  ExecutionProvider provider = ExecutionProvider::Cpu;
  // One "{display name}: {error}" per provider given up before `provider`, in the order tried.
  std::vector<std::string> fallbacks;

  explicit InferSession(std::unique_ptr<Impl> impl);
  InferSession(InferSession&&) noexcept;
  InferSession& operator=(InferSession&&) noexcept;
  ~InferSession();

  // Declared input and output names, in the model's order.
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Every attempt runs at optimisation level 3 (up to layout) on the process's shared intra-op
// pool (infer::shared_intra_op_threads threads, spinning between operators).

// Tries the providers in order and returns the first session that builds. `file` is a plain
// file name inside `folder`; `cpu_model`, when given, is the model the processor runs instead
// of the file's bytes (an edited copy of it). Error: "could not load {}:\n{}" with one note
// per provider.
InferSession build_session(const std::filesystem::path& folder, std::string_view file,
                           std::span<const ExecutionProvider> providers, const ModelMeta& meta,
                           std::string_view cpu_model = {});

// The session's first declared input, which the frames go to. Error: "{} declares no input"
// (the model file).
std::string first_input_name(const InferSession& session, const std::filesystem::path& model_file);

// The TensorRT options of one attempt, in the order they are set; `cache` is the engine cache
// folder (none: no engine or timing cache).
ProviderOptions tensorrt_options(ExecutionProvider provider, const ModelMeta& meta,
                                 const std::optional<std::filesystem::path>& cache);

// One input of a run: a float tensor over the caller's buffer, borrowed for the run only.
struct SessionInput {
  std::string name;
  std::span<float> data;
  std::vector<int64_t> shape;
};

// A float output: its shape and row-major values (valid while the outputs live).
struct FloatTensor {
  std::vector<int64_t> shape;
  std::span<const float> values;
};

// Every output of one run.
class SessionOutputs {
 public:
  struct Impl;
  explicit SessionOutputs(std::unique_ptr<Impl> impl);
  SessionOutputs(SessionOutputs&&) noexcept;
  ~SessionOutputs();

  size_t size() const;
  // Errors: "the model has no output `{}`" / "the model has no output {}" (position);
  // "output `{}` is not a 32-bit float tensor".
  FloatTensor tensor(std::string_view name) const;
  FloatTensor tensor(size_t index) const;

 private:
  std::unique_ptr<Impl> impl_;
};

SessionOutputs run_session(InferSession& session, std::span<const SessionInput> inputs);

// One run whose output `output.name` is written straight into `output.data`, which must have
// the output's shape `output.shape`; the session's other outputs are not computed.
void run_session_into(InferSession& session, std::span<const SessionInput> inputs, const SessionInput& output);

// "[1, 3, 640, 640]"
std::string shape_text(std::span<const int64_t> shape);

}  // namespace zorq::infer
