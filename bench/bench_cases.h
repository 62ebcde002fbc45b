#pragma once
// Our pool and OpenCV's held to one thread count, and a case registered at 8 threads and at 1
// (argument /8 or /1): the one-thread figures compare the algorithms when the machine is busy.
#include <benchmark/benchmark.h>

#include <string>

#include <opencv2/core.hpp>

#include "core/pool.h"

namespace zorq::bench {

// Intra-op threads of a raw peer session with threads of its own, as ONNX Runtime sessions are
// usually set up for a line.
inline constexpr int kPeerIntraOpThreads = 4;

// Our pool and OpenCV's held to the same number of threads while this lives.
class Threads {
 public:
  explicit Threads(size_t n) : ours_(n) { cv::setNumThreads(int(n)); }
  // The count is the case's first argument.
  explicit Threads(const benchmark::State& s) : Threads(size_t(s.range(0))) {}
  ~Threads() { cv::setNumThreads(-1); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

 private:
  ComputeThreadLimit ours_;
};

template <class Fn>
benchmark::internal::Benchmark* add(const char* name, Fn fn, benchmark::TimeUnit unit = benchmark::kMillisecond) {
  return benchmark::RegisterBenchmark(name,
                                      [fn](benchmark::State& s) {
                                        Threads threads(s);
                                        fn(s);
                                      })
      ->Arg(8)
      ->Arg(1)
      ->Unit(unit)
      ->UseRealTime();
}

// "<name>/ours" and "<name>/peer", each registered as add() does.
template <class Ours, class Peer>
void side_by_side(const std::string& name, Ours ours, Peer peer) {
  add((name + "/ours").c_str(), ours);
  add((name + "/peer").c_str(), peer);
}

}  // namespace zorq::bench
