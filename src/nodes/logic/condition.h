#pragma once
// Condition (one event when a count rule has held for a while) and Rate Limit (every Nth
// message, at most so many per second).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/descriptor.h"
#include "core/json.h"
#include "nodes/logic/logic.h"
#include "runtime/clock.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// The rule of one Condition block over time; `now` comes from a monotonic clock.
class ConditionRule {
 public:
  ConditionRule(ClassFilter filter, std::string op, uint64_t threshold, std::chrono::nanoseconds hold,
                std::chrono::nanoseconds cooldown)
      : filter_(std::move(filter)), op_(std::move(op)), threshold_(threshold), hold_(hold), cooldown_(cooldown) {}

  // The event data when this set fires, else none.
  std::optional<Json> update(const DetectionSet& set, runtime::SteadyTime now);

 private:
  ClassFilter filter_;
  std::string op_;
  uint64_t threshold_;
  std::chrono::nanoseconds hold_;
  std::chrono::nanoseconds cooldown_;
  std::optional<runtime::SteadyTime> holding_since_;
  std::optional<runtime::SteadyTime> last_event_;
  bool fired_ = false;
};

// The decision of Rate Limit for each message, in arrival order.
class ThrottleGate {
 public:
  // Every message counts, dropped ones too; `every_n` below 1 counts as 1, `max_per_second`
  // 0 or less as no limit.
  bool pass(int64_t every_n, double max_per_second, runtime::SteadyTime now);

 private:
  uint64_t count_ = 0;
  std::optional<runtime::SteadyTime> last_pass_;
};

NodeSpec logic_condition_spec();
runtime::NodeKind logic_condition_kind();

NodeSpec logic_throttle_spec();
runtime::NodeKind logic_throttle_kind();

}  // namespace zorq::nodes
