#pragma once
// The time source of media waits and deadlines, injectable so that tests never sleep.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace zorq::media {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Waits `d`, looking at `stop` (when given) every 100 ms; true when `stop` ended the wait.
  virtual bool sleep_for(duration d, const std::function<bool()>& stop) = 0;
};

// The monotonic clock of the machine.
Clock& steady_clock();

// A clock that moves only when told to: every now() first adds `step` (so a deadline
// loop that polls it runs out after a bounded number of polls), and sleep_for adds the
// requested time at once and records it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(duration step = duration::zero()) : step_(step.count()) {}

  time_point now() override;
  bool sleep_for(duration d, const std::function<bool()>& stop) override;

  void advance(duration d) { now_ += d.count(); }
  void set_step(duration step) { step_ = step.count(); }
  std::vector<duration> sleeps() const;

 private:
  std::atomic<duration::rep> now_{0};
  std::atomic<duration::rep> step_;
  mutable std::mutex mutex_;
  std::vector<duration> sleeps_;
};

}  // namespace zorq::media
