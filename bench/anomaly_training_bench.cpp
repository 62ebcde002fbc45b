// Anomaly training and the heat-map check with the built-in backbone.
// - anomaly_train: one training on 200 JPEG pictures of 1920×1080 (ours), beside the sum of its
//   parts each measured alone (peer_sum_of_parts): decoding every picture, the backbone on every
//   picture, scoring the held-out pictures, and the two coreset passes on the same features.
// - heatmap_check: pictures per second of a check on 60 bad pictures with masks and 30 good
//   ones of 640×480 (ours), beside the Anomaly Detection block's own per-frame scoring of the
//   same pictures, already decoded (peer_block_scoring), and the check's own work done in a
//   plain loop, one step after another (peer_plain_loop).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "anomaly/coreset.h"
#include "anomaly/heat_metrics.h"
#include "anomaly/heatmap_check.h"
#include "anomaly/model_folder.h"
#include "anomaly/product_set.h"
#include "anomaly/scoring.h"
#include "anomaly/training.h"
#include "bench_cases.h"
#include "bench_pictures.h"
#include "bench_scratch.h"
#include "datasets/layouts.h"
#include "imaging/preview.h"
#include "imaging/resize_bilinear.h"
#include "infer/anomaly_backbone.h"
#include "media/picture_writer.h"
#include "media/pictures.h"

namespace {

using namespace zorq;
namespace fs = std::filesystem;

const fs::path kBackbone = fs::path(ZORQ_BINARY_DIR) / "models" / "anomaly-resnet18";

// The pictures and models of every case, some 260 MB: removed when the program ends.
fs::path scratch() {
  static const bench::ScratchFolder folder("zorq-anomaly-training-bench");
  return folder.path();
}

// A camera-like picture with a per-picture offset so no two pictures are the same.
imaging::RgbImage picture(uint32_t w, uint32_t h, uint32_t seed, bool blot) {
  imaging::RgbImage img{bench::camera_bytes(int(w), int(h), 3), w, h};
  for (size_t i = 0; i < img.pixels.size(); i += 7) img.pixels[i] = uint8_t(img.pixels[i] + seed);
  if (blot)
    for (uint32_t y = h / 3; y < h / 3 + h / 8; ++y)
      for (uint32_t x = w / 3; x < w / 3 + w / 8; ++x)
        for (int c = 0; c < 3; ++c) img.pixels[(size_t(y) * w + x) * 3 + size_t(c)] = 10;
  return img;
}

void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

const std::vector<fs::path>& training_pictures() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    for (uint32_t i = 0; i < 200; ++i) {
      out.push_back(scratch() / "train" / (std::to_string(i) + ".jpg"));
      write(out.back(), imaging::encode_jpeg(picture(1920, 1080, i, false), 90));
    }
    return out;
  }();
  return files;
}

anomaly::AnomalyTrainSettings cpu() {
  anomaly::AnomalyTrainSettings s;
  s.device = infer::DeviceChoice::cpu();
  return s;
}

void train_ours(benchmark::State& s) {
  const auto& pics = training_pictures();
  std::atomic<bool> cancel{false};
  for (auto _ : s)
    anomaly::train_anomaly_model(pics, std::nullopt, "bench", kBackbone, "models/anomaly-resnet18",
                                 scratch() / "model", cpu(), [](const anomaly::AnomalyProgress&) {}, cancel);
}

