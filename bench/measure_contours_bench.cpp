// Contours, one full-HD mask per iteration through the block itself (built by its factory, run
// over a queue holding the mask), beside the same job done with OpenCV: the mask from the
// picture, findContours with the holes of each outline, and per outline its length,
// approxPolyDP at 1 % of it, convex hull, minAreaRect, areas and moments, with the corner
// polygons drawn on a dimmed copy of the mask. All threads (/8) and one (/1) on both sides.
//
// Where the work differs: the block also measures each object's pixels (perimeter, axes,
// solidity over the pixel lattice), names its shape, and builds the detections and the event.
// "ContoursWithPixelMeasures" puts the same block beside a peer that adds those pixel
// measures with OpenCV (labelled components with their statistics, pixel moments, exposed
// edges and the hull of the boundary pixels per object): the difference between the two
// peers is what the pixel measures cost.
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
#include "nodes/library.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/registry.h"

namespace {

using namespace zorq;
using namespace zorq::runtime;

constexpr uint32_t kW = 1920, kH = 1080;

// Parts on a belt as a threshold leaves them: squares, bars, triangles, discs, washers (with a
// hole) and specks, none touching another.
struct Scene {
  Frame frame;  // Rgb8, white on black
  cv::Mat cv_rgb;
  size_t objects = 0;

