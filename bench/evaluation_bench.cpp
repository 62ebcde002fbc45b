// Detection metrics for 5,000 pictures x 20 detections x 10 classes beside the numpy reference
// of the tests (run as a process on the same data; the ratio to its own compute time, without
// interpreter start and JSON loading, is the counter ours_faster_x),
// and the evaluation block's per-frame work beside OpenCV making the copy: shrunk by its area
// average (2x2 pixels), and by pyrDown, a filtered shrink as ours is.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_cases.h"
#include "evaluation/detection_eval.h"
#include "imaging/preview.h"
#include "imaging/resample.h"
#include "nodes/logic/evaluate_detections.h"

namespace {

using namespace zorq;
namespace ev = zorq::evaluation;

// One random scene in two forms: corners as fractions of the picture size for our metrics, and
// pixel x, y, width and height in the JSON. Classes are names here and ids from 1 there, so class
// index 0 is "c0" and category 1.
struct Data {
  std::vector<ev::EvalPicture> pictures;
  std::vector<std::string> classes;
  std::filesystem::path json;  // the same data for the reference
};

// Built on the first call and kept until the program ends. The fixed seed gives the same draws
// each time, as long as the order of the calls to `u` below stays as it is.
const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    nlohmann::json images = nlohmann::json::array(), anns = nlohmann::json::array(), res = nlohmann::json::array(),
                   cats = nlohmann::json::array();
    for (int c = 0; c < 10; ++c) {
      out.classes.push_back("c" + std::to_string(c));
      cats.push_back({{"id", c + 1}, {"name", out.classes.back()}});
    }
    for (int p = 0; p < 5000; ++p) {
      const int w = 640, h = 480;
      images.push_back({{"id", p + 1}, {"file_name", std::to_string(p) + ".jpg"}, {"width", w}, {"height", h}});
      ev::EvalPicture pic;
      pic.name = std::to_string(p);
      pic.width = w;
      pic.height = h;
      // Turns a pixel box into corner fractions: x 64, y 48, 320 wide and 240 high becomes 0.1,
      // 0.1, 0.6, 0.6.
      auto rect = [&](double x, double y, double bw, double bh) {
        const float fw = float(w), fh = float(h);
        return ev::Rect{float(x) / fw, float(y) / fh, (float(x) + float(bw)) / fw, (float(y) + float(bh)) / fh};
      };
      std::vector<std::array<double, 5>> truth;
      for (int k = 0; k < 15; ++k) {
        // Sides are whole pixels from 20 to 170. The position is drawn from what the size leaves
        // over, so a true box stays inside the picture.
        const double bw = std::round(20 + u(rng) * 150), bh = std::round(20 + u(rng) * 150);
        const double x = std::round(u(rng) * (w - bw)), y = std::round(u(rng) * (h - bh));
        const int cls = int(u(rng) * 10);
        truth.push_back({x, y, bw, bh, double(cls)});
        anns.push_back({{"image_id", p + 1}, {"category_id", cls + 1}, {"bbox", {x, y, bw, bh}}});
        pic.boxes.push_back({out.classes[size_t(cls)], rect(x, y, bw, bh)});
      }
      for (int j = 0; j < 20; ++j) {
        // The first 15 detections each follow their own true box. The last five wrap round to
        // boxes 0 to 4 but take only the width and height from them; place and class are drawn
        // anew.
        const auto& t = truth[size_t(j) % truth.size()];
        const bool fp = j >= 15;
        // A following detection moves by at most 5 whole pixels each way, so it still overlaps its
        // true box.
        const double x = fp ? std::round(u(rng) * 500) : t[0] + std::round((u(rng) - 0.5) * 10);
        const double y = fp ? std::round(u(rng) * 350) : t[1] + std::round((u(rng) - 0.5) * 10);
        // Steps of 1/256 fit a float exactly, so the double in the JSON and our float are the same
        // score and ties fall alike on both sides. A draw of 0.7 becomes 179/256.
        const double score = std::floor(u(rng) * 256) / 256;
        const int cls = fp ? int(u(rng) * 10) : int(t[4]);
        res.push_back({{"image_id", p + 1}, {"category_id", cls + 1}, {"bbox", {x, y, t[2], t[3]}}, {"score", score}});
        pic.predictions.push_back({out.classes[size_t(cls)], float(score), rect(x, y, t[2], t[3])});
      }
      out.pictures.push_back(std::move(pic));
    }
    out.json = std::filesystem::temp_directory_path() / "zorq-evaluation-bench.json";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // another process opens it.
    std::ofstream(out.json) << nlohmann::json{{"mode", "studio"},
                                              {"truth", {{"images", images}, {"annotations", anns}, {"categories", cats}}},
                                              {"results", res}}
                                   .dump();
    return out;
  }();
  return d;
}

