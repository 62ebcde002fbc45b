// Whether ONNX Runtime's intra-op threads should spin while they wait for work, for the three
// kinds of network a line runs: the 640x640 detector (Detect), a 224x224 image classifier
// (Classify) and the 224x224 feature backbone (Anomaly Detection, embedding classifiers).
// <model>_x{1,3}: one or three blocks at once, each turning a 1080p frame into its tensor on the
// compute pool and running its own session; the time is one round of one frame per block.
// "ours" are sessions with the options build_session sets (spinning off); "peer" the same
// sessions with ONNX Runtime's default (spinning on). The cpu_ms counter is the process's CPU
// time per round: what spinning takes away from the other blocks of a line.
// The trade: a spinning thread takes the next operator's work without a wake-up, so on an idle
// machine a session that spins finishes sooner (ours took 1.07-2.15x the peer's time there, one
// to three blocks), but its threads burn a core each between operators and for a while after the
// run. The peer took 2.3-3.2x our CPU per round for one block and 3.1-4.8x for three (detect 82
// against 36 ms, three 350 against 112; classify 10 against 3.8, three 49 against 11; backbone
// 29 against 9.2, three 145 against 31). A line runs many blocks beside cameras, decoders and
// the compute pool: on a busy machine (load 30 on 15 cores) the spinning peers were the slower
// too, ours 0.36-0.69x their time. Asking the runtime to stop spinning as each run returns
// (session.force_spinning_stop) still took about twice our CPU and was slower there as well.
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

Ort::Session session(const Network& n, bool spinning_off) {
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
  o.SetIntraOpNumThreads(infer::kIntraOpThreads);
  if (spinning_off) o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return Ort::Session(infer::ort_env(), (n.folder / n.file).c_str(), o);
}

void blocks_at_once(benchmark::State& s, const std::string& kind, int blocks, bool spinning_off) {
  const Network n = network(kind);
  const infer::ModelMeta meta = infer::load_model_meta(n.folder);
  const infer::Preprocess prep = infer::Preprocess::from_meta(meta);
  const int64_t side = int64_t(meta.resolution);
  std::vector<Ort::Session> sessions;
  for (int b = 0; b < blocks; ++b) sessions.push_back(session(n, spinning_off));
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
  for (const char* kind : {"detect", "classify", "backbone"})
    for (int blocks : {1, 3})
      for (bool off : {true, false}) {
        const std::string name = fmt::format("spinning_{}_x{}/{}", kind, blocks, off ? "ours" : "peer");
        benchmark::RegisterBenchmark(name.c_str(), [kind = std::string(kind), blocks, off](benchmark::State& s) {
          blocks_at_once(s, kind, blocks, off);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
      }
  return true;
}();

}  // namespace
