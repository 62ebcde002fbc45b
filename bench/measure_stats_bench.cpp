// ROI Statistics on one full-HD picture per iteration, beside OpenCV doing the same job.
//
// RoiStats: the statistics of the luma plane inside the default area (half the width and
// height, in the middle) — our one histogram pass against calcHist with the area as mask plus
// meanStdDev with it (the peer needs both for median, shares, mean and deviation).
// RoiStatsWide: the same on 16-bit codes (65,536 bins).
// RoiStatsBlock: the whole block per picture (built by its factory, run over a queue holding
// the picture): gray conversion, statistics, mean colour, the outlined copy and the event;
// the peer does cvtColor, calcHist, meanStdDev, mean of the colour picture and a polyline on
// a clone. All threads (/8) and one (/1) on both sides.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_block.h"
#include "bench_cases.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/queue.h"
#include "imaging/planes.h"
#include "imaging/polygon_area.h"
#include "nodes/library.h"
#include "nodes/measure/statistics.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/registry.h"

namespace {

using namespace zorq;
using namespace zorq::runtime;

constexpr uint32_t kW = 1920, kH = 1080;

struct Scene {
  Frame frame;  // Rgb8
  imaging::Gray gray;
  std::vector<uint16_t> codes;
  Mask area;
  cv::Mat cv_rgb, cv_gray, cv_codes, cv_area;

  Scene() {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.f, 12.f);
    std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
    codes.resize(size_t(kW) * kH);
    for (size_t y = 0; y < kH; ++y)
      for (size_t x = 0; x < kW; ++x) {
        const float base = 60.f + 120.f * float(x) / kW;
        const size_t i = y * kW + x;
        for (size_t c = 0; c < 3; ++c)
          rgb[3 * i + c] = uint8_t(std::clamp(base + 10.f * float(c) + noise(rng), 0.f, 255.f));
        codes[i] = uint16_t(std::clamp(29000.f + 40.f * base + 30.f * noise(rng), 0.f, 65535.f));
      }
    frame = Frame::make("cam", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
    gray = imaging::luma(frame);
    imaging::PolygonRaster raster;
    const std::vector<imaging::FractionPoint> pts{{0.25f, 0.25f}, {0.75f, 0.25f}, {0.75f, 0.75f}, {0.25f, 0.75f}};
    area = raster.plane(pts, kW, kH);
    cv_rgb = cv::Mat(int(kH), int(kW), CV_8UC3, const_cast<uint8_t*>(frame.bytes().data()));
    cv_gray = cv::Mat(int(kH), int(kW), CV_8UC1, gray.pixels.data());
    cv_codes = cv::Mat(int(kH), int(kW), CV_16UC1, codes.data());
    cv_area = cv::Mat(int(kH), int(kW), CV_8UC1, area.pixels.data());
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

using bench::Block;

void stats_ours(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    auto st = nodes::byte_channel_stats(s.gray.pixels, s.area.pixels, nullptr, 128);
    benchmark::DoNotOptimize(st);
  }
}

// The peer of both: a histogram of every level inside the area, then its mean and deviation.
void histogram_peer(benchmark::State& state, const cv::Mat& picture, const cv::Mat& area, int levels) {
  const int channels[] = {0}, bins[] = {levels};
  const float range[] = {0, float(levels)};
  const float* ranges[] = {range};
  for (auto _ : state) {
    cv::Mat hist;
    cv::calcHist(&picture, 1, channels, area, hist, 1, bins, ranges);
    cv::Scalar mean, dev;
    cv::meanStdDev(picture, mean, dev, area);
    benchmark::DoNotOptimize(hist.data);
    benchmark::DoNotOptimize(mean);
  }
}

void stats_peer(benchmark::State& state) { histogram_peer(state, scene().cv_gray, scene().cv_area, 256); }

void wide_ours(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    auto st = nodes::wide_channel_stats(s.codes, s.area.pixels, nullptr, 20, 0.01, -273.15);
    benchmark::DoNotOptimize(st);
  }
}

void wide_peer(benchmark::State& state) { histogram_peer(state, scene().cv_codes, scene().cv_area, 65536); }

void block_ours(benchmark::State& state) {
  Block block("measure.roi_stats", Json::object());
  for (auto _ : state) block.frame(scene().frame);
}

void block_peer(benchmark::State& state) {
  const Scene& s = scene();
  const int channels[] = {0}, bins[] = {256};
  const float range[] = {0, 256};
  const float* ranges[] = {range};
  const std::vector<cv::Point> outline{{480, 270}, {1440, 270}, {1440, 810}, {480, 810}};
  for (auto _ : state) {
    cv::Mat gray, hist;
    cv::cvtColor(s.cv_rgb, gray, cv::COLOR_RGB2GRAY);
    cv::calcHist(&gray, 1, channels, s.cv_area, hist, 1, bins, ranges);
    cv::Scalar mean, dev;
    cv::meanStdDev(gray, mean, dev, s.cv_area);
    const cv::Scalar colour = cv::mean(s.cv_rgb, s.cv_area);
    cv::Mat drawn = s.cv_rgb.clone();
    cv::polylines(drawn, outline, true, cv::Scalar(40, 220, 90), 3);
    benchmark::DoNotOptimize(drawn.data);
    benchmark::DoNotOptimize(colour);
  }
}

using bench::add;

const int registered = [] {
  add("RoiStats/ours", stats_ours);
  add("RoiStats/peer", stats_peer);
  add("RoiStatsWide/ours", wide_ours);
  add("RoiStatsWide/peer", wide_peer);
  add("RoiStatsBlock/ours", block_ours);
  add("RoiStatsBlock/peer", block_peer);
  return 0;
}();

}  // namespace
