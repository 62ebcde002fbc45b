// The background model and GrabCut beside their OpenCV 4.6 peers on the same input in the
// same run. Background: MOG2 with 3 mixtures and shadow detection against our model on a
// textured scene with a moving square, after a warm-up. GrabCut: 3 rounds on the working
// region (the drawn area's box plus 12 px), OpenCV seeded from the same mask.
// Accuracy (background_iou): 300 frames of a noisy textured scene where an 80 x 80 square
// arrives at frame 40 and stays, while a 40 x 40 square crosses from frame 20 on; each
// frame's foreground (255 only) is compared with the truth (both squares) as IoU, for our
// model (absorb 250, sensitivity 4) and MOG2 (history 250, varThreshold 16, 3 mixtures).
// Counters: the mean IoU over frames 40..299 and the IoU 5, 20 and 150 frames after the
// arrival.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "bench_cases.h"
#include "geometry/background.h"
#include "geometry/grabcut.h"

namespace {

using namespace zorq;

constexpr int kSequence = 16, kWarmup = 40;

// Frame `t` of a noisy textured scene with a 1/8-wide square crossing it.
std::vector<uint8_t> scene(int w, int h, int t) {
  std::mt19937 rng(uint32_t(t) + 1);
  std::uniform_int_distribution<int> noise(-4, 4);
  std::vector<uint8_t> px(size_t(w) * h * 3);
  const int side = w / 8, x0 = (t * w / kSequence) % (w - side), y0 = h / 3;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = px.data() + (size_t(y) * w + x) * 3;
      const bool obj = x >= x0 && x < x0 + side && y >= y0 && y < y0 + side;
      for (int c = 0; c < 3; ++c) {
        const int base = obj ? 40 + 80 * c : 90 + ((x / 9 + y / 7 + c) % 5) * 25;
        q[c] = uint8_t(std::clamp(base + noise(rng), 0, 255));
      }
    }
  return px;
}

std::vector<std::vector<uint8_t>> sequence(int w, int h) {
  std::vector<std::vector<uint8_t>> frames;
  for (int t = 0; t < kSequence; ++t) frames.push_back(scene(w, h, t));
  return frames;
}

void background_ours(benchmark::State& s, int w, int h) {
  const auto frames = sequence(w, h);
  geometry::BackgroundModel m = geometry::new_background_model(uint32_t(w), uint32_t(h));
  const geometry::BackgroundParams p{250, 4, true, true};
  for (int i = 0; i < kWarmup; ++i) geometry::update_background_model(m, frames[size_t(i) % kSequence], p);
  size_t i = 0;
  for (auto _ : s) benchmark::DoNotOptimize(geometry::update_background_model(m, frames[i++ % kSequence], p));
}

void background_peer(benchmark::State& s, int w, int h) {
  const auto frames = sequence(w, h);
  std::vector<cv::Mat> mats;
  for (const auto& f : frames) mats.emplace_back(h, w, CV_8UC3, const_cast<uint8_t*>(f.data()));
  cv::Ptr<cv::BackgroundSubtractorMOG2> mog = cv::createBackgroundSubtractorMOG2(500, 16, true);
  mog->setNMixtures(3);
  cv::Mat mask;
  for (int i = 0; i < kWarmup; ++i) mog->apply(mats[size_t(i) % kSequence], mask);
  size_t i = 0;
  for (auto _ : s) {
    mog->apply(mats[i++ % kSequence], mask);
    benchmark::DoNotOptimize(mask.data);
  }
}

constexpr int kIouW = 320, kIouH = 240, kIouFrames = 300, kArrive = 40;

// Frame `t` of the accuracy sequence and its truth (1 where a square is).
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> iou_frame(int t) {
  std::mt19937 rng(uint32_t(t) + 101);
  std::uniform_int_distribution<int> noise(-4, 4);
  std::vector<uint8_t> px(size_t(kIouW) * kIouH * 3), truth(size_t(kIouW) * kIouH, 0);
  const int mx = 20 + (t * 6) % (kIouW - 80), my = 150;
  for (int y = 0; y < kIouH; ++y)
    for (int x = 0; x < kIouW; ++x) {
      const bool still = t >= kArrive && x >= 200 && x < 280 && y >= 30 && y < 110;
      const bool moving = t >= 20 && x >= mx && x < mx + 40 && y >= my && y < my + 40;
      uint8_t* q = px.data() + (size_t(y) * kIouW + x) * 3;
      for (int c = 0; c < 3; ++c) {
        const int base = still ? 200 - 60 * c : moving ? 30 + 70 * c : 90 + ((x / 9 + y / 7 + c) % 5) * 25;
        q[c] = uint8_t(std::clamp(base + noise(rng), 0, 255));
      }
      truth[size_t(y) * kIouW + x] = still || moving;
    }
  return {std::move(px), std::move(truth)};
}

double iou(const uint8_t* mask, const std::vector<uint8_t>& truth) {
  size_t both = 0, either = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    const bool m = mask[i] == 255;
    both += m && truth[i];
    either += m || truth[i];
  }
  return either ? double(both) / double(either) : 1.0;
}

