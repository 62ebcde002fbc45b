#pragma once
// A case registered at 8 threads and at 1 (argument /8 or /1), our pool and OpenCV's held to
// the same count: the one-thread figures compare the algorithms when the machine is busy.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "core/pool.h"

namespace zorq::bench {

template <class Fn>
benchmark::internal::Benchmark* add(const char* name, Fn fn, benchmark::TimeUnit unit = benchmark::kMillisecond) {
  return benchmark::RegisterBenchmark(name,
                                      [fn](benchmark::State& s) {
                                        const int threads = int(s.range(0));
                                        ComputeThreadLimit limit{size_t(threads)};
                                        cv::setNumThreads(threads);
                                        fn(s);
                                        cv::setNumThreads(-1);
                                      })
      ->Arg(8)
      ->Arg(1)
      ->Unit(unit)
      ->UseRealTime();
}

}  // namespace zorq::bench
