// What Denoise, Even Lighting, Sharpen and Equalize Contrast do with one 1920x1080 colour
// frame, each beside the nearest OpenCV 4.6 pipeline on the same pixels, on 8 threads and
// on 1 (our compute pool, OpenCV's own threads); a memcpy of the frame is the floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_denoise_peers.h"
#include "bench_pictures.h"
#include "nodes/transform/enhance.h"

namespace {

using namespace zorq;

constexpr int kW = 1920, kH = 1080;

// A camera-like picture: gradients, a checker of edges, light falling off to one side, noise.
const Frame& frame() {
  static const Frame f = [] {
    std::vector<uint8_t> p = bench::camera_bytes(kW, kH, 3);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c) {
          uint8_t& v = p[(size_t(y) * kW + x) * 3 + c];
          v = uint8_t(v * (2 * kW - x) / (2 * kW));
        }
    return Frame::make("cam", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(p)));
  }();
  return f;
}

cv::Mat mat() { return cv::Mat(kH, kW, CV_8UC3, const_cast<uint8_t*>(frame().bytes().data())); }


void pixels(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH); }

// ---- the floor ----

void copy_floor(benchmark::State& state) {
  const auto src = frame().bytes();
  for (auto _ : state) {
    std::vector<uint8_t> out(src.size());
    std::memcpy(out.data(), src.data(), src.size());
    benchmark::DoNotOptimize(out.data());
  }
  pixels(state);
}

// ---- Denoise (median: second argument the radius) ----

void median_ours(benchmark::State& state, int64_t radius) {
  for (auto _ : state) benchmark::DoNotOptimize(nodes::median_picture(frame(), radius));
  pixels(state);
}
void median_peer(benchmark::State& state, int64_t radius) {
  bench::median_peer(state, [] { return mat(); }, radius);
  pixels(state);
}

// The block's defaults, spread 3 and strength 25.
void bilateral_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nodes::bilateral_picture(frame(), 3.f, 25.f));
  pixels(state);
}
void bilateral_peer(benchmark::State& state) {
  bench::bilateral_peer(state, [] { return mat(); });
  pixels(state);
}

// ---- Even Lighting, divide, size 50 ----

// The same steps in OpenCV: luma, reduced by 5 (area), Gaussian of sigma 5 cells, back up
// bilinearly, and every channel times mean / background.
void flatten_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nodes::flatten_picture(frame(), imaging::FlattenMethod::Divide, 50.f));
  pixels(state);
}
void flatten_peer(benchmark::State& state) {
  for (auto _ : state) {
    cv::Mat luma, small, smooth, background, background3, out;
    cv::cvtColor(mat(), luma, cv::COLOR_RGB2GRAY);
    cv::resize(luma, small, cv::Size(), 0.2, 0.2, cv::INTER_AREA);
    small.convertTo(small, CV_32F);
    cv::GaussianBlur(small, smooth, cv::Size(), 5.0, 5.0, cv::BORDER_REPLICATE);
    cv::resize(smooth, background, luma.size(), 0, 0, cv::INTER_LINEAR);
    const double mean = cv::mean(background)[0];
    cv::max(background, 1.0, background);
    cv::merge(std::vector<cv::Mat>(3, background), background3);
    cv::divide(mat(), background3, out, mean, CV_8U);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- Sharpen, radius 1, amount 1, no threshold: v + (v - blur(v)) ----

void sharpen_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nodes::sharpen_picture(frame(), 1.f, 1.f, 0.f));
  pixels(state);
}
void sharpen_peer(benchmark::State& state) {
  bench::unsharp_peer(state, [] { return mat(); });
  pixels(state);
}

// ---- Equalize Contrast: the brightness equalised, the colours moved with it ----

// OpenCV's way for a colour picture: to YCrCb, equalise Y, back to RGB.
template <class Equalise>
cv::Mat equalise_luma_peer(const Equalise& equalise) {
  cv::Mat ycc, out;
  cv::cvtColor(mat(), ycc, cv::COLOR_RGB2YCrCb);
  std::vector<cv::Mat> planes;
  cv::split(ycc, planes);
  equalise(planes[0]);
  cv::merge(planes, ycc);
  cv::cvtColor(ycc, out, cv::COLOR_YCrCb2RGB);
  return out;
}

void clahe_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nodes::equalize_picture(frame(), false, 8, 2.f));
  pixels(state);
}
void clahe_peer(benchmark::State& state) {
  auto clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
  for (auto _ : state) {
    const cv::Mat out = equalise_luma_peer([&](cv::Mat& y) { clahe->apply(y, y); });
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

void equalize_global_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nodes::equalize_picture(frame(), true, 0, 0.f));
  pixels(state);
}
void equalize_global_peer(benchmark::State& state) {
  for (auto _ : state) {
    const cv::Mat out = equalise_luma_peer([](cv::Mat& y) { cv::equalizeHist(y, y); });
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

using bench::side_by_side;

const bool registered = [] {
  bench::add("frame_copy/floor", copy_floor);
  for (int64_t r : {1, 3}) {
    const std::string name = "denoise_median_r" + std::to_string(r);
    side_by_side(name, [r](benchmark::State& s) { median_ours(s, r); },
                 [r](benchmark::State& s) { median_peer(s, r); });
  }
  side_by_side("denoise_bilateral", bilateral_ours, bilateral_peer);
  side_by_side("even_lighting", flatten_ours, flatten_peer);
  side_by_side("sharpen", sharpen_ours, sharpen_peer);
  side_by_side("equalize_clahe", clahe_ours, clahe_peer);
  side_by_side("equalize_global", equalize_global_ours, equalize_global_peer);
  return true;
}();

}  // namespace
