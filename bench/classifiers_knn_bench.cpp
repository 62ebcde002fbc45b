// Embedding-classifier prediction per 224×224 frame (backbone, pooling and the 7-neighbour vote
// over 6,000 stored rows: 10 classes × 600 pictures of 384 values) beside the backbone alone,
// so the vote's share of a frame reads as the difference; the vote reading every row is its own
// case. The cpu_ms and pool_ms counters (bench_cpu.h) are the process's and the compute pool's
// CPU time per frame. A frame's vote goes through the classifier's screen (knn_screen.h): it
// reads the rows' 2.3 MB 8-bit copy on the calling thread, then only the rows that can be
// chosen, eight at a time: some 0.2–0.3 ms after a session run, where reading all 9 MB takes
// some 0.7–1 ms on one thread. "ours_full_vote" reads every row, as the vote did before the
// screen. A frame costs some 0.5 ms more than the backbone alone (+0.45 to +0.65 ms at 8
// threads, −0.2 to +0.55 at 1, over three runs); "ours_parts" times the two parts apart. Every
// case holds the same loaded classifier (see loaded()). "peer_backbone_then_busy" keeps the
// calling thread busy for 0.4 ms between runs with no memory traffic, which costs a frame some
// 0.3–0.9 ms: ours costs what its time on the calling thread does. The backbone folder is
// written by make_bench_anomaly.py into a temporary folder on first use.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "anomaly/scoring.h"
#include "bench_backbone.h"
#include "bench_cases.h"
#include "bench_cpu.h"
#include "bench_pictures.h"
#include "classifiers/classifier.h"
#include "core/pool.h"
#include "infer/anomaly_backbone.h"
#include "infer/model_meta.h"

namespace {

using namespace zorq;
using classifier::KnnClassifier;
namespace fs = std::filesystem;

constexpr size_t kClasses = 10, kPerClass = 600, kSide = 224;

const fs::path& backbone_folder() { return bench::bench_backbone_folder(); }

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> v = bench::camera_bytes(kSide, kSide, 3);
  return v;
}

std::vector<float> unit_rows(size_t n, size_t dims, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n * dims);
  for (size_t r = 0; r < n; ++r) {
    float len = 0;
    for (size_t k = 0; k < dims; ++k) len += (v[r * dims + k] = normal(rng)) * v[r * dims + k];
    for (size_t k = 0; k < dims; ++k) v[r * dims + k] /= std::sqrt(len);
  }
  return v;
}

KnnClassifier stored(size_t dims) {
  KnnClassifier c;
  c.info.family = "classifier";
  c.info.kind = "embedding-knn";
  c.info.dims = dims;
  for (size_t k = 0; k < kClasses; ++k) c.info.classes.push_back("class " + std::to_string(k));
  c.embeddings = unit_rows(kClasses * kPerClass, dims, 5);
  for (size_t r = 0; r < kClasses * kPerClass; ++r) c.labels.push_back(uint16_t(r % kClasses));
  return c;
}

// What every frame case holds before its first frame: the classifier as loading one puts it
// together (backbone, stored rows and their screen). The peers hold it too and run only its
// backbone: on this VM the work done before the first frame moves every later frame by up to
// 0.6 ms (80 ms of spinning on the calling thread alone does), so each case does the same.
classifier::EmbeddingClassifier loaded() {
  static const size_t dims = infer::load_model_meta(backbone_folder()).dims;
  classifier::LoadedClassifier model =
      classifier::check_classifier_backbone(stored(dims), backbone_folder(), infer::DeviceChoice::cpu());
  return std::move(std::get<classifier::EmbeddingClassifier>(model));
}

void classify_ours(benchmark::State& s) {
  classifier::LoadedClassifier model = loaded();
  const Frame f = bench::borrowed_frame(picture(), kSide, kSide, PixelFormat::Rgb8);
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) benchmark::DoNotOptimize(classifier::classify_picture(model, f));
}

// The same frame with the vote reading every stored row, as it did before the screen.
void classify_ours_full_vote(benchmark::State& s) {
  classifier::EmbeddingClassifier e = loaded();
  const KnnClassifier& c = e.knn;
  const Frame f = bench::borrowed_frame(picture(), kSide, kSide, PixelFormat::Rgb8);
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) {
    const std::vector<float> q = anomaly::pooled_embedding(infer::run_backbone(e.backbone, f), e.backbone.dims);
    benchmark::DoNotOptimize(classifier::knn_class_scores(q, c.embeddings, c.labels, kClasses, c.info.dims));
  }
}

// Ours in its two parts, each timed: the backbone with the pooling, then the vote through the
// screen (counters backbone_ms and vote_ms).
void classify_ours_parts(benchmark::State& s) {
  classifier::EmbeddingClassifier e = loaded();
  const KnnClassifier& c = e.knn;
  const Frame f = bench::borrowed_frame(picture(), kSide, kSide, PixelFormat::Rgb8);
  double backbone = 0, vote = 0;
  for (auto _ : s) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<float> q = anomaly::pooled_embedding(infer::run_backbone(e.backbone, f), e.backbone.dims);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(classifier::knn_class_scores(q, c.embeddings, c.labels, kClasses, c.info.dims, *e.screen));
    const auto t2 = std::chrono::steady_clock::now();
    backbone += std::chrono::duration<double, std::milli>(t1 - t0).count();
    vote += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  s.counters["backbone_ms"] = backbone / double(s.iterations());
  s.counters["vote_ms"] = vote / double(s.iterations());
}

// The backbone alone, then the calling thread busy for 0.4 ms (longer than the vote) with no
// memory traffic: what any such gap between two session runs costs the next one.
void classify_peer_backbone_then_busy(benchmark::State& s) {
  classifier::EmbeddingClassifier e = loaded();
  const Frame f = bench::borrowed_frame(picture(), kSide, kSide, PixelFormat::Rgb8);
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) {
    benchmark::DoNotOptimize(anomaly::pooled_embedding(infer::run_backbone(e.backbone, f), e.backbone.dims));
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(400);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
}

void classify_peer_backbone_alone(benchmark::State& s) {
  classifier::EmbeddingClassifier e = loaded();
  const Frame f = bench::borrowed_frame(picture(), kSide, kSide, PixelFormat::Rgb8);
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s)
    benchmark::DoNotOptimize(anomaly::pooled_embedding(infer::run_backbone(e.backbone, f), e.backbone.dims));
}

void vote_ours(benchmark::State& s) {
  const size_t dims = 384;
  const classifier::KnnClassifier c = stored(dims);
  const std::vector<float> q = unit_rows(1, dims, 9);
  for (auto _ : s)
    benchmark::DoNotOptimize(classifier::knn_class_scores(q, c.embeddings, c.labels, kClasses, dims));
}

const int registered = [] {
  bench::add("knn_classify_frame/ours", classify_ours);
  bench::add("knn_classify_frame/ours_full_vote", classify_ours_full_vote);
  bench::add("knn_classify_frame/ours_parts", classify_ours_parts);
  // The pool as start-up builds it (a worker per core, below normal priority), so its workers
  // yield beside the session's threads as they do in the studio.
  build_compute_pool();
  bench::add("knn_classify_frame/peer_backbone_alone", classify_peer_backbone_alone);
  bench::add("knn_classify_frame/peer_backbone_then_busy", classify_peer_backbone_then_busy);
  bench::add("knn_vote_6000x384/ours", vote_ours, benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
