// The AI blocks beside their peers.
// - The Detect block per 1080p frame (preprocessing, the service hop, decoding and the run; its
//   session on the process's shared intra-op pool) beside the raw ONNX Runtime session on the
//   same prepared tensor (level 3, four intra-op threads of its own that do not spin, as the
//   studio ran them before), on the random-weight 640x640 detector of
//   make_bench_detector.py; and beside the same session fed from the 1080p frame by OpenCV
//   (resize, then scale and offset into the planes), which does the preprocessing ours does.
//   Three cameras: ours gathers the three frames into one batched run, so the peers run one
//   batch of three as well. What the same-work peer does not show: the service hop (a wake of the
//   worker and of the block, some 10 us back to back, detect_service_hop) and the decoding of
//   400 x 80 logits (about 0.1 ms, detect_decode_400x80). The cpu_ms counter is the process's
//   CPU time per frame or round. The preprocessing takes at most four threads (one frame or a
//   batch); at 8 threads the pool's workers then take some 1.2-1.5 ms per frame (one camera)
//   and 2.3-3.9 ms per round (three), most of it yielding after the loop (2.0-2.7 and 4.0-4.6 ms
//   on the whole pool), and ours takes about the OpenCV peer's CPU (within the 3 ms that either
//   moves between runs on a busy machine).
//   Measure each thread count in a run of its own (filter /8/ or /1/): switching the pool's
//   thread limit between cases leaves its workers cold. "peer_part_options" is the OpenCV-fed
//   session with four threads of its own at ONNX Runtime's default spinning (on).
// - The Classify block per 1080p frame (a k-NN classifier of 10 classes x 600 rows on the bench
//   backbone of make_bench_anomaly.py: the shrink, the backbone, the pooling and the vote)
//   beside the raw backbone session fed from the frame by OpenCV on every run, at four intra-op
//   threads and the default spinning; the pooling and the vote are ours alone (some 0.5 ms in
//   classifiers_knn_bench).
// - The Anomaly Detection block per 1080p frame with every output subscribed (a bank of 4,000
//   rows of the backbone's features of other camera pictures; the border at the timed frame's
//   median patch distance, so its heat runs from 0 to about 0.8 and most of the frame is
//   coloured) beside its parts done plainly: the raw backbone session fed by OpenCV, OpenCV's
//   transpose of the features into patch rows, the raw scorer session on them and the bank (both
//   sessions at four threads and the default spinning), the distances' roots blurred 3 x 3 and
//   scaled into heat, and the OpenCV heat map of bench_heatmap_peer.h. Ours also finds the
//   defect areas and sends the events. The model folders are written into a temporary folder
//   removed when the program ends.
// - Thread oversubscription: 1 or 3 cameras each turning a frame into a tensor on the compute
//   pool and running it, with 1, 2, 4 or 8 intra-op threads per session: three sessions side by
//   side, or one shared session running the three frames as one batch. Time per round of one
//   frame per camera.
// - Cluster Colours per 1080p frame (k = 3, fit, labels, clusters picture and mask) beside
//   OpenCV's kmeans (k-means++, the same 30 passes and stop, one attempt) on the same sample,
//   labelling and painting every pixel the same way.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "anomaly/model_folder.h"
#include "bench_anomaly_model.h"
#include "bench_backbone.h"
#include "bench_block.h"
#include "bench_cases.h"
#include "bench_cpu.h"
#include "bench_detector.h"
#include "bench_heatmap_peer.h"
#include "bench_pictures.h"
#include "bench_scratch.h"
#include "bench_tensor_peer.h"
#include "classifiers/classifier.h"
#include "infer/anomaly_backbone.h"
#include "infer/batching.h"
#include "infer/detector.h"
#include "infer/model_meta.h"
#include "infer/ort_env.h"
#include "infer/preprocess.h"
#include "runtime/types.h"

extern char** environ;

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr int kW = 1920, kH = 1080, kSide = 640;

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> v = bench::camera_bytes(kW, kH, 3);
  return v;
}

Frame frame() { return bench::borrowed_frame(picture(), kW, kH, PixelFormat::Rgb8); }


infer::Preprocess prep() { return infer::Preprocess::from_meta(infer::load_model_meta(bench::detector_folder())); }

