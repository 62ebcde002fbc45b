/*
 * Implements a real time source that sleeps in slices of at most 100 ms so a stop request is seen
 * early, and a manual one whose sleeps return at once after moving its time.
 */
#include "media/clock.h"

#include <algorithm>
#include <thread>

namespace zorq::media {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }

  bool sleep_for(duration d, const std::function<bool()>& stop) override {
    const auto end = now() + d;
    while (true) {
      if (stop && stop()) return true;
      const auto left = end - now();
      if (left <= duration::zero()) break;
      std::this_thread::sleep_for(std::min<duration>(left, std::chrono::milliseconds(100)));
    }
    return stop && stop();
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

Clock::time_point ManualClock::now() {
  // fetch_add returns the value before the addition, so the step is added again: from 0 with step
  // 5, the call returns 5.
  const auto s = step_.load();
  return time_point(duration(now_.fetch_add(s) + s));
}

bool ManualClock::sleep_for(duration d, const std::function<bool()>& stop) {
  if (stop && stop()) return true;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
  }
  now_ += d.count();
  return stop && stop();
}

std::vector<Clock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace zorq::media
