#pragma once
// The peak-memory rounds of benchmarks that hold memory fixed, and the archive peers run as
// child programs.
#include <algorithm>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "process_status.h"
#include "support/test_util.h"

namespace zorq::bench {

// Rounds of `work`, each after `clear` outside the timing; the counter peak_rss_growth_MiB is the
// largest growth of the peak resident size over one round, from the round's start.
template <class Clear, class Work>
void rounds_with_peak(benchmark::State& s, Clear clear, Work work) {
  long growth = 0;
  for (auto _ : s) {
    s.PauseTiming();
    clear();
    reset_peak();
    const long before = status_kb("VmRSS:");
    s.ResumeTiming();
    work();
    s.PauseTiming();
    growth = std::max(growth, status_kb("VmHWM:") - before);
    s.ResumeTiming();
  }
  s.counters["peak_rss_growth_MiB"] = double(growth) / 1024.0;
}

// The unzip program unpacking `zip` into `out`, emptied before each round outside the timing.
inline void unzip_peer(benchmark::State& s, const std::filesystem::path& zip, const std::filesystem::path& out) {
  for (auto _ : s) {
    s.PauseTiming();
    std::filesystem::remove_all(out);
    s.ResumeTiming();
    if (zorq::test::run_program({"/usr/bin/unzip", "-q", "-o", zip.string(), "-d", out.string()}) != 0)
      s.SkipWithError("unzip failed");
  }
}

}  // namespace zorq::bench