// The options build_session uses (level 3, threads that do not spin), with the thread count
// given; `default_spinning`: ONNX Runtime's own default, threads that spin, instead.
Ort::Session ort_session(const fs::path& model, int intra_threads, bool default_spinning = false) {
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
  o.SetIntraOpNumThreads(intra_threads);
  if (!default_spinning) o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return Ort::Session(infer::ort_env(), model.c_str(), o);
}

Ort::Session raw_session(int intra_threads, bool default_spinning = false) {
  return ort_session(bench::detector_folder() / "model.onnx", intra_threads, default_spinning);
}

// One run of `session` over `batch` prepared pictures in `input`.
void run_raw(Ort::Session& session, std::vector<float>& input, int64_t batch) {
  static const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {batch, 3, kSide, kSide};
  const char* in_names[] = {"images"};
  const char* out_names[] = {"dets", "labels"};
  Ort::Value t = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, 2);
  benchmark::DoNotOptimize(out[1].GetTensorData<float>());
}

void detect_block_ours(benchmark::State& s) {
  bench::Block b("ai.detect", {{"model", bench::detector_folder().string()}, {"device", "cpu"}});
  const Frame f = frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) b.frame(f);
}

// The detector without the block and the service: preprocessing, run, decoding.
void detect_batch_ours(benchmark::State& s) {
  infer::Detector d = infer::load_detector(bench::detector_folder(), infer::DeviceChoice::cpu());
  const Frame f = frame();
  const Frame* frames[] = {&f};
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) benchmark::DoNotOptimize(infer::detect_batch(d, frames, {}));
}

void detect_block_peer(benchmark::State& s) {
  Ort::Session session = raw_session(bench::kPeerIntraOpThreads);
  std::vector<float> input(prep().slice_size());
  infer::frame_to_tensor(prep(), frame(), input);
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) run_raw(session, input, 1);
}

// The same with three frames in one batch, as the service runs three cameras.
void detect_batch3_ours(benchmark::State& s) {
  infer::Detector d = infer::load_detector(bench::detector_folder(), infer::DeviceChoice::cpu());
  const Frame f = frame();
  const Frame* frames[] = {&f, &f, &f};
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) benchmark::DoNotOptimize(infer::detect_batch(d, frames, {}));
}

// The frame made into the tensor by OpenCV on every run: the preprocessing ours does.
void detect_block_peer_prep(benchmark::State& s, bool default_spinning) {
  Ort::Session session = raw_session(bench::kPeerIntraOpThreads, default_spinning);
  std::vector<float> input(prep().slice_size());
  bench::OpencvTensor tensor(prep());
  const Frame f = frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) {
    tensor.fill(f, input);
    run_raw(session, input, 1);
  }
}

