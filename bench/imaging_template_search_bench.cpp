// How often the coarse-to-fine template search misses the best place, beside OpenCV's
// exhaustive matchTemplate (TM_CCOEFF_NORMED) on the same pixels. 300 crops of six
// photo-like 640 x 480 scenes, 12 to 110 px a side, are searched in copies of their scene
// seen through another camera (gain 0.5 to 1.4, offset -30 to 30, noise sigma 4 to 14).
// Counters, over the crops whose best place (the peer's) scores at least min_score 0.5:
// `missed` = our best score lies more than 0.001 below the peer's best, or we found nothing;
// `off_best` = our place is not the peer's best place; `true_place` = the place found is the
// crop's own corner; `findable` = the share of all crops that count.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../tests/imaging/photo_scene.h"
#include "bench_cases.h"
#include "imaging/template_match.h"

namespace {

using namespace zorq;
using namespace zorq::imaging;

constexpr size_t kW = 640, kH = 480, kScenes = 6, kCameras = 3, kCrops = 300;
constexpr float kMinScore = 0.5f;

struct Crop {
  size_t searched;  // index into Set::searched
  Gray templ;
  uint64_t x, y;      // where it was cut from
  float peer_best;    // the peer's best score and place
  uint64_t px, py;
};

struct Set {
  std::vector<Gray> searched;
  std::vector<Crop> crops;

  Set() {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> gain(0.5, 1.4), offset(-30, 30), sigma(4, 14);
    std::vector<Gray> scenes;
    for (size_t s = 0; s < kScenes; ++s) {
      scenes.push_back(test::photo_scene(kW, kH, uint32_t(s + 1)));
      for (size_t c = 0; c < kCameras; ++c)
        searched.push_back(test::other_camera(scenes.back(), gain(rng), offset(rng), sigma(rng), uint32_t(rng())));
    }
    std::uniform_int_distribution<size_t> side(12, 110);
    for (size_t i = 0; i < kCrops; ++i) {
      const size_t s = i % kScenes, w = side(rng), h = side(rng);
      const size_t x = rng() % (kW - w + 1), y = rng() % (kH - h + 1);
      Crop c{s * kCameras + rng() % kCameras, test::crop_of(scenes[s], x, y, w, h), x, y, 0.f, 0, 0};
      const auto [best, place] = peer(searched[c.searched], c.templ);
      c.peer_best = best;
      c.px = uint64_t(place.x), c.py = uint64_t(place.y);
      crops.push_back(std::move(c));
    }
  }

  static std::pair<float, cv::Point> peer(const Gray& pic, const Gray& t) {
    const cv::Mat p(int(pic.height), int(pic.width), CV_8UC1, const_cast<uint8_t*>(pic.pixels.data()));
    const cv::Mat tm(int(t.height), int(t.width), CV_8UC1, const_cast<uint8_t*>(t.pixels.data()));
    cv::Mat scores;
    cv::matchTemplate(p, tm, scores, cv::TM_CCOEFF_NORMED);
    double best = 0;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    return {float(best), at};
  }
};

const Set& set() {
  static const Set s;
  return s;
}

void report(benchmark::State& state, size_t missed, size_t off, size_t truth) {
  size_t findable = 0;
  for (const Crop& c : set().crops) findable += c.peer_best >= kMinScore;
  state.counters["missed"] = double(missed) / double(findable);
  state.counters["off_best"] = double(off) / double(findable);
  state.counters["true_place"] = double(truth) / double(findable);
  state.counters["findable"] = double(findable) / double(kCrops);
}

void search_ours(benchmark::State& state) {
  const Set& s = set();
  size_t missed = 0, off = 0, truth = 0;
  for (auto _ : state) {
    missed = off = truth = 0;
    for (const Crop& c : s.crops) {
      const auto m = match_template(s.searched[c.searched], c.templ, kMinScore, 1);
      benchmark::DoNotOptimize(m.data());
      if (c.peer_best < kMinScore) continue;
      if (m.empty() || m[0].score < c.peer_best - 1e-3f) ++missed;
      if (m.empty() || m[0].x != c.px || m[0].y != c.py) ++off;
      if (!m.empty() && m[0].x == c.x && m[0].y == c.y) ++truth;
    }
  }
  report(state, missed, off, truth);
}

void search_peer(benchmark::State& state) {
  const Set& s = set();
  size_t truth = 0;
  for (auto _ : state) {
    truth = 0;
    for (const Crop& c : s.crops) {
      const auto [best, at] = Set::peer(s.searched[c.searched], c.templ);
      benchmark::DoNotOptimize(best);
      if (best >= kMinScore && uint64_t(at.x) == c.x && uint64_t(at.y) == c.y) ++truth;
    }
  }
  report(state, 0, 0, truth);
}

[[maybe_unused]] const bool registered = [] {
  bench::add("TemplateSearch300/ours", search_ours);
  bench::add("TemplateSearch300/peer", search_peer);
  return true;
}();

}  // namespace
