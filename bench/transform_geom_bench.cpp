// The geometric, table and area blocks' picture work on 1920x1080 on 8 threads, each beside its
// OpenCV 4.6 peer on the same input in the same run, and a plain copy of the frame as the floor
// that a table or byte-wise pass cannot beat (one read and one write of every byte).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "core/pool.h"
#include "imaging/crop_rotate.h"
#include "imaging/polygon_area.h"
#include "imaging/resize_bilinear.h"
#include "imaging/value_map.h"

namespace {

using namespace zorq;

constexpr int kW = 1920, kH = 1080, kThreads = 8;

// Camera-like bytes; channels 2 = 16-bit codes.
const std::vector<uint8_t>& picture(int channels) {
  static std::vector<uint8_t> store[5];
  auto& v = store[channels];
  if (v.empty()) v = bench::camera_bytes(kW, kH, channels);
  return v;
}

Frame frame(int channels) {
  const PixelFormat f = channels == 2 ? PixelFormat::Gray16 : channels == 3 ? PixelFormat::Rgb8 : PixelFormat::Rgba8;
  Frame out = bench::borrowed_frame(picture(channels), kW, kH, f);
  if (channels == 2) out.value_scale = ValueScale::make(16);
  return out;
}

cv::Mat mat(int channels) {
  const int type = channels == 2 ? CV_16UC1 : channels == 3 ? CV_8UC3 : CV_8UC4;
  return cv::Mat(kH, kW, type, const_cast<uint8_t*>(picture(channels).data()));
}

using bench::Threads;

void pixels(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH); }

// ---- floor: a fresh result buffer (as the operations get theirs) filled with a copy of the
// frame, split by rows over the same pool ----

void memcpy_floor(benchmark::State& state, int channels) {
  Threads t{kThreads};
  const auto& src = picture(channels);
  const size_t row = size_t(kW) * channels;
  for (auto _ : state) {
    PixelBytes out(std::max<size_t>(src.size(), 1));
    uint8_t* dst = out.data();
    parallel_for(kH, rows_per_chunk(kW), [&](size_t y0, size_t y1) {
      std::memcpy(dst + y0 * row, src.data() + y0 * row, (y1 - y0) * row);
    });
    benchmark::DoNotOptimize(dst);
  }
  pixels(state);
}

// ---- resize, linear: 1080p RGB to 720p ----

