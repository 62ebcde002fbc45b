// Edges, Hough searches, template matching and drawing at 1920x1080, each case beside its
// OpenCV peer on the same pixels, with all threads (/8) and one (/1) on both sides.
// Where the work differs: our Sobel also returns the magnitude (the peer adds
// cv::magnitude for it); our Canny thresholds are the peer's over 4 (our operator is
// Sobel / 4) and it uses the L2 norm on both sides; the circle search runs the block's
// whole pipeline (edges and gradients from one smoothing, then the search) as
// cv::HoughCircles does internally.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_cases.h"
#include "bench_pictures.h"
#include "core/pool.h"
#include "imaging/draw.h"
#include "imaging/edges.h"
#include "imaging/hough.h"
#include "imaging/planes.h"
#include "imaging/template_match.h"

namespace {

using namespace zorq;
using namespace zorq::imaging;

constexpr size_t kW = 1920;
constexpr size_t kH = 1080;
static_assert(kW == bench::kBeltWidth && kH == bench::kBeltHeight);

// Parts on a shaded belt: discs (holes, washers), bars and straight edges, with noise.
struct Input {
  Gray gray;
  std::vector<uint8_t> edges;  // canny_edges(gray, 1.4, 20, 50)
  Gray templ;
  std::vector<std::array<double, 2>> star;
  cv::Mat cv_gray, cv_edges, cv_templ;
  std::vector<cv::Point> cv_star;

  Input() {
    gray = Gray{bench::belt_gray(), kW, kH};
    edges = canny_edges(gray, 1.4f, 20.f, 50.f);
    // A 64 x 64 patch of the picture as the template.
    templ = Gray{std::vector<uint8_t>(64 * 64), 64, 64};
    for (size_t y = 0; y < 64; ++y)
      for (size_t x = 0; x < 64; ++x) templ.pixels[y * 64 + x] = gray.pixels[(500 + y) * kW + 900 + x];
    for (int i = 0; i < 40; ++i) {
      const double a = i * 3.141592653589793 / 20, r = i % 2 ? 250.0 : 520.0;
      star.push_back({960.0 + r * std::cos(a), 540.0 + r * std::sin(a)});
      cv_star.emplace_back(int(std::lround(star.back()[0])), int(std::lround(star.back()[1])));
    }
    cv_gray = cv::Mat(int(kH), int(kW), CV_8UC1, gray.pixels.data());
    cv_edges = cv::Mat(int(kH), int(kW), CV_8UC1, edges.data());
    cv_templ = cv::Mat(64, 64, CV_8UC1, templ.pixels.data());
  }
};

const Input& input() {
  static const Input in;
  return in;
}

void sobel_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    Gradients g = gradients(in.gray, 0.f);
    benchmark::DoNotOptimize(g.magnitude.data());
  }
}

void sobel_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat gx, gy, mag;
    cv::Sobel(in.cv_gray, gx, CV_32F, 1, 0, 3, 0.25, 0, cv::BORDER_REPLICATE);
    cv::Sobel(in.cv_gray, gy, CV_32F, 0, 1, 3, 0.25, 0, cv::BORDER_REPLICATE);
    cv::magnitude(gx, gy, mag);
    benchmark::DoNotOptimize(mag.data);
  }
}

void canny_ours(benchmark::State& state, float sigma) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    auto e = canny_edges(in.gray, sigma, 20.f, 50.f);
    benchmark::DoNotOptimize(e.data());
    n = size_t(std::count(e.begin(), e.end(), 1));
  }
  state.counters["edge_pixels"] = double(n);
}

void canny_peer(benchmark::State& state, float sigma) {
  const Input& in = input();
  int n = 0;
  for (auto _ : state) {
    cv::Mat src = in.cv_gray, blurred, e;
    if (sigma > 0.f) {
      const int r = std::max(1, int(std::ceil(3.f * sigma)));
      cv::GaussianBlur(in.cv_gray, blurred, {2 * r + 1, 2 * r + 1}, sigma, sigma, cv::BORDER_REFLECT_101);
      src = blurred;
    }
    cv::Canny(src, e, 80.0, 200.0, 3, true);
    benchmark::DoNotOptimize(e.data);
    n = cv::countNonZero(e);
  }
  state.counters["edge_pixels"] = double(n);
}

void hough_lines_ours(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    auto s = hough_lines(in.edges, kW, kH, 50.0, 5.0, 20);
    benchmark::DoNotOptimize(s.data());
    n = s.size();
  }
  state.counters["segments"] = double(n);
}

void hough_lines_peer(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    std::vector<cv::Vec4i> lines;
    cv::HoughLinesP(in.cv_edges, lines, 1, CV_PI / 180, 40, 50, 5);
    benchmark::DoNotOptimize(lines.data());
    n = lines.size();
  }
  state.counters["segments"] = double(n);
}