  Scene() {
    std::mt19937 rng(11);
    std::vector<uint8_t> m(size_t(kW) * kH, 0);
    auto put = [&](int x, int y, uint8_t v) {
      if (x >= 0 && y >= 0 && x < int(kW) && y < int(kH)) m[size_t(y) * kW + size_t(x)] = v;
    };
    // A grid of 16 x 8 cells of 120 x 135 px, one part per cell.
    for (int cy = 0; cy < 8; ++cy)
      for (int cx = 0; cx < 16; ++cx) {
        const int x0 = cx * 120 + 10, y0 = cy * 135 + 10;
        const int kind = int(rng() % 6);
        const int s = 40 + int(rng() % 50);
        ++objects;
        for (int y = 0; y < s; ++y)
          for (int x = 0; x < s; ++x) {
            const double dx = x - s / 2.0, dy = y - s / 2.0, r = std::hypot(dx, dy);
            bool on = false;
            switch (kind) {
              case 0: on = true; break;                         // square
              case 1: on = y < s / 3; break;                    // bar
              case 2: on = x <= y; break;                       // triangle
              case 3: on = r <= s / 2.0; break;                 // disc
              case 4: on = r <= s / 2.0 && r >= s / 5.0; break;  // washer
              default: on = r <= s / 2.0 && std::fabs(dx) > 4; break;  // two halves
            }
            if (on) put(x0 + x, y0 + y, 255);
          }
        if (kind == 5) ++objects;
      }
    for (int i = 0; i < 400; ++i) {  // specks
      const int x = int(rng() % kW), y = int(rng() % kH);
      if (m[size_t(y) * kW + size_t(x)] == 0 && (x + 1 < int(kW) && m[size_t(y) * kW + size_t(x) + 1] == 0)) put(x, y, 255);
    }
    std::vector<uint8_t> rgb(m.size() * 3);
    for (size_t i = 0; i < m.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = m[i];
    frame = Frame::make("cam", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
    cv_rgb = cv::Mat(int(kH), int(kW), CV_8UC3, const_cast<uint8_t*>(frame.bytes().data()));
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

using bench::Block;

void contours_ours(benchmark::State& state) {
  Block block("measure.contours", {{"min_area", 20}}, "mask");
  for (auto _ : state) block.frame(scene().frame);
  state.counters["objects"] = double(scene().objects);
}

// The outline work of both peers: per outer contour its holes, corners, hull, box and
// solidity (and its moments with `moments`), and the corners of the kept ones drawn over the
// dimmed mask. Gives the number kept.
size_t outline_measures(const cv::Mat& mask, const std::vector<std::vector<cv::Point>>& contours,
                        const std::vector<cv::Vec4i>& hierarchy, bool moments) {
  cv::Mat drawn;
  cv::cvtColor(mask, drawn, cv::COLOR_GRAY2RGB);
  drawn *= 90.0 / 255.0;
  size_t kept = 0;
  for (size_t i = 0; i < contours.size(); ++i) {
    if (hierarchy[i][3] >= 0) continue;  // a hole
    int holes = 0;
    for (int c = hierarchy[i][2]; c >= 0; c = hierarchy[size_t(c)][0]) ++holes;
    const double length = cv::arcLength(contours[i], true);
    std::vector<cv::Point> corners, hull;
    cv::approxPolyDP(contours[i], corners, std::max(0.01 * length, 1.0), true);
    cv::convexHull(contours[i], hull);
    const cv::RotatedRect rect = cv::minAreaRect(hull);
    const double area = cv::contourArea(contours[i]);
    const double solidity = area / std::max(cv::contourArea(hull), 1e-9);
    const double m10 = moments ? cv::moments(contours[i]).m10 : 0.0;
    benchmark::DoNotOptimize(rect.size.width + solidity + m10 + holes);
    if (area < 20) continue;
    ++kept;
    cv::polylines(drawn, corners, true, cv::Scalar(165, 60, 240), 3);
  }
  benchmark::DoNotOptimize(drawn.data);
  return kept;
}

void contours_peer(benchmark::State& state) {
  const Scene& s = scene();
  size_t kept = 0;
  for (auto _ : state) {
    cv::Mat gray, mask;
    cv::cvtColor(s.cv_rgb, gray, cv::COLOR_RGB2GRAY);
    cv::threshold(gray, mask, 127, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(mask, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    kept = outline_measures(mask, contours, hierarchy, true);
  }
  state.counters["objects"] = double(kept);
}

// The pixel measures of one labelled object inside its box: exposed edges, pixel moments and
// the hull of its boundary pixels.
double pixel_measures(const cv::Mat& labels, int k, const cv::Rect& box) {
  const cv::Rect grown = (box + cv::Size(2, 2) - cv::Point(1, 1)) & cv::Rect(0, 0, labels.cols, labels.rows);
  cv::Mat object = labels(grown) == k, inner, edge;
  const cv::Moments m = cv::moments(object, true);
  cv::erode(object, inner, cv::getStructuringElement(cv::MORPH_CROSS, {3, 3}), {-1, -1}, 1, cv::BORDER_CONSTANT, 0);
  edge = object & ~inner;
  double exposed = 0;
  for (const cv::Point d : {cv::Point(1, 0), cv::Point(-1, 0), cv::Point(0, 1), cv::Point(0, -1)}) {
    cv::Mat shifted = cv::Mat::zeros(object.size(), CV_8U);
    const cv::Rect from = cv::Rect(cv::Point(std::max(0, -d.x), std::max(0, -d.y)),
                                   cv::Size(object.cols - std::abs(d.x), object.rows - std::abs(d.y)));
    object(from).copyTo(shifted(from + d));
    exposed += cv::countNonZero(object & ~shifted);
  }
  std::vector<cv::Point> boundary, hull;
  cv::findNonZero(edge, boundary);
  cv::convexHull(boundary, hull);
  const double mu = m.m00 > 0 ? (m.mu20 + m.mu02) / m.m00 : 0;
  return exposed + mu + cv::contourArea(hull);
}

void contours_pixel_peer(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    cv::Mat gray, mask, labels, stats, centroids;
    cv::cvtColor(s.cv_rgb, gray, cv::COLOR_RGB2GRAY);
    cv::threshold(gray, mask, 127, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(mask, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<double> measures(size_t(std::max(count, 1)));
    cv::parallel_for_(cv::Range(1, count), [&](const cv::Range& r) {
      for (int k = r.start; k < r.end; ++k)
        measures[size_t(k)] = pixel_measures(labels, k, cv::Rect(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                                                               stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT)));
    });
    outline_measures(mask, contours, hierarchy, false);
    benchmark::DoNotOptimize(measures.data());
  }
}

using bench::add;

const int registered = [] {
  add("Contours/ours", contours_ours);
  add("Contours/peer", contours_peer);
  add("ContoursWithPixelMeasures/ours", contours_ours);
  add("ContoursWithPixelMeasures/peer", contours_pixel_peer);
  return 0;
}();

}  // namespace
