/*
 * Opens ONNX Runtime sessions on the first execution provider that works and runs them on the
 * caller's float buffers. A device choice becomes an ordered provider list; build_session tries
 * each entry through attempt and records why the earlier ones failed. Providers are registered
 * through a seam that can be swapped for a scope. run_session returns tensors the runtime
 * allocated, held by SessionOutputs and only viewed by FloatTensor, while run_session_into writes
 * one output straight into the caller's memory.
 */
#include "infer/session.h"

#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"
#include "infer/engine_cache.h"
#include "infer/ort_env.h"

namespace zorq::infer {
namespace fs = std::filesystem;

std::string_view display_name(ExecutionProvider provider) noexcept {
  switch (provider) {
    case ExecutionProvider::TensorrtFp16: return "TensorRT FP16";
    case ExecutionProvider::TensorrtFp32: return "TensorRT FP32";
    case ExecutionProvider::Cuda: return "CUDA";
    case ExecutionProvider::Cpu: return "CPU";
  }
  return "CPU";
}

// Never fails: an unknown device means automatic, and any precision other than "fp16" means
// 32-bit. The precision plays no part for "cuda" and "cpu".
DeviceChoice device_choice(std::string_view device, std::string_view precision) {
  const Precision p = precision == "fp16" ? Precision::Fp16 : Precision::Fp32;
  if (device == "tensorrt") return DeviceChoice::tensorrt(p);
  if (device == "cuda") return DeviceChoice::cuda();
  if (device == "cpu") return DeviceChoice::cpu();
  return DeviceChoice::automatic(p);
}

namespace {
ExecutionProvider tensorrt_provider(Precision p) {
  return p == Precision::Fp16 ? ExecutionProvider::TensorrtFp16 : ExecutionProvider::TensorrtFp32;
}
}  // namespace

// The order is the order of preference, as build_session stops at the first provider that opens
// the model. A device asked for by name gets a list of one, so it fails with an error instead of
// quietly running elsewhere.
std::vector<ExecutionProvider> providers_for(DeviceChoice choice) {
  switch (choice.kind) {
    case DeviceChoice::Kind::Auto:
      return {tensorrt_provider(choice.precision), ExecutionProvider::Cuda, ExecutionProvider::Cpu};
    case DeviceChoice::Kind::TensorRt: return {tensorrt_provider(choice.precision)};
    case DeviceChoice::Kind::Cuda: return {ExecutionProvider::Cuda};
    case DeviceChoice::Kind::Cpu: return {ExecutionProvider::Cpu};
  }
  return {ExecutionProvider::Cpu};
}

// An explicit TensorRT choice becomes CUDA alone, so it still runs on the graphics card or fails;
// only the automatic choice can end on the processor.
std::vector<ExecutionProvider> providers_without_tensorrt(DeviceChoice choice) {
  switch (choice.kind) {
    case DeviceChoice::Kind::Auto: return {ExecutionProvider::Cuda, ExecutionProvider::Cpu};
    case DeviceChoice::Kind::TensorRt:
    case DeviceChoice::Kind::Cuda: return {ExecutionProvider::Cuda};
    case DeviceChoice::Kind::Cpu: return {ExecutionProvider::Cpu};
  }
  return {ExecutionProvider::Cpu};
}

// ---------------------------------------------------------------------------------------------
// The runtime's own providers

namespace {

// Registers providers through the runtime's C API, whose status results ThrowOnError turns into
// exceptions. That is how a provider this machine lacks shows up in loadable and build_session.
class RuntimeProviders final : public ProviderSeam {
 public:
  void append(OrtSessionOptions* options, ProviderKind kind, const ProviderOptions& settings) override {
    const OrtApi& api = Ort::GetApi();
    switch (kind) {
      case ProviderKind::TensorRt: {
        OrtTensorRTProviderOptionsV2* trt = nullptr;
        Ort::ThrowOnError(api.CreateTensorRTProviderOptions(&trt));
        // Releases the options on every way out, including when one of the calls below throws.
        std::unique_ptr<OrtTensorRTProviderOptionsV2, void (*)(OrtTensorRTProviderOptionsV2*)> guard(
            trt, api.ReleaseTensorRTProviderOptions);
        // Parallel arrays of pointers into `settings`, which outlives the call that reads them.
        std::vector<const char*> keys, values;
        for (const auto& [k, v] : settings) {
          keys.push_back(k.c_str());
          values.push_back(v.c_str());
        }
        Ort::ThrowOnError(api.UpdateTensorRTProviderOptions(trt, keys.data(), values.data(), keys.size()));
        Ort::ThrowOnError(api.SessionOptionsAppendExecutionProvider_TensorRT_V2(options, trt));
        return;
      }
      case ProviderKind::Cuda: {
        OrtCUDAProviderOptionsV2* cuda = nullptr;
        Ort::ThrowOnError(api.CreateCUDAProviderOptions(&cuda));
        std::unique_ptr<OrtCUDAProviderOptionsV2, void (*)(OrtCUDAProviderOptionsV2*)> guard(
            cuda, api.ReleaseCUDAProviderOptions);
        Ort::ThrowOnError(api.SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda));
        return;
      }
      // The processor provider is built into the runtime and needs no registration.
      case ProviderKind::Cpu: return;
    }
  }

