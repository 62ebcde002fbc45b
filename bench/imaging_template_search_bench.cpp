// How often the coarse-to-fine template search misses the best place, beside OpenCV's
// exhaustive matchTemplate (TM_CCOEFF_NORMED) on the same pixels. Two sets of crops, each
// searched in a copy of its scene seen through another camera (gain 0.5 to 1.4, offset -30
// to 30, noise sigma 4 to 14):
// - TemplateSearch300: 300 crops of six photo-like 640 x 480 scenes, 12 to 110 px a side.
// - LowTexture1000: 1,000 crops that count, of 16 to 110 px, from the flat parts of scikit-image's
//   photographs (sky, walls, paper, dark background: a spread under 8 grey levels), where the
//   camera's noise outweighs the template's own detail; searched at the block's default
//   minimum score 0.8. About a fifth of the flat crops drawn reach it; only those are kept.
// Counters, over the crops whose best place (the peer's) scores at least the minimum score:
// `missed` = our best score lies more than 0.001 below the peer's best, or we found nothing;
// `off_best` = our place is not the peer's best place; `true_place` = the place found is the
// crop's own corner; `findable` = the share of all crops that count.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../tests/imaging/photo_scene.h"
#include "bench_cases.h"
#include "bench_script.h"
#include "imaging/template_match.h"

namespace {

using namespace zorq;
using namespace zorq::imaging;
namespace fs = std::filesystem;

struct Crop {
  size_t searched;  // index into Set::searched
  Gray templ;
  uint64_t x, y;      // where it was cut from
  float peer_best;    // the peer's best score and place
  uint64_t px, py;
};

std::pair<float, cv::Point> peer(const Gray& pic, const Gray& t) {
  const cv::Mat p(int(pic.height), int(pic.width), CV_8UC1, const_cast<uint8_t*>(pic.pixels.data()));
  const cv::Mat tm(int(t.height), int(t.width), CV_8UC1, const_cast<uint8_t*>(t.pixels.data()));
  cv::Mat scores;
  cv::matchTemplate(p, tm, scores, cv::TM_CCOEFF_NORMED);
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
  return {float(best), at};
}

double spread(const Gray& g) {
  double s = 0, s2 = 0;
  for (const uint8_t p : g.pixels) s += p, s2 += double(p) * p;
  const double n = double(g.pixels.size());
  return std::sqrt(std::max(0.0, s2 / n - (s / n) * (s / n)));
}

struct Set {
  float min_score;
  std::vector<Gray> searched;
  std::vector<Crop> crops;

  // Each scene is seen through three cameras; crops of `min_side` to `max_side` px a side that
  // `keep` accepts are cut from the scenes in turn, until there are `count` (with
  // `only_findable`, only those that count are kept).
  template <class Keep>
  Set(float min, const std::vector<Gray>& scenes, size_t count, bool only_findable, size_t min_side, size_t max_side,
      Keep keep)
      : min_score(min) {
    constexpr size_t kCameras = 3;
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> gain(0.5, 1.4), offset(-30, 30), sigma(4, 14);
    for (const Gray& scene : scenes)
      for (size_t c = 0; c < kCameras; ++c)
        searched.push_back(test::other_camera(scene, gain(rng), offset(rng), sigma(rng), uint32_t(rng())));
    std::uniform_int_distribution<size_t> side(min_side, max_side);
    // Drawn in batches, the peer scoring a batch on all cores, until `count` crops count.
    size_t counted = 0;
    for (size_t i = 0; counted < count;) {
      std::vector<Crop> batch;
      for (; batch.size() < 64; ++i) {
        const size_t s = i % scenes.size();
        const Gray& scene = scenes[s];
        const size_t w = std::min(side(rng), scene.width - 1), h = std::min(side(rng), scene.height - 1);
        const size_t x = rng() % (scene.width - w + 1), y = rng() % (scene.height - h + 1);
        Crop c{s * kCameras + rng() % kCameras, test::crop_of(scene, x, y, w, h), x, y, 0.f, 0, 0};
        if (keep(c.templ)) batch.push_back(std::move(c));
      }
      cv::parallel_for_(cv::Range(0, int(batch.size())), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) {
          Crop& c = batch[size_t(k)];
          const auto [best, place] = peer(searched[c.searched], c.templ);
          c.peer_best = best;
          c.px = uint64_t(place.x), c.py = uint64_t(place.y);
        }
      });
      for (Crop& c : batch) {
        if (counted == count) break;
        const bool counts = c.peer_best >= min_score;
        if (only_findable && !counts) continue;
        ++counted;
        crops.push_back(std::move(c));
      }
    }
  }
};