// Three Detect blocks of one run on one model: one frame each per round, from three threads.
// The counters: runs of the detector per round (1: the three frames were batched), and the
// time from the round's start to the first run, in the runs (preprocessing, run, decoding) and
// from the last run to the round's end.
void detect_block_3cams_ours(benchmark::State& s) {
  auto services = std::make_shared<runtime::DetectionServices>();
  const runtime::RunOptions options = runtime::RunOptions::make();
  const NodeSpec spec = runtime::NodeLibrary(nodes::node_library()).get("ai.detect")->spec;
  const NodeInstance inst{"d", "ai.detect", Json::object(), std::nullopt};
  // Counts the detector's runs and times them, so the figures show whether the rounds were
  // batched and how long a round waits before and after its runs (the hand-offs).
  struct Tally {
    std::atomic<size_t> runs{0};
    std::atomic<int64_t> first_start{0}, last_end{0};  // of the round, in steady-clock ns
    std::atomic<int64_t> running{0};                     // ns inside the detector, all rounds
  };
  auto tally = std::make_shared<Tally>();
  const auto ns = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  const infer::DetectorLoader counting = [tally, ns](const fs::path& folder, infer::DeviceChoice choice) {
    infer::LoadedDetector d = infer::load_batch_detector(folder, choice);
    d.run = [tally, ns, run = std::move(d.run)](std::span<const Frame* const> frames, std::span<const float> th) {
      int64_t none = 0;
      const int64_t begin = ns();
      tally->first_start.compare_exchange_strong(none, begin);
      tally->runs.fetch_add(1);
      auto lists = run(frames, th);
      tally->last_end.store(ns());
      tally->running.fetch_add(ns() - begin);
      return lists;
    };
    return d;
  };
  std::vector<infer::DetectionServiceUse> uses;
  for (int i = 0; i < 3; ++i) {
    runtime::BuildContext ctx = runtime::BuildContext::make(inst, spec, options);
    uses.push_back(infer::shared_detection_service(*services, {bench::detector_folder(), "cpu", "fp16"},
                                                   bench::detector_folder(), infer::DeviceChoice::cpu(), ctx, counting));
  }
  const Frame f = frame();
  const bench::CpuPerIteration cpu(s);
  // The cameras are threads that live as long as the blocks would, each sending one frame a
  // round; starting threads every round would time their start-up (ms on a busy machine).
  std::barrier go(4), done(4);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> cams;
  for (auto& u : uses)
    cams.emplace_back([&] {
      for (go.arrive_and_wait(); !stop.load(); go.arrive_and_wait()) {
        benchmark::DoNotOptimize(infer::detection_request(u, {f}, 0.5f));
        done.arrive_and_wait();
      }
    });
  double before = 0, after = 0;
  for (auto _ : s) {
    tally->first_start.store(0);
    const int64_t start = ns();
    go.arrive_and_wait();
    done.arrive_and_wait();
    before += double(tally->first_start.load() - start) / 1e6;
    after += double(ns() - tally->last_end.load()) / 1e6;
  }
  stop.store(true);
  go.arrive_and_wait();
  cams.clear();
  const double rounds = double(std::max<int64_t>(s.iterations(), 1));
  s.counters["runs_per_round"] = double(tally->runs.load()) / rounds;
  s.counters["before_run_ms"] = before / rounds;
  s.counters["after_run_ms"] = after / rounds;
  s.counters["run_ms"] = double(tally->running.load()) / 1e6 / rounds;
}

// Decoding one frame's outputs of the bench detector (400 queries × 80 classes) alone.
void detect_decode(benchmark::State& s) {
  Ort::Session session = raw_session(bench::kPeerIntraOpThreads);
  std::vector<float> input(prep().slice_size());
  infer::frame_to_tensor(prep(), frame(), input);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {1, 3, kSide, kSide};
  const char* in_names[] = {"images"};
  const char* out_names[] = {"dets", "labels"};
  Ort::Value t = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, 2);
  const size_t q = out[0].GetTensorTypeAndShapeInfo().GetShape()[1], c = out[1].GetTensorTypeAndShapeInfo().GetShape()[2];
  const std::span<const float> boxes(out[0].GetTensorData<float>(), q * 4), logits(out[1].GetTensorData<float>(), q * c);
  size_t found = 0;
  for (auto _ : s) found = infer::decode_detections(boxes, logits, q, c, 0.5f, kW, kH, {}, 300).size();
  s.counters["detections"] = double(found);
}

// The hop alone: a request to a service whose detector returns at once, and its reply.
void detect_service_hop(benchmark::State& s) {
  infer::LoadedDetector d;
  d.run = [](std::span<const Frame* const> frames, std::span<const float>) {
    return std::vector<std::vector<Detection>>(frames.size());
  };
  infer::DetectionServiceUse use(infer::start_detection_service(std::move(d)));
  const Frame f = frame();
  for (auto _ : s) benchmark::DoNotOptimize(infer::detection_request(use, {f}, 0.5f));
}

// The same three cameras through the raw session: one batch of three prepared pictures.
void detect_block_3cams_peer(benchmark::State& s) {
  Ort::Session session = raw_session(bench::kPeerIntraOpThreads);
  const size_t slice = prep().slice_size();
  std::vector<float> input(3 * slice);
  for (int i = 0; i < 3; ++i) infer::frame_to_tensor(prep(), frame(), std::span(input).subspan(i * slice, slice));
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) run_raw(session, input, 3);
}

// ... as three runs of one picture each on the one session, for batched against separate runs.
void detect_block_3cams_peer_three_runs(benchmark::State& s) {
  Ort::Session session = raw_session(bench::kPeerIntraOpThreads);
  std::vector<float> input(prep().slice_size());
  infer::frame_to_tensor(prep(), frame(), input);
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s)
    for (int i = 0; i < 3; ++i) run_raw(session, input, 1);
}