  // Tries the registration on options that are then thrown away. No session is made, so true means
  // the provider can be registered, not that a given model will open on it.
  bool loadable(ProviderKind kind) override {
    if (kind == ProviderKind::Cpu) return true;
    try {
      Ort::SessionOptions probe;
      append(probe, kind, {});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

// Built on first use, so it does not depend on the initialisation order of other statics.
RuntimeProviders& runtime_providers() {
  static RuntimeProviders seam;
  return seam;
}

// The override in force, not owned; null selects the runtime's own providers.
std::atomic<ProviderSeam*> g_seam{nullptr};

}  // namespace

// The acquire load pairs with the exchange that installed the seam, so a thread that sees the
// pointer also sees the object behind it. The reference to an override is good only as long as
// that override lives.
ProviderSeam& provider_seam() {
  ProviderSeam* s = g_seam.load(std::memory_order_acquire);
  return s ? *s : runtime_providers();
}

// Remembers what it replaced and puts it back on destruction, so nested overrides must end in
// reverse order. The seam passed in has to outlive this object.
ScopedProviderSeam::ScopedProviderSeam(ProviderSeam& seam) : previous_(g_seam.exchange(&seam)) {}
ScopedProviderSeam::~ScopedProviderSeam() { g_seam.store(previous_); }

// ---------------------------------------------------------------------------------------------
// Sessions

struct InferSession::Impl {
  // An empty handle until attempt assigns the real session.
  Ort::Session session{nullptr};
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // Points into the strings of `outputs`, which must not change once this is filled. Moving an
  // InferSession hands over the pointer to this struct, so the addresses stay good.
  std::vector<const char*> output_ptrs;
};

InferSession::InferSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because they need the complete Impl.
InferSession::InferSession(InferSession&&) noexcept = default;
InferSession& InferSession::operator=(InferSession&&) noexcept = default;
InferSession::~InferSession() = default;
const std::vector<std::string>& InferSession::input_names() const { return impl_->inputs; }
const std::vector<std::string>& InferSession::output_names() const { return impl_->outputs; }

std::string shape_text(std::span<const int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::string first_input_name(const InferSession& session, const fs::path& model_file) {
  if (session.input_names().empty()) throw Error(fmt::format("{} declares no input", display_path(model_file)));
  return session.input_names().front();
}

// Builds the settings as key and value strings for RuntimeProviders::append. Without a cache path
// no engine or timing cache is requested.
ProviderOptions tensorrt_options(ExecutionProvider provider, const ModelMeta& meta,
                                 const std::optional<fs::path>& cache) {
  const bool fp16 = provider == ExecutionProvider::TensorrtFp16;
  const bool dynamic = meta.dynamic_batch();
  ProviderOptions o;
  o.emplace_back("trt_fp16_enable", fp16 ? "true" : "false");
  // Asks for layer normalisation to stay in 32-bit when the rest runs in 16-bit, where it can lose
  // too much precision.
  o.emplace_back("trt_layer_norm_fp32_fallback", fp16 ? "true" : "false");
  if (cache) {
    o.emplace_back("trt_engine_cache_enable", "true");
    o.emplace_back("trt_engine_cache_path", cache->string());
    // The prefix is derived from the precision and the kind of batch, the two things that vary the
    // engine settings here.
    o.emplace_back("trt_engine_cache_prefix", engine_prefix(fp16 ? Precision::Fp16 : Precision::Fp32, dynamic));
    o.emplace_back("trt_timing_cache_enable", "true");
    o.emplace_back("trt_timing_cache_path", cache->string());
  }
  // A dynamic batch needs a declared range: 1 to 16 pictures, tuned for 8. For an input `image` at
  // resolution 224 the middle entry reads "image:8x3x224x224". Only the batch varies; channels and
  // sides are the same in all three.
  if (dynamic) {
    const std::string name = meta.declared_input_name();
    auto profile = [&](int batch) {
      return fmt::format("{}:{}x3x{}x{}", name, batch, meta.resolution, meta.resolution);
    };
    o.emplace_back("trt_profile_min_shapes", profile(1));
    o.emplace_back("trt_profile_opt_shapes", profile(8));
    o.emplace_back("trt_profile_max_shapes", profile(16));
  }
  return o;
}

namespace {

// A file name inside the model folder: nothing that could lead out of it.
bool plain_file_name(std::string_view file) {
  // An empty name or "." would mean the folder itself, and ".." its parent.
  if (file.empty() || file == "." || file == "..") return false;
  // Both kinds of slash are refused on every platform. A zero byte is refused because the path is
  // later passed on as a C string, which would end there.
  return file.find('/') == std::string_view::npos && file.find('\\') == std::string_view::npos &&
         file.find('\0') == std::string_view::npos;
}

// One try with one provider: registers it, checks the file, opens the session and collects the
// names. Any failing step throws, and build_session decides whether to go on.
InferSession attempt(const fs::path& folder, const fs::path& model_path, ExecutionProvider provider,
                     const ModelMeta& meta, std::string_view cpu_model) {
  // This environment is created with global thread pools, which DisablePerSessionThreads below
  // requires.
  Ort::Env& env = ort_env();
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));  // basic, extended, layout
  // Runs on the process's shared intra-op pool (ort_env), not on threads of its own.
  options.DisablePerSessionThreads();

  ProviderSeam& seam = provider_seam();
  switch (provider) {
    case ExecutionProvider::Cpu: seam.append(options, ProviderKind::Cpu, {}); break;
    case ExecutionProvider::Cuda: seam.append(options, ProviderKind::Cuda, {}); break;
    case ExecutionProvider::TensorrtFp16:
    case ExecutionProvider::TensorrtFp32: {
      const std::optional<fs::path> cache = trt_cache_path(folder);
      seam.append(options, ProviderKind::TensorRt, tensorrt_options(provider, meta, cache));
      // Providers are preferred in the order they are registered: parts of the graph TensorRT
      // cannot take go to CUDA, and what is left to the processor.
      seam.append(options, ProviderKind::Cuda, {});
      // Only now that TensorRT is there: a machine without it never gets a cache folder.
      if (cache) {
        trt_cache_dir(folder);
        std::error_code ec;
        fs::create_directories(*cache, ec);
        // Treated like any other failure of this provider: build_session notes it and tries the
        // next one.
        if (ec) throw Error("cannot create " + display_path(*cache), std::system_error(ec));
      }
      break;
    }
  }

  std::error_code ec;
  // Checked after the registration, so a missing provider is reported ahead of a missing file. The
  // file must exist even when the session is then made from the bytes in cpu_model.
  if (!fs::is_regular_file(model_path, ec)) throw Error(fmt::format("File at `{}` does not exist", display_path(model_path)));
  auto impl = std::make_unique<InferSession::Impl>();
  // The bytes in cpu_model stand in for the file on the processor only; the other providers open
  // the file itself.
  if (provider == ExecutionProvider::Cpu && !cpu_model.empty())
    impl->session = Ort::Session(env, cpu_model.data(), cpu_model.size(), options);
  else
    impl->session = Ort::Session(env, model_path.c_str(), options);
  Ort::AllocatorWithDefaultOptions alloc;
  // The allocated name is freed at the end of the statement, after emplace_back has copied it.
  for (size_t i = 0; i < impl->session.GetInputCount(); ++i)
    impl->inputs.emplace_back(impl->session.GetInputNameAllocated(i, alloc).get());
  for (size_t i = 0; i < impl->session.GetOutputCount(); ++i)
    impl->outputs.emplace_back(impl->session.GetOutputNameAllocated(i, alloc).get());
  // Taken only once `outputs` is complete: growing the vector could move the strings and leave
  // these pointers dangling.
  for (const auto& n : impl->outputs) impl->output_ptrs.push_back(n.c_str());
  InferSession s(std::move(impl));
  s.provider = provider;
  return s;
}

}  // namespace

// Tries the providers in order and returns the first session that opens. If TensorRT and CUDA fail
// and the processor works, the session carries two notes in `fallbacks`. If none works, the error
// lists every reason, one per line.
InferSession build_session(const fs::path& folder, std::string_view file, std::span<const ExecutionProvider> providers,
                           const ModelMeta& meta, std::string_view cpu_model) {
  if (!plain_file_name(file))
    throw Error(fmt::format("{} is not a file name inside the model folder", quote_text(file)));
  const fs::path model_path = folder / fs::path(std::string(file));
  std::vector<std::string> notes;
  auto log = logger("zorq_infer");
  for (ExecutionProvider provider : providers) {
    try {
      InferSession s = attempt(folder, model_path, provider, meta, cpu_model);
      s.fallbacks = std::move(notes);
      return s;
    } catch (const Bug&) {
      // Handlers are tried in order, so this one must stay ahead of the general one: a Bug ends
      // the search instead of being noted as an unavailable provider.
      throw;
    } catch (const std::exception& e) {
      const std::string text = error_text(e);
      if (log->should_log(spdlog::level::warn))
        log->warn("{} unavailable for {}: {}", display_name(provider), display_path(model_path), text);
      notes.push_back(fmt::format("{}: {}", display_name(provider), text));
    }
  }
  throw Error(fmt::format("could not load {}:\n{}", display_path(model_path), fmt::join(notes, "\n")));
}

// ---------------------------------------------------------------------------------------------
// Runs

struct SessionOutputs::Impl {
  // Entry i names values[i]. A copy, so looking an output up does not touch the session.
  std::vector<std::string> names;
  std::vector<Ort::Value> values;
};

SessionOutputs::SessionOutputs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionOutputs::SessionOutputs(SessionOutputs&&) noexcept = default;
SessionOutputs::~SessionOutputs() = default;
size_t SessionOutputs::size() const { return impl_->values.size(); }

namespace {
// Views the tensor's data without copying, so the result must not outlive the SessionOutputs that
// holds it. Anything but 32-bit floats is refused, since GetTensorData would not convert it.
FloatTensor read_float(const Ort::Value& v, const std::string& what) {
  if (!v.IsTensor()) throw Error(fmt::format("output {} is not a 32-bit float tensor", what));
  auto info = v.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw Error(fmt::format("output {} is not a 32-bit float tensor", what));
  FloatTensor t;
  t.shape = info.GetShape();
  t.values = std::span<const float>(v.GetTensorData<float>(), info.GetElementCount());
  return t;
}
}  // namespace

FloatTensor SessionOutputs::tensor(std::string_view name) const {
  for (size_t i = 0; i < impl_->names.size(); ++i)
    if (impl_->names[i] == name) return read_float(impl_->values[i], fmt::format("`{}`", name));
  throw Error(fmt::format("the model has no output `{}`", name));
}

FloatTensor SessionOutputs::tensor(size_t index) const {
  if (index >= impl_->values.size()) throw Error(fmt::format("the model has no output {}", index));
  return read_float(impl_->values[index], fmt::format("`{}`", impl_->names[index]));
}

namespace {

const Ort::MemoryInfo& cpu_memory() {
  static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return memory;
}

// A tensor over the caller's buffer, its size checked against the shape.
Ort::Value borrowed_tensor(const SessionInput& in) {
  // Checked here in checked arithmetic: a wrong product must not reach the runtime.
  uint64_t count = 1;
  bool overflow = false;
  for (int64_t d : in.shape) {
    // The division tells whether the next product would pass 64 bits without computing it, and a
    // zero dimension is kept away from it. A shape of {1, 3, 224, 224} comes to 150528 elements;
    // an empty shape counts as one, a scalar.
    if (d < 0 || (d != 0 && count > UINT64_MAX / uint64_t(d))) overflow = true;
    else count *= uint64_t(d);
  }
  if (overflow || count != in.data.size())
    throw Error(fmt::format(
        "Cannot create a tensor from raw data; shape {} ({} elements) is different from the length of the data "
        "provided ({} elements)",
        shape_text(in.shape), overflow ? std::string("too many") : std::to_string(count), in.data.size()));
  // The tensor uses the caller's memory directly, so that buffer must stay in place until the run
  // is over.
  return Ort::Value::CreateTensor<float>(cpu_memory(), in.data.data(), in.data.size(), in.shape.data(),
                                         in.shape.size());
}

}  // namespace

// Binds the output to the caller's buffer before the run, so its shape has to be known beforehand
// and match what the model produces. Only this one output is requested. Names and data are
// borrowed from the arguments for the length of the call.
void run_session_into(InferSession& session, std::span<const SessionInput> inputs, const SessionInput& output) {
  InferSession::Impl& s = session.impl();
  std::vector<Ort::Value> tensors;
  std::vector<const char*> names;
  tensors.reserve(inputs.size());
  for (const SessionInput& in : inputs) {
    tensors.push_back(borrowed_tensor(in));
    names.push_back(in.name.c_str());
  }
  Ort::Value out = borrowed_tensor(output);
  const char* out_name = output.name.c_str();
  s.session.Run(Ort::RunOptions{nullptr}, names.data(), tensors.data(), tensors.size(), &out_name, &out, 1);
}

// Requests every output and leaves their allocation to the runtime, so shapes need not be known
// beforehand.
SessionOutputs run_session(InferSession& session, std::span<const SessionInput> inputs) {
  InferSession::Impl& s = session.impl();
  std::vector<Ort::Value> tensors;
  std::vector<const char*> names;
  tensors.reserve(inputs.size());
  for (const SessionInput& in : inputs) {
    tensors.push_back(borrowed_tensor(in));
    names.push_back(in.name.c_str());
  }
  auto out = std::make_unique<SessionOutputs::Impl>();
  // Same order as output_ptrs below, which is what pairs each name with its value.
  out->names = s.outputs;
  out->values = s.session.Run(Ort::RunOptions{nullptr}, names.data(), tensors.data(), tensors.size(),
                              s.output_ptrs.data(), s.output_ptrs.size());
  return SessionOutputs(std::move(out));
}

}  // namespace zorq::infer
