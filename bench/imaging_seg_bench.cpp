// Morphology, thresholds and connected components at 1920x1080, each case beside its
// OpenCV peer on the same pixels. Times are wall-clock (both sides use the pool's threads).
// Morphology reads the same Rgb8 bytes on both sides; ours returns the Rgba8 frame the
// blocks pass on (4 bytes a pixel), OpenCV a 3-byte picture: the square cases' peer_rgba_out
// also turns OpenCV's result into the RGBA picture ours gives. Our component lists hold
// every pixel in fill order, where OpenCV writes a label image.
// Two peers do the same work as ours: components/peer_lists makes every component's pixel
// list from OpenCV's labels, and ccstats/peer_measures adds to OpenCV's stats everything a
// Region holds (pixel lists, moments, perimeter, solidity). Best of 11 at load 3:
// components/ours 1 thread 11.1 ms against 14.2 for peer_lists (5.9 for the bare labels),
// 8 threads 4.2 against 8.6 (3.5); ccstats/ours 1 thread 21.9 ms against 40.1 for
// peer_measures (20.9 for the bare stats), 8 threads 7.8 against 11.0 (4.9). The peers'
// list pass runs on one thread, as a caller would write it. The bare labels stay ahead: the
// fill lists each component's pixels in depth-first order, one after another, where the
// label image is one pass in scan order. The peer's solidities follow OpenCV's polygon
// filling, so their sum differs slightly from ours; the perimeters are the same.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "core/frame.h"
#include "core/pool.h"
#include "imaging/components.h"
#include "imaging/morphology.h"
#include "imaging/planes.h"
#include "imaging/region_measure.h"
#include "imaging/threshold.h"

namespace {

using namespace zorq;
using namespace zorq::imaging;

constexpr uint32_t kW = 1920;
constexpr uint32_t kH = 1080;

// Bright parts of many sizes on a shaded background, with sensor noise: a picture whose
// Otsu mask has both large regions and small specks.
struct Input {
  std::vector<uint8_t> rgb;
  Frame frame;
  Gray gray;
  Mask mask;
  cv::Mat cv_rgb, cv_gray, cv_mask;

  Input() {
    std::mt19937 rng(2024);
    std::normal_distribution<float> noise(0.f, 14.f);
    struct Blob {
      float x, y, rx, ry;
    };
    std::vector<Blob> blobs;
    for (int i = 0; i < 400; ++i)
      blobs.push_back({float(rng() % kW), float(rng() % kH), 2.f + float(rng() % 60), 2.f + float(rng() % 60)});
    std::vector<float> level(size_t(kW) * kH);
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) level[size_t(y) * kW + x] = 60.f + 30.f * float(x) / kW;
    for (const Blob& b : blobs)
      for (int y = std::max(0, int(b.y - b.ry)); y < std::min(int(kH), int(b.y + b.ry) + 1); ++y)
        for (int x = std::max(0, int(b.x - b.rx)); x < std::min(int(kW), int(b.x + b.rx) + 1); ++x) {
          const float u = (float(x) - b.x) / b.rx, v = (float(y) - b.y) / b.ry;
          if (u * u + v * v <= 1.f) level[size_t(y) * kW + size_t(x)] = 175.f;
        }
    rgb.resize(level.size() * 3);
    for (size_t i = 0; i < level.size(); ++i)
      for (size_t c = 0; c < 3; ++c)
        rgb[3 * i + c] = uint8_t(std::clamp(level[i] + float(c) * 6.f + noise(rng), 0.f, 255.f));
    frame = Frame::make("bench", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(rgb));
    gray = luma(frame);
    const uint8_t t = otsu_level_u8(gray.pixels);
    mask = Mask{std::vector<uint8_t>(gray.pixels.size()), kW, kH};
    for (size_t i = 0; i < gray.pixels.size(); ++i) mask.pixels[i] = gray.pixels[i] > t ? 1 : 0;
    cv_rgb = cv::Mat(int(kH), int(kW), CV_8UC3, const_cast<uint8_t*>(frame.bytes().data()));
    cv_gray = cv::Mat(int(kH), int(kW), CV_8UC1, gray.pixels.data());
    cv_mask = cv::Mat(int(kH), int(kW), CV_8UC1, mask.pixels.data());
  }
};

const Input& input() {
  static const Input in;
  return in;
}

void morph_ours(benchmark::State& state, MorphOp op, uint32_t size, KernelShape shape = KernelShape::Square) {
  const Input& in = input();
  for (auto _ : state) {
    Frame out = morphology(in.frame, op, shape, size, 1);
    benchmark::DoNotOptimize(out.pixels);
  }
}

