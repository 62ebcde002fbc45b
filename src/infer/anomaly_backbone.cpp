#include "infer/anomaly_backbone.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/pool.h"
#include "imaging/lanes.h"
#include "imaging/simd_clones.h"
#include "infer/onnx_edit.h"

namespace zorq::infer {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxModelBytes = uint64_t(4) << 30;

using imaging::detail::F8;

// out[i × d + j] = in[j × p + i] for the patches i in [b, e): 8 × 8 tiles turned in
// registers, so reads and writes both run along whole cache lines; the edges one by one.
ZORQ_SIMD_CLONES void transpose_rows(const float* in, size_t p, size_t d, size_t b, size_t e, float* out) {
  size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    size_t i = b;
    for (; i + 8 <= e; i += 8) {
      F8 r[8], c[8];
      for (size_t k = 0; k < 8; ++k) imaging::detail::load8(r[k], in + (j + k) * p + i);
      imaging::detail::transpose8(r, c);  // c[q] is patch i + q's eight values
      for (size_t q = 0; q < 8; ++q) std::memcpy(out + (i + q) * d + j, &c[q], sizeof c[q]);
    }
    for (; i < e; ++i)
      for (size_t k = 0; k < 8; ++k) out[i * d + j + k] = in[(j + k) * p + i];
  }
  for (; j < d; ++j)
    for (size_t i = b; i < e; ++i) out[i * d + j] = in[j * p + i];
}

}  // namespace

void patch_major(const float* features, uint64_t dims, uint64_t patches, float* out) {
  parallel_for(patches, 64, [&](size_t b, size_t e) { transpose_rows(features, patches, dims, b, e, out); });
}

FeatureBackbone load_backbone(const fs::path& folder, DeviceChoice choice) {
  ModelMeta meta = load_model_meta(folder);
  if (meta.family != "anomaly-backbone")
    throw Error(fmt::format("{} is not a feature backbone (family `{}`)", display_path(folder), meta.family));
  if (meta.dims == 0 || meta.grid[0] == 0 || meta.grid[1] == 0)
    throw Error(fmt::format("{} has no `dims` or `grid`", display_path(folder / "model.json")));
  check_input_size(folder, meta);
  // On the processor the model runs with a transpose to patch-major appended, which the
  // runtime folds into its own last layout change: the features need no transpose of ours.
  const std::vector<ExecutionProvider> providers = providers_for(choice);
  std::optional<std::string> edited;
  if (std::find(providers.begin(), providers.end(), ExecutionProvider::Cpu) != providers.end()) {
    try {
      edited = patch_major_model(read_file_bytes(folder / "backbone.onnx", kMaxModelBytes), "features", meta.dims,
                                 meta.grid);
    } catch (const std::exception&) {
      // Unreadable: the session's own load reports it.
    }
  }
  std::optional<InferSession> built;
  if (edited) {
    try {
      built.emplace(build_session(folder, "backbone.onnx", providers, meta, *edited));
    } catch (const Error&) {
      edited.reset();  // e.g. weights kept beside the file, which a copy in memory cannot find
    }
  }
  InferSession session = built ? std::move(*built) : build_session(folder, "backbone.onnx", providers, meta);
  const auto& outputs = session.output_names();
  const bool patch_major_output = session.provider == ExecutionProvider::Cpu && edited &&
                                  std::find(outputs.begin(), outputs.end(), kPatchMajorOutput) != outputs.end();
  FeatureBackbone b{std::move(session), {}, std::move(meta), {}, 0, {0, 0}, patch_major_output, {}};
  b.prep = Preprocess::from_meta(b.meta);
  b.dims = b.meta.dims;
  b.grid = b.meta.grid;
  return b;
}

std::span<const float> run_backbone(FeatureBackbone& backbone, const Frame& frame) {
  backbone.input.resize(backbone.prep.slice_size());
  {
    // At the model's own size preprocessing is a plain normalise of some 20 µs: waking the pool
    // saves nothing there, and its workers then spin beside the session's threads. Larger
    // frames keep the pool, where the resize reads far more than it writes.
    std::optional<SerialLoops> serial;
    if (frame.width == backbone.prep.side && frame.height == backbone.prep.side) serial.emplace();
    frame_to_tensor(backbone.prep, frame, backbone.input);
  }
  const int64_t r = backbone.prep.side;
  const SessionInput input{"input", backbone.input, {1, 3, r, r}};
  const uint64_t d = backbone.dims;
  const uint64_t p = backbone.patches();
  backbone.features.resize(d * p);
  if (backbone.patch_major_output) {
    // The shape was checked against model.json when the model was edited.
    const SessionInput out{std::string(kPatchMajorOutput), backbone.features,
                           {1, int64_t(backbone.grid[0]), int64_t(backbone.grid[1]), int64_t(d)}};
    run_session_into(backbone.session, std::span(&input, 1), out);
    return backbone.features;
  }
  const SessionOutputs outputs = run_session(backbone.session, std::span(&input, 1));
  const FloatTensor features = outputs.tensor("features");
  uint64_t count = 1;
  for (int64_t s : features.shape) count *= uint64_t(s < 0 ? 0 : s);
  if (count != d * p || features.values.size() != d * p)
    throw Error(fmt::format("backbone output {} does not match model.json ({} values × {} patches)",
                            shape_text(features.shape), d, p));
  patch_major(features.values.data(), d, p, backbone.features.data());
  return backbone.features;
}

std::vector<float> backbone_features(FeatureBackbone& backbone, const Frame& frame) {
  const std::span<const float> f = run_backbone(backbone, frame);
  return {f.begin(), f.end()};
}

PatchScorer load_scorer(const fs::path& folder, DeviceChoice choice) {
  const ModelMeta meta = load_model_meta(folder);
  InferSession session = build_session(folder, "scorer.onnx", providers_without_tensorrt(choice), meta);
  const ExecutionProvider provider = session.provider;
  return PatchScorer{std::move(session), provider};
}

std::vector<float> run_patch_scorer(PatchScorer& scorer, std::span<const float> queries,
                                    std::span<const float> bank, uint64_t dims) {
  if (dims == 0 || queries.size() < dims || bank.size() < dims) throw Error("empty queries or memory bank");
  // The runtime takes non-const buffers but only reads inputs.
  auto mut = [](std::span<const float> s) { return std::span<float>(const_cast<float*>(s.data()), s.size()); };
  const int64_t d = int64_t(dims);
  const SessionInput inputs[] = {
      {"queries", mut(queries), {int64_t(queries.size() / dims), d}},
      {"bank", mut(bank), {int64_t(bank.size() / dims), d}},
  };
  const SessionOutputs outputs = run_session(scorer.session, inputs);
  const FloatTensor distances = outputs.tensor("distances");
  return {distances.values.begin(), distances.values.end()};
}

}  // namespace zorq::infer
