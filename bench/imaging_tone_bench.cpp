// Tone, denoise and sharpen operations on a 1920x1080 picture, each beside its OpenCV 4.6
// peer on the same input in the same run, on 8 threads and on 1 (our compute pool, OpenCV's
// own threads). Time is wall-clock.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_pictures.h"
#include "bench_cases.h"
#include "bench_denoise_peers.h"
#include "imaging/denoise.h"
#include "imaging/tone.h"

namespace {

using namespace zorq;

// Pairs each operation with an OpenCV counterpart that reads the same bytes, so a pair differs in
// the code that runs and not in its input. The colour picture and the gray one derived from it are
// built on first use and then kept for all cases. Each case loops over its operation and then
// calls pixels() to report throughput. The initializer at the end hands the pairs to side_by_side.
constexpr int kW = 1920, kH = 1080;

const std::vector<uint8_t>& rgb() {
  static const std::vector<uint8_t> v = bench::camera_bytes(kW, kH, 3);
  return v;
}

const std::vector<uint8_t>& gray() {
  static const std::vector<uint8_t> g = [] {
    std::vector<uint8_t> p(size_t(kW) * kH);
    const auto& c = rgb();
    // The weights add up to 1000 and the 500 rounds to nearest, so the result fits a byte: white
    // gives 255500 / 1000 = 255, pure red (76245 + 500) / 1000 = 76.
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((299 * c[3 * i] + 587 * c[3 * i + 1] + 114 * c[3 * i + 2] + 500) / 1000);
    return p;
  }();
  return g;
}

// The Mat only wraps the static vector's memory without copying it, so callers must treat it as
// read-only: a write would change the input of later cases.
cv::Mat rgb_mat() { return cv::Mat(kH, kW, CV_8UC3, const_cast<uint8_t*>(rgb().data())); }
cv::Mat gray_mat() { return cv::Mat(kH, kW, CV_8UC1, const_cast<uint8_t*>(gray().data())); }


// Call it after the loop, when the iteration count is complete. Widening comes first because
// 2,073,600 pixels a pass would overflow 32 bits after 1,035 iterations.
void pixels(benchmark::State& state) { state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH); }

// ---- tone ----

void clahe_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(imaging::clahe(gray(), kW, kH, 8, 2.f));
  pixels(state);
}
void clahe_peer(benchmark::State& state) {
  // Created outside the loop, so its set-up is not timed.
  auto c = cv::createCLAHE(2.0, cv::Size(8, 8));
  for (auto _ : state) {
    cv::Mat out;
    c->apply(gray_mat(), out);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

void equalize_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(imaging::equalize_global(gray()));
  pixels(state);
}
void equalize_peer(benchmark::State& state) {
  for (auto _ : state) {
    cv::Mat out;
    cv::equalizeHist(gray_mat(), out);
    benchmark::DoNotOptimize(out.data);
  }
  pixels(state);
}

// ---- denoise and sharpen (second argument: radius) ----

void median_ours(benchmark::State& state, int64_t radius) {
  for (auto _ : state) benchmark::DoNotOptimize(imaging::median_denoise(rgb(), kW, kH, radius));
  pixels(state);
}
void median_peer(benchmark::State& state, int64_t radius) {
  bench::median_peer(state, [] { return rgb_mat(); }, radius);
  pixels(state);
}

// spread 3, strength 25
void bilateral_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(imaging::bilateral_denoise(rgb(), kW, kH, 3.f, 25.f));
  pixels(state);
}
void bilateral_peer(benchmark::State& state) {
  bench::bilateral_peer(state, [] { return rgb_mat(); });
  pixels(state);
}

// radius 1, amount 1, no threshold: v + (v - blur(v)).
void unsharp_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(imaging::unsharp_mask(rgb(), kW, kH, 1.f, 1.f, 0.f));
  pixels(state);
}
void unsharp_peer(benchmark::State& state) {
  bench::unsharp_peer(state, [] { return rgb_mat(); });
  pixels(state);
}

using bench::side_by_side;

// Runs during static initialization, which registers the cases without a call from elsewhere.
const bool registered = [] {
  side_by_side("clahe", clahe_ours, clahe_peer);
  side_by_side("equalize_global", equalize_ours, equalize_peer);
  for (int64_t r : {1, 2, 5}) {
    const std::string name = "median_denoise_r" + std::to_string(r);
    // The radius is captured by value, since the loop variable is gone by the time a stored case
    // runs.
    side_by_side(name, [r](benchmark::State& s) { median_ours(s, r); },
                 [r](benchmark::State& s) { median_peer(s, r); });
  }
  side_by_side("bilateral_denoise", bilateral_ours, bilateral_peer);
  side_by_side("unsharp_mask", unsharp_ours, unsharp_peer);
  return true;
}();

}  // namespace
