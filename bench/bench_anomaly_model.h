#pragma once
// An anomaly model for timing the block: a bank of `rows` rows of a backbone's features of camera
// pictures, its border at the median patch distance of the timed frame, so that the heat runs
// from 0 to about twice the border and most of the frame is coloured.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "anomaly/model_folder.h"
#include "bench_pictures.h"
#include "infer/anomaly_backbone.h"

namespace zorq::bench {

inline std::filesystem::path write_camera_anomaly_model(const std::filesystem::path& backbone, size_t rows,
                                                        uint32_t width, uint32_t height, const Frame& timed,
                                                        const std::filesystem::path& out) {
  infer::FeatureBackbone b = infer::load_backbone(backbone, infer::DeviceChoice::cpu());
  anomaly::AnomalyModel m;
  uint64_t pictures = 0;
  for (int seed = 1; m.bank.size() < rows * b.dims; ++seed, ++pictures) {
    const std::vector<uint8_t> px = camera_bytes(int(width), int(height), 3, seed);
    const std::span<const float> f = infer::run_backbone(b, borrowed_frame(px, width, height, PixelFormat::Rgb8));
    m.bank.insert(m.bank.end(), f.begin(), f.end());
  }
  m.bank.resize(rows * b.dims);
  infer::PatchScorer scorer = infer::load_scorer(backbone, infer::DeviceChoice::cpu());
  std::vector<float> d = infer::run_patch_scorer(scorer, infer::run_backbone(b, timed), m.bank, b.dims);
  std::nth_element(d.begin(), d.begin() + std::ptrdiff_t(d.size() / 2), d.end());
  m.info.backbone = std::filesystem::absolute(backbone).string();
  m.info.dims = b.dims;
  m.info.grid = b.grid;
  m.info.bank_size = rows;
  m.info.threshold = std::sqrt(std::max(d[d.size() / 2], 1e-6f));
  m.info.trained_on.images = pictures;
  anomaly::save_anomaly_model(m, out);
  return out;
}

}  // namespace zorq::bench
