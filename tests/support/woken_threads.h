#pragma once
// How many of this process's other threads some work woke: threads whose processor time (the
// kernel's schedstat) grew across it. A sleeping pool worker's time stands still; a woken one's
// grows while it works and while it yields before it sleeps again.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace zorq::test {

// Processor time in ns of every thread of this process but the caller.
inline std::map<long, unsigned long long> thread_times() {
  const long self = ::syscall(SYS_gettid);
  std::map<long, unsigned long long> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const long tid = std::stol(e.path().filename().string());
    std::ifstream stat(e.path() / "schedstat");
    unsigned long long ns = 0;
    if (tid != self && stat >> ns) out[tid] = ns;
  }
  return out;
}

// The threads' times once no thread's time has moved for 20 ms (polled, up to 20 s).
inline std::map<long, unsigned long long> quiet_thread_times() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  auto last = thread_times();
  auto still_since = Clock::now();
  while (Clock::now() < deadline && Clock::now() - still_since < std::chrono::milliseconds(20)) {
    std::this_thread::yield();
    auto now = thread_times();
    if (now != last) {
      last = std::move(now);
      still_since = Clock::now();
    }
  }
  return last;
}

// Runs `work` on this thread `tries` times, each from a quiet process; the fewest threads any
// run woke (another thread's chance wake-up never counts against the work).
inline size_t fewest_threads_woken(const std::function<void()>& work, int tries = 5) {
  size_t fewest = SIZE_MAX;
  for (int t = 0; t < tries; ++t) {
    const auto before = quiet_thread_times();
    work();
    const auto after = quiet_thread_times();
    size_t woken = 0;
    for (const auto& [tid, ns] : after) {
      const auto it = before.find(tid);
      if (it == before.end() || it->second != ns) ++woken;
    }
    fewest = std::min(fewest, woken);
  }
  return fewest;
}

}  // namespace zorq::test
