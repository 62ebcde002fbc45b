// How ONNX Runtime's intra-op threads are best held for the three kinds of network a line runs:
// the 640x640 detector (Detect), a 224x224 image classifier (Classify) and the 224x224 feature
// backbone (Anomaly Detection, embedding classifiers).
// <model>_x{1,3}: one or three blocks at once, each turning a 1080p frame into its tensor on the
// compute pool and running its own session; the time is one round of one frame per block.
// "ours" are sessions as build_session makes them: no threads of their own, all on the process's
// one intra-op pool (ort_env: the cores, at most 8, spinning between operators). "peer" are
// sessions with four threads of their own at ONNX Runtime's default (spinning on);
// "peer_sleeping" the same with spinning off, as the studio ran them before. The cpu_ms counter
// is the process's CPU time per round: what spinning takes away from the other blocks of a line.
// Per-session pools force a choice: spinning threads take the next operator without a wake-up,
// so one block runs faster, but three blocks' twelve spinning threads starve each other and the
// compute pool; sleeping threads keep three blocks fast and leave one block 1.2-2x slower. One
// shared pool has neither cost. At load 5-10 on 15 cores (3 repetitions, medians, ms): one block
// detect 7.9 / 12.0 / 14.8 (ours / peer / peer_sleeping), classify 1.04 / 1.43 / 2.49, backbone
// 2.46 / 4.41 / 4.62; three blocks detect 15.7 / 16.3 / 16.3, classify 4.41 / 5.67 / 4.80,
// backbone 5.71 / 5.30 / 5.38. Ours takes about the spinning peer's CPU for one block (65
// against 50 ms for detect) and the sleeping peer's for three (153 against 143).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "bench_backbone.h"
#include "bench_cases.h"
#include "bench_cpu.h"
#include "bench_detector.h"
#include "bench_pictures.h"
#include "bench_script.h"
#include "infer/model_meta.h"
#include "infer/ort_env.h"
#include "infer/preprocess.h"
#include "infer/session.h"

extern char** environ;

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr int kW = 1920, kH = 1080;

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> v = bench::camera_bytes(kW, kH, 3);
  return v;
}

const fs::path& classifier_folder() {
  static const fs::path folder = zorq::bench::scripted_folder("make_bench_classifier.py", "classifier");
  return folder;
}

struct Network {
  fs::path folder;
  const char* file;
  const char* input;
  const char* output;
};

Network network(const std::string& kind) {
  if (kind == "detect") return {bench::detector_folder(), "model.onnx", "images", "labels"};
  if (kind == "classify") return {classifier_folder(), "model.onnx", "input", "logits"};
  return {bench::bench_backbone_folder(), "backbone.onnx", "input", "features"};
}

// How a case's sessions get their threads.
enum class Threads { Shared, OwnSpinning, OwnSleeping };

Ort::Session session(const Network& n, Threads threads) {
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
  if (threads == Threads::Shared) {
    o.DisablePerSessionThreads();
  } else {
    o.SetIntraOpNumThreads(bench::kPeerIntraOpThreads);
    if (threads == Threads::OwnSleeping) o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  }
  return Ort::Session(infer::ort_env(), (n.folder / n.file).c_str(), o);
}

void blocks_at_once(benchmark::State& s, const std::string& kind, int blocks, Threads threads) {
  const Network n = network(kind);
  const infer::ModelMeta meta = infer::load_model_meta(n.folder);
  const infer::Preprocess prep = infer::Preprocess::from_meta(meta);
  const int64_t side = int64_t(meta.resolution);
  std::vector<Ort::Session> sessions;
  for (int b = 0; b < blocks; ++b) sessions.push_back(session(n, threads));
  const Frame f = bench::borrowed_frame(picture(), kW, kH, PixelFormat::Rgb8);
  std::vector<std::vector<float>> inputs(size_t(blocks), std::vector<float>(prep.slice_size()));
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {1, 3, side, side};
  const char* in_names[] = {n.input};
  const char* out_names[] = {n.output};
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) {
    std::vector<std::thread> threads;
    for (int b = 0; b < blocks; ++b)
      threads.emplace_back([&, b] {
        infer::frame_to_tensor(prep, f, inputs[size_t(b)]);
        Ort::Value t = Ort::Value::CreateTensor<float>(memory, inputs[size_t(b)].data(), inputs[size_t(b)].size(), shape, 4);
        auto out = sessions[size_t(b)].Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, 1);
        benchmark::DoNotOptimize(out[0].GetTensorData<float>());
      });
    for (auto& t : threads) t.join();
  }
}

const bool registered = [] {
  const std::pair<const char*, Threads> variants[] = {
      {"ours", Threads::Shared}, {"peer", Threads::OwnSpinning}, {"peer_sleeping", Threads::OwnSleeping}};
  for (const char* kind : {"detect", "classify", "backbone"})
    for (int blocks : {1, 3})
      for (const auto& [variant, threads] : variants) {
        const std::string name = fmt::format("spinning_{}_x{}/{}", kind, blocks, variant);
        benchmark::RegisterBenchmark(name.c_str(), [kind = std::string(kind), blocks, threads](benchmark::State& s) {
          blocks_at_once(s, kind, blocks, threads);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
      }
  return true;
}();

}  // namespace