void resize_ours(benchmark::State& state) {
  Threads t{kThreads};
  const Frame f = frame(3);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::resize_bilinear(f, 1280, 720));
  pixels(state);
}
void resize_peer(benchmark::State& state) {
  Threads t{kThreads};
  const cv::Mat m = mat(3);
  for (auto _ : state) {
    cv::Mat out;
    cv::resize(m, out, cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- ROI copy: the centre 1280x720; RGB comes out RGBA, 16-bit stays 16-bit ----

const cv::Rect kRoi(320, 180, 1280, 720);

void crop_rgb_ours(benchmark::State& state) {
  Threads t{kThreads};
  const Frame f = frame(3);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::crop_frame(f, 320, 180, 1280, 720));
  pixels(state);
}
void crop_rgb_peer(benchmark::State& state) {
  Threads t{kThreads};
  const cv::Mat m = mat(3);
  for (auto _ : state) {
    cv::Mat out;
    cv::cvtColor(m(kRoi), out, cv::COLOR_RGB2RGBA);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}
void crop_gray16_ours(benchmark::State& state) {
  Threads t{kThreads};
  const Frame f = frame(2);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::crop_frame(f, 320, 180, 1280, 720));
  pixels(state);
}
void crop_gray16_peer(benchmark::State& state) {
  Threads t{kThreads};
  const cv::Mat m = mat(2);
  for (auto _ : state) {
    cv::Mat out = m(kRoi).clone();
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- rotate a quarter turn and flip left-right, RGBA in and out ----

void rotate_ours(benchmark::State& state) {
  Threads t{kThreads};
  const Frame f = frame(4);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::rotate_flip(f, 1, false, false));
  pixels(state);
}
void rotate_peer(benchmark::State& state) {
  Threads t{kThreads};
  const cv::Mat m = mat(4);
  for (auto _ : state) {
    cv::Mat out;
    cv::rotate(m, out, cv::ROTATE_90_CLOCKWISE);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}
void flip_ours(benchmark::State& state) {
  Threads t{kThreads};
  const Frame f = frame(4);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::rotate_flip(f, 0, true, false));
  pixels(state);
}
void flip_peer(benchmark::State& state) {
  Threads t{kThreads};
  const cv::Mat m = mat(4);
  for (auto _ : state) {
    cv::Mat out;
    cv::flip(m, out, 1);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- value window: count the 16-bit codes, then map every pixel through a colour table ----

void value_window_ours(benchmark::State& state) {
  Threads t{kThreads};
  const Frame f = frame(2);
  std::vector<imaging::TableColour> table(65536);
  for (size_t k = 0; k < table.size(); ++k) table[k] = {uint8_t(k >> 8), uint8_t(k), uint8_t(k >> 4), 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(imaging::gray16_histogram(f));
    benchmark::DoNotOptimize(imaging::map_gray16(f, table));
  }
  pixels(state);
}
// The nearest OpenCV job: find the range, scale to 8 bits, colour with a palette.
void value_window_peer(benchmark::State& state) {
  Threads t{kThreads};
  const cv::Mat m = mat(2);
  for (auto _ : state) {
    double lo = 0, hi = 0;
    cv::minMaxLoc(m, &lo, &hi);
    cv::Mat bytes, out;
    m.convertTo(bytes, CV_8U, 255.0 / std::max(hi - lo, 1.0), -lo * 255.0 / std::max(hi - lo, 1.0));
    cv::applyColorMap(bytes, out, cv::COLORMAP_INFERNO);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- area mask: blank everything outside a polygon (its raster is cached by the block) ----

const std::vector<std::array<double, 2>> kArea = {{384, 216}, {1536, 216}, {1700, 700}, {1152, 864}, {384, 864}};

void area_mask_ours(benchmark::State& state) {
  Threads t{kThreads};
  const Frame f = frame(3);
  const std::vector<uint8_t> plane = imaging::fill_polygon(kArea, kW, kH);
  for (auto _ : state) benchmark::DoNotOptimize(imaging::blank_area(f, plane, 1, imaging::BlankFill::Black));
  pixels(state);
}
void area_mask_peer(benchmark::State& state) {
  Threads t{kThreads};
  const cv::Mat m = mat(3);
  const std::vector<uint8_t> plane = imaging::fill_polygon(kArea, kW, kH);
  const cv::Mat mask(kH, kW, CV_8UC1, const_cast<uint8_t*>(plane.data()));
  for (auto _ : state) {
    cv::Mat out(kH, kW, CV_8UC3, cv::Scalar::all(0));
    m.copyTo(out, mask);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

void add(const std::string& name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
}

const bool registered = [] {
  benchmark::RegisterBenchmark("memcpy_rgb8/floor", [](benchmark::State& s) { memcpy_floor(s, 3); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("memcpy_gray16/floor", [](benchmark::State& s) { memcpy_floor(s, 2); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  add("resize/ours", resize_ours);
  add("resize/peer", resize_peer);
  add("crop_rgb/ours", crop_rgb_ours);
  add("crop_rgb/peer", crop_rgb_peer);
  add("crop_gray16/ours", crop_gray16_ours);
  add("crop_gray16/peer", crop_gray16_peer);
  add("rotate/ours", rotate_ours);
  add("rotate/peer", rotate_peer);
  add("flip/ours", flip_ours);
  add("flip/peer", flip_peer);
  add("value_window/ours", value_window_ours);
  add("value_window/peer", value_window_peer);
  add("area_mask/ours", area_mask_ours);
  add("area_mask/peer", area_mask_peer);
  return true;
}();

}  // namespace
