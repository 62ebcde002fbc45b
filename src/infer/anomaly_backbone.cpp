#include "infer/anomaly_backbone.h"

#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::infer {
namespace fs = std::filesystem;

FeatureBackbone load_backbone(const fs::path& folder, DeviceChoice choice) {
  ModelMeta meta = load_model_meta(folder);
  if (meta.family != "anomaly-backbone")
    throw Error(fmt::format("{} is not a feature backbone (family `{}`)", display_path(folder), meta.family));
  if (meta.dims == 0 || meta.grid[0] == 0 || meta.grid[1] == 0)
    throw Error(fmt::format("{} has no `dims` or `grid`", display_path(folder / "model.json")));
  InferSession session = build_session(folder, "backbone.onnx", providers_for(choice), meta);
  FeatureBackbone b{std::move(session), {}, std::move(meta), {}, 0, {0, 0}};
  b.prep = Preprocess::from_meta(b.meta);
  b.dims = b.meta.dims;
  b.grid = b.meta.grid;
  return b;
}

std::vector<float> backbone_features(FeatureBackbone& backbone, const Frame& frame) {
  backbone.input.resize(backbone.prep.slice_size());
  frame_to_tensor(backbone.prep, frame, backbone.input);
  const int64_t r = backbone.prep.side;
  const SessionInput input{"input", backbone.input, {1, 3, r, r}};
  const SessionOutputs outputs = run_session(backbone.session, std::span(&input, 1));
  const FloatTensor features = outputs.tensor("features");
  const uint64_t d = backbone.dims;
  const uint64_t p = backbone.patches();
  uint64_t count = 1;
  for (int64_t s : features.shape) count *= uint64_t(s < 0 ? 0 : s);
  if (count != d * p || features.values.size() != d * p)
    throw Error(fmt::format("backbone output {} does not match model.json ({} values × {} patches)",
                            shape_text(features.shape), d, p));
  std::vector<float> out(d * p);
  const float* src = features.values.data();
  // Channel-major to patch-major in chunks of patch rows; within a chunk the reads run along
  // each feature's positions so every cache line read is used whole.
  parallel_for(p, 64, [&](size_t b, size_t e) {
    for (size_t j = 0; j < d; ++j) {
      const float* in = src + j * p;
      for (size_t i = b; i < e; ++i) out[i * d + j] = in[i];
    }
  });
  return out;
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
