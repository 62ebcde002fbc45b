#include "runtime/arrival_order.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace zorq::runtime {

void read_in_arrival_order(NodeContext& ctx, const std::vector<std::string>& ports, const TakeFn& take,
                           const std::optional<Tick>& tick) {
  struct State {
    std::mutex mutex;  // held around take, tick and the counts below
    std::condition_variable changed;
    size_t reading = 0;
    std::optional<size_t> failed;  // the reader that raised first
  } s;
  // A reader waiting for the lock stays counted: it is not stuck, and away from the watch it
  // would let the others' waits pass for a standstill the moment the holder lets go.
  const auto lock_state = [&] { return std::unique_lock(s.mutex); };

  std::vector<NodeContext::Thread> threads;
  for (size_t i = 0; i < ports.size(); ++i) {
    const QueuePtr queue = ctx.optional_input(ports[i]);
    if (!queue) continue;
    const size_t reader = threads.size();
    ++s.reading;
    threads.push_back(ctx.start_thread(fmt::format("{}:{}", ports[i], ctx.node_id), [&, queue, i, reader] {
      const auto finish = [&](bool ok) {
        auto lock = lock_state();
        --s.reading;
        if (!ok && !s.failed) s.failed = reader;
        s.changed.notify_all();
      };
      try {
        while (std::optional<Packet> packet = queue->recv()) {
          auto lock = lock_state();
          take(i, std::move(*packet));
        }
      } catch (...) {
        finish(false);
        throw;
      }
      finish(true);
    }));
  }

  {
    // This thread waits for the readers away from the stall watch, and ticks meanwhile as a
    // member, busy like a reader that waits for the lock it holds.
    std::unique_lock lock(s.mutex, std::defer_lock);
    const auto over = [&] { return s.reading == 0 || s.failed.has_value(); };
    for (;;) {
      {
        const auto away = ctx.away();
        if (!lock.owns_lock()) lock.lock();
        if (!tick) {
          s.changed.wait(lock, over);
          break;
        }
        if (s.changed.wait_for(lock, tick->every, over)) break;
      }
      tick->fn();
    }
  }
  if (s.failed) threads[*s.failed].join();  // raises what the reader raised
  for (auto& t : threads) t.join();
}

}  // namespace zorq::runtime
