#pragma once
// Long work of a block on one frame or job that ends early when the block's run stops.
#include <optional>
#include <utility>

#include "core/stop_check.h"
#include "runtime/node.h"

namespace zorq::runtime {

// The run's stop as a check for the layers below the runtime.
inline StopCheck stop_check(const NodeContext& ctx) { return StopCheck(ctx.shared->stop); }

// What work(stop_check(ctx)) gives, or none when the run's stop ended it early: the block
// then lets its frame go unfinished, and the stop is no error of the run. Stopped while
// the run goes on is an error like any other.
template <class Work>
auto stoppable(const NodeContext& ctx, Work&& work) -> std::optional<decltype(work(StopCheck()))> {
  try {
    return std::forward<Work>(work)(stop_check(ctx));
  } catch (const Stopped&) {
    if (!ctx.stopped()) throw;
    return std::nullopt;
  }
}

}  // namespace zorq::runtime
