// Checkerboard calibration beside OpenCV on the same inputs: finding a 9 x 6 board in a
// 1920x1080 photo (corners refined to sub-pixels on both sides; peer_saddle is OpenCV doing
// our search's pixel work), fitting a camera to 10
// photos' corners (the peer with k3 fixed at 0, so both fit fx, fy, cx, cy, k1, k2, p1, p2),
// and the lens-correction map and its resampling at 1080p, also for a flat view of the board's
// plane: ours through the map itself and through its tiled companion (ours_tiled), the peer
// with float maps and with its fixed-point maps (peer_fixed). The remap cases count the bytes
// a frame moves per output pixel (map read + source + output) beside one bilinear pass's
// (source + output). All threads (/8) and one (/1) on both sides.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "../tests/geometry/board_render.h"
#include "core/pixel_recycle.h"
#include "core/pool.h"
#include "geometry/calib_corners.h"
#include "geometry/calib_maps.h"
#include "geometry/calib_solver.h"
#include "geometry/map_tiles.h"

namespace {

using namespace zorq;

constexpr uint32_t kW = 1920, kH = 1080;
const test::TrueCamera kCam{1450, 1440, 962.3, 541.2, -0.11, 0.04};
const test::Board kBoard{10, 7, 30};  // 9 x 6 inner corners

std::vector<test::TruePose> poses() {
  using test::make_pose;
  return {make_pose(10, -15, 3, {-135, -90, 900}),  make_pose(-20, 12, -5, {-80, -120, 850}),
          make_pose(15, 25, 90, {90, -140, 950}),    make_pose(-10, -25, 180, {170, 80, 880}),
          make_pose(25, 5, 8, {-300, -200, 1000}),   make_pose(-25, -8, -10, {-40, -20, 920}),
          make_pose(5, 30, 4, {-160, -60, 830}),     make_pose(-30, 18, 2, {-120, -130, 1050}),
          make_pose(18, -28, 270, {-90, 150, 900}),  make_pose(-12, 22, 6, {-250, -90, 980})};
}

struct Input {
  imaging::Gray photo;
  cv::Mat cv_photo;
  std::vector<geometry::CalibrationPhoto> photos;
  std::vector<std::vector<cv::Point3f>> cv_object;
  std::vector<std::vector<cv::Point2f>> cv_image;
  geometry::CameraModel cam{kCam.fx, kCam.fy, kCam.cx, kCam.cy, kCam.k1, kCam.k2, 0, 0};
  std::vector<uint8_t> rgb;
  cv::Mat cv_rgb;

  Input() {
    photo = {test::render_board(kCam, poses()[0], kBoard, kW, kH, {.noise = 2}), kW, kH};
    cv_photo = cv::Mat(int(kH), int(kW), CV_8UC1, photo.pixels.data());
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 0.1);
    for (const auto& pose : poses()) {
      geometry::CalibrationPhoto ph;
      std::vector<cv::Point3f> obj;
      std::vector<cv::Point2f> img;
      for (const auto& [i, j] : [&] {
             std::vector<std::pair<int, int>> ij;
             for (int j = 0; j < kBoard.rows(); ++j)
               for (int i = 0; i < kBoard.cols(); ++i) ij.emplace_back(i, j);
             return ij;
           }()) {
        auto [u, v] = test::true_project(kCam, pose, i * kBoard.square, j * kBoard.square);
        u += noise(rng);
        v += noise(rng);
        ph.board_points.emplace_back(i * kBoard.square, j * kBoard.square);
        ph.image_points.emplace_back(u, v);
        obj.emplace_back(float(i * kBoard.square), float(j * kBoard.square), 0.f);
        img.emplace_back(float(u), float(v));
      }
      photos.push_back(std::move(ph));
      cv_object.push_back(std::move(obj));
      cv_image.push_back(std::move(img));
    }
    rgb.resize(size_t(kW) * kH * 3);
    for (size_t i = 0; i < photo.pixels.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = photo.pixels[i];
    cv_rgb = cv::Mat(int(kH), int(kW), CV_8UC3, rgb.data());
  }
  cv::Mat cv_camera() const { return (cv::Mat_<double>(3, 3) << cam.fx, 0, cam.cx, 0, cam.fy, cam.cy, 0, 0, 1); }
  cv::Mat cv_dist() const { return (cv::Mat_<double>(1, 5) << cam.k1, cam.k2, 0, 0, 0); }
};

const Input& input() {
  static const Input in;
  return in;
}

void find_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto found = geometry::find_board_corners(in.photo, 9, 6);
    if (!found) state.SkipWithError("board not found");
    benchmark::DoNotOptimize(found);
  }
}