// Every edge point voting at every angle, as ours does before walking the strongest lines;
// HoughLinesP votes with a random share of the points and drops those of each line found.
// On one thread the full vote alone costs about what our whole search does.
void hough_lines_peer_full(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    std::vector<cv::Vec2f> lines;
    cv::HoughLines(in.cv_edges, lines, 1, CV_PI / 180, 40);
    benchmark::DoNotOptimize(lines.data());
    n = lines.size();
  }
  state.counters["lines"] = double(n);
}

void hough_circles_ours(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    const EdgeGradients eg = canny_with_gradients(in.gray, 1.4f, 20.f, 50.f);
    auto c = hough_circles(eg.edges, eg.gx, eg.gy, kW, kH, 10, 40, 0.5, 10.0);
    benchmark::DoNotOptimize(c.data());
    n = c.size();
  }
  state.counters["circles"] = double(n);
}

void hough_circles_peer(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    std::vector<cv::Vec3f> circles;
    cv::HoughCircles(in.cv_gray, circles, cv::HOUGH_GRADIENT, 1, 10, 150, 20, 10, 40);
    benchmark::DoNotOptimize(circles.data());
    n = circles.size();
  }
  state.counters["circles"] = double(n);
}

// Our search smooths the picture (sigma 1.4) before its edges and gradients; the peer above
// takes the raw picture. This one smooths it the same way first: on one thread that costs
// the peer about 4 ms, a quarter of its time, and puts ours at or under it.
void hough_circles_peer_smoothed(benchmark::State& state) {
  const Input& in = input();
  size_t n = 0;
  for (auto _ : state) {
    cv::Mat smooth;
    cv::GaussianBlur(in.cv_gray, smooth, {11, 11}, 1.4, 1.4, cv::BORDER_REFLECT_101);
    std::vector<cv::Vec3f> circles;
    cv::HoughCircles(smooth, circles, cv::HOUGH_GRADIENT, 1, 10, 150, 20, 10, 40);
    benchmark::DoNotOptimize(circles.data());
    n = circles.size();
  }
  state.counters["circles"] = double(n);
}

void match_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto m = match_template(in.gray, in.templ, 0.8f, 1);
    benchmark::DoNotOptimize(m.data());
  }
}

void match_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat scores;
    cv::matchTemplate(in.cv_gray, in.cv_templ, scores, cv::TM_CCOEFF_NORMED);
    double best = 0;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    benchmark::DoNotOptimize(best);
  }
}

void fill_ours(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto m = fill_polygon(in.star, kW, kH);
    benchmark::DoNotOptimize(m.data());
  }
}

void fill_peer(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    cv::Mat m = cv::Mat::zeros(int(kH), int(kW), CV_8UC1);
    cv::fillPoly(m, std::vector<std::vector<cv::Point>>{in.cv_star}, cv::Scalar(1));
    benchmark::DoNotOptimize(m.data);
  }
}

// Outlines drawn into an existing picture with a 3-pixel pen on both sides.
void outline_ours(benchmark::State& state) {
  const Input& in = input();
  std::vector<uint8_t> rgb(kW * kH * 3, 0);
  for (auto _ : state) {
    draw_polygon(rgb, kW, kH, in.star, 0x00D6FF, 2);
    benchmark::DoNotOptimize(rgb.data());
  }
}

void outline_peer(benchmark::State& state) {
  const Input& in = input();
  cv::Mat rgb = cv::Mat::zeros(int(kH), int(kW), CV_8UC3);
  for (auto _ : state) {
    cv::polylines(rgb, std::vector<std::vector<cv::Point>>{in.cv_star}, true, cv::Scalar(255, 214, 0), 3,
                  cv::LINE_8);
    benchmark::DoNotOptimize(rgb.data);
  }
}

using bench::add;

const int registered = [] {
  add("Sobel/ours", sobel_ours);
  add("Sobel/peer", sobel_peer);
  add("Canny/ours", [](benchmark::State& s) { canny_ours(s, 0.f); });
  add("Canny/peer", [](benchmark::State& s) { canny_peer(s, 0.f); });
  add("Canny_sigma1.4/ours", [](benchmark::State& s) { canny_ours(s, 1.4f); });
  add("Canny_sigma1.4/peer", [](benchmark::State& s) { canny_peer(s, 1.4f); });
  add("HoughLinesP/ours", hough_lines_ours);
  add("HoughLinesP/peer", hough_lines_peer);
  add("HoughLinesP/peer_full", hough_lines_peer_full);
  add("HoughCircles/ours", hough_circles_ours);
  add("HoughCircles/peer", hough_circles_peer);
  add("HoughCircles/peer_smoothed", hough_circles_peer_smoothed);
  add("matchTemplate_64/ours", match_ours);
  add("matchTemplate_64/peer", match_peer);
  add("fillPoly/ours", fill_ours);
  add("fillPoly/peer", fill_peer);
  add("polylines/ours", outline_ours);
  add("polylines/peer", outline_peer);
  return 0;
}();

}  // namespace