// ... with the three frames made into the batch by OpenCV on every run, one after the other.
void detect_block_3cams_peer_prep(benchmark::State& s) {
  Ort::Session session = raw_session(bench::kPeerIntraOpThreads);
  const size_t slice = prep().slice_size();
  std::vector<float> input(3 * slice);
  bench::OpencvTensor tensor(prep());
  const Frame f = frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) {
    for (int i = 0; i < 3; ++i) tensor.fill(f, std::span(input).subspan(i * slice, slice));
    run_raw(session, input, 3);
  }
}

// `cams` cameras, `intra` threads per session; shared: one session, the frames as one batch.
void oversubscription(benchmark::State& s, int cams, int intra, bool shared) {
  const infer::Preprocess p = prep();
  const size_t slice = p.slice_size();
  const Frame f = frame();
  std::vector<Ort::Session> sessions;
  for (int i = 0; i < (shared ? 1 : cams); ++i) sessions.push_back(raw_session(intra));
  std::vector<std::vector<float>> inputs(shared ? 1 : cams, std::vector<float>(shared ? cams * slice : slice));
  for (auto _ : s) {
    if (shared) {
      std::vector<std::thread> prep_threads;
      for (int i = 0; i < cams; ++i)
        prep_threads.emplace_back([&, i] { infer::frame_to_tensor(p, f, std::span(inputs[0]).subspan(i * slice, slice)); });
      for (auto& t : prep_threads) t.join();
      run_raw(sessions[0], inputs[0], cams);
    } else {
      std::vector<std::thread> threads;
      for (int i = 0; i < cams; ++i)
        threads.emplace_back([&, i] {
          infer::frame_to_tensor(p, f, inputs[i]);
          run_raw(sessions[i], inputs[i], 1);
        });
      for (auto& t : threads) t.join();
    }
  }
}

// --- Classify and Anomaly Detection ----------------------------------------------------------

constexpr size_t kClasses = 10, kPerClass = 600, kBankRows = 4000;
constexpr float kOpacity = 0.6f;  // the block's default

const fs::path& backbone_folder() { return bench::bench_backbone_folder(); }

// The model folders of the cases: removed when the program ends.
const fs::path& scratch() {
  static const bench::ScratchFolder folder("zorq-ai-blocks-bench");
  return folder.path();
}

// A k-NN classifier on the bench backbone: unit rows of random directions, class r % 10.
const fs::path& knn_folder() {
  static const fs::path folder = [] {
    const fs::path out = scratch() / "classifier";
    classifier::ModelInfo info;
    info.family = "classifier";
    info.kind = "embedding-knn";
    info.version = 1;
    info.backbone = backbone_folder().string();
    info.dims = infer::load_model_meta(backbone_folder()).dims;
    for (size_t k = 0; k < kClasses; ++k) {
      info.classes.push_back("class " + std::to_string(k));
      info.counts.push_back(kPerClass);
    }
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> rows(kClasses * kPerClass * info.dims);
    std::vector<uint16_t> labels;
    for (size_t r = 0; r < kClasses * kPerClass; ++r) {
      float len = 0;
      for (size_t k = 0; k < info.dims; ++k) len += (rows[r * info.dims + k] = normal(rng)) * rows[r * info.dims + k];
      for (size_t k = 0; k < info.dims; ++k) rows[r * info.dims + k] /= std::sqrt(len);
      labels.push_back(uint16_t(r % kClasses));
    }
    classifier::write_knn_classifier(out, info, rows, labels);
    return out;
  }();
  return folder;
}

// An anomaly model on the bench backbone: the bank from other camera pictures' features.
const fs::path& anomaly_folder() {
  static const fs::path folder =
      bench::write_camera_anomaly_model(backbone_folder(), kBankRows, kW, kH, frame(), scratch() / "anomaly");
  return folder;
}

void classify_block_ours(benchmark::State& s) {
  bench::Block b("ai.classify", {{"model", knn_folder().string()}, {"device", "cpu"}});
  const Frame f = frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) b.frame(f);
}