// The same work done step by step, each step alone: what a training cannot beat by overlapping.
void train_parts(benchmark::State& s) {
  const auto& pics = training_pictures();
  std::atomic<bool> cancel{false};
  const anomaly::AnomalyTrainSettings settings = cpu();
  for (auto _ : s) {
    infer::FeatureBackbone backbone = infer::load_backbone(kBackbone, settings.device);
    infer::PatchScorer scorer = infer::load_scorer(kBackbone, settings.device);
    std::vector<Frame> frames;
    for (const auto& p : pics) frames.push_back(anomaly::load_rgb_picture(p));
    std::vector<float> calibration, all, held;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto f = infer::backbone_features(backbone, frames[i]);
      (i % 5 == 4 ? held : calibration).insert((i % 5 == 4 ? held : calibration).end(), f.begin(), f.end());
      all.insert(all.end(), f.begin(), f.end());
    }
    frames.clear();
    const uint64_t dims = backbone.dims;
    const auto bank1 = anomaly::coreset_subsample(calibration, dims,
                                                  anomaly::bank_target_size(settings, calibration.size() / dims),
                                                  [](uint64_t, uint64_t) {}, cancel);
    const size_t per = size_t(backbone.patches() * dims);
    for (size_t at = 0; at < held.size(); at += per)
      benchmark::DoNotOptimize(infer::run_patch_scorer(scorer, std::span(held).subspan(at, per), bank1, dims));
    benchmark::DoNotOptimize(anomaly::coreset_subsample(all, dims, anomaly::bank_target_size(settings, all.size() / dims),
                                                        [](uint64_t, uint64_t) {}, cancel));
  }
}

struct CheckSet {
  datasets::DatasetScan scan;
  fs::path model;
  std::vector<Frame> frames;
};

const CheckSet& check_set() {
  static const CheckSet set = [] {
    CheckSet c;
    const fs::path root = scratch() / "mvtec" / "part";
    std::vector<fs::path> good;
    for (uint32_t i = 0; i < 30; ++i) {
      good.push_back(root / "train" / "good" / (std::to_string(i) + ".jpg"));
      write(good.back(), imaging::encode_jpeg(picture(640, 480, 300 + i, false), 90));
      write(root / "test" / "good" / (std::to_string(i) + ".jpg"), imaging::encode_jpeg(picture(640, 480, 400 + i, false), 90));
    }
    imaging::RgbImage mask{std::vector<uint8_t>(640 * 480 * 3, 0), 640, 480};
    for (uint32_t y = 160; y < 220; ++y)
      for (uint32_t x = 213; x < 293; ++x)
        for (int k = 0; k < 3; ++k) mask.pixels[(size_t(y) * 640 + x) * 3 + size_t(k)] = 255;
    for (uint32_t i = 0; i < 60; ++i) {
      write(root / "test" / "blot" / (std::to_string(i) + ".jpg"), imaging::encode_jpeg(picture(640, 480, 500 + i, true), 90));
      write(root / "ground_truth" / "blot" / (std::to_string(i) + "_mask.png"), media::encode_png(mask));
    }
    std::atomic<bool> cancel{false};
    c.model = scratch() / "check-model";
    anomaly::train_anomaly_model(good, std::nullopt, "bench", kBackbone, "models/anomaly-resnet18", c.model, cpu(),
                                 [](const anomaly::AnomalyProgress&) {}, cancel);
    c.scan = datasets::scan_dataset(scratch() / "mvtec", datasets::default_folder_names());
    for (const auto& p : c.scan.pictures)
      if (p.split == datasets::PictureSplit::Test) c.frames.push_back(anomaly::load_rgb_picture(p.path));
    return c;
  }();
  return set;
}

void check_ours(benchmark::State& s) {
  const CheckSet& c = check_set();
  std::atomic<bool> cancel{false};
  for (auto _ : s)
    benchmark::DoNotOptimize(anomaly::run_heatmap_check(c.scan, {}, c.model, kBackbone, scratch() / "cache",
                                                        infer::DeviceChoice::cpu(), [](const anomaly::HeatmapProgress&) {},
                                                        cancel));
  s.SetItemsProcessed(int64_t(s.iterations() * c.frames.size()));
}

