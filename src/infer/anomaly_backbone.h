#pragma once
// The feature backbone and the nearest-neighbour patch scorer of an "anomaly-backbone" folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/frame.h"
#include "infer/model_meta.h"
#include "infer/preprocess.h"
#include "infer/session.h"

namespace zorq::infer {

struct FeatureBackbone {
  InferSession session;
  std::vector<float> input;  // 3 × R × R, reused by every call
  ModelMeta meta;
  Preprocess prep;
  uint64_t dims = 0;
  std::array<uint64_t, 2> grid{0, 0};
  // The session gives the features patch-major itself (kPatchMajorOutput), so no transpose.
  bool patch_major_output = false;
  std::vector<float> features;  // P × D, reused by every call of run_backbone

  uint64_t patches() const { return grid[0] * grid[1]; }
  ExecutionProvider provider() const { return session.provider; }
};

struct PatchScorer {
  InferSession session;
  ExecutionProvider provider = ExecutionProvider::Cpu;
};

// Errors: "{} is not a feature backbone (family `{}`)"; "{} has no `dims` or `grid`".
FeatureBackbone load_backbone(const std::filesystem::path& folder, DeviceChoice choice);

// P × D floats, patch-major in the order of the output positions. Error on a size mismatch:
// "backbone output {} does not match model.json ({} values × {} patches)".
std::vector<float> backbone_features(FeatureBackbone& backbone, const Frame& frame);

// The same features in the backbone's own buffer: valid until its next call.
std::span<const float> run_backbone(FeatureBackbone& backbone, const Frame& frame);

// The transpose of backbone_features: out[p × D + j] = features[j × P + p], bit for bit, in
// parallel over the patches.
void patch_major(const float* features, uint64_t dims, uint64_t patches, float* out);

PatchScorer load_scorer(const std::filesystem::path& folder, DeviceChoice choice);

// The squared distance of every query row to its nearest bank row. The spans are only read;
// the tensors borrow them for the run. Error: "empty queries or memory bank".
std::vector<float> run_patch_scorer(PatchScorer& scorer, std::span<const float> queries,
                                    std::span<const float> bank, uint64_t dims);

}  // namespace zorq::infer