// The bench backbone as a raw session at four intra-op threads and the default spinning, its
// input made from the frame by OpenCV on every run, the features [1, D, rows, cols] written
// into a buffer kept across runs.
struct RawBackbone {
  infer::ModelMeta meta = infer::load_model_meta(backbone_folder());
  infer::Preprocess prep = infer::Preprocess::from_meta(meta);
  Ort::Session session = ort_session(backbone_folder() / "backbone.onnx", bench::kPeerIntraOpThreads, true);
  bench::OpencvTensor tensor{prep};
  std::vector<float> input = std::vector<float>(prep.slice_size());
  std::vector<float> features = std::vector<float>(meta.dims * meta.grid[0] * meta.grid[1]);

  void run(const Frame& f) {
    static const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    tensor.fill(f, input);
    const int64_t shape[] = {1, 3, int64_t(prep.side), int64_t(prep.side)};
    const int64_t out_shape[] = {1, int64_t(meta.dims), int64_t(meta.grid[0]), int64_t(meta.grid[1])};
    const char* in_names[] = {"input"};
    const char* out_names[] = {"features"};
    Ort::Value t = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
    Ort::Value out = Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), out_shape, 4);
    session.Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, &out, 1);
  }
};

void classify_block_peer_part_options(benchmark::State& s) {
  RawBackbone backbone;
  const Frame f = frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) {
    backbone.run(f);
    benchmark::DoNotOptimize(backbone.features.data());
  }
}

void anomaly_block_ours(benchmark::State& s) {
  bench::Block b("ai.anomaly", {{"model", anomaly_folder().string()}, {"device", "cpu"}});
  const Frame f = frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) b.frame(f);
}

void anomaly_block_peer_parts(benchmark::State& s) {
  static const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  RawBackbone backbone;
  Ort::Session scorer = ort_session(backbone_folder() / "scorer.onnx", bench::kPeerIntraOpThreads, true);
  anomaly::AnomalyModel model = anomaly::load_anomaly_model(anomaly_folder());
  const int dims = int(backbone.meta.dims), rows = int(backbone.meta.grid[0]), cols = int(backbone.meta.grid[1]);
  const int patches = rows * cols, bank_rows = int(model.bank.size()) / dims;
  cv::Mat queries(patches, dims, CV_32F), root, smooth, heat_cells;
  std::vector<float> distances(static_cast<size_t>(patches));
  bench::OpencvHeatmap heat(kOpacity);
  const int64_t q_shape[] = {patches, dims}, b_shape[] = {bank_rows, dims}, d_shape[] = {patches};
  const char* in_names[] = {"queries", "bank"};
  const char* out_names[] = {"distances"};
  const Frame f = frame();
  const bench::CpuPerIteration cpu(s);
  for (auto _ : s) {
    backbone.run(f);
    cv::transpose(cv::Mat(dims, patches, CV_32F, backbone.features.data()), queries);
    Ort::Value in[] = {
        Ort::Value::CreateTensor<float>(memory, queries.ptr<float>(), size_t(patches) * dims, q_shape, 2),
        Ort::Value::CreateTensor<float>(memory, model.bank.data(), model.bank.size(), b_shape, 2)};
    Ort::Value out = Ort::Value::CreateTensor<float>(memory, distances.data(), distances.size(), d_shape, 1);
    scorer.Run(Ort::RunOptions{nullptr}, in_names, in, 2, out_names, &out, 1);
    cv::sqrt(cv::Mat(rows, cols, CV_32F, distances.data()), root);
    cv::blur(root, smooth, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    smooth.convertTo(heat_cells, CV_32F, 0.5 / double(model.info.threshold));
    heat_cells = cv::min(heat_cells, 1.0);
    heat.render(f, std::span(heat_cells.ptr<float>(), size_t(patches)), rows, cols);
    benchmark::DoNotOptimize(heat.out().data);
  }
}

// --- Cluster Colours -------------------------------------------------------------------------

void kmeans_ours(benchmark::State& s) {
  bench::Block b("ai.kmeans", {{"clusters", 3}});
  const Frame f = frame();
  for (auto _ : s) b.frame(f);
}

void kmeans_peer(benchmark::State& s) {
  const size_t n = size_t(kW) * kH, step = std::max<size_t>(n / 20000, 1);
  const uint8_t* px = picture().data();
  cv::Mat sample;
  for (size_t i = 0; i < n; i += step) sample.push_back(cv::Mat(1, 3, CV_8U, const_cast<uint8_t*>(px + 3 * i)));
  sample.convertTo(sample, CV_32F);
  std::vector<uint8_t> clusters(n * 3), mask(n * 3), labels(n);
  for (auto _ : s) {
    cv::Mat best, centres;
    cv::kmeans(sample, 3, best, cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.1), 1,
               cv::KMEANS_PP_CENTERS, centres);
    const float* c = centres.ptr<float>();
    std::vector<std::array<uint64_t, 4>> sums(3);
    cv::parallel_for_(cv::Range(0, kH), [&](const cv::Range& r) {
      for (int y = r.start; y < r.end; ++y)
        for (int x = 0; x < kW; ++x) {
          const size_t i = size_t(y) * kW + x;
          int best_k = 0;
          float best_d = 0;
          for (int k = 0; k < 3; ++k) {
            const float d0 = px[3 * i] - c[3 * k], d1 = px[3 * i + 1] - c[3 * k + 1], d2 = px[3 * i + 2] - c[3 * k + 2];
            const float d = d0 * d0 + d1 * d1 + d2 * d2;
            if (k == 0 || d < best_d) best_d = d, best_k = k;
          }
          labels[i] = uint8_t(best_k);
        }
    });
    for (size_t i = 0; i < n; ++i) {
      auto& sum = sums[labels[i]];
      sum[0] += px[3 * i], sum[1] += px[3 * i + 1], sum[2] += px[3 * i + 2], ++sum[3];
    }
    cv::parallel_for_(cv::Range(0, kH), [&](const cv::Range& r) {
      for (size_t i = size_t(r.start) * kW; i < size_t(r.end) * kW; ++i) {
        const auto& sum = sums[labels[i]];
        for (int j = 0; j < 3; ++j) {
          clusters[3 * i + j] = uint8_t(double(sum[j]) / double(std::max<uint64_t>(sum[3], 1)) + 0.5);
          mask[3 * i + j] = labels[i] == 0 ? 255 : 0;
        }
      }
    });
    benchmark::DoNotOptimize(clusters.data());
    benchmark::DoNotOptimize(mask.data());
  }
}

