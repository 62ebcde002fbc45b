#pragma once
// Long work of a block on one frame or job that ends early when the block's run stops.
#include <optional>
#include <type_traits>

#include "core/stop_check.h"
#include "runtime/node.h"

namespace zorq::runtime {

// The run's stop as a check for the layers below the runtime.
inline StopCheck stop_check(const NodeContext& ctx) { return StopCheck(ctx.shared->stop); }

// Runs work(stop_check(ctx)): its result, or none when the run's stop ended it early (work
// that gives nothing: true, or false then). The block then lets its frame go unfinished; the
// stop is no error of the run. Stopped while the run goes on is an error like any other.
template <class Work>
auto stoppable(const NodeContext& ctx, Work&& work) {
  using Result = decltype(work(StopCheck()));
  try {
    if constexpr (std::is_void_v<Result>) {
      work(stop_check(ctx));
      return true;
    } else {
      return std::optional<Result>(work(stop_check(ctx)));
    }
  } catch (const Stopped&) {
    if (!ctx.stopped()) throw;
    if constexpr (std::is_void_v<Result>)
      return false;
    else
      return std::optional<Result>();
  }
}

}  // namespace zorq::runtime
