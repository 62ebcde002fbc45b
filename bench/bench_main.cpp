// The benchmarks' main: the allocator tuned as the application tunes it at start-up, so a
// case pays what it would pay in the studio (no fresh mapping per large picture).
#include <benchmark/benchmark.h>

#include "platform/memory.h"

int main(int argc, char** argv) {
  zorq::platform::tune_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