void check_block_scoring(benchmark::State& s) {
  const CheckSet& c = check_set();
  anomaly::AnomalyRuntime rt =
      anomaly::load_anomaly_runtime(anomaly::read_product_set(c.model), kBackbone, infer::DeviceChoice::cpu());
  for (auto _ : s)
    for (const Frame& f : c.frames) {
      const auto scored = anomaly::score_anomaly_picture(rt, f);
      const auto& grid = std::get<anomaly::Scored>(scored).grid;
      benchmark::DoNotOptimize(anomaly::anomaly_regions(grid, 0.5f, f.width, f.height));
    }
  s.SetItemsProcessed(int64_t(s.iterations() * c.frames.size()));
}

// What the check does beyond the block's scoring, without overlapping anything: loading the
// runtime, reading every mask and picture, the heat map and tally of each picture, the metrics,
// and 12 examples decoded, shrunk to 384 wide and written as JPEG: about 550 ms of CPU per check
// more than peer_block_scoring. Ours reads ahead beside the backbone; what stays above
// peer_block_scoring is the runtime's loading with its first run, the first picture's reading,
// the tallies and the examples, which wait for the last score.
void check_plain_loop(benchmark::State& s) {
  const CheckSet& c = check_set();
  for (auto _ : s) {
    anomaly::AnomalyRuntime rt =
        anomaly::load_anomaly_runtime(anomaly::read_product_set(c.model), kBackbone, infer::DeviceChoice::cpu());
    anomaly::PixelTally tally;
    std::vector<fs::path> pictures;
    for (const auto& p : c.scan.pictures) {
      if (p.split != datasets::PictureSplit::Test) continue;
      std::vector<uint8_t> mask(anomaly::kHeatCells, 0);
      if (const auto file = anomaly::find_defect_mask(p.path)) {
        const media::Picture8 m = media::read_picture(*file);
        const unsigned ch = media::channel_count(m.layout);
        for (size_t y = 0; y < anomaly::kHeatSide; ++y)
          for (size_t x = 0; x < anomaly::kHeatSide; ++x)
            mask[y * anomaly::kHeatSide + x] =
                m.samples[((y * m.height / anomaly::kHeatSide) * m.width + x * m.width / anomaly::kHeatSide) * ch] != 0;
      }
      const auto scored = anomaly::score_anomaly_picture(rt, anomaly::load_rgb_picture(p.path));
      const std::vector<float> heat = anomaly::heat_grid(std::get<anomaly::Scored>(scored).grid);
      tally.add_picture(heat, mask);
      size_t hit = 0;
      for (size_t i = 0; i < anomaly::kHeatCells; ++i) hit += mask[i] && heat[i] >= 0.5f;
      benchmark::DoNotOptimize(hit);
      pictures.push_back(p.path);
    }
    benchmark::DoNotOptimize(anomaly::pixel_auroc_pro(tally));
    for (size_t i = 0; i < 12 && i < pictures.size(); ++i) {
      const Frame small = imaging::resize_bilinear(anomaly::load_rgb_picture(pictures[i]), 384, 288);
      imaging::RgbImage img{std::vector<uint8_t>(384 * 288 * 3), 384, 288};
      const auto src = small.bytes();
      for (size_t y = 0; y < 288; ++y)
        for (size_t x = 0; x < 384; ++x)
          for (size_t k = 0; k < 3; ++k) img.pixels[(y * 384 + x) * 3 + k] = src[y * small.stride + x * 4 + k];
      write(scratch() / "plain" / (std::to_string(i) + ".jpg"), imaging::encode_jpeg(img, 85));
    }
  }
  s.SetItemsProcessed(int64_t(s.iterations() * c.frames.size()));
}

const bool registered = [] {
  bench::add("anomaly_train/ours", train_ours, benchmark::kSecond)->Iterations(1);
  bench::add("anomaly_train/peer_sum_of_parts", train_parts, benchmark::kSecond)->Iterations(1);
  bench::add("heatmap_check/ours", check_ours)->Iterations(3);
  bench::add("heatmap_check/peer_block_scoring", check_block_scoring)->Iterations(3);
  bench::add("heatmap_check/peer_plain_loop", check_plain_loop)->Iterations(3);
  return true;
}();

}  // namespace
