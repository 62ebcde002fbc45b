// The forward Fourier transform of a float plane beside OpenCV 4.6's dft with complex
// output, on the same square plane in the same run. Both sides get the same threads
// (the first argument: our compute pool, OpenCV's own threads). Time is wall-clock.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "bench_cases.h"
#include "core/pool.h"
#include "imaging/fft.h"

namespace {

using namespace zorq;

// A camera-like grey plane: gradients, a texture and noise.
const std::vector<float>& plane(size_t n) {
  static std::vector<std::pair<size_t, std::vector<float>>> made;
  for (const auto& [side, p] : made)
    if (side == n) return p;
  std::vector<float> p(n * n);
  std::mt19937 gen(3);
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x)
      p[y * n + x] = float((x / 4 + y / 3 + ((x / 16 + y / 16) % 2) * 60 + gen() % 24) % 256);
  made.emplace_back(n, std::move(p));
  return made.back().second;
}

// Both sides get the same number of threads: the first argument of every case.
using bench::Threads;

void forward_fft2_ours(benchmark::State& state) {
  Threads threads(state);
  const size_t n = size_t(state.range(1));
  const std::vector<float>& p = plane(n);
  for (auto _ : state) {
    imaging::Spectrum s = imaging::forward_fft2(p, n, n);
    benchmark::DoNotOptimize(s.re.data());
  }
}

void forward_fft2_peer(benchmark::State& state) {
  Threads threads(state);
  const int n = int(state.range(1));
  const cv::Mat m(n, n, CV_32FC1, const_cast<float*>(plane(size_t(n)).data()));
  for (auto _ : state) {
    cv::Mat out;
    cv::dft(m, out, cv::DFT_COMPLEX_OUTPUT);
    benchmark::DoNotOptimize(out.data);
  }
}

// The same work as ours: a complex transform of every row and column. The real input above
// lets OpenCV pack two real rows into one complex one and skip the mirrored half of the
// spectrum; our transform is the plain radix-2 one of the complex plane whose imaginary
// parts are zero, so this peer shows what those savings are worth.
void forward_fft2_peer_complex(benchmark::State& state) {
  Threads threads(state);
  const int n = int(state.range(1));
  const cv::Mat m(n, n, CV_32FC1, const_cast<float*>(plane(size_t(n)).data()));
  const cv::Mat zeros = cv::Mat::zeros(n, n, CV_32FC1);
  for (auto _ : state) {
    cv::Mat in, out;
    cv::merge(std::vector<cv::Mat>{m, zeros}, in);
    cv::dft(in, out);
    benchmark::DoNotOptimize(out.data);
  }
}

const bool registered = [] {
  for (int64_t threads : {1, 8})
    for (int64_t n : {1024, 2048})
      for (auto [side, fn] : {std::pair{"/ours", &forward_fft2_ours}, std::pair{"/peer", &forward_fft2_peer},
                              std::pair{"/peer_complex", &forward_fft2_peer_complex}})
        benchmark::RegisterBenchmark((std::string("forward_fft2") + side).c_str(), fn)
            ->Args({threads, n})
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
  return true;
}();

}  // namespace
