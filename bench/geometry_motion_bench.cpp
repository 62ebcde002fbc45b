// Point tracking (at 8 and 1 threads) and frame difference (on 8 threads), each beside its
// OpenCV 4.6 peer on the same input in the same run. Tracking: both pyramids built and a grid
// of points (every 16 px) followed, 15 x 15 window, 4 levels, at most 10 steps per level,
// stop below 0.03 px.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench_cases.h"
#include "core/pool.h"
#include "geometry/motion_stack.h"
#include "geometry/motion_track.h"

namespace {

using namespace zorq;

// Only the frame difference cases use kThreads. With points every 16 px starting at 8, a 640x360
// picture has 40 x 22 = 880 points and a 1080p one 120 x 67 = 8040.
constexpr int kThreads = 8, kSpacing = 16;

using bench::Threads;

// A band-limited texture with its content moved by (sx, sy).
std::vector<uint8_t> texture(int w, int h, double sx, double sy) {
  // The fixed seed makes every call draw the same twelve waves, so two pictures of one size differ
  // only by their shift.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::array<double, 3>> waves;
  for (int i = 0; i < 12; ++i) {
    const double a = u(gen) * 2 * M_PI, len = 20 + 30 * u(gen);
    // Each wave is kept as radians per pixel along x and y, plus a phase; a 20 px wavelength turns
    // about 0.314 radians per pixel along its direction.
    waves.push_back({std::cos(a) * 2 * M_PI / len, std::sin(a) * 2 * M_PI / len, u(gen) * 2 * M_PI});
  }
  std::vector<uint8_t> out(size_t(w) * h);
  parallel_for(size_t(h), 1, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y)
      for (int x = 0; x < w; ++x) {
        double f = 128;
        // Subtracting the shift moves content forward: what sits at x in the unshifted picture
        // appears at x + sx.
        for (const auto& q : waves) f += 18 * std::sin(q[0] * (x - sx) + q[1] * (double(y) - sy) + q[2]);
        // Twelve waves of height 18 can reach 128 ± 216, that is -88 to 344, so the sum is clamped
        // before it is narrowed to a byte.
        out[y * w + size_t(x)] = uint8_t(std::lround(std::clamp(f, 0.0, 255.0)));
      }
  });
  return out;
}

struct Pair {
  int w, h;
  std::vector<uint8_t> prev, next;
  std::vector<cv::Point2f> grid;
};

// Pairs are stored by width alone, so a width must always come with the same height. An empty prev
// marks a pair not made yet.
const Pair& pair_of(int w, int h) {
  static std::map<int, Pair> store;
  Pair& p = store[w];
  if (p.prev.empty()) {
    p.w = w;
    p.h = h;
    p.prev = texture(w, h, 0, 0);
    p.next = texture(w, h, 2.3, -1.4);
    for (int y = kSpacing / 2; y < h; y += kSpacing)
      for (int x = kSpacing / 2; x < w; x += kSpacing) p.grid.emplace_back(float(x), float(y));
  }
  return p;
}

// Both pyramids are rebuilt every round into storage kept across rounds, as the block does
// from its second frame on.
void lk_ours(benchmark::State& state, int w, int h) {
  const Pair& p = pair_of(w, h);
  // One slot per point lets the parallel loop write results without locking.
  std::vector<std::optional<geometry::PointFlow>> found(p.grid.size());
  std::vector<geometry::PyramidLevel> a, b;
  geometry::build_pyramid(p.prev, size_t(w), size_t(h), a);  // first touch of the storage, as on a first frame
  geometry::build_pyramid(p.next, size_t(w), size_t(h), b);
  for (auto _ : state) {
    geometry::build_pyramid(p.prev, size_t(w), size_t(h), a);
    geometry::build_pyramid(p.next, size_t(w), size_t(h), b);
    // The last level index present in both pyramids. Neither may be empty, or the unsigned
    // subtraction would wrap.
    const size_t top = std::min(a.size(), b.size()) - 1;
    parallel_for(p.grid.size(), 1, [&](size_t s, size_t e) {
      for (size_t i = s; i < e; ++i) found[i] = geometry::lucas_kanade_point(a, b, top, p.grid[i].x, p.grid[i].y);
    });
    benchmark::DoNotOptimize(found.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.grid.size()));
}