const Set& photo_like() {
  static const Set s = [] {
    std::vector<Gray> scenes;
    for (uint32_t k = 1; k <= 6; ++k) scenes.push_back(test::photo_scene(640, 480, k));
    return Set(0.5f, scenes, 300, false, 12, 110, [](const Gray&) { return true; });
  }();
  return s;
}

// A binary PGM as bench/skimage_photos.py writes it.
Gray read_pgm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  size_t w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  Gray g{std::vector<uint8_t>(w * h), w, h};
  in.read(reinterpret_cast<char*>(g.pixels.data()), std::streamsize(g.pixels.size()));
  if (magic != "P5" || maxval != 255 || !in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return g;
}

const Set& low_texture() {
  static const Set s = [] {
    const fs::path folder = bench::scripted_folder("skimage_photos.py", "photos");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Gray> scenes;
    for (const fs::path& f : files) scenes.push_back(read_pgm(f));
    std::error_code ec;
    fs::remove_all(folder.parent_path(), ec);
    return Set(0.8f, scenes, 1000, true, 16, 110, [](const Gray& t) {
      const double d = spread(t);
      return d > 0 && d < 8.0;
    });
  }();
  return s;
}

void report(benchmark::State& state, const Set& s, size_t missed, size_t off, size_t truth) {
  size_t findable = 0;
  for (const Crop& c : s.crops) findable += c.peer_best >= s.min_score;
  state.counters["missed"] = double(missed) / double(findable);
  state.counters["off_best"] = double(off) / double(findable);
  state.counters["true_place"] = double(truth) / double(findable);
  state.counters["findable"] = double(findable) / double(s.crops.size());
}

void search_ours(benchmark::State& state, const Set& (*set)()) {
  const Set& s = set();
  size_t missed = 0, off = 0, truth = 0;
  for (auto _ : state) {
    missed = off = truth = 0;
    for (const Crop& c : s.crops) {
      const auto m = match_template(s.searched[c.searched], c.templ, s.min_score, 1);
      benchmark::DoNotOptimize(m.data());
      if (c.peer_best < s.min_score) continue;
      if (m.empty() || m[0].score < c.peer_best - 1e-3f) ++missed;
      if (m.empty() || m[0].x != c.px || m[0].y != c.py) ++off;
      if (!m.empty() && m[0].x == c.x && m[0].y == c.y) ++truth;
    }
  }
  report(state, s, missed, off, truth);
}

void search_peer(benchmark::State& state, const Set& (*set)()) {
  const Set& s = set();
  size_t truth = 0;
  for (auto _ : state) {
    truth = 0;
    for (const Crop& c : s.crops) {
      const auto [best, at] = peer(s.searched[c.searched], c.templ);
      benchmark::DoNotOptimize(best);
      if (best >= s.min_score && uint64_t(at.x) == c.x && uint64_t(at.y) == c.y) ++truth;
    }
  }
  report(state, s, 0, 0, truth);
}

[[maybe_unused]] const bool registered = [] {
  bench::add("TemplateSearch300/ours", [](benchmark::State& st) { search_ours(st, photo_like); });
  bench::add("TemplateSearch300/peer", [](benchmark::State& st) { search_peer(st, photo_like); });
  bench::add("LowTexture1000/ours", [](benchmark::State& st) { search_ours(st, low_texture); });
  bench::add("LowTexture1000/peer", [](benchmark::State& st) { search_peer(st, low_texture); });
  return true;
}();

}  // namespace
