#pragma once
// How long work on one picture or job learns that its run has stopped, in the layers that
// cannot see the runtime: it asks a StopCheck between rounds and ends with Stopped.
#include <atomic>
#include <functional>
#include <utility>

#include "core/error.h"

namespace zorq {

// Long work that found its stop check set ends with this: unfinished on purpose, no failure.
class Stopped : public Error {
 public:
  Stopped() : Error("stopped") {}
};

// Whether the work under way should end early; an empty check never says so. Work asks it
// between rounds or rows of work, never per pixel. A loop on the compute pool may ask it from
// several threads at once, so what it calls must allow that.
class StopCheck {
 public:
  StopCheck() = default;
  // Stopped once the flag is set; the flag outlives the check.
  explicit StopCheck(const std::atomic<bool>& flag)
      : test_([&flag] { return flag.load(std::memory_order_relaxed); }) {}
  explicit StopCheck(std::function<bool()> test) : test_(std::move(test)) {}

  bool stopped() const { return test_ && test_(); }
  // Throws Stopped when stopped().
  void check() const {
    if (stopped()) throw Stopped();
  }

 private:
  std::function<bool()> test_;
};

}  // namespace zorq