void lk_peer(benchmark::State& state, int w, int h) {
  const Pair& p = pair_of(w, h);
  // cv::Mat wraps the stored pixels without copying and takes only a non-const pointer, hence the
  // cast; the tracker just reads them.
  const cv::Mat a(h, w, CV_8UC1, const_cast<uint8_t*>(p.prev.data()));
  const cv::Mat b(h, w, CV_8UC1, const_cast<uint8_t*>(p.next.data()));
  std::vector<cv::Point2f> out;
  std::vector<uchar> status;
  std::vector<float> err;
  const cv::TermCriteria stop(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.03);
  for (auto _ : state) {
    // OpenCV counts the top level from zero, so 3 means four levels. Given plain pictures, it
    // builds both pyramids inside the call, matching the rebuild timed on our side.
    cv::calcOpticalFlowPyrLK(a, b, p.grid, out, status, err, cv::Size(15, 15), 3, stop);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.grid.size()));
}

// ---- largest channel difference of two 1080p RGB frames ----

constexpr int kW = 1920, kH = 1080;

// Map nodes stay put when another seed is added, so a caller can hold one frame's reference while
// asking for the next.
const std::vector<uint8_t>& rgb(uint32_t seed) {
  static std::map<uint32_t, std::vector<uint8_t>> store;
  auto& v = store[seed];
  if (v.empty()) {
    v.resize(size_t(kW) * kH * 3);
    std::mt19937 gen(seed);
    for (auto& b : v) b = uint8_t(gen());
  }
  return v;
}

void absdiff_ours(benchmark::State& state) {
  // These cases are registered without a thread argument, so the count is fixed here.
  Threads t{kThreads};
  const auto& a = rgb(1);
  const auto& b = rgb(2);
  for (auto _ : state) benchmark::DoNotOptimize(geometry::max_channel_difference(a, b).data());
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

void absdiff_peer(benchmark::State& state) {
  Threads t{kThreads};
  const cv::Mat a(kH, kW, CV_8UC3, const_cast<uint8_t*>(rgb(1).data()));
  const cv::Mat b(kH, kW, CV_8UC3, const_cast<uint8_t*>(rgb(2).data()));
  for (auto _ : state) {
    cv::Mat d, m;
    cv::absdiff(a, b, d);
    cv::Mat ch[3];
    cv::split(d, ch);
    // The largest of three channels takes two steps: differences 10, 40, 25 give 40, then 40.
    cv::max(ch[0], ch[1], m);
    cv::max(m, ch[2], m);
    benchmark::DoNotOptimize(m.data);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

// The initializer registers the cases before main runs; the stored value itself has no use.
const int registered = [] {
  bench::add("lk_track/ours/640x360", [](benchmark::State& s) { lk_ours(s, 640, 360); });
  bench::add("lk_track/peer/640x360", [](benchmark::State& s) { lk_peer(s, 640, 360); });
  bench::add("lk_track/ours/1080p", [](benchmark::State& s) { lk_ours(s, 1920, 1080); });
  bench::add("lk_track/peer/1080p", [](benchmark::State& s) { lk_peer(s, 1920, 1080); });
  return 0;
}();

}  // namespace

// Wall-clock time is used because the work is spread over several threads, which the calling
// thread's CPU time would not cover.
BENCHMARK(absdiff_ours)->Name("absdiff_max/ours/1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(absdiff_peer)->Name("absdiff_max/peer/1080p")->Unit(benchmark::kMillisecond)->UseRealTime();