// The ellipse peer gets our exact kernel as its structuring element.
void morph_opencv(benchmark::State& state, int op, int size, bool ellipse = false, bool rgba_out = false) {
  const Input& in = input();
  cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, {size, size});
  if (ellipse) {
    const int r = size / 2;
    kernel = cv::Mat::zeros(size, size, CV_8U);
    for (int dy = -r; dy <= r; ++dy) {
      const int half = kernel_row_extents(KernelShape::Ellipse, r, dy);
      for (int dx = -half; dx <= half; ++dx) kernel.at<uint8_t>(dy + r, dx + r) = 1;
    }
  }
  // The RGBA peer keeps its two pictures from run to run, as ours draws its frame from the
  // pixel recycle: both then write into pages already mapped.
  cv::Mat kept, rgba;
  for (auto _ : state) {
    cv::Mat out;
    cv::morphologyEx(in.cv_rgb, rgba_out ? kept : out, op, kernel);
    if (rgba_out) cv::cvtColor(kept, rgba, cv::COLOR_RGB2RGBA);
    benchmark::DoNotOptimize(rgba_out ? rgba.data : out.data);
  }
}

void otsu_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(otsu_level_u8(in.gray.pixels));
}

// The level and the 0/1 mask it gives: the same work as OpenCV's call below.
void otsu_mask_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    const uint8_t t = otsu_level_u8(in.gray.pixels);
    std::vector<uint8_t> out(in.gray.pixels.size());
    const uint8_t* src = in.gray.pixels.data();
    uint8_t* dst = out.data();
    parallel_for(out.size(), 1 << 16, [src, dst, t](size_t b, size_t e) {
      // Locals, so the byte stores cannot alias the captured values.
      const uint8_t* s = src;
      uint8_t* d = dst;
      const uint8_t level = t;
      for (size_t i = b; i < e; ++i) d[i] = s[i] > level ? 1 : 0;
    });
    benchmark::DoNotOptimize(out.data());
  }
}

void otsu_opencv(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat out;
    benchmark::DoNotOptimize(cv::threshold(in.cv_gray, out, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU));
  }
}

void adaptive_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto out = adaptive_threshold(in.gray, 15, 5.0);
    benchmark::DoNotOptimize(out.data());
  }
}

void adaptive_opencv(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat out;
    cv::adaptiveThreshold(in.cv_gray, out, 1, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 15, 5.0);
    benchmark::DoNotOptimize(out.data);
  }
}

void components_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto comps = connected_components(in.mask, true);
    benchmark::DoNotOptimize(comps.data());
  }
  state.counters["components"] = double(connected_components(in.mask, true).size());
  state.counters["set_pixels"] = double(std::count(in.mask.pixels.begin(), in.mask.pixels.end(), 1));
}

void components_opencv(benchmark::State& state) {
  const Input& in = input();
  int n = 0;
  for (auto _ : state) {
    cv::Mat labels;
    n = cv::connectedComponents(in.cv_mask, labels, 8, CV_32S);
    benchmark::DoNotOptimize(labels.data);
  }
  state.counters["components"] = double(n - 1);
}

// The same work with OpenCV: its labels, then every component's pixel list from the label
// image (components in the order of their first pixels, as ours; pixels in scan order,
// where ours lists them in fill order).
void components_peer_lists(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    cv::Mat labels;
    const int count = cv::connectedComponents(in.cv_mask, labels, 8, CV_32S);
    const int32_t* lab = labels.ptr<int32_t>();
    const size_t pixels = size_t(kW) * kH;
    std::vector<size_t> sizes(size_t(count), 0);
    for (size_t i = 0; i < pixels; ++i) ++sizes[size_t(lab[i])];
    std::vector<std::vector<size_t>> comps(size_t(std::max(count, 1) - 1));
    std::vector<size_t*> next(size_t(count), nullptr);
    for (size_t c = 0; c < comps.size(); ++c) {
      comps[c].resize(sizes[c + 1]);
      next[c + 1] = comps[c].data();
    }
    for (size_t i = 0; i < pixels; ++i)
      if (lab[i] != 0) *next[size_t(lab[i])]++ = i;
    n = comps.size();
    benchmark::DoNotOptimize(comps.data());
  }
  state.counters["components"] = double(n);
}

// Components measured as the blob users do: one measure_region per component on the pool.
void ccstats_ours(benchmark::State& state) {
  const Input& in = input();
  double perimeter = 0.0, solidity = 0.0;
  for (auto _ : state) {
    auto comps = connected_components(in.mask, true);
    std::vector<Region> regions(comps.size());
    parallel_for(comps.size(), 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) regions[i] = measure_region(in.mask.pixels, kW, kH, std::move(comps[i]));
    });
    benchmark::DoNotOptimize(regions.data());
    perimeter = solidity = 0.0;
    for (const Region& r : regions) perimeter += r.perimeter, solidity += r.solidity;
  }
  // Sums over the components, to hold beside the peer's.
  state.counters["perimeter"] = perimeter;
  state.counters["solidity"] = solidity;
}

