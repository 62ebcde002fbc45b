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
  // The lock, taken away from the stall watch: its holder is a member that works the queues.
  const auto lock_state = [&] {
    std::unique_lock lock(s.mutex, std::defer_lock);
    const auto away = ctx.away();
    lock.lock();
    return lock;
  };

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
    // This thread only waits for the readers (and ticks meanwhile).
    std::unique_lock lock(s.mutex, std::defer_lock);
    const auto away = ctx.away();
    lock.lock();
    const auto over = [&] { return s.reading == 0 || s.failed.has_value(); };
    if (!tick) {
      s.changed.wait(lock, over);
    } else {
      while (!s.changed.wait_for(lock, tick->every, over)) tick->fn();
    }
  }
  if (s.failed) threads[*s.failed].join();  // raises what the reader raised
  for (auto& t : threads) t.join();
}

}  // namespace zorq::runtime
