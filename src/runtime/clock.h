#pragma once
// Time as a run sees it: the steady clock in the product, a hand-driven clock in tests, so
// that rate limits, the monitor's ticks and time-outs can be checked without sleeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zorq::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;

// A wake-up call that a waiter combines with a deadline. A notice given while nobody waits
// is kept for the next wait.
class Wakeup {
 public:
  void notify();

 private:
  friend class SystemClock;
  friend class ManualClock;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool notified_ = false;
};

class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual SteadyTime now() const = 0;
  // Waits until `deadline` has come or `wake` (may be null) is notified; true when woken by
  // the notice (which is then used up).
  virtual bool wait_until(SteadyTime deadline, Wakeup* wake) = 0;
};

// The process's steady clock (one shared instance).
std::shared_ptr<RunClock> system_clock();

// A clock that moves only when told to.
class ManualClock final : public RunClock {
 public:
  explicit ManualClock(SteadyTime start = SteadyTime{} + std::chrono::hours(1));

  SteadyTime now() const override;
  bool wait_until(SteadyTime deadline, Wakeup* wake) override;

  // Moves the time on and wakes every waiter whose deadline has come.
  void advance(std::chrono::nanoseconds step);
  // Threads waiting for a deadline that has not come yet.
  size_t pending_waiters() const;
  // Waits (in real time, at most `limit`) until at least n threads wait for a deadline that
  // has not come yet; true when they do.
  bool wait_for_waiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Waiter {
    Wakeup* wake;
    SteadyTime deadline;
  };
  size_t pending_locked() const;

  // The time is atomic so that a waiter reads it under its own lock only.
  std::atomic<SteadyTime::rep> now_;
  mutable std::mutex mutex_;  // guards waiters_
  mutable std::condition_variable waiters_changed_;
  std::vector<Waiter*> waiters_;
};

}  // namespace zorq::runtime