const bool registered = [] {
  // The pool as start-up builds it (a worker per core, below normal priority), so its workers
  // yield beside the sessions' threads as they do in the studio.
  build_compute_pool();
  bench::add("detect_block_1080p_640/ours", detect_block_ours);
  bench::add("detect_block_1080p_640/ours_without_service", detect_batch_ours);
  bench::add("detect_block_1080p_640/peer", detect_block_peer);
  bench::add("detect_block_1080p_640/peer_opencv_prep", [](benchmark::State& s) { detect_block_peer_prep(s, false); });
  bench::add("detect_block_1080p_640/peer_part_options", [](benchmark::State& s) { detect_block_peer_prep(s, true); });
  bench::add("detect_service_hop/ours", detect_service_hop, benchmark::kMicrosecond);
  bench::add("detect_decode_400x80/ours", detect_decode, benchmark::kMicrosecond);
  bench::add("detect_block_3cams_1080p_640/ours", detect_block_3cams_ours);
  bench::add("detect_block_3cams_1080p_640/ours_without_service", detect_batch3_ours);
  bench::add("detect_block_3cams_1080p_640/peer", detect_block_3cams_peer);
  bench::add("detect_block_3cams_1080p_640/peer_three_runs", detect_block_3cams_peer_three_runs);
  bench::add("detect_block_3cams_1080p_640/peer_opencv_prep", detect_block_3cams_peer_prep);
  for (int cams : {1, 3})
    for (int intra : {1, 2, 4, 8})
      for (bool shared : cams == 1 ? std::vector<bool>{false} : std::vector<bool>{false, true}) {
        const std::string name = fmt::format("detect_threads_{}cam{}/ours_intra{}", cams, shared ? "_batched" : "", intra);
        bench::add(name.c_str(), [=](benchmark::State& s) { oversubscription(s, cams, intra, shared); });
      }
  bench::add("classify_block_1080p/ours", classify_block_ours);
  bench::add("classify_block_1080p/peer_part_options", classify_block_peer_part_options);
  bench::add("anomaly_block_1080p/ours", anomaly_block_ours);
  bench::add("anomaly_block_1080p/peer_parts", anomaly_block_peer_parts);
  bench::add("cluster_colours_1080p_k3/ours", kmeans_ours);
  bench::add("cluster_colours_1080p_k3/peer", kmeans_peer);
  return true;
}();

}  // namespace
