// Whole-frame image operations on a 1920x1080 picture, each beside its OpenCV 4.6 peer on
// the same input in the same run, once single-threaded and once on 8 threads (our compute
// pool, OpenCV's own threads). Time is wall-clock; the CPU column is the whole process's.
// Best of 11 at load 1-3: resize_nearest 960 px on 8 threads 0.12 ms against 0.21, 320 px on
// one thread 0.037 against 0.058; rgb_to_gray on one thread 1.52 against 1.89. On 8 threads
// rgb_to_gray is within a few per cent of peer_cleared, which does the same work (its plane is
// cleared when made, as a grey plane of ours is); OpenCV's own output is not cleared. The
// figures on 8 threads swing tenfold with whether the allocator hands back pages already in
// place, so compare them interleaved.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/planes.h"
#include "imaging/preview.h"
#include "imaging/resize_bilinear.h"
#include "imaging/rgba.h"

namespace {

using namespace zorq;

constexpr int kW = 1920, kH = 1080;

const std::vector<uint8_t>& picture(int channels) {
  static const std::vector<uint8_t> rgb = bench::camera_bytes(kW, kH, 3), rgba = bench::camera_bytes(kW, kH, 4);
  return channels == 3 ? rgb : rgba;
}

Frame frame(int channels) {
  return bench::borrowed_frame(picture(channels), kW, kH, channels == 3 ? PixelFormat::Rgb8 : PixelFormat::Rgba8);
}

cv::Mat mat(int channels) {
  return cv::Mat(kH, kW, channels == 3 ? CV_8UC3 : CV_8UC4, const_cast<uint8_t*>(picture(channels).data()));
}

const std::vector<float>& float_plane() {
  static std::vector<float> p = [] {
    const auto& rgb = picture(3);
    std::vector<float> f(size_t(kW) * kH);
    for (size_t i = 0; i < f.size(); ++i) f[i] = float(rgb[3 * i + 1]);
    return f;
  }();
  return p;
}

// Both sides get the same number of threads: the first argument of every case.
using bench::Threads;

void pixels(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH); }

// ---- resize ----