// Runs the sequence through `apply` (frame RGB -> mask bytes) and reports the counters.
template <class Apply>
void background_iou(benchmark::State& s, Apply make_apply) {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> frames;
  for (int t = 0; t < kIouFrames; ++t) frames.push_back(iou_frame(t));
  std::vector<double> per(kIouFrames);
  for (auto _ : s) {
    auto apply = make_apply();
    for (int t = 0; t < kIouFrames; ++t) per[size_t(t)] = iou(apply(frames[size_t(t)].first), frames[size_t(t)].second);
  }
  double sum = 0;
  for (int t = kArrive; t < kIouFrames; ++t) sum += per[size_t(t)];
  s.counters["iou_mean"] = sum / (kIouFrames - kArrive);
  for (int after : {5, 20, 150}) s.counters["iou_at_+" + std::to_string(after)] = per[size_t(kArrive + after)];
}

void background_iou_ours(benchmark::State& s) {
  background_iou(s, [] {
    return [m = geometry::new_background_model(kIouW, kIouH), mask = PixelBytes()](
               const std::vector<uint8_t>& rgb) mutable {
      mask = geometry::update_background_model(m, rgb, geometry::BackgroundParams{250, 4, true, true});
      return mask.data();
    };
  });
}

void background_iou_peer(benchmark::State& s) {
  background_iou(s, [] {
    cv::Ptr<cv::BackgroundSubtractorMOG2> mog = cv::createBackgroundSubtractorMOG2(250, 16, true);
    mog->setNMixtures(3);
    return [mog, mask = cv::Mat()](const std::vector<uint8_t>& rgb) mutable {
      mog->apply(cv::Mat(kIouH, kIouW, CV_8UC3, const_cast<uint8_t*>(rgb.data())), mask);
      return static_cast<const uint8_t*>(mask.data);
    };
  });
}

// A reddish ellipse on a textured floor, 640 x 360, and a drawn rectangle around it.
struct CutInput {
  static constexpr int kW = 640, kH = 360, kX0 = 200, kY0 = 80, kX1 = 440, kY1 = 280;
  std::vector<uint8_t> rgb = std::vector<uint8_t>(size_t(kW) * kH * 3);
  std::vector<uint8_t> area = std::vector<uint8_t>(size_t(kW) * kH, 0);
  CutInput() {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> noise(-10, 10);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double ex = (x - 320.0) / 90, ey = (y - 180.0) / 70;
        const bool obj = ex * ex + ey * ey <= 1;
        uint8_t* q = rgb.data() + (size_t(y) * kW + x) * 3;
        for (int c = 0; c < 3; ++c) {
          const int base = obj ? 200 - 70 * c : 80 + ((x / 11 + y / 13 + c) % 4) * 20;
          q[c] = uint8_t(std::clamp(base + noise(rng), 0, 255));
        }
        if (x >= kX0 && x < kX1 && y >= kY0 && y < kY1) area[size_t(y) * kW + x] = 1;
      }
  }
};

void grabcut_ours(benchmark::State& s) {
  const CutInput in;
  const Frame f = Frame::make("b", 0, CutInput::kW, CutInput::kH, size_t(CutInput::kW) * 3, PixelFormat::Rgb8,
                              own_pixels(in.rgb));
  for (auto _ : s) benchmark::DoNotOptimize(geometry::grabcut_segment(f, in.area, 3));
}

void grabcut_peer(benchmark::State& s) {
  const CutInput in;
  // The same working region: the area's box widened by 12 px.
  const cv::Rect region(CutInput::kX0 - 12, CutInput::kY0 - 12, CutInput::kX1 - CutInput::kX0 + 24,
                        CutInput::kY1 - CutInput::kY0 + 24);
  const cv::Mat full(CutInput::kH, CutInput::kW, CV_8UC3, const_cast<uint8_t*>(in.rgb.data()));
  const cv::Mat img = full(region).clone();
  cv::Mat seed(img.rows, img.cols, CV_8UC1, cv::Scalar(cv::GC_BGD));
  seed(cv::Rect(12, 12, CutInput::kX1 - CutInput::kX0, CutInput::kY1 - CutInput::kY0)).setTo(cv::GC_PR_FGD);
  for (auto _ : s) {
    cv::Mat mask = seed.clone(), bgd, fgd;
    cv::grabCut(img, mask, cv::Rect(), bgd, fgd, 3, cv::GC_INIT_WITH_MASK);
    benchmark::DoNotOptimize(mask.data);
  }
}

const bool registered = [] {
  bench::add("background_640x360/ours", [](benchmark::State& s) { background_ours(s, 640, 360); });
  bench::add("background_640x360/peer", [](benchmark::State& s) { background_peer(s, 640, 360); });
  bench::add("background_1080p/ours", [](benchmark::State& s) { background_ours(s, 1920, 1080); });
  bench::add("background_1080p/peer", [](benchmark::State& s) { background_peer(s, 1920, 1080); });
  bench::add("background_iou/ours", background_iou_ours);
  bench::add("background_iou/peer", background_iou_peer);
  bench::add("grabcut_640x360/ours", grabcut_ours);
  bench::add("grabcut_640x360/peer", grabcut_peer);
  return true;
}();

}  // namespace
