#pragma once
// Several inputs of one block read at once, their packets handed to the block in the order they
// arrive. Each input waits in its own queue on a thread of the block's own, so no input is left
// unread while the block waits on another, and every wait counts in the run's stall watch: a
// block that looked at its inputs in turn and slept in between would never be seen waiting,
// and no standstill anywhere in the run would be ended.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/packet.h"
#include "runtime/node.h"

namespace zorq::runtime {

// What the block does with a packet of `ports[input]`; Progress packets come too, on the
// inputs whose queue takes them.
using TakeFn = std::function<void(size_t input, Packet&& packet)>;

// Work between packets (status lines, a live time-out), every `every` until the inputs end.
struct Tick {
  std::chrono::nanoseconds every{};
  std::function<void()> fn;
};

// Reads the connected ones of `ports` until every one has ended (or the run stopped), calling
// `take` and `tick` under one lock, so the block's state needs none of its own. Neither may
// wait in one of the run's queues (send): a reader waiting for the lock counts as busy in the
// stall watch, as it goes on the moment the holder is done. Raises what `take` or `tick`
// raised, the run then stopping.
void read_in_arrival_order(NodeContext& ctx, const std::vector<std::string>& ports, const TakeFn& take,
                           const std::optional<Tick>& tick = std::nullopt);

}  // namespace zorq::runtime
