#pragma once
// Counter: per-class counts of the visible or the distinct tracked objects, sent when they
// change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/descriptor.h"
#include "core/json.h"
#include "nodes/logic/logic.h"
#include "runtime/registry.h"

namespace zorq::nodes {

class CounterState {
 public:
  CounterState(bool unique, ClassFilter filter) : unique_(unique), filter_(std::move(filter)) {}

  // The "count" event data when the counts changed (always for the first set), else none.
  // Error when unique counting meets a listed detection without a track id.
  std::optional<Json> update(const DetectionSet& set);

 private:
  bool unique_;
  ClassFilter filter_;
  std::map<std::string, std::unordered_set<uint64_t>> seen_;  // unique mode, the whole run
  std::optional<std::map<std::string, uint64_t>> last_;
};

NodeSpec logic_counter_spec();
runtime::NodeKind logic_counter_kind();

}  // namespace zorq::nodes
