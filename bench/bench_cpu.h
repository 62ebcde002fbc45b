#pragma once
// The process's CPU time per iteration, as the counter cpu_ms, from its making to its end: on a
// busy machine the work done, where the wall time mostly shows the others' load. pool_ms is the
// part the compute pool's workers took (threads named by the set-up's pool): beside a session,
// what workers that yield after a loop take from the session's threads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace zorq::bench {

class CpuPerIteration {
 public:
  explicit CpuPerIteration(benchmark::State& s) : s_(s), start_(now()), pool_start_(pool_ms()) {}
  ~CpuPerIteration() {
    const double n = double(std::max<int64_t>(s_.iterations(), 1));
    s_.counters["cpu_ms"] = (now() - start_) / n;
    s_.counters["pool_ms"] = (pool_ms() - pool_start_) / n;
  }
  CpuPerIteration(const CpuPerIteration&) = delete;
  CpuPerIteration& operator=(const CpuPerIteration&) = delete;

 private:
  static double now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
  }
  // The run time the kernel counted for the pool's workers (schedstat's first field, in ns).
  static double pool_ms() {
    double total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("zorq-compute-", 0) != 0) continue;
      std::ifstream stat(e.path() / "schedstat");
      double ns = 0;
      if (stat >> ns) total += ns / 1e6;
    }
    return total;
  }
  benchmark::State& s_;
  double start_, pool_start_;
};

}  // namespace zorq::bench
