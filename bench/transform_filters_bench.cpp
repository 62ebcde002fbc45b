// The whole per-picture work of Blur, Colour Adjust and Edge Detection on a 1920x1080 RGB
// picture, each beside OpenCV 4.6 doing the same job from the same bytes to a result of the
// same form, both on 8 threads. A memcpy of the frame (on the pool, into a new buffer) is
// the floor of the byte-maths cases.
// Where the work differs: the peer of Blur is cv::GaussianBlur with the reach and variance
// of the block's default two box passes of radius 3; the Canny thresholds of the peer are
// ours times 4 (our operator is Sobel / 4), with the L2 norm, after a Gaussian of the same
// sigma.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/colour.h"
#include "imaging/edges.h"
#include "imaging/planes.h"

namespace {

using namespace zorq;

constexpr int kW = 1920, kH = 1080;

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> v = bench::camera_bytes(kW, kH, 3);
  return v;
}

Frame frame() { return bench::borrowed_frame(picture(), kW, kH, PixelFormat::Rgb8); }

cv::Mat mat() { return cv::Mat(kH, kW, CV_8UC3, const_cast<uint8_t*>(picture().data())); }

void pixels(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH); }

// ---- Blur: the defaults, radius 3 and two passes ----

void blur_ours(benchmark::State& state) {
  const Frame f = frame();
  for (auto _ : state) benchmark::DoNotOptimize(imaging::box_blur(f, 3, 2));
  pixels(state);
}
void blur_peer(benchmark::State& state) {
  const cv::Mat m = mat();
  // Two box passes of 7 reach 6 pixels out with the variance 2 * (49 - 1) / 12 = 8 of a Gaussian.
  for (auto _ : state) {
    cv::Mat rgba, out;
    cv::cvtColor(m, rgba, cv::COLOR_RGB2RGBA);
    cv::GaussianBlur(rgba, out, cv::Size(13, 13), std::sqrt(8.0), std::sqrt(8.0), cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- Edge Detection: the block's steps, luma to an Rgb8 picture ----

void sobel_ours(benchmark::State& state) {
  const Frame f = frame();
  for (auto _ : state) {
    const imaging::Gray gray = imaging::luma(f);
    benchmark::DoNotOptimize(
        imaging::gray_to_frame(imaging::gradient_strength(gray, 0.f), gray.width, gray.height, f));
  }
  pixels(state);
}
void sobel_peer(benchmark::State& state) {
  const cv::Mat m = mat();
  for (auto _ : state) {
    cv::Mat gray, gx, gy, mag, strength, out;
    cv::cvtColor(m, gray, cv::COLOR_RGB2GRAY);
    cv::Sobel(gray, gx, CV_32F, 1, 0, 3, 0.25, 0, cv::BORDER_REPLICATE);
    cv::Sobel(gray, gy, CV_32F, 0, 1, 3, 0.25, 0, cv::BORDER_REPLICATE);
    cv::magnitude(gx, gy, mag);
    mag.convertTo(strength, CV_8U);
    cv::cvtColor(strength, out, cv::COLOR_GRAY2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

void canny_ours(benchmark::State& state) {
  const Frame f = frame();
  for (auto _ : state) {
    const imaging::Gray gray = imaging::luma(f);
    benchmark::DoNotOptimize(
        imaging::mask_to_frame(imaging::canny_edges(gray, 1.4f, 20.f, 50.f), gray.width, gray.height, f));
  }
  pixels(state);
}
void canny_peer(benchmark::State& state) {
  const cv::Mat m = mat();
  for (auto _ : state) {
    cv::Mat gray, blurred, edges, out;
    cv::cvtColor(m, gray, cv::COLOR_RGB2GRAY);
    cv::GaussianBlur(gray, blurred, cv::Size(11, 11), 1.4, 1.4, cv::BORDER_REFLECT_101);
    cv::Canny(blurred, edges, 80.0, 200.0, 3, true);
    cv::cvtColor(edges, out, cv::COLOR_GRAY2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- Colour Adjust: brightness 10, contrast 1.3, with and without grayscale ----

void colour_ours(benchmark::State& state) {
  const Frame f = frame();
  const bool gray = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(imaging::adjust_colour(f, gray, 25.5f, 1.3f));
  pixels(state);
}
void colour_peer(benchmark::State& state) {
  const cv::Mat m = mat();
  const bool gray = state.range(0) != 0;
  for (auto _ : state) {
    cv::Mat g, adjusted, out;
    if (gray) {
      cv::cvtColor(m, g, cv::COLOR_RGB2GRAY);
      g.convertTo(adjusted, -1, 1.3, 128.0 - 1.3 * 128.0 + 25.5);
      cv::cvtColor(adjusted, out, cv::COLOR_GRAY2RGBA);
    } else {
      m.convertTo(adjusted, -1, 1.3, 128.0 - 1.3 * 128.0 + 25.5);
      cv::cvtColor(adjusted, out, cv::COLOR_RGB2RGBA);
    }
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// The frame copied into a new buffer, rows in parallel as our byte maths run.
void memcpy_frame(benchmark::State& state) {
  const auto& src = picture();
  for (auto _ : state) {
    auto dst = std::make_unique_for_overwrite<uint8_t[]>(src.size());
    parallel_for(src.size(), size_t(kW) * 3 * 16,
                 [&](size_t b, size_t e) { std::memcpy(dst.get() + b, src.data() + b, e - b); });
    benchmark::DoNotOptimize(dst.get());
  }
  pixels(state);
}

template <class Fn>
void add(const char* name, Fn fn, std::vector<int64_t> args = {}) {
  auto* b = benchmark::RegisterBenchmark(name, [fn](benchmark::State& s) {
    bench::Threads threads(8);
    fn(s);
  });
  for (int64_t a : args) b->Arg(a);
  b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

const bool registered = [] {
  add("memcpy/frame", memcpy_frame);
  add("blur/ours", blur_ours);
  add("blur/peer", blur_peer);
  add("Sobel/ours", sobel_ours);
  add("Sobel/peer", sobel_peer);
  add("Canny/ours", canny_ours);
  add("Canny/peer", canny_peer);
  add("colour_adjust/ours", colour_ours, {0, 1});
  add("colour_adjust/peer", colour_peer, {0, 1});
  return true;
}();

}  // namespace