// Returns the seconds the script reports about itself, or -1 if the pipe can't be opened or the
// script exits with an error. Output that isn't valid JSON throws instead.
double reference_seconds() {
  const std::string cmd = std::string("/usr/bin/python3 ") + ZORQ_SOURCE_DIR + "/tests/evaluation/coco_reference.py " +
                          data().json.string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Closing waits for the script and yields its exit status, so the output has to be read to its
  // end first.
  if (::pclose(pipe) != 0) return -1;
  return nlohmann::json::parse(out).at("seconds").get<double>();
}

void metrics_ours(benchmark::State& s) {
  const auto& d = data();
  for (auto _ : s) benchmark::DoNotOptimize(ev::evaluate_detections(d.pictures, d.classes, 0.5f, 0.25f, "bench"));
}

void metrics_peer(benchmark::State& s) {
  const auto& d = data();
  const auto start = std::chrono::steady_clock::now();
  // Timed by hand, once and outside the loop: the case's own time is that of the reference
  // process, and this run serves only the ratio.
  benchmark::DoNotOptimize(ev::evaluate_detections(d.pictures, d.classes, 0.5f, 0.25f, "bench"));
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double peer = 0;
  for (auto _ : s) {
    peer = reference_seconds();
    // Leaves before the ratio is formed, so the -1 never ends up in a counter.
    if (peer < 0) {
      s.SkipWithError("the numpy reference did not run");
      return;
    }
    s.counters["peer_compute_s"] = peer;
  }
  // With 3 s for the reference and 0.5 s for ours this shows 6.
  s.counters["ours_faster_x"] = peer / ours;
}

Frame camera_frame() {
  std::vector<uint8_t> px(size_t(1280) * 720 * 3);
  // The shift changes the pattern every 512 bytes, and the cast keeps the low byte: byte 1000 is
  // 7000 ^ 1 = 7001, stored as 89.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7) ^ (i >> 9));
  return Frame::make("cam", 0, 1280, 720, 1280 * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// Twenty 50 x 40 pixel boxes in a diagonal row, each overlapping the next by 20 x 20. The last
// ends at 620, 420, well inside the picture.
DetectionSet detection_set() {
  DetectionSet set;
  set.width = 1280;
  set.height = 720;
  for (int i = 0; i < 20; ++i) {
    Detection d;
    d.x1 = float(i * 30);
    d.y1 = float(i * 20);
    d.x2 = d.x1 + 50;
    d.y2 = d.y1 + 40;
    d.score = 0.5f;
    d.class_id = uint32_t(i % 10);
    set.detections.push_back(d);
  }
  return set;
}

// What the block does per picture outside the metrics: the detections made into records and
// the small copy (render, scale to 640, JPEG at 80).
void block_frame_ours(benchmark::State& s) {
  const Frame frame = camera_frame();
  const DetectionSet set = detection_set();
  ev::DetectionTruth truth;
  for (auto _ : s) {
    benchmark::DoNotOptimize(nodes::detections_to_predicted(set, truth));
    benchmark::DoNotOptimize(nodes::picture_copy_jpeg(frame));
  }
}

// `filtered` shrinks as ours does, through a filter (pyrDown's taps are 5x5, our triangle's
// 4x4); otherwise by the area average of 2x2 pixels.
void block_frame_peer(benchmark::State& s, bool filtered) {
  const Frame frame = camera_frame();
  // Borrows the frame's pixels without a copy, so `frame` must outlive `src`. No row step is
  // given, which holds because the frame's rows are packed at 1280 * 3 bytes.
  cv::Mat src(720, 1280, CV_8UC3, const_cast<uint8_t*>(frame.row(0).data()));
  std::vector<uint8_t> jpeg;
  for (auto _ : s) {
    cv::Mat small;
    // Exactly half of 1280x720 each way; pyrDown accepts no target size far from half.
    if (filtered) cv::pyrDown(src, small, cv::Size(640, 360));
    else cv::resize(src, small, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
    cv::imencode(".jpg", small, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
    benchmark::DoNotOptimize(jpeg.data());
  }
}

// The initializer runs during static initialization, which puts the cases on the list before main
// starts.
const bool registered = [] {
  bench::add("metrics/ours", metrics_ours);
  // A single iteration, as each one starts the Python process and computes the whole reference
  // again.
  bench::add("metrics/peer_numpy", metrics_peer)->Iterations(1);
  bench::add("block_frame/ours", block_frame_ours, benchmark::kMicrosecond);
  bench::add(
      "block_frame/peer_opencv", [](benchmark::State& s) { block_frame_peer(s, false); }, benchmark::kMicrosecond);
  bench::add(
      "block_frame/peer_pyrdown", [](benchmark::State& s) { block_frame_peer(s, true); }, benchmark::kMicrosecond);
  return true;
}();

}  // namespace
