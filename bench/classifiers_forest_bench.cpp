// The pixel classifier beside scikit-learn's random forest: prediction over a 1080p frame
// (our features and tree walks against sklearn's predict on the same features) and fitting
// on 200,000 sampled pixels (against RandomForestClassifier.fit). The peer runs in
// bench/classifiers_forest_sklearn.py on data this program dumps; its own timing is reported
// as the case's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "classifiers/forest.h"
#include "classifiers/forest_fit.h"
#include "classifiers/pixel_features.h"
#include "core/frame.h"

namespace {

using namespace zorq;
using namespace zorq::classifiers;
namespace fs = std::filesystem;

constexpr uint32_t kW = 1920, kH = 1080;
constexpr size_t kTrainRows = 200000;
// Our fit takes these directly, and meta.json hands trees, depth and min_leaf to the peer, so a
// change here reaches both sides.
const ForestParams kParams{100, 12, 2, 7};
const std::vector<float> kScales{0.7f, 1.6f, 3.5f};

// What the cases share: `rgb` is the packed frame, `matrix` holds kTrainRows rows of `features`
// values one after another, `labels` has one 0 or 1 per row, and `folder` holds the files dumped
// for the peer.
struct Data {
  std::vector<uint8_t> rgb;
  std::vector<float> matrix;
  std::vector<uint8_t> labels;
  size_t features = 0;
  fs::path folder;
};

// Writes the bare values with no header, so a reader must know the type and take the row width
// from meta.json. T must be plain data, as its bytes are copied as they lie in memory.
template <class T>
void dump(const fs::path& p, const std::vector<T>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(T)));
}

