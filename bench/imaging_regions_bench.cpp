// Distance transform, watershed, shape analysis and superpixels at 1920x1080, each case
// beside its OpenCV peer on the same input. Times are wall-clock (both sides use the pool's
// threads where they have any).
// - distance: both exact Euclidean; ours keeps 64-bit squared distances between the passes.
// - watershed: ours floods a float elevation in exact (elevation, queue order); OpenCV
//   floods by the 8-bit colour step to the pixel it came from (at most 256 levels, flat
//   areas all at 0). Same seeds on both sides. Flooding by elevation visits the objects'
//   rings level by level across the whole picture, where OpenCV's order stays local, so
//   "watershed_flat" also floods a flat picture, where both take the same breadth-first order.
//   On the object picture the rings, a third of the pixels, take half our flood's time, for
//   the cache misses of that order; so it stays level with OpenCV's coarser order there.
//   "peer_exact" is scikit-image's watershed on our float elevation and seeds, which floods in
//   our exact order with a binary heap (in bench/watershed_skimage.py, reporting its own time):
//   about 25 times ours.
// - shapes: the hull and the rectangle of the mask's boundary pixels; the simplification of
//   a long traced outline (ours also runs the corner clean-up after Douglas-Peucker).
// - superpixels: ours includes the L*a*b* conversion and the connectivity pass; the peer gets
//   the same steps (cvtColor to Lab, SLIC, 10 iterations, connectivity).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#ifdef ZORQ_BENCH_SLIC_PEER  // set by the build where OpenCV's contrib modules are present
#include <opencv2/ximgproc/slic.hpp>
#endif

#include "bench_cases.h"
#include "core/pool.h"
#include "imaging/distance_transform.h"
#include "imaging/outline_shapes.h"
#include "imaging/superpixels.h"
#include "imaging/watershed.h"

namespace {

using namespace zorq;
using namespace zorq::imaging;

constexpr size_t kW = 1920;
constexpr size_t kH = 1080;

// Touching round parts on a shaded background with noise: a mask whose objects the
// watershed splits, and a colour picture for the superpixels.
struct Input {
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> mask;
  std::vector<float> elevation;  // minus the distance
  std::vector<uint32_t> seeds;
  std::vector<Point> boundary;  // boundary pixels of the mask
  std::vector<Point> outline;   // a long traced outline
  cv::Mat cv_rgb, cv_mask, cv_elev_rgb, cv_markers;
  std::vector<cv::Point2f> cv_boundary, cv_outline, cv_hull;
  std::vector<Point> hull;

