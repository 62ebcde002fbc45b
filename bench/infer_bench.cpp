// The inference engine beside its peers: frame_to_tensor (1080p to 3x640x640, and to the
// backbone's 3x224x224) beside OpenCV's resize + dnn::blobFromImage, and a 640x640 random-weight detector through detect_batch
// (preprocessing, run, decoding) beside the raw ONNX Runtime session on the same prepared
// tensor with the same session options. OpenCV 4.6's blobFromImage is slow on this machine
// (tens of ms for 640x640), so the plain resize/convert/split pipeline is a second peer.
// detect_blocks_x{1,3}/ours_intra{N}: one or three blocks at once with N intra-op threads each,
// to choose the thread count that oversubscribes the 8 cores least. The detector is written by make_bench_detector.py
// into a temporary folder on first use.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_detector.h"
#include "bench_pictures.h"
#include "infer/detector.h"
#include "infer/ort_env.h"
#include "infer/preprocess.h"

extern char** environ;

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr int kW = 1920, kH = 1080, kSide = 640;
const std::array<float, 3> kMean{0.485f, 0.456f, 0.406f}, kStd{0.229f, 0.224f, 0.225f};

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> v = bench::camera_bytes(kW, kH, 3);
  return v;
}

infer::Preprocess prep(int side = kSide) {
  infer::ModelMeta m;
  m.resolution = uint32_t(side);
  m.mean = kMean;
  m.std = kStd;
  return infer::Preprocess::from_meta(m);
}

void to_tensor_ours(benchmark::State& s, int side) {
  const Frame f = bench::borrowed_frame(picture(), kW, kH, PixelFormat::Rgb8);
  const infer::Preprocess p = prep(side);
  std::vector<float> out(p.slice_size());
  for (auto _ : s) {
    infer::frame_to_tensor(p, f, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void to_tensor_peer(benchmark::State& s) {
  const cv::Mat img(kH, kW, CV_8UC3, const_cast<uint8_t*>(picture().data()));
  // blobFromImage takes one scale for all planes; the per-plane std is applied to the blob after.
  for (auto _ : s) {
    cv::Mat small;
    cv::resize(img, small, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    cv::Mat blob = cv::dnn::blobFromImage(small, 1.0 / 255.0, cv::Size(), cv::Scalar(kMean[0], kMean[1], kMean[2]) * 255.0,
                                          false, false, CV_32F);
    float* data = blob.ptr<float>();
    for (int c = 0; c < 3; ++c) {
      cv::Mat plane(kSide, kSide, CV_32F, data + size_t(c) * kSide * kSide);
      plane *= 1.0 / (255.0 * kStd[c]) * 255.0;
    }
    benchmark::DoNotOptimize(blob.data);
  }
}


void detect_ours(benchmark::State& s) {
  infer::Detector d = infer::load_detector(bench::detector_folder(), infer::DeviceChoice::cpu());
  const Frame f = bench::borrowed_frame(picture(), kW, kH, PixelFormat::Rgb8);
  const Frame* frames[] = {&f};
  size_t found = 0;
  for (auto _ : s) found = infer::detect_batch(d, frames, {}).front().size();
  s.counters["detections"] = double(found);
}

void detect_peer(benchmark::State& s) {
  // The session options build_session uses.
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
  o.SetIntraOpNumThreads(bench::kPeerIntraOpThreads);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(infer::ort_env(), (bench::detector_folder() / "model.onnx").c_str(), o);
  const Frame f = bench::borrowed_frame(picture(), kW, kH, PixelFormat::Rgb8);
  std::vector<float> input(prep().slice_size());
  infer::frame_to_tensor(prep(), f, input);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {1, 3, kSide, kSide};
  const char* in_names[] = {"images"};
  const char* out_names[] = {"dets", "labels"};
  for (auto _ : s) {
    Ort::Value t = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, 2);
    benchmark::DoNotOptimize(out[1].GetTensorData<float>());
  }
}

// The same work from OpenCV's plain parts: resize, convert with the 1/255 scale, per-plane
// mean and std, split into the planes of the blob.
void to_tensor_peer_split(benchmark::State& s, int side) {
  const cv::Mat img(kH, kW, CV_8UC3, const_cast<uint8_t*>(picture().data()));
  std::vector<float> blob(size_t(3) * side * side);
  const cv::Scalar mean(kMean[0], kMean[1], kMean[2]), inv_std(1.0 / kStd[0], 1.0 / kStd[1], 1.0 / kStd[2]);
  for (auto _ : s) {
    cv::Mat small, f;
    cv::resize(img, small, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    small.convertTo(f, CV_32FC3, 1.0 / 255.0);
    cv::subtract(f, mean, f);
    cv::multiply(f, inv_std, f);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c) planes.emplace_back(side, side, CV_32F, blob.data() + size_t(c) * side * side);
    cv::split(f, planes);
    benchmark::DoNotOptimize(blob.data());
  }
}

// Sessions with the options of build_session but `intra` intra-op threads.
Ort::Session raw_session(int intra) {
  Ort::SessionOptions o;
  o.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(3));
  o.SetIntraOpNumThreads(intra);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  return Ort::Session(infer::ort_env(), (bench::detector_folder() / "model.onnx").c_str(), o);
}

// `blocks` AI blocks at once, each preparing its frame on the compute pool and running its own
// session: the time of one frame on every block. Measures oversubscription of the 8 cores.
void blocks_at_once(benchmark::State& s, int blocks, int intra) {
  std::vector<Ort::Session> sessions;
  for (int b = 0; b < blocks; ++b) sessions.push_back(raw_session(intra));
  const Frame f = bench::borrowed_frame(picture(), kW, kH, PixelFormat::Rgb8);
  std::vector<std::vector<float>> inputs(blocks, std::vector<float>(prep().slice_size()));
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {1, 3, kSide, kSide};
  const char* in_names[] = {"images"};
  const char* out_names[] = {"dets", "labels"};
  for (auto _ : s) {
    std::vector<std::thread> threads;
    for (int b = 0; b < blocks; ++b)
      threads.emplace_back([&, b] {
        infer::frame_to_tensor(prep(), f, inputs[b]);
        Ort::Value t = Ort::Value::CreateTensor<float>(memory, inputs[b].data(), inputs[b].size(), shape, 4);
        auto out = sessions[b].Run(Ort::RunOptions{nullptr}, in_names, &t, 1, out_names, 2);
        benchmark::DoNotOptimize(out[1].GetTensorData<float>());
      });
    for (auto& t : threads) t.join();
  }
}

const bool registered = [] {
  for (int side : {kSide, 224}) {
    const std::string name = "frame_to_tensor_1080p_" + std::to_string(side);
    bench::add((name + "/ours").c_str(), [side](benchmark::State& s) { to_tensor_ours(s, side); }, benchmark::kMicrosecond);
    bench::add((name + "/peer_split").c_str(), [side](benchmark::State& s) { to_tensor_peer_split(s, side); },
               benchmark::kMicrosecond);
  }
  bench::add("frame_to_tensor_1080p_640/peer", to_tensor_peer, benchmark::kMicrosecond);
  bench::add("detect_1080p_640/ours", detect_ours);
  bench::add("detect_1080p_640/peer", detect_peer);
  for (int blocks : {1, 3})
    for (int intra : {1, 2, 4, 8})
      bench::add(("detect_blocks_x" + std::to_string(blocks) + "/ours_intra" + std::to_string(intra)).c_str(),
                 [blocks, intra](benchmark::State& s) { blocks_at_once(s, blocks, intra); });
  return true;
}();

}  // namespace