void find_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    std::vector<cv::Point2f> corners;
    if (!cv::findChessboardCorners(in.cv_photo, cv::Size(9, 6), corners,
                                   cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
      state.SkipWithError("board not found");
    cv::cornerSubPix(in.cv_photo, corners, cv::Size(4, 4), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 8, 0.01));
    benchmark::DoNotOptimize(corners.data());
  }
}

// Not the peer's search but OpenCV doing the pixel work ours does on the whole picture: the
// picture as floats, the sigma-1.5 Gaussian (11 taps each way, reflected edges), the three
// second differences and the saddle response max(0, Ixy^2 - Ixx Iyy), and its largest value.
// Ours spends about three quarters of its time there (the peer's own search thresholds and
// traces outlines instead), so this shows what that work costs in OpenCV's hands; the local
// maxima (ours takes them only around the strongest blocks), the grid and the sub-pixel step
// are left out.
void find_peer_saddle(benchmark::State& state) {
  const Input& in = input();
  const cv::Mat dxy = (cv::Mat_<float>(3, 3) << 0.25f, 0, -0.25f, 0, 0, 0, -0.25f, 0, 0.25f);
  cv::Mat f, b, ixx, iyy, ixy, r, t;
  for (auto _ : state) {
    in.cv_photo.convertTo(f, CV_32F);
    cv::GaussianBlur(f, b, cv::Size(11, 11), 1.5, 1.5, cv::BORDER_REFLECT_101);
    cv::Sobel(b, ixx, CV_32F, 2, 0, 1);
    cv::Sobel(b, iyy, CV_32F, 0, 2, 1);
    cv::filter2D(b, ixy, CV_32F, dxy);
    cv::multiply(ixy, ixy, r);
    cv::multiply(ixx, iyy, t);
    cv::subtract(r, t, r);
    cv::max(r, 0.0, r);
    double top = 0;
    cv::minMaxLoc(r, nullptr, &top);
    benchmark::DoNotOptimize(top);
  }
}

void calibrate_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto fit = geometry::solve_calibration(in.photos, kW, kH);
    if (!fit) state.SkipWithError("no fit");
    benchmark::DoNotOptimize(fit);
  }
}

void calibrate_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat k, d;
    std::vector<cv::Mat> r, t;
    const double rms =
        cv::calibrateCamera(in.cv_object, in.cv_image, cv::Size(int(kW), int(kH)), k, d, r, t, cv::CALIB_FIX_K3);
    benchmark::DoNotOptimize(rms);
  }
}

void lens_map_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto map = geometry::lens_map(in.cam, kW, kH);
    benchmark::DoNotOptimize(map.data());
  }
}

// The peer fills the same output matrices every time (OpenCV keeps a matrix's block when
// the size and type stay), as ours takes its last map's block back from the recycle: a
// fresh 16 MB block each time would be handed back to the system and faulted in again
// whenever it lies at the heap's top, as happened here depending on which case ran before.
void lens_map_peer(benchmark::State& state, int type) {
  const Input& in = input();
  cv::Mat m1, m2;
  for (auto _ : state) {
    cv::initUndistortRectifyMap(in.cv_camera(), in.cv_dist(), cv::Mat(), in.cv_camera(), cv::Size(int(kW), int(kH)),
                                type, m1, m2);
    benchmark::DoNotOptimize(m1.data);
  }
}

// The flat view of the first pose's board, as the block makes it.
struct Flat {
  geometry::FlatView view;
  geometry::SourceMap map;
};

const Flat& flat() {
  static const Flat f = [] {
    const Input& in = input();
    const test::TruePose truth = poses()[0];
    geometry::BoardPose pose;
    const auto& r = truth.r;
    const double th = std::acos(std::clamp((r[0] + r[4] + r[8] - 1) / 2, -1.0, 1.0));
    const double k = th / (2 * std::sin(th));
    pose.rotation = {k * (r[7] - r[5]), k * (r[2] - r[6]), k * (r[3] - r[1])};
    pose.translation = truth.t;
    Flat out;
    out.view = geometry::flat_view_scale(in.cam, pose, kW, kH, (kBoard.cols() - 1) * kBoard.square,
                                         (kBoard.rows() - 1) * kBoard.square, 2000);
    out.map = geometry::flat_view_map(in.cam, pose, out.view);
    return out;
  }();
  return f;
}

const geometry::SourceMap& lens() {
  static const geometry::SourceMap map = geometry::lens_map(input().cam, kW, kH);
  return map;
}

