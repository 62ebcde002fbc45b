// The Frequency Filter block's per-picture work (smoothing, the default mode) on a 1920x1080
// RGB picture beside OpenCV 4.6 doing the same job from the same bytes: gray, mirror padding
// to 2048x2048 without repeating the edge, dft, the same low-pass factors, inverse dft, bytes
// back as RGB. Both on 8 threads. The peer gets its mask made once, outside the loop; ours
// makes it for every picture, as the block does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "core/pool.h"
#include "nodes/transform/frequency.h"

namespace {

using namespace zorq;

constexpr int kW = 1920, kH = 1080, kPad = 2048;

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> v = bench::camera_bytes(kW, kH, 3);
  return v;
}

Frame frame() { return bench::borrowed_frame(picture(), kW, kH, PixelFormat::Rgb8); }

void pixels(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH); }

void frequency_filter_ours(benchmark::State& state) {
  const Frame f = frame();
  nodes::FrequencySettings s;  // smooth, finer than 3 px
  for (auto _ : state) benchmark::DoNotOptimize(nodes::frequency_filter(f, s, false));
  pixels(state);
}

void frequency_filter_peer(benchmark::State& state) {
  const cv::Mat m(kH, kW, CV_8UC3, const_cast<uint8_t*>(picture().data()));
  // The low-pass factor of every coefficient, as two channels for the complex spectrum.
  cv::Mat mask(kPad, kPad, CV_32FC2);
  for (int y = 0; y < kPad; ++y)
    for (int x = 0; x < kPad; ++x) {
      const float fx = float(x < kPad / 2 ? x : x - kPad) / kPad, fy = float(y < kPad / 2 ? y : y - kPad) / kPad;
      const float t = std::hypot(fx, fy) * 3.0f;
      const float v = 1.0f / (1.0f + std::pow(t, 8.0f));
      mask.at<cv::Vec2f>(y, x) = {v, v};
    }
  for (auto _ : state) {
    cv::Mat gray, plane, padded, spectrum, back, bytes, out;
    cv::cvtColor(m, gray, cv::COLOR_RGB2GRAY);
    gray.convertTo(plane, CV_32F);
    cv::copyMakeBorder(plane, padded, 0, kPad - kH, 0, kPad - kW, cv::BORDER_REFLECT_101);
    cv::dft(padded, spectrum, cv::DFT_COMPLEX_OUTPUT);
    cv::multiply(spectrum, mask, spectrum);
    cv::idft(spectrum, back, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
    back(cv::Rect(0, 0, kW, kH)).convertTo(bytes, CV_8U);
    cv::cvtColor(bytes, out, cv::COLOR_GRAY2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

const bool registered = [] {
  for (auto [name, fn] : {std::pair{"frequency_filter/ours", &frequency_filter_ours},
                          std::pair{"frequency_filter/peer", &frequency_filter_peer}})
    benchmark::RegisterBenchmark(name, [fn](benchmark::State& s) {
      bench::Threads threads(8);
      fn(s);
    })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  return true;
}();

}  // namespace
