#include "nodes/output/output_lane.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "runtime/run.h"

namespace zorq::nodes {

using Steady = std::chrono::steady_clock;

std::string counted(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

struct OutputLane::State final : OutputLane::Worker {
  struct Entry {
    Job job;
    uint64_t items = 1;
  };

  State(const runtime::NodeContext& ctx, Options o)
      : options(std::move(o)), node(ctx.node_id), shared(ctx.shared) {}

  bool stopping() const override {
    std::lock_guard lock(mutex);
    return stop;
  }
  bool quiet_for(Steady::duration wait) override {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, wait, [&] { return stop || !queue.empty(); });
  }

  void serve() {
    for (;;) {
      Entry entry;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || closing || !queue.empty(); });
        if (stop || queue.empty()) break;
        entry = std::move(queue.front());
        queue.pop_front();
      }
      bool went_out = false;
      try {
        went_out = entry.job(*this);
      } catch (const std::exception& e) {
        {
          std::lock_guard lock(mutex);
          failed = true;
          queue.clear();
        }
        runtime::record_node_error(*shared, node, error_text(e));
        break;
      }
      {
        std::lock_guard lock(mutex);
        ++jobs_done;
        if (went_out) sent += entry.items;
      }
      changed.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  const Options options;
  const std::string node;
  const std::shared_ptr<runtime::RunShared> shared;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> queue;
  bool closing = false;
  bool stop = false;
  bool ended = false;
  bool failed = false;
  uint64_t jobs_done = 0;
  uint64_t taken = 0;    // items queued
  uint64_t refused = 0;  // items not queued: a full queue of a live run, or a stop
  uint64_t sent = 0;     // items of finished jobs that went out (or failed on their own)
};

OutputLane::OutputLane(const runtime::NodeContext& ctx, Options options)
    : state_(std::make_shared<State>(ctx, std::move(options))) {
  try {
    thread_ = runtime::spawn_named_thread(state_->options.thread, [state = state_] { state->serve(); });
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

OutputLane::~OutputLane() { end_thread(kOutputStopLetGo); }

bool OutputLane::offer(runtime::NodeContext& ctx, Job job, uint64_t items) {
  State& s = *state_;
  uint64_t dropped;
  {
    std::unique_lock lock(s.mutex);
    const auto room = [&] { return s.queue.size() < s.options.capacity; };
    const auto gone = [&] { return s.failed || s.stop; };
    if (gone()) return false;  // the run is ending anyway
    if (wait_for_room(ctx, lock, s.changed, room, gone)) {
      s.queue.push_back({std::move(job), items});
      s.taken += items;
      s.changed.notify_all();
      return true;
    }
    if (s.failed) return false;
    s.refused += items;
    // What a stop refuses is in the final count; only a live run is behind.
    if (ctx.lossless() || ctx.stopped()) return false;
    dropped = s.refused;
  }
  ctx.status_line(fmt::format("{} is behind: {} dropped so far", s.options.subject,
                              counted(dropped, s.options.item, s.options.items)),
                  runtime::LogLevel::Warn);
  return false;
}

void OutputLane::finish(runtime::NodeContext& ctx, Job last) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    if (last && !s.failed && !s.stop) s.queue.push_back({std::move(last), 0});
    s.closing = true;
    s.changed.notify_all();
    wait_for_end(ctx, lock, s.changed, s.options.end_grace, [&] { return s.ended; }, [&] { return s.jobs_done; });
  }
  end_thread(kOutputStopLetGo);
  std::lock_guard lock(s.mutex);
  // Whatever did not finish going out by now never went out: queued, cut short by the stop,
  // or still stuck in the job that was let go.
  const uint64_t total = s.taken + s.refused;
  if (const uint64_t dropped = total - s.sent; dropped > 0 && !s.failed)
    ctx.log_warn(fmt::format("{}: {} of {} dropped", s.options.subject, dropped,
                             counted(total, s.options.item, s.options.items)));
}

void OutputLane::end_thread(Steady::duration wait) {
  if (!thread_.joinable()) return;
  State& s = *state_;
  bool ended;
  std::deque<State::Entry> never_run;  // let go outside the lock: a job may own a file to close
  {
    std::unique_lock lock(s.mutex);
    s.stop = true;
    never_run.swap(s.queue);
    s.changed.notify_all();
    ended = s.changed.wait_for(lock, wait, [&] { return s.ended; });
  }
  // A thread stuck in a write or a request keeps the state it shares and ends on its own.
  if (ended)
    thread_.join();
  else
    thread_.detach();
}

}  // namespace zorq::nodes