  Input() {
    std::mt19937 rng(2025);
    std::normal_distribution<float> noise(0.f, 10.f);
    mask.assign(kW * kH, 0);
    std::vector<float> level(kW * kH);
    for (size_t y = 0; y < kH; ++y)
      for (size_t x = 0; x < kW; ++x) level[y * kW + x] = 50.f + 40.f * float(x) / kW;
    for (int i = 0; i < 300; ++i) {
      const float cx = float(rng() % kW), cy = float(rng() % kH), r = 8.f + float(rng() % 40);
      const float shade = 140.f + float(rng() % 100);
      for (int y = std::max(0, int(cy - r)); y < std::min(int(kH), int(cy + r) + 1); ++y)
        for (int x = std::max(0, int(cx - r)); x < std::min(int(kW), int(cx + r) + 1); ++x)
          if (std::hypot(float(x) - cx, float(y) - cy) <= r) {
            mask[size_t(y) * kW + size_t(x)] = 1;
            level[size_t(y) * kW + size_t(x)] = shade;
          }
    }
    rgb.resize(kW * kH * 3);
    for (size_t i = 0; i < kW * kH; ++i)
      for (size_t c = 0; c < 3; ++c)
        rgb[3 * i + c] = uint8_t(std::clamp(level[i] * (0.8f + 0.2f * float(c)) + noise(rng), 0.f, 255.f));

    auto dist = distance_transform(mask, kW, kH);
    elevation.resize(dist.size());
    for (size_t i = 0; i < dist.size(); ++i) elevation[i] = -dist[i];
    seeds = watershed_seeds(elevation, kW, kH, 1.5f, mask).labels;

    for (size_t y = 0; y < kH; ++y)
      for (size_t x = 0; x < kW; ++x) {
        const size_t i = y * kW + x;
        if (!mask[i]) continue;
        if (x == 0 || y == 0 || x + 1 == kW || y + 1 == kH || !mask[i - 1] || !mask[i + 1] || !mask[i - kW] ||
            !mask[i + kW])
          boundary.push_back({double(x), double(y)});
      }
    for (int i = 0; i < 20000; ++i) {
      const double a = 2 * M_PI * i / 20000;
      const double r = 500 + 1.5 * std::sin(a * 300) + 20 * std::sin(a * 7);
      outline.push_back({960 + r * std::cos(a), 540 + r * std::sin(a)});
    }
    hull = convex_hull(boundary);

    cv_rgb = cv::Mat(int(kH), int(kW), CV_8UC3, rgb.data());
    cv_mask = cv::Mat(int(kH), int(kW), CV_8UC1, mask.data());
    // The peer's picture: the elevation as 256 grey levels in three channels.
    cv::Mat grey(int(kH), int(kW), CV_8UC1);
    for (size_t i = 0; i < kW * kH; ++i) grey.data[i] = uint8_t(std::clamp(128.f + 2.f * elevation[i], 0.f, 255.f));
    cv::cvtColor(grey, cv_elev_rgb, cv::COLOR_GRAY2BGR);
    cv_markers = cv::Mat(int(kH), int(kW), CV_32S);
    for (size_t i = 0; i < kW * kH; ++i) cv_markers.ptr<int32_t>()[i] = int32_t(seeds[i]);
    for (const Point& p : boundary) cv_boundary.emplace_back(float(p.x), float(p.y));
    for (const Point& p : outline) cv_outline.emplace_back(float(p.x), float(p.y));
    for (const Point& p : hull) cv_hull.emplace_back(float(p.x), float(p.y));
  }
};

const Input& input() {
  static const Input in;
  return in;
}

void distance_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto d = distance_transform(in.mask, kW, kH);
    benchmark::DoNotOptimize(d.data());
  }
}

void distance_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat d;
    cv::distanceTransform(in.cv_mask, d, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    benchmark::DoNotOptimize(d.data);
  }
}

void watershed_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    std::vector<uint32_t> labels = in.seeds;
    watershed_flood(in.elevation, kW, kH, labels);
    benchmark::DoNotOptimize(labels.data());
  }
}

void watershed_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat markers = in.cv_markers.clone();
    cv::watershed(in.cv_elev_rgb, markers);
    benchmark::DoNotOptimize(markers.data);
  }
}

// The elevation and seeds in a folder of their own for the Python peer, removed at exit.
struct Dumped {
  std::filesystem::path folder;
  Dumped() {
    const Input& in = input();
    char tmpl[] = "/tmp/zorq-watershed-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    folder = tmpl;
    auto dump = [&](const char* name, const auto& v) {
      std::ofstream(folder / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(v[0])));
    };
    dump("elevation.f32", in.elevation);
    dump("seeds.u32", in.seeds);
    std::ofstream(folder / "meta.json") << "{\"width\": " << kW << ", \"height\": " << kH << "}";
  }
  ~Dumped() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

