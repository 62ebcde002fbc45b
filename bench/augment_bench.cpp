// Training augmentation of a 1920x1080 RGB picture beside OpenCV 4.6 doing the same work:
// warpAffine (inverse map, linear, reflect-101), then the mean and a LUT for contrast,
// brightness and gamma. Also the warp alone and the nearest-pixel mask warp.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "imaging/augment.h"

namespace {

using namespace zorq;
using namespace zorq::imaging;

constexpr int kW = 1920, kH = 1080;

const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> p = bench::camera_bytes(kW, kH, 3);
  return p;
}

const std::vector<uint8_t>& mask() {
  static const std::vector<uint8_t> m = [] {
    std::vector<uint8_t> v(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) v[size_t(y) * kW + x] = uint8_t(((x / 40) + (y / 30)) % 2);
    return v;
  }();
  return m;
}

Augmentation geometry_only() {
  Augmentation a;
  a.angle = 11.f;
  a.scale = 1.08f;
  a.shift_x = 0.04f;
  a.shift_y = -0.03f;
  a.mirror_lr = true;
  return a;
}

Augmentation with_tone() {
  Augmentation a = geometry_only();
  a.contrast = 1.15f;
  a.brightness = 0.05f;
  a.gamma = 0.85f;
  return a;
}

cv::Mat inverse_map(const Augmentation& a) {
  const AugmentGeometry g = augmentation_matrix(a, kW, kH);
  const float d = g.m00 * g.m11 - g.m01 * g.m10;
  cv::Mat m(2, 3, CV_64F);
  m.at<double>(0, 0) = g.m11 / d;
  m.at<double>(0, 1) = -g.m01 / d;
  m.at<double>(0, 2) = (g.m01 * g.m12 - g.m02 * g.m11) / d;
  m.at<double>(1, 0) = -g.m10 / d;
  m.at<double>(1, 1) = g.m00 / d;
  m.at<double>(1, 2) = (g.m02 * g.m10 - g.m12 * g.m00) / d;
  return m;
}

void ours(benchmark::State& state, const Augmentation& a) {
  for (auto _ : state) {
    auto out = augment_picture(a, picture(), kW, kH, 3);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

// The peer's tone step: the mean of the warped picture, then one table for contrast about it,
// brightness and gamma, as a byte picture allows.
void peer(benchmark::State& state, const Augmentation& a, bool tone) {
  const cv::Mat src(kH, kW, CV_8UC3, const_cast<uint8_t*>(picture().data()));
  const cv::Mat m = inverse_map(a);
  cv::Mat warped, out, lut(1, 256, CV_8U);
  for (auto _ : state) {
    cv::warpAffine(src, warped, m, cv::Size(kW, kH), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REFLECT_101);
    if (tone) {
      const cv::Scalar s = cv::mean(warped);
      const double mean = (s[0] + s[1] + s[2]) / 3.0 / 255.0;
      for (int v = 0; v < 256; ++v) {
        double x = (v / 255.0 - mean) * a.contrast + mean + a.brightness;
        x = std::pow(std::clamp(x, 0.0, 1.0), double(a.gamma));
        lut.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(x * 255.0);
      }
      cv::LUT(warped, lut, out);
      benchmark::DoNotOptimize(out.data);
    } else {
      benchmark::DoNotOptimize(warped.data);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

void mask_ours(benchmark::State& state) {
  const Augmentation a = geometry_only();
  for (auto _ : state) {
    auto out = augment_mask(a, mask(), kW, kH);
    benchmark::DoNotOptimize(out.bytes.data());
  }
}

void mask_peer(benchmark::State& state) {
  const cv::Mat src(kH, kW, CV_8UC1, const_cast<uint8_t*>(mask().data()));
  const cv::Mat m = inverse_map(geometry_only());
  cv::Mat out;
  for (auto _ : state) {
    cv::warpAffine(src, out, m, cv::Size(kW, kH), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
    benchmark::DoNotOptimize(out.data);
  }
}

const int registered = [] {
  bench::add("augment_1080p/ours", [](benchmark::State& s) { ours(s, with_tone()); });
  bench::add("augment_1080p/peer", [](benchmark::State& s) { peer(s, with_tone(), true); });
  bench::add("augment_warp_1080p/ours", [](benchmark::State& s) { ours(s, geometry_only()); });
  bench::add("augment_warp_1080p/peer", [](benchmark::State& s) { peer(s, geometry_only(), false); });
  bench::add("augment_mask_1080p/ours", mask_ours);
  bench::add("augment_mask_1080p/peer", mask_peer);
  return 0;
}();

}  // namespace
