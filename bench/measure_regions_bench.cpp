// The Watershed block (split objects), one full-HD mask picture per iteration through the block
// itself (built by its factory, run over a queue holding the picture), beside the same job done
// with OpenCV: gray conversion, threshold, exact distance transform, Gaussian smoothing, one
// marker per peak of the distance plus one for the background, watershed, and the result as a
// black-and-white RGB picture. The distance transform alone is compared too. All threads (/8)
// and one (/1) on both sides.
//
// Where the work differs: our seeds are the distance peaks at least 1.5 px deeper than their
// pass (the peer takes 3 x 3 local maxima, which over-seeds plateaus); our flood runs on the
// float elevation in exact order, the peer's on 256 grey levels; the peer also floods the
// background, which ours leaves alone. "WatershedLabels" adds the coloured regions picture on
// both sides. Most of our time goes to watershed_seeds (sequential) and watershed_flood (the
// mask's separate parts on the pool's threads); the block's own passes (mask, cap, negation,
// result picture) are a few percent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_block.h"
#include "bench_cases.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/queue.h"
#include "imaging/distance_transform.h"
#include "nodes/library.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/registry.h"

namespace {

using namespace zorq;
using namespace zorq::runtime;

constexpr uint32_t kW = 1920, kH = 1080;

// Touching round parts, white on black, as an RGB picture.
struct Scene {
  std::vector<uint8_t> mask;  // 0/1
  Frame frame;
  cv::Mat cv_rgb, cv_mask;

  Scene() {
    std::mt19937 rng(2025);
    mask.assign(size_t(kW) * kH, 0);
    for (int i = 0; i < 300; ++i) {
      const float cx = float(rng() % kW), cy = float(rng() % kH), r = 8.f + float(rng() % 40);
      for (int y = std::max(0, int(cy - r)); y < std::min(int(kH), int(cy + r) + 1); ++y)
        for (int x = std::max(0, int(cx - r)); x < std::min(int(kW), int(cx + r) + 1); ++x)
          if (std::hypot(float(x) - cx, float(y) - cy) <= r) mask[size_t(y) * kW + size_t(x)] = 1;
    }
    std::vector<uint8_t> rgb(mask.size() * 3);
    for (size_t i = 0; i < mask.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = mask[i] ? 255 : 0;
    frame = Frame::make("cam", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
    cv_rgb = cv::Mat(int(kH), int(kW), CV_8UC3, const_cast<uint8_t*>(frame.bytes().data()));
    cv_mask = cv::Mat(int(kH), int(kW), CV_8UC1, mask.data());
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

using bench::Block;

// The peer's split: the markers after flooding (-1 on lines) and the background marker.
struct PeerSplit {
  cv::Mat markers;
  int background = 0;
};

PeerSplit peer_split(const cv::Mat& rgb) {
  cv::Mat gray, mask, dist, peaks, grown, elevation, elevation_rgb;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  cv::threshold(gray, mask, 127, 255, cv::THRESH_BINARY);
  cv::distanceTransform(mask, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  cv::GaussianBlur(dist, dist, {0, 0}, 1.0);
  cv::dilate(dist, grown, cv::Mat());
  cv::compare(dist, grown, peaks, cv::CMP_GE);
  peaks &= mask;
  PeerSplit r;
  r.background = cv::connectedComponents(peaks, r.markers, 8, CV_32S);
  r.markers.setTo(r.background, mask == 0);
  dist.convertTo(elevation, CV_8U, -4.0, 255.0);  // deep centres dark
  cv::cvtColor(elevation, elevation_rgb, cv::COLOR_GRAY2BGR);
  cv::watershed(elevation_rgb, r.markers);
  return r;
}

void watershed_ours(benchmark::State& state) {
  Block block("transform.watershed", Json::object(), "frames", {"frames"});
  for (auto _ : state) block.frame(scene().frame);
}

void watershed_peer(benchmark::State& state) {
  for (auto _ : state) {
    const PeerSplit s = peer_split(scene().cv_rgb);
    cv::Mat out = (s.markers > 0) & (s.markers != s.background), out_rgb;
    cv::cvtColor(out, out_rgb, cv::COLOR_GRAY2RGB);
    benchmark::DoNotOptimize(out_rgb.data);
  }
}

void watershed_labels_ours(benchmark::State& state) {
  Block block("transform.watershed", Json::object(), "frames", {"frames", "labels"});
  for (auto _ : state) block.frame(scene().frame);
}

void watershed_labels_peer(benchmark::State& state) {
  for (auto _ : state) {
    const PeerSplit s = peer_split(scene().cv_rgb);
    cv::Mat out = (s.markers > 0) & (s.markers != s.background), out_rgb;
    cv::cvtColor(out, out_rgb, cv::COLOR_GRAY2RGB);
    // Regions coloured through a table of the golden-angle hues, lines white.
    std::vector<cv::Vec3b> table(size_t(s.background) + 1);
    for (size_t k = 1; k < table.size(); ++k) {
      const double h = std::fmod(double(k) * 137.508, 360.0);
      table[k] = cv::Vec3b(uint8_t(60 + 180 * (h / 360.0)), 60, uint8_t(240 - 180 * (h / 360.0)));
    }
    cv::Mat colours(s.markers.size(), CV_8UC3);
    s.markers.forEach<int32_t>([&](int32_t& m, const int* at) {
      colours.at<cv::Vec3b>(at[0], at[1]) = m < 0 ? cv::Vec3b(255, 255, 255) : table[size_t(m)];
    });
    benchmark::DoNotOptimize(out_rgb.data);
    benchmark::DoNotOptimize(colours.data);
  }
}

void distance_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto d = imaging::distance_transform(scene().mask, kW, kH);
    benchmark::DoNotOptimize(d.data());
  }
}

void distance_peer(benchmark::State& state) {
  cv::Mat mask = scene().cv_mask.clone();
  for (auto _ : state) {
    cv::Mat d;
    cv::distanceTransform(mask, d, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    benchmark::DoNotOptimize(d.data);
  }
}

using bench::add;

const int registered = [] {
  add("Watershed/ours", watershed_ours);
  add("Watershed/peer", watershed_peer);
  add("WatershedLabels/ours", watershed_labels_ours);
  add("WatershedLabels/peer", watershed_labels_peer);
  add("Distance/ours", distance_ours);
  add("Distance/peer", distance_peer);
  return 0;
}();

}  // namespace