void ccstats_opencv(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat labels, stats, centroids;
    cv::connectedComponentsWithStats(in.cv_mask, labels, stats, centroids, 8, CV_32S);
    benchmark::DoNotOptimize(stats.data);
  }
}

// The same work with OpenCV: its labels and stats, then what a Region holds beside them, as
// a caller of OpenCV would get it: every component's pixel list (from the label image, in
// scan order), the central second moments (cv::moments), the perimeter from the pixel
// edges that face a clear pixel, and the solidity from the convex hull of the outline
// (cv::convexHull, its pixels counted with cv::fillConvexPoly), components in parallel.
struct PeerRegion {
  std::vector<size_t> pixels;
  double cx = 0, cy = 0, major = 0, minor = 0, angle = 0, perimeter = 0, circularity = 0, solidity = 1;
  bool border = false;
};

void ccstats_peer_measures(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  double perimeter = 0.0, solidity = 0.0;
  for (auto _ : state) {
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(in.cv_mask, labels, stats, centroids, 8, CV_32S);
    std::vector<PeerRegion> regions(size_t(std::max(count, 1) - 1));
    std::vector<size_t> filled(regions.size(), 0);
    for (size_t r = 0; r < regions.size(); ++r)
      regions[r].pixels.resize(size_t(stats.at<int>(int(r) + 1, cv::CC_STAT_AREA)));
    const int32_t* lab = labels.ptr<int32_t>();
    for (size_t i = 0; i < size_t(kW) * kH; ++i)
      if (lab[i] != 0) {
        const size_t r = size_t(lab[i]) - 1;
        regions[r].pixels[filled[r]++] = i;
      }
    cv::parallel_for_(cv::Range(1, count), [&](const cv::Range& range) {
      for (int l = range.start; l < range.end; ++l) {
        PeerRegion& r = regions[size_t(l) - 1];
        const cv::Rect box(stats.at<int>(l, cv::CC_STAT_LEFT), stats.at<int>(l, cv::CC_STAT_TOP),
                           stats.at<int>(l, cv::CC_STAT_WIDTH), stats.at<int>(l, cv::CC_STAT_HEIGHT));
        const double area = double(stats.at<int>(l, cv::CC_STAT_AREA));
        cv::Mat padded = cv::Mat::zeros(box.height + 2, box.width + 2, CV_8U);
        cv::Mat comp = padded(cv::Rect(1, 1, box.width, box.height));
        cv::compare(labels(box), l, comp, cv::CMP_EQ);
        const cv::Moments mo = cv::moments(comp, true);
        const double mxx = mo.mu20 / mo.m00 + 1.0 / 12.0, myy = mo.mu02 / mo.m00 + 1.0 / 12.0;
        const double mxy = mo.mu11 / mo.m00;
        r.cx = centroids.at<double>(l, 0);
        r.cy = centroids.at<double>(l, 1);
        r.angle = -0.5 * std::atan2(2.0 * mxy, mxx - myy) * 180.0 / CV_PI;
        const double m = (mxx + myy) / 2.0, q = std::sqrt(mxy * mxy + (mxx - myy) * (mxx - myy) / 4.0);
        r.major = 4.0 * std::sqrt(m + q);
        r.minor = 4.0 * std::sqrt(std::max(m - q, 0.0));
        size_t exposed = 0;
        for (const cv::Point step : {cv::Point(0, -1), cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, 1)})
          exposed += size_t(cv::countNonZero(comp > padded(cv::Rect(1 + step.x, 1 + step.y, box.width, box.height))));
        r.perimeter = double(exposed) * CV_PI / 4.0;
        r.circularity = std::min(1.0, 4.0 * CV_PI * area / std::max(r.perimeter * r.perimeter, 1e-9));
        std::vector<std::vector<cv::Point>> outlines;
        cv::findContours(comp, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        std::vector<cv::Point> points, hull;
        for (const auto& o : outlines) points.insert(points.end(), o.begin(), o.end());
        cv::convexHull(points, hull);
        cv::Mat inside = cv::Mat::zeros(box.height, box.width, CV_8U);
        cv::fillConvexPoly(inside, hull, 1);
        const double hull_area = double(cv::countNonZero(inside));
        r.solidity = hull_area > 0 ? std::min(1.0, area / hull_area) : 1.0;
        r.border = box.x == 0 || box.y == 0 || box.x + box.width == int(kW) || box.y + box.height == int(kH);
      }
    });
    n = regions.size();
    benchmark::DoNotOptimize(regions.data());
    perimeter = solidity = 0.0;
    for (const PeerRegion& r : regions) perimeter += r.perimeter, solidity += r.solidity;
  }
  state.counters["components"] = double(n);
  state.counters["perimeter"] = perimeter;
  state.counters["solidity"] = solidity;
}

