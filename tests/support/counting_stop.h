#pragma once
// A stop check for the tests of long work: it counts how often it is asked and says "stop"
// from its k-th call on, so a test sees how far the work went before it ended.
#include <atomic>
#include <cstddef>

#include "core/stop_check.h"

namespace zorq::test {

class CountingStop {
 public:
  // Stops from call `stop_at` on; 0 never stops.
  explicit CountingStop(size_t stop_at = 0) : stop_at_(stop_at) {}
  CountingStop(const CountingStop&) = delete;
  CountingStop& operator=(const CountingStop&) = delete;

  // Valid while this object lives. Safe to ask from several threads.
  StopCheck check() {
    return StopCheck([this] {
      const size_t n = calls_.fetch_add(1) + 1;
      return stop_at_ > 0 && n >= stop_at_;
    });
  }
  size_t calls() const { return calls_.load(); }

 private:
  const size_t stop_at_;
  std::atomic<size_t> calls_{0};
};

}  // namespace zorq::test