// Runs the Python peer once per iteration and reports the seconds it measured itself.
void watershed_exact_peer(benchmark::State& state) {
  static const Dumped dumped;
  const std::string cmd = "/usr/bin/python3 '" + std::string(ZORQ_SOURCE_DIR) + "/bench/watershed_skimage.py' '" +
                          dumped.folder.string() + "'";
  for (auto _ : state) {
    FILE* p = dumped.folder.empty() ? nullptr : ::popen(cmd.c_str(), "r");
    double seconds = -1;
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    if (p && ::pclose(p) != 0) seconds = -1;
    if (seconds < 0) {
      state.SkipWithError("the scikit-image peer did not run");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

// A flat picture with scattered seeds: the same breadth-first order on both sides.
struct Flat {
  std::vector<float> elevation = std::vector<float>(kW * kH, 0.f);
  std::vector<uint32_t> seeds = std::vector<uint32_t>(kW * kH, 0);
  cv::Mat picture = cv::Mat::zeros(int(kH), int(kW), CV_8UC3);
  cv::Mat markers = cv::Mat::zeros(int(kH), int(kW), CV_32S);
  Flat() {
    for (size_t k = 0; k < 200; ++k) {
      const size_t i = (k * 7919 * 13) % (kW * kH);
      seeds[i] = uint32_t(k + 1);
      markers.ptr<int32_t>()[i] = int32_t(k + 1);
    }
  }
};

const Flat& flat() {
  static const Flat f;
  return f;
}

void flat_ours(benchmark::State& state) {
  const Flat& f = flat();
  for (auto _ : state) {
    std::vector<uint32_t> labels = f.seeds;
    watershed_flood(f.elevation, kW, kH, labels);
    benchmark::DoNotOptimize(labels.data());
  }
}

void flat_peer(benchmark::State& state) {
  const Flat& f = flat();
  for (auto _ : state) {
    cv::Mat markers = f.markers.clone();
    cv::watershed(f.picture, markers);
    benchmark::DoNotOptimize(markers.data);
  }
}

void seeds_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto s = watershed_seeds(in.elevation, kW, kH, 1.5f, in.mask);
    benchmark::DoNotOptimize(s.labels.data());
  }
}

void hull_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto h = convex_hull(in.boundary);
    benchmark::DoNotOptimize(h.data());
  }
  state.counters["points"] = double(in.boundary.size());
}

void hull_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    std::vector<cv::Point2f> h;
    cv::convexHull(in.cv_boundary, h);
    benchmark::DoNotOptimize(h.data());
  }
}

void rect_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(min_area_rect(in.hull));
  state.counters["corners"] = double(in.hull.size());
}

void rect_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(cv::minAreaRect(in.cv_hull));
}

void approx_ours(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    auto s = simplify_polygon(in.outline, 2.0);
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["kept"] = double(n);
}

void approx_peer(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    std::vector<cv::Point2f> s;
    cv::approxPolyDP(in.cv_outline, s, 2.0, true);
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["kept"] = double(n);
}

void slic_ours(benchmark::State& state) {
  const Input& in = input();
  uint32_t n = 0;
  for (auto _ : state) {
    auto s = slic_superpixels(in.rgb, kW, kH, 20, 10.f, 10);
    n = s.count;
    benchmark::DoNotOptimize(s.labels.data());
  }
  state.counters["superpixels"] = double(n);
}

#ifdef ZORQ_BENCH_SLIC_PEER
void slic_peer(benchmark::State& state) {
  const Input& in = input();
  int n = 0;
  for (auto _ : state) {
    cv::Mat lab;
    cv::cvtColor(in.cv_rgb, lab, cv::COLOR_RGB2Lab);
    auto slic = cv::ximgproc::createSuperpixelSLIC(lab, cv::ximgproc::SLIC, 20, 10.f);
    slic->iterate(10);
    slic->enforceLabelConnectivity(25);
    cv::Mat labels;
    slic->getLabels(labels);
    n = slic->getNumberOfSuperpixels();
    benchmark::DoNotOptimize(labels.data);
  }
  state.counters["superpixels"] = double(n);
}
#endif

using bench::add;

const int registered = [] {
  add("distance_transform/ours", distance_ours);
  add("distance_transform/peer", distance_peer);
  add("watershed/ours", watershed_ours);
  add("watershed/peer", watershed_peer);
  benchmark::RegisterBenchmark("watershed/peer_exact", watershed_exact_peer)
      ->Arg(8)
      ->Arg(1)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
  add("watershed_flat/ours", flat_ours);
  add("watershed_flat/peer", flat_peer);
  add("watershed_seeds/ours", seeds_ours);
  add("convex_hull/ours", hull_ours);
  add("convex_hull/peer", hull_peer);
  add("min_area_rect/ours", rect_ours, benchmark::kMicrosecond);
  add("min_area_rect/peer", rect_peer, benchmark::kMicrosecond);
  add("approx_poly/ours", approx_ours);
  add("approx_poly/peer", approx_peer);
  add("slic/ours", slic_ours);
#ifdef ZORQ_BENCH_SLIC_PEER
  add("slic/peer", slic_peer);
#endif
  return 0;
}();

}  // namespace
