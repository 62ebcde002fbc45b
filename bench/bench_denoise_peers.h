#pragma once
// OpenCV's denoise and sharpen pipelines, the peers of both our imaging functions and the
// blocks that call them. `picture()` gives the colour picture (a Mat over shared bytes) each
// round, as every other peer takes its own.
#include <cstdint>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zorq::bench {

template <class Picture>
void median_peer(benchmark::State& state, Picture picture, int64_t radius) {
  for (auto _ : state) {
    cv::Mat out;
    cv::medianBlur(picture(), out, int(2 * radius + 1));
    benchmark::DoNotOptimize(out.data);
  }
}

// Our spread 3 and strength 25: a disc of radius 6; OpenCV's colour sigma is over the summed
// difference of the three channels, so 3 x 25.
template <class Picture>
void bilateral_peer(benchmark::State& state, Picture picture) {
  for (auto _ : state) {
    cv::Mat out;
    cv::bilateralFilter(picture(), out, 13, 75.0, 3.0, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
}

// Radius 1, amount 1, no threshold: v + (v - blur(v)).
template <class Picture>
void unsharp_peer(benchmark::State& state, Picture picture) {
  for (auto _ : state) {
    cv::Mat blur, out;
    cv::GaussianBlur(picture(), blur, cv::Size(7, 7), 1.0);
    cv::addWeighted(picture(), 2.0, blur, -1.0, 0.0, out);
    benchmark::DoNotOptimize(out.data);
  }
}

}  // namespace zorq::bench