// The clean-ups of Clean Mask on a copy of the mask. The peer labels with OpenCV (4-connected
// clear pixels for holes, 8-connected set pixels for specks) and then rewrites the pixels of
// the chosen labels, as a caller of OpenCV would.
constexpr size_t kHoleArea = 50;
constexpr size_t kSpeckArea = 20;

void clean_ours(benchmark::State& state, bool holes) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    Mask m = in.mask;
    n = holes ? fill_holes(m, kHoleArea) : remove_specks(m, kSpeckArea);
    benchmark::DoNotOptimize(m.pixels.data());
  }
  state.counters["changed"] = double(n);
}

void clean_opencv(benchmark::State& state, bool holes) {
  const Input& in = input();
  int n = 0;
  for (auto _ : state) {
    cv::Mat m = in.cv_mask.clone();
    cv::Mat labels, stats, centroids;
    const int count = holes ? cv::connectedComponentsWithStats(m == 0, labels, stats, centroids, 4, CV_32S)
                            : cv::connectedComponentsWithStats(m, labels, stats, centroids, 8, CV_32S);
    std::vector<uint8_t> chosen(size_t(count), 0);
    n = 0;
    for (int l = 1; l < count; ++l) {
      const int x = stats.at<int>(l, cv::CC_STAT_LEFT), y = stats.at<int>(l, cv::CC_STAT_TOP);
      const int w = stats.at<int>(l, cv::CC_STAT_WIDTH), h = stats.at<int>(l, cv::CC_STAT_HEIGHT);
      const size_t area = size_t(stats.at<int>(l, cv::CC_STAT_AREA));
      const bool inside = x > 0 && y > 0 && x + w < int(kW) && y + h < int(kH);
      chosen[size_t(l)] = holes ? area < kHoleArea && inside : area < kSpeckArea;
      n += chosen[size_t(l)];
    }
    const uint8_t to = holes ? 1 : 0;
    const int32_t* lab = labels.ptr<int32_t>();
    uint8_t* px = m.ptr<uint8_t>();
    for (size_t i = 0; i < size_t(kW) * kH; ++i)
      if (chosen[size_t(lab[i])]) px[i] = to;
    benchmark::DoNotOptimize(m.data);
  }
  state.counters["changed"] = double(n);
}

using bench::add;

const int registered = [] {
  add("erode3x3/ours", [](benchmark::State& s) { morph_ours(s, MorphOp::Erode, 3); });
  add("erode3x3/opencv", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_ERODE, 3); });
  add("erode3x3/peer_rgba_out", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_ERODE, 3, false, true); });
  add("dilate3x3/ours", [](benchmark::State& s) { morph_ours(s, MorphOp::Dilate, 3); });
  add("dilate3x3/opencv", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_DILATE, 3); });
  add("dilate3x3/peer_rgba_out", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_DILATE, 3, false, true); });
  add("erode15x15/ours", [](benchmark::State& s) { morph_ours(s, MorphOp::Erode, 15); });
  add("erode15x15/opencv", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_ERODE, 15); });
  add("erode15x15/peer_rgba_out", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_ERODE, 15, false, true); });
  add("erode15x15_ellipse/ours", [](benchmark::State& s) { morph_ours(s, MorphOp::Erode, 15, KernelShape::Ellipse); });
  add("erode15x15_ellipse/opencv", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_ERODE, 15, true); });
  add("dilate15x15/ours", [](benchmark::State& s) { morph_ours(s, MorphOp::Dilate, 15); });
  add("dilate15x15/opencv", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_DILATE, 15); });
  add("dilate15x15/peer_rgba_out", [](benchmark::State& s) { morph_opencv(s, cv::MORPH_DILATE, 15, false, true); });
  add("otsu/ours", otsu_ours);
  add("otsu_mask/ours", otsu_mask_ours);
  add("otsu/opencv", otsu_opencv);
  add("adaptive15/ours", adaptive_ours);
  add("adaptive15/opencv", adaptive_opencv);
  add("components/ours", components_ours);
  add("components/opencv", components_opencv);
  add("components/peer_lists", components_peer_lists);
  add("ccstats/ours", ccstats_ours);
  add("ccstats/opencv", ccstats_opencv);
  add("ccstats/peer_measures", ccstats_peer_measures);
  add("fill_holes/ours", [](benchmark::State& s) { clean_ours(s, true); });
  add("fill_holes/opencv", [](benchmark::State& s) { clean_opencv(s, true); });
  add("remove_specks/ours", [](benchmark::State& s) { clean_ours(s, false); });
  add("remove_specks/opencv", [](benchmark::State& s) { clean_opencv(s, false); });
  return 0;
}();

}  // namespace
