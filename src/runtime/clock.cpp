/*
 * Implements waiting for a deadline or a notice, on real time and on a clock moved by hand. Both
 * clocks sleep on the Wakeup's own condition variable and clear its flag on return, so one notice
 * ends one wait. The manual clock also keeps a list of its waiters, so that advancing can wake
 * them and tests can count them.
 */
#include "runtime/clock.h"

#include <algorithm>
#include <thread>

namespace zorq::runtime {

void Wakeup::notify() {
  {
    // Setting the flag under the lock keeps a notice from slipping in between a waiter's check and
    // its sleep.
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  cv_.notify_all();
}

class SystemClock final : public RunClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }

  bool wait_until(SteadyTime deadline, Wakeup* wake) override {
    if (!wake) {
      std::this_thread::sleep_until(deadline);
      return false;
    }
    std::unique_lock lock(wake->mutex_);
    wake->cv_.wait_until(lock, deadline, [&] { return wake->notified_; });
    // A notice that is present when the deadline passes still counts as woken.
    const bool woken = wake->notified_;
    wake->notified_ = false;
    return woken;
  }
};

std::shared_ptr<RunClock> system_clock() {
  static const std::shared_ptr<RunClock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(SteadyTime start) : now_(start.time_since_epoch().count()) {}

SteadyTime ManualClock::now() const { return SteadyTime(SteadyTime::duration(now_.load())); }

bool ManualClock::wait_until(SteadyTime deadline, Wakeup* wake) {
  Wakeup local;
  // Without a caller's Wakeup, a local one gives advance() something to signal.
  Wakeup* w = wake ? wake : &local;
  Waiter me{w, deadline};
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(&me);
  }
  waiters_changed_.notify_all();
  bool woken = false;
  {
    // advance() stores the time before it takes this lock to notify, so checking the time
    // under this lock never misses a step.
    std::unique_lock lock(w->mutex_);
    while (!w->notified_ && now() < deadline) w->cv_.wait(lock);
    woken = w->notified_;
    w->notified_ = false;
  }
  {
    std::lock_guard lock(mutex_);
    // The entry points into this stack frame, so it must leave the list before the function
    // returns.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  }
  waiters_changed_.notify_all();
  return woken;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  {
    // Waiters leave the list under this lock, so every Wakeup named here is still alive.
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<SteadyTime::duration>(step).count();
    for (auto* w : waiters_) {
      // The lock order is mutex_, then the Wakeup's; wait_until never holds both, so the two
      // cannot deadlock.
      std::lock_guard wl(w->wake->mutex_);
      w->wake->cv_.notify_all();
    }
  }
  waiters_changed_.notify_all();
}

size_t ManualClock::pending_locked() const {
  // A waiter whose deadline has come may still be listed until its thread runs. With a deadline of
  // 10 s and the time at 10 s it is no longer counted.
  return size_t(std::count_if(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->deadline > now(); }));
}

size_t ManualClock::pending_waiters() const {
  std::lock_guard lock(mutex_);
  return pending_locked();
}

bool ManualClock::wait_for_waiters(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return waiters_changed_.wait_for(lock, limit, [&] { return pending_locked() >= n; });
}

}  // namespace zorq::runtime
