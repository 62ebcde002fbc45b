// Find Lines, Find Circles and Find Template, one full-HD picture per iteration through the
// block itself (built by its factory, run over a queue holding the picture), beside the same
// job done with OpenCV: gray conversion, smoothing, Canny and HoughLinesP or HoughCircles with
// the findings drawn on a copy; for the template, matchTemplate over every placement and the
// best place. All threads (/8) and one (/1) on both sides.
//
// Where the work differs: the blocks also build detection sets and events, and Find Circles
// computes the smoothed gradients once more beside the edge map (the peer's HoughCircles runs
// its own Sobel on the same picture); our Canny thresholds are the peer's over 4 (our operator
// is Sobel / 4); Find Template searches coarse to fine where the peer scores every placement.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_block.h"
#include "bench_cases.h"
#include "bench_pictures.h"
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
static_assert(kW == bench::kBeltWidth && kH == bench::kBeltHeight);
constexpr int kTemplateSide = 64;

// Parts on a shaded belt: discs (holes, washers), bars and straight edges, with noise.
struct Scene {
  std::vector<uint8_t> gray;
  Frame frame;  // Rgb8
  cv::Mat cv_rgb;
  std::filesystem::path template_file =
      std::filesystem::temp_directory_path() / ("zorq-finders-bench-" + std::to_string(::getpid()) + ".bmp");
  cv::Mat cv_templ;

  Scene() {
    gray = bench::belt_gray();
    std::vector<uint8_t> rgb(gray.size() * 3);
    for (size_t i = 0; i < gray.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = gray[i];
    frame = Frame::make("cam", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
    cv_rgb = cv::Mat(int(kH), int(kW), CV_8UC3, const_cast<uint8_t*>(frame.bytes().data()));
    // A 64 x 64 patch of the picture is the template, as a 24-bit BMP file.
    cv_templ = cv::Mat(kTemplateSide, kTemplateSide, CV_8UC1);
    for (int y = 0; y < kTemplateSide; ++y)
      for (int x = 0; x < kTemplateSide; ++x) cv_templ.at<uint8_t>(y, x) = gray[size_t(500 + y) * kW + 900 + size_t(x)];
    write_bmp();
  }
  ~Scene() { std::filesystem::remove(template_file); }

  void write_bmp() const {
    const uint32_t row = kTemplateSide * 3, size = 54 + row * kTemplateSide;
    std::vector<uint8_t> b(size, 0);
    auto put = [&](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    put(2, size, 4), put(10, 54, 4), put(14, 40, 4), put(18, kTemplateSide, 4), put(22, kTemplateSide, 4);
    put(26, 1, 2), put(28, 24, 2), put(34, row * kTemplateSide, 4);
    for (int y = 0; y < kTemplateSide; ++y)  // bottom-up rows
      for (int x = 0; x < kTemplateSide; ++x)
        for (int c = 0; c < 3; ++c)
          b[54 + size_t(kTemplateSide - 1 - y) * row + size_t(x) * 3 + size_t(c)] = cv_templ.at<uint8_t>(y, x);
    std::ofstream(template_file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(size));
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

using bench::Block;

void lines_ours(benchmark::State& state) {
  Block block("measure.lines", Json::object());
  for (auto _ : state) block.frame(scene().frame);
}

void lines_peer(benchmark::State& state) {
  const Scene& s = scene();
  size_t n = 0;
  for (auto _ : state) {
    cv::Mat gray, smooth, edges;
    cv::cvtColor(s.cv_rgb, gray, cv::COLOR_RGB2GRAY);
    cv::GaussianBlur(gray, smooth, {11, 11}, 1.5, 1.5, cv::BORDER_REFLECT_101);
    cv::Canny(smooth, edges, 80.0, 200.0, 3, true);
    std::vector<cv::Vec4i> lines;
    cv::HoughLinesP(edges, lines, 1, CV_PI / 180, 40, 50, 5);
    std::sort(lines.begin(), lines.end(), [](const cv::Vec4i& a, const cv::Vec4i& b) {
      return std::hypot(a[2] - a[0], a[3] - a[1]) > std::hypot(b[2] - b[0], b[3] - b[1]);
    });
    if (lines.size() > 20) lines.resize(20);
    cv::Mat drawn = s.cv_rgb.clone();
    for (const cv::Vec4i& l : lines) cv::line(drawn, {l[0], l[1]}, {l[2], l[3]}, cv::Scalar(255, 214, 0), 3);
    benchmark::DoNotOptimize(drawn.data);
    n = lines.size();
  }
  state.counters["segments"] = double(n);
}

void circles_ours(benchmark::State& state) {
  Block block("measure.circles", Json::object());
  for (auto _ : state) block.frame(scene().frame);
}

void circles_peer(benchmark::State& state) {
  const Scene& s = scene();
  size_t n = 0;
  for (auto _ : state) {
    cv::Mat gray, smooth;
    cv::cvtColor(s.cv_rgb, gray, cv::COLOR_RGB2GRAY);
    cv::GaussianBlur(gray, smooth, {11, 11}, 1.5, 1.5, cv::BORDER_REFLECT_101);
    std::vector<cv::Vec3f> circles;
    cv::HoughCircles(smooth, circles, cv::HOUGH_GRADIENT, 1, 10, 200, 20, 10, 40);
    if (circles.size() > 50) circles.resize(50);
    cv::Mat drawn = s.cv_rgb.clone();
    for (const cv::Vec3f& c : circles)
      cv::circle(drawn, {cvRound(c[0]), cvRound(c[1])}, cvRound(c[2]), cv::Scalar(255, 214, 0), 3);
    benchmark::DoNotOptimize(drawn.data);
    n = circles.size();
  }
  state.counters["circles"] = double(n);
}

void template_ours(benchmark::State& state) {
  Block block("measure.template", {{"template", scene().template_file.string()}});
  for (auto _ : state) block.frame(scene().frame);
}

void template_peer(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    cv::Mat gray, scores;
    cv::cvtColor(s.cv_rgb, gray, cv::COLOR_RGB2GRAY);
    cv::matchTemplate(gray, s.cv_templ, scores, cv::TM_CCOEFF_NORMED);
    double best = 0;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    benchmark::DoNotOptimize(best);
  }
}

using bench::add;

const int registered = [] {
  add("FindLines/ours", lines_ours);
  add("FindLines/peer", lines_peer);
  add("FindCircles/ours", circles_ours);
  add("FindCircles/peer", circles_peer);
  add("FindTemplate/ours", template_ours);
  add("FindTemplate/peer", template_peer);
  return 0;
}();

}  // namespace
