// Anomaly scoring beside its peers: the patch scorer (784 queries against a 10,000-row bank of
// 384 values) beside faiss's exact IndexFlatL2 on the same bank, and at the block's usual 4,000
// rows beside a raw session of the same scorer network (four threads of its own, the default
// spinning); the backbone per 224×224 frame
// as the block runs it (preprocessing, run, features patch-major) beside the raw ONNX Runtime
// session on a prepared tensor (level 3, four intra-op threads of its own that do not spin, the
// studio's former options), once from a 224×224 frame and once from a 1920×1080 one that preprocessing
// shrinks, once with the backbone the studio ships (made at build time) and once with the random
// ResNet-18 stages it shipped before (bench/random_backbone.py); at 1080p also beside the raw
// session fed from the frame by OpenCV on every run (resize, then scale and offset into the
// planes), the shrink ours does. The cpu_ms and pool_ms counters (bench_cpu.h) are the process's
// and the compute pool's CPU time per frame: the 1080p shrink (some 0.14 ms on one thread)
// takes two threads, whose one worker then yields about 0.3 ms of CPU (the whole pool took
// about 1.1 ms). Beyond the shrink ours runs the transpose to patch-major features inside the
// session, which the raw session does not. The machine's load drifts, so compare them
// interleaved, e.g.
// `--benchmark_filter=backbone --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true`, by medians; the coreset of training's size
// (120,000 candidates of 384 values), per 1,000 picks, whose plain numpy peer is
// bench/coreset_numpy.py (run it separately: `coreset_numpy.py time 120000 384 1000`); the
// block's heat map over a 1080p frame (28 x 28 grid, opacity 0.6) beside the plain OpenCV one of
// bench_heatmap_peer.h, which keeps its buffers where ours makes a new frame each time. The
// backbone folder is written by make_bench_anomaly.py into a temporary folder on first use.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <faiss/IndexFlat.h>
#include <onnxruntime_cxx_api.h>

#include "anomaly/coreset.h"
#include "bench_backbone.h"
#include "bench_cases.h"
#include "bench_cpu.h"
#include "bench_heatmap_peer.h"
#include "bench_pictures.h"
#include "bench_tensor_peer.h"
#include "infer/anomaly_backbone.h"
#include "infer/ort_env.h"
#include "nodes/ai/anomaly.h"

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr size_t kQueries = 784, kBank = 10000, kDims = 384, kSide = 224;

const fs::path& backbone_folder() { return bench::bench_backbone_folder(); }
// The backbone the studio ships, made at build time beside the program.
const fs::path& shipped_folder() {
  static const fs::path folder = ZORQ_ANOMALY_BACKBONE_DIR;
  return folder;
}
const fs::path& former_folder() { return bench::former_backbone_folder(); }

std::vector<float> normal_values(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

const std::vector<float>& queries() {
  static const auto v = normal_values(kQueries * kDims, 1);
  return v;
}
const std::vector<float>& bank() {
  static const auto v = normal_values(kBank * kDims, 2);
  return v;
}

// The first `rows` rows of the bank.
std::span<const float> bank_rows(size_t rows) { return std::span(bank()).first(rows * kDims); }

template <size_t Rows = kBank>
void scorer_ours(benchmark::State& s) {
  infer::PatchScorer scorer = infer::load_scorer(backbone_folder(), infer::DeviceChoice::cpu());
  for (auto _ : s) benchmark::DoNotOptimize(infer::run_patch_scorer(scorer, queries(), bank_rows(Rows), kDims));
}

// The same scorer network in a raw session with four threads of its own at ONNX Runtime's
// default spinning, writing into a buffer kept across runs.
template <size_t Rows>
void scorer_peer_raw_session(benchmark::State& s) {
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
  o.SetIntraOpNumThreads(bench::kPeerIntraOpThreads);
  Ort::Session session(infer::ort_env(), (backbone_folder() / "scorer.onnx").c_str(), o);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> d(kQueries);
  const int64_t q_shape[] = {int64_t(kQueries), int64_t(kDims)}, b_shape[] = {int64_t(Rows), int64_t(kDims)};
  const int64_t d_shape[] = {int64_t(kQueries)};
  const char* in_names[] = {"queries", "bank"};
  const char* out_names[] = {"distances"};
  float* q = const_cast<float*>(queries().data());
  float* b = const_cast<float*>(bank().data());
  for (auto _ : s) {
    Ort::Value in[] = {Ort::Value::CreateTensor<float>(memory, q, kQueries * kDims, q_shape, 2),
                       Ort::Value::CreateTensor<float>(memory, b, Rows * kDims, b_shape, 2)};
    Ort::Value out = Ort::Value::CreateTensor<float>(memory, d.data(), d.size(), d_shape, 1);
    session.Run(Ort::RunOptions{nullptr}, in_names, in, 2, out_names, &out, 1);
    benchmark::DoNotOptimize(d.data());
  }
}

void scorer_peer(benchmark::State& s) {
  omp_set_num_threads(int(s.range(0)));
  faiss::IndexFlatL2 index(kDims);
  index.add(kBank, bank().data());
  std::vector<float> d(kQueries);
  std::vector<faiss::Index::idx_t> labels(kQueries);
  for (auto _ : s) {
    index.search(kQueries, queries().data(), 1, d.data(), labels.data());
    benchmark::DoNotOptimize(d.data());
  }
  omp_set_num_threads(omp_get_num_procs());
}

// The model's own size, and a camera frame that preprocessing has to shrink first.
struct Picture {
  uint32_t width, height;
  std::vector<uint8_t> bytes;
  Frame frame() const { return bench::borrowed_frame(bytes, width, height, PixelFormat::Rgb8); }
};

const Picture& picture(uint32_t width, uint32_t height) {
  static const Picture small{kSide, kSide, bench::camera_bytes(kSide, kSide, 3)};
  static const Picture hd{1920, 1080, bench::camera_bytes(1920, 1080, 3)};
  return width == small.width && height == small.height ? small : hd;
}

template <uint32_t W, uint32_t H, const fs::path& (*Folder)() = backbone_folder>
void backbone_ours(benchmark::State& s) {
  infer::FeatureBackbone b = infer::load_backbone(Folder(), infer::DeviceChoice::cpu());
  const Frame f = picture(W, H).frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) benchmark::DoNotOptimize(infer::run_backbone(b, f).data());
}