// Bright discs on a noisy background; the training rows are random pixels of the frame.
const Data& data() {
  // Built once, at the first call. The cases call data() before their timing loop, so this work
  // stays out of their times.
  static const Data d = [] {
    Data d;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> pos(0.f, 1.f);
    std::normal_distribution<float> grain(0.f, 40.f);
    std::vector<std::array<float, 3>> discs(3000);
    // Each disc is x, y and radius, the radius from 3 to 15 pixels.
    for (auto& c : discs) c = {pos(rng) * kW, pos(rng) * kH, 3.f + pos(rng) * 12.f};
    std::vector<uint8_t> truth(size_t(kW) * kH, 0);
    // The box round each disc is cut to the frame, so a disc at the edge writes no pixel outside:
    // centre x 2 with radius 10 scans columns 0 to 12.
    for (const auto& c : discs)
      for (int y = std::max(0, int(c[1] - c[2])); y <= std::min(int(kH) - 1, int(c[1] + c[2])); ++y)
        for (int x = std::max(0, int(c[0] - c[2])); x <= std::min(int(kW) - 1, int(c[0] + c[2])); ++x)
          if (std::hypot(x - c[0], y - c[1]) <= c[2]) truth[size_t(y) * kW + x] = 1;
    d.rgb.resize(size_t(kW) * kH * 3);
    // Discs centre on 180 in the first channel and 150 in the others, the background on 100. With
    // a noise deviation of 40 the two overlap, so one pixel's value does not settle its class. The
    // clamp keeps the value within what uint8_t can hold.
    for (size_t i = 0; i < truth.size(); ++i)
      for (int ch = 0; ch < 3; ++ch)
        d.rgb[i * 3 + ch] = uint8_t(std::clamp((truth[i] ? 150.f : 100.f) + (ch == 0 && truth[i] ? 30.f : 0.f) + grain(rng), 0.f, 255.f));
    const auto stack = forest_feature_stack(kScales, forest_input_planes(d.rgb, kW, kH, size_t(kW) * 3, 3, true));
    d.features = stack.size();
    std::uniform_int_distribution<size_t> pick(0, truth.size() - 1);
    // Pixels are drawn with replacement, so one may appear twice.
    for (size_t r = 0; r < kTrainRows; ++r) {
      const size_t i = pick(rng);
      for (const auto& plane : stack) d.matrix.push_back(plane[i]);
      d.labels.push_back(truth[i]);
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zorq-forest-bench-XXXXXX";
    d.folder = ::mkdtemp(tmpl);
    dump(d.folder / "train.f32", d.matrix);
    dump(d.folder / "train.u8", d.labels);
    // Turns the planes into one row per pixel: with 10 features, feature 2 of pixel 5 lands at
    // index 52.
    std::vector<float> rows(truth.size() * d.features);
    for (size_t i = 0; i < truth.size(); ++i)
      for (size_t f = 0; f < d.features; ++f) rows[i * d.features + f] = stack[f][i];
    dump(d.folder / "frame.f32", rows);
    // The square root rounded up to a whole number: 30 features would give 6.
    const size_t k = size_t(std::ceil(std::sqrt(double(d.features))));
    std::ofstream(d.folder / "meta.json") << "{\"features\": " << d.features << ", \"trees\": " << kParams.trees
                                          << ", \"depth\": " << kParams.depth << ", \"min_leaf\": " << kParams.min_leaf
                                          << ", \"max_features\": " << k << "}";
    return d;
  }();
  return d;
}

const PixelForest& forest() {
  static const PixelForest f = [] {
    PixelForest f;
    f.meta.kind = "pixel-forest";
    // Must describe the features that data() put in the matrix: the trees are fitted on those
    // columns, while prediction is given only the frame.
    f.meta.features = {kScales, true};
    f.meta.feature_names = forest_feature_names(f.meta.features);
    ForestFit fit = fit_pixel_forest(data().matrix, data().labels, data().features, kParams, {});
    f.trees = std::move(fit.trees);
    f.meta.importance = std::move(fit.importance);
    return f;
  }();
  return f;
}

void predict_ours(benchmark::State& s) {
  const Frame frame = Frame::make("bench", 0, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(data().rgb));
  // Fetched before the loop, so that the first call's fit is not timed.
  const PixelForest& f = forest();
  for (auto _ : s) benchmark::DoNotOptimize(pixel_forest_predict(f, frame));
}

void fit_ours(benchmark::State& s) {
  const Data& d = data();
  for (auto _ : s) benchmark::DoNotOptimize(fit_pixel_forest(d.matrix, d.labels, d.features, kParams, {}));
}

// Runs the Python peer once per iteration and reports the seconds it measured itself.
void sklearn_peer(benchmark::State& s, const char* op) {
  const Data& d = data();
  const std::string cmd = "/usr/bin/python3 '" + std::string(ZORQ_SOURCE_DIR) + "/bench/classifiers_forest_sklearn.py' " +
                          op + " '" + d.folder.string() + "' " + std::to_string(s.range(0));
  for (auto _ : s) {
    FILE* p = ::popen(cmd.c_str(), "r");
    double seconds = -1;
    // A negative time marks a failed start or output that is not a number; pclose then waits for
    // the script to end, so runs do not overlap.
    if (!p || std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    if (p) ::pclose(p);
    if (seconds < 0) {
      s.SkipWithError("the scikit-learn peer did not run");
      return;
    }
    s.SetIterationTime(seconds);
  }
}

// `op` is captured as a bare pointer, so it must outlive the registration, as a string literal
// does. One iteration is enough to start a whole Python process.
void add_peer(const char* name, const char* op) {
  benchmark::RegisterBenchmark(name, [op](benchmark::State& s) { sklearn_peer(s, op); })
      ->Arg(8)
      ->Arg(1)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
}

[[maybe_unused]] const bool registered = [] {
  bench::add("forest_predict_1080p/ours", predict_ours);
  add_peer("forest_predict_1080p/peer_sklearn", "predict");
  bench::add("forest_fit_200k/ours", fit_ours)->Iterations(1);
  add_peer("forest_fit_200k/peer_sklearn", "fit");
  return true;
}();

}  // namespace
