#pragma once
// This process's memory as /proc reports it, for benchmarks that hold memory fixed, and the
// archive peers run as child programs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "support/test_util.h"

namespace zorq::bench {

// kB of a "VmHWM:"/"VmRSS:" line of /proc/self/status.
inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

// Starts a new peak for "VmHWM:".
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
