#pragma once
// Anomaly test fixtures: a backbone folder with the tiny networks of tests/data/anomaly (8
// values per 8×8 cell of a 32×32 input, a 4×4 grid), pictures of a plain part with or without
// a blot, and models trained from such pictures the simple way (every patch in the bank).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "anomaly/model_folder.h"
#include "anomaly/scoring.h"
#include "core/frame.h"
#include "imaging/preview.h"
#include "media/picture_writer.h"
#include "support/test_util.h"

namespace zorq::anomaly::test {

inline constexpr uint64_t kDims = 8;
inline constexpr uint64_t kGrid = 4;

inline std::filesystem::path anomaly_data(const std::string& name) {
  return std::filesystem::path(ZORQ_SOURCE_DIR) / "tests" / "data" / "anomaly" / name;
}

// `dir`/`name` holding model.json (grid as given) with backbone.onnx and scorer.onnx.
inline std::filesystem::path backbone_folder(const std::filesystem::path& dir, const std::string& name = "backbone",
                                             uint64_t grid_columns = kGrid) {
  const auto f = dir / name;
  std::filesystem::create_directories(f);
  zorq::test::write_file(f / "model.json",
                         "{\"family\": \"anomaly-backbone\", \"variant\": \"tiny\", \"resolution\": 32, "
                         "\"mean\": [0, 0, 0], \"std\": [1, 1, 1], \"class_names\": [], \"dims\": 8, \"grid\": [4, " +
                             std::to_string(grid_columns) + "]}");
  for (const char* file : {"backbone.onnx", "scorer.onnx"})
    std::filesystem::copy_file(anomaly_data(file), f / file, std::filesystem::copy_options::overwrite_existing);
  return f;
}

// A 64×64 Rgb8 part of colour (r, g, b) with a faint deterministic texture; `blot` paints a
// dark 16×16 square with its corner at (bx, by).
inline Frame part_picture(uint8_t r, uint8_t g, uint8_t b, uint64_t seed, bool blot = false, uint32_t bx = 16,
                          uint32_t by = 32) {
  const uint32_t w = 64, h = 64;
  std::vector<uint8_t> px(size_t(w) * h * 3);
  uint64_t s = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      const int jitter = int((s >> 60) & 3) - 1;
      const bool dark = blot && x >= bx && x < bx + 16 && y >= by && y < by + 16;
      const uint8_t rgb[3] = {r, g, b};
      for (int c = 0; c < 3; ++c) {
        const int v = dark ? 20 : int(rgb[c]) + jitter;
        px[(size_t(y) * w + x) * 3 + size_t(c)] = uint8_t(std::clamp(v, 0, 255));
      }
    }
  return Frame::make("cam", seed, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// The frame as a PNG file.
inline void write_png(const std::filesystem::path& path, const Frame& f) {
  imaging::RgbImage img{f.to_rgb8_bytes(), f.width, f.height};
  const auto bytes = media::encode_png(img);
  std::filesystem::create_directories(path.parent_path());
  zorq::test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// A model of the good pictures: every patch in the bank, the threshold 1.5 × the largest
// smoothed distance of a further good picture (at least 0.05), fingerprints of every picture.
inline AnomalyModel train_simple(infer::FeatureBackbone& backbone, const std::vector<Frame>& good,
                                 const Frame& held_out, const std::string& backbone_text) {
  AnomalyModel m;
  std::vector<float> prints;
  for (const Frame& f : good) {
    const auto feats = infer::backbone_features(backbone, f);
    m.bank.insert(m.bank.end(), feats.begin(), feats.end());
    const auto e = pooled_embedding(feats, kDims);
    prints.insert(prints.end(), e.begin(), e.end());
  }
  m.info.backbone = backbone_text;
  m.info.dims = kDims;
  m.info.grid = {kGrid, kGrid};
  m.info.bank_size = m.bank.size() / kDims;
  m.info.created = "2026-01-02T03:04:05Z";
  m.info.trained_on = {"good", good.size(), 1, {0.5f}, "", 0};
  m.info.fingerprints = Fingerprints{good.size(), 0.02f};
  m.fingerprints = std::move(prints);
  // Held-out distances with the scorer's formula done by hand: nearest bank row.
  const auto feats = infer::backbone_features(backbone, held_out);
  std::vector<float> d(kGrid * kGrid);
  for (size_t p = 0; p < d.size(); ++p) {
    float best = INFINITY;
    for (size_t r = 0; r < m.info.bank_size; ++r) {
      float s = 0;
      for (size_t k = 0; k < kDims; ++k) {
        const float diff = feats[p * kDims + k] - m.bank[r * kDims + k];
        s += diff * diff;
      }
      best = std::min(best, s);
    }
    d[p] = best;
  }
  m.info.threshold = std::max(0.05f, 1.5f * smooth_score_grid(d, {kGrid, kGrid}, 1.0f).raw);
  return m;
}

}  // namespace zorq::anomaly::test