void resize_bilinear_ours(benchmark::State& state) {
  Threads threads(state);
  const Frame f = frame(3);
  for (auto _ : state)
    benchmark::DoNotOptimize(imaging::resize_bilinear(f, uint32_t(state.range(1)), uint32_t(state.range(2))));
  pixels(state);
}
void resize_bilinear_opencv(benchmark::State& state) {
  Threads threads(state);
  const cv::Mat m = mat(3);
  for (auto _ : state) {
    cv::Mat out;
    cv::resize(m, out, cv::Size(int(state.range(1)), int(state.range(2))), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// Nearest neighbour: the preview's downscale (render_preview without boxes).
void resize_nearest_ours(benchmark::State& state) {
  Threads threads(state);
  const Frame f = frame(3);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::render_preview(f, {}, true, uint32_t(state.range(1))));
  pixels(state);
}
void resize_nearest_opencv(benchmark::State& state) {
  Threads threads(state);
  const cv::Mat m = mat(3);
  const int w = int(state.range(1)), h = int(int64_t(w) * kH / kW);
  for (auto _ : state) {
    cv::Mat out;
    cv::resize(m, out, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- conversions ----

void rgb_to_rgba_ours(benchmark::State& state) {
  Threads threads(state);
  const Frame f = frame(3);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::to_rgba(f));
  pixels(state);
}
void rgb_to_rgba_opencv(benchmark::State& state) {
  Threads threads(state);
  const cv::Mat m = mat(3);
  for (auto _ : state) {
    cv::Mat out;
    cv::cvtColor(m, out, cv::COLOR_RGB2RGBA);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

void rgba_to_rgb_ours(benchmark::State& state) {
  Threads threads(state);
  const Frame f = frame(4);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::frame_rgb_bytes(f));
  pixels(state);
}
void rgba_to_rgb_opencv(benchmark::State& state) {
  Threads threads(state);
  const cv::Mat m = mat(4);
  for (auto _ : state) {
    cv::Mat out;
    cv::cvtColor(m, out, cv::COLOR_RGBA2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

void rgb_to_gray_ours(benchmark::State& state) {
  Threads threads(state);
  const Frame f = frame(3);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::luma(f));
  pixels(state);
}
void rgb_to_gray_opencv(benchmark::State& state) {
  Threads threads(state);
  const cv::Mat m = mat(3);
  for (auto _ : state) {
    cv::Mat out;
    cv::cvtColor(m, out, cv::COLOR_RGB2GRAY);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// The same work as ours: the grey plane is a plain byte vector, cleared when it is made (one
// pass over 2 MB on the calling thread), then written by the conversion on OpenCV's threads.
void rgb_to_gray_peer_cleared(benchmark::State& state) {
  Threads threads(state);
  const cv::Mat m = mat(3);
  for (auto _ : state) {
    std::vector<uint8_t> plane(size_t(m.cols) * size_t(m.rows));
    cv::Mat out(m.rows, m.cols, CV_8UC1, plane.data());
    cv::cvtColor(m, out, cv::COLOR_RGB2GRAY);
    benchmark::DoNotOptimize(plane.data());
  }
  pixels(state);
}

// ---- blurs ----

void gaussian_blur_ours(benchmark::State& state) {
  Threads threads(state);
  const float sigma = float(state.range(1));
  const auto& p = float_plane();
  for (auto _ : state) benchmark::DoNotOptimize(imaging::gaussian_blur(p, kW, kH, sigma));
  pixels(state);
}
void gaussian_blur_opencv(benchmark::State& state) {
  Threads threads(state);
  const float sigma = float(state.range(1));
  const int r = std::max(int(std::ceil(3.f * sigma)), 1);  // the same kernel size as ours
  const cv::Mat m(kH, kW, CV_32F, const_cast<float*>(float_plane().data()));
  for (auto _ : state) {
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(2 * r + 1, 2 * r + 1), sigma, sigma, cv::BORDER_REFLECT_101);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

void box_blur_ours(benchmark::State& state) {
  Threads threads(state);
  const Frame f = frame(4);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::box_blur(f, uint32_t(state.range(1)), 1));
  pixels(state);
}
void box_blur_opencv(benchmark::State& state) {
  Threads threads(state);
  const cv::Mat m = mat(4);
  const int n = 2 * int(state.range(1)) + 1;
  for (auto _ : state) {
    cv::Mat out;
    cv::blur(m, out, cv::Size(n, n), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- preview: shrink to 320 px and encode as JPEG at quality 70 ----

void preview_jpeg_ours(benchmark::State& state) {
  Threads threads(state);
  const Frame f = frame(3);
  for (auto _ : state) {
    auto img = imaging::render_preview(f, {}, true, 320);
    benchmark::DoNotOptimize(imaging::encode_jpeg(img, 70));
  }
}
void preview_jpeg_opencv(benchmark::State& state) {
  Threads threads(state);
  const cv::Mat m = mat(3);
  const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, 70};
  for (auto _ : state) {
    cv::Mat small;
    cv::resize(m, small, cv::Size(320, 180), 0, 0, cv::INTER_NEAREST);
    std::vector<uint8_t> out;
    cv::imencode(".jpg", small, out, params);
    benchmark::DoNotOptimize(out.data());
  }
}

// A second peer that does the same work as ours, registered as "<name>/peer_<what>".
using Case = void (*)(benchmark::State&);
struct SameWorkPeer {
  const char* what = nullptr;
  Case fn = nullptr;
};

// Each case beside its peer (and the same-work peer, when given), single-threaded and on 8
// threads (the first argument).
void side_by_side(const std::string& name, Case ours, Case peer, std::vector<std::vector<int64_t>> cases,
                  benchmark::TimeUnit unit, SameWorkPeer same_work = {}) {
  if (cases.empty()) cases.push_back({});
  const std::string same_work_side = same_work.what ? std::string("/peer_") + same_work.what : "";
  for (int64_t threads : {1, 8})
    for (auto args : cases) {
      args.insert(args.begin(), threads);
      for (auto [side, fn] :
           {std::pair<std::string, Case>{"/ours", ours}, {"/opencv", peer}, {same_work_side, same_work.fn}})
        if (fn)
          benchmark::RegisterBenchmark((name + side).c_str(), fn)
              ->Args(args)
              ->Unit(unit)
              ->MeasureProcessCPUTime()
              ->UseRealTime();
    }
}

const bool registered = [] {
  using benchmark::kMicrosecond;
  using benchmark::kMillisecond;
  side_by_side("resize_bilinear", resize_bilinear_ours, resize_bilinear_opencv, {{1280, 720}, {2880, 1620}},
               kMillisecond);
  side_by_side("resize_nearest", resize_nearest_ours, resize_nearest_opencv, {{960}, {320}}, kMillisecond);
  side_by_side("rgb_to_rgba", rgb_to_rgba_ours, rgb_to_rgba_opencv, {}, kMillisecond);
  side_by_side("rgba_to_rgb", rgba_to_rgb_ours, rgba_to_rgb_opencv, {}, kMillisecond);
  side_by_side("rgb_to_gray", rgb_to_gray_ours, rgb_to_gray_opencv, {}, kMillisecond,
               {"cleared", rgb_to_gray_peer_cleared});
  side_by_side("gaussian_blur", gaussian_blur_ours, gaussian_blur_opencv, {{2}, {8}}, kMillisecond);
  side_by_side("box_blur", box_blur_ours, box_blur_opencv, {{2}, {10}}, kMillisecond);
  side_by_side("preview_jpeg_320", preview_jpeg_ours, preview_jpeg_opencv, {}, kMicrosecond);
  return true;
}();

}  // namespace