// Bytes per output pixel: the map's share, then the picture read once and the output written.
void count_bytes(benchmark::State& state, size_t map_bytes, size_t out_pixels) {
  const double src = double(kW) * kH * 3, out = double(out_pixels) * 3;
  state.counters["bytes_per_px"] = (double(map_bytes) + src + out) / double(out_pixels);
  state.counters["bilinear_bytes_per_px"] = (src + out) / double(out_pixels);
  state.counters["traffic_ratio"] = (double(map_bytes) + src + out) / (src + out);
}

void remap_ours(benchmark::State& state, const geometry::SourceMap& map, uint32_t out_w) {
  const Input& in = input();
  for (auto _ : state) {
    auto out = geometry::undistort_image(in.rgb, kW, kH, map, out_w);
    benchmark::DoNotOptimize(out.data());
  }
  count_bytes(state, map.size() * sizeof(map[0]), map.size());
}

void remap_tiled(benchmark::State& state, const geometry::SourceMap& map, uint32_t out_w) {
  const Input& in = input();
  const geometry::MapTiles tiles = geometry::map_tiles(map, out_w, kW, kH);
  for (auto _ : state) {
    auto out = geometry::undistort_image(in.rgb, kW, kH, map, tiles);
    benchmark::DoNotOptimize(out.data());
  }
  count_bytes(state, tiles.bytes_read(), map.size());
  state.counters["exact_tiles_pct"] = 100.0 * double(tiles.count(geometry::TileKind::exact)) / double(tiles.kinds.size());
  state.counters["tile_step"] = tiles.step;
}

void remap_peer(benchmark::State& state, const geometry::SourceMap& map, uint32_t out_w, bool fixed) {
  const Input& in = input();
  const int ow = int(out_w), oh = int(map.size() / out_w);
  const cv::Mat floats(oh, ow, CV_32FC2, const_cast<std::pair<float, float>*>(map.data()));
  cv::Mat m1 = floats, m2;
  if (fixed) cv::convertMaps(floats, cv::Mat(), m1, m2, CV_16SC2);
  for (auto _ : state) {
    cv::Mat out;
    cv::remap(in.cv_rgb, out, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(out.data);
  }
  count_bytes(state, m1.total() * m1.elemSize() + m2.total() * m2.elemSize(), map.size());
}

void lens_tiles_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto map = geometry::lens_map(in.cam, kW, kH);
    auto tiles = geometry::map_tiles(map, kW, kW, kH);
    benchmark::DoNotOptimize(tiles.kinds.data());
  }
}

// Each case empties the pixel recycle when it ends, so no case starts with blocks another
// one left there, which would decide where its own frame-sized blocks come from.
template <class Fn>
void add(const char* name, Fn fn) {
  bench::add(name, [fn](benchmark::State& s) {
    fn(s);
    empty_pixel_recycle();
  });
}

const int registered = [] {
  add("findChessboardCorners/ours", find_ours);
  add("findChessboardCorners/peer", find_peer);
  add("findChessboardCorners/peer_saddle", find_peer_saddle);
  add("calibrateCamera/ours", calibrate_ours);
  add("calibrateCamera/peer", calibrate_peer);
  add("initUndistortRectifyMap/ours", lens_map_ours);
  add("initUndistortRectifyMap/peer", [](benchmark::State& s) { lens_map_peer(s, CV_32FC2); });
  // The peer's fixed-point maps, the compact form its faster remap reads (remap/peer_fixed):
  // beside ours_tiled, which makes the float map and then its compact companion.
  add("initUndistortRectifyMap/peer_fixed", [](benchmark::State& s) { lens_map_peer(s, CV_16SC2); });
  add("initUndistortRectifyMap/ours_tiled", lens_tiles_ours);
  add("remap/ours", [](benchmark::State& s) { remap_ours(s, lens(), kW); });
  add("remap/ours_tiled", [](benchmark::State& s) { remap_tiled(s, lens(), kW); });
  add("remap/peer", [](benchmark::State& s) { remap_peer(s, lens(), kW, false); });
  add("remap/peer_fixed", [](benchmark::State& s) { remap_peer(s, lens(), kW, true); });
  add("remap_flat/ours", [](benchmark::State& s) { remap_ours(s, flat().map, flat().view.width); });
  add("remap_flat/ours_tiled", [](benchmark::State& s) { remap_tiled(s, flat().map, flat().view.width); });
  add("remap_flat/peer", [](benchmark::State& s) { remap_peer(s, flat().map, flat().view.width, false); });
  add("remap_flat/peer_fixed", [](benchmark::State& s) { remap_peer(s, flat().map, flat().view.width, true); });
  return 0;
}();

}  // namespace
