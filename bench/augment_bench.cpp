// Training augmentation of a 1920x1080 RGB picture beside OpenCV 4.6 doing the same work:
// warpAffine (inverse map, linear, reflect-101), then the mean and a LUT for contrast,
// brightness and gamma. Also the warp alone, the nearest-pixel mask warp (a new mask each
// call on both sides, as augment_mask returns one) and the editor's strip of 12 preview tiles
// from a 1080p JPEG file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "core/fileio.h"
#include "imaging/augment.h"
#include "imaging/preview.h"
#include "training/augment_preview.h"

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

cv::Mat inverse_map(const Augmentation& a, int w = kW, int h = kH) {
  const AugmentGeometry g = augmentation_matrix(a, uint32_t(w), uint32_t(h));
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

// One output kept across calls, as the peer keeps its matrices.
void ours(benchmark::State& state, const Augmentation& a) {
  AugmentedPicture out;
  for (auto _ : state) {
    augment_picture_into(a, picture(), kW, kH, 3, out);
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
  for (auto _ : state) {
    cv::Mat out;  // a new mask each call, as ours returns
    cv::warpAffine(src, out, m, cv::Size(kW, kH), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
    benchmark::DoNotOptimize(out.data);
  }
}

namespace fs = std::filesystem;

constexpr uint64_t kTiles = 12;
constexpr uint32_t kTileSize = 260;  // as the editor asks
constexpr uint64_t kSeed = 7;
// The editor's "Camera and light" and "Strong" settings.
constexpr const char* kCameraAndLight = "rotate=5; scale=0.1; shift=0.05; brightness=0.1; contrast=0.15";
constexpr const char* kStrong =
    "flip=h; rotate=180; scale=0.25; shift=0.1; brightness=0.1; contrast=0.3; gamma=0.35; blur=1.5; noise=0.05";

// The 1080p picture as a JPEG file in a folder of its own, removed at exit.
struct PictureFile {
  fs::path dir = fs::temp_directory_path() / ("zorq-augment-bench-" + std::to_string(::getpid()));
  fs::path file = dir / "shot.jpg";
  PictureFile() {
    fs::create_directories(dir);
    const std::vector<uint8_t> jpeg = imaging::encode_jpeg({picture(), kW, kH}, 90);
    write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  }
  ~PictureFile() { fs::remove_all(dir); }
};

const fs::path& picture_file() {
  static const PictureFile f;
  return f.file;
}

void preview_ours(benchmark::State& state, const char* spec_text) {
  const AugmentSpec spec = parse_augment_spec(spec_text);
  const fs::path& file = picture_file();
  for (auto _ : state) {
    auto made = training::augment_preview_pictures(file, spec, kTiles, kSeed, kTileSize);
    benchmark::DoNotOptimize(made.tiles.data());
  }
}

// The same draws through OpenCV: read, then per tile the warp, the tone table about the
// mean, the blur and noise where drawn, the reduction to the tile and the JPEG.
void preview_peer(benchmark::State& state, const char* spec_text) {
  const AugmentSpec spec = parse_augment_spec(spec_text);
  const fs::path& file = picture_file();
  std::vector<Augmentation> draws(1);
  uint64_t s = augment_state(kSeed);
  for (uint64_t t = 0; t < kTiles; ++t) draws.push_back(draw_augmentation(spec, s));
  cv::Mat warped, toned, lut(1, 256, CV_8U), values, noise, small;
  std::vector<uint8_t> jpeg;
  for (auto _ : state) {
    const cv::Mat src = cv::imread(file.string(), cv::IMREAD_COLOR);
    cv::RNG rng(1);
    for (const Augmentation& a : draws) {
      const AugmentGeometry g = augmentation_matrix(a, uint32_t(src.cols), uint32_t(src.rows));
      const cv::Size size(int(g.out_width), int(g.out_height));
      cv::warpAffine(src, warped, inverse_map(a, src.cols, src.rows), size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                     cv::BORDER_REFLECT_101);
      const cv::Scalar m = cv::mean(warped);
      const double mean = (m[0] + m[1] + m[2]) / 3.0 / 255.0;
      for (int v = 0; v < 256; ++v) {
        double x = (v / 255.0 - mean) * a.contrast + mean + a.brightness;
        x = std::pow(std::clamp(x, 0.0, 1.0), double(a.gamma));
        lut.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(x * 255.0);
      }
      cv::LUT(warped, lut, toned);
      if (a.blur_sigma > 0.f || a.noise > 0.f) {
        toned.convertTo(values, CV_32F, 1.0 / 255.0);
        if (a.blur_sigma > 0.f) cv::GaussianBlur(values, values, cv::Size(), a.blur_sigma);
        if (a.noise > 0.f) {
          noise.create(values.size(), values.type());
          rng.fill(noise, cv::RNG::NORMAL, 0.0, double(a.noise));
          values += noise;
        }
        values.convertTo(toned, CV_8U, 255.0);
      }
      const double k = std::min(1.0, double(kTileSize) / double(std::max(size.width, size.height)));
      cv::resize(toned, small, cv::Size(), k, k, cv::INTER_AREA);
      cv::imencode(".jpg", small, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
      benchmark::DoNotOptimize(jpeg.data());
    }
  }
}

const int registered = [] {
  bench::add("augment_1080p/ours", [](benchmark::State& s) { ours(s, with_tone()); });
  bench::add("augment_1080p/peer", [](benchmark::State& s) { peer(s, with_tone(), true); });
  bench::add("augment_warp_1080p/ours", [](benchmark::State& s) { ours(s, geometry_only()); });
  bench::add("augment_warp_1080p/peer", [](benchmark::State& s) { peer(s, geometry_only(), false); });
  bench::add("augment_mask_1080p/ours", mask_ours);
  bench::add("augment_mask_1080p/peer", mask_peer);
  bench::add("augment_preview_12/ours", [](benchmark::State& s) { preview_ours(s, kCameraAndLight); });
  bench::add("augment_preview_12/peer", [](benchmark::State& s) { preview_peer(s, kCameraAndLight); });
  bench::add("augment_preview_12_strong/ours", [](benchmark::State& s) { preview_ours(s, kStrong); });
  bench::add("augment_preview_12_strong/peer", [](benchmark::State& s) { preview_peer(s, kStrong); });
  return 0;
}();

}  // namespace