// `prep_each_run`: the frame made into the tensor by OpenCV before every run.
template <uint32_t W, uint32_t H, const fs::path& (*Folder)() = backbone_folder, bool prep_each_run = false>
void backbone_peer(benchmark::State& s) {
  // Four threads of its own that do not spin (the studio's former options), on the tensor
  // already prepared.
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
  o.SetIntraOpNumThreads(bench::kPeerIntraOpThreads);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(infer::ort_env(), (Folder() / "backbone.onnx").c_str(), o);
  infer::FeatureBackbone b = infer::load_backbone(Folder(), infer::DeviceChoice::cpu());
  std::vector<float> input(b.prep.slice_size());
  infer::frame_to_tensor(b.prep, picture(W, H).frame(), input);
  // Its best use: the features written into a buffer kept across runs, as ours are.
  std::vector<float> features(b.dims * b.patches());
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {1, 3, int64_t(b.prep.side), int64_t(b.prep.side)};  // the network's own input
  const int64_t out_shape[] = {1, int64_t(b.dims), int64_t(b.grid[0]), int64_t(b.grid[1])};
  const char* in_names[] = {"input"};
  const char* out_names[] = {"features"};
  bench::OpencvTensor tensor(b.prep);
  const Frame f = picture(W, H).frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) {
    if (prep_each_run) tensor.fill(f, input);
    Ort::Value t = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
    Ort::Value out = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), out_shape, 4);
    session.Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, &out, 1);
    benchmark::DoNotOptimize(features.data());
  }
}

void coreset_ours(benchmark::State& s) {
  static const auto rows = normal_values(120000 * kDims, 3);
  const std::atomic<bool> go{false};
  for (auto _ : s) benchmark::DoNotOptimize(anomaly::coreset_picks(rows, kDims, 1000, {}, go));
}

constexpr float kOpacity = 0.6f;

void heatmap_ours(benchmark::State& s) {
  anomaly::Scored scored;
  scored.grid.grid = {28, 28};
  scored.grid.cells = bench::heat_cells();
  const Frame f = picture(1920, 1080).frame();
  for (auto _ : s) benchmark::DoNotOptimize(nodes::render_anomaly_heatmap(f, scored, kOpacity));
}

void heatmap_peer(benchmark::State& s) {
  const std::vector<float> cells = bench::heat_cells();
  bench::OpencvHeatmap heat(kOpacity);
  const Frame f = picture(1920, 1080).frame();
  for (auto _ : s) {
    heat.render(f, cells, 28, 28);
    benchmark::DoNotOptimize(heat.out().data);
  }
}

const int registered = [] {
  // The pool as start-up builds it (a worker per core, below normal priority), so its workers
  // yield beside the sessions' threads as they do in the studio.
  build_compute_pool();
  bench::add("anomaly_scorer/ours", scorer_ours<>);
  bench::add("anomaly_scorer/peer_faiss_flat_l2", scorer_peer);
  bench::add("anomaly_scorer_784x4000/ours", scorer_ours<4000>);
  bench::add("anomaly_scorer_784x4000/peer_raw_session", scorer_peer_raw_session<4000>);
  bench::add("anomaly_backbone/ours", backbone_ours<kSide, kSide>);
  bench::add("anomaly_backbone/peer_raw_session", backbone_peer<kSide, kSide>);
  bench::add("anomaly_backbone_shipped/ours", backbone_ours<kSide, kSide, shipped_folder>);
  bench::add("anomaly_backbone_shipped/peer_raw_session", backbone_peer<kSide, kSide, shipped_folder>);
  bench::add("anomaly_backbone_former/ours", backbone_ours<kSide, kSide, former_folder>);
  bench::add("anomaly_backbone_former/peer_raw_session", backbone_peer<kSide, kSide, former_folder>);
  bench::add("anomaly_backbone_1080p/ours", backbone_ours<1920, 1080>);
  bench::add("anomaly_backbone_1080p/peer_raw_session", backbone_peer<1920, 1080>);
  bench::add("anomaly_backbone_1080p/peer_opencv_prep", backbone_peer<1920, 1080, backbone_folder, true>);
  bench::add("anomaly_coreset_1000_picks/ours", coreset_ours)->Iterations(2);
  bench::add("anomaly_heatmap_1080p/ours", heatmap_ours);
  bench::add("anomaly_heatmap_1080p/peer", heatmap_peer);
  return 0;
}();

}  // namespace
