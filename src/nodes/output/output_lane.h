#pragma once
// The thread an output block hands its slow work to (requests to a peer, writes to a disk), and
// the rule every output with a queue of its own follows (this lane, the MQTT link):
// - A lossless run (NodeContext::lossless: no source has a rate of its own) drops nothing. A
//   full queue makes the block wait for room, so the source waits for the slowest output as it
//   waits for the slowest block; at the end of input every queued job runs to its end, however
//   long each one takes.
// - In a live run a peer or a disk that stalls never holds up the line: the block queues
//   without waiting, a full queue drops the work and counts it, and at the end of input queued
//   work still goes out while it keeps moving.
// Either way a stop ends the block within about a second, and what never went out is counted
// and warned.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/node.h"

namespace zorq::nodes {

// What a stop of the run gives every output: this long for queued work, then this long for its
// thread to let go of the job it is in before the thread is left to end on its own.
inline constexpr std::chrono::milliseconds kOutputStopDrain{800};
inline constexpr std::chrono::milliseconds kOutputStopLetGo{200};
// Longest stretch a block waits on its output without looking at the run's stop flag.
inline constexpr std::chrono::milliseconds kOutputStopSlice{20};

// "1 event", "3 events".
std::string counted(uint64_t n, std::string_view one, std::string_view many);

// Waits with `lock` (the output queue's) held until `room()`: in a lossless run as long as it
// takes, woken by `changed` and looking at the run's stop flag every slice; in a live run not
// at all. False when there is no room, because the run is live or stopped or `gone()` (the
// output has ended): the caller drops the work and counts it.
template <class Room, class Gone>
bool wait_for_room(const runtime::NodeContext& ctx, std::unique_lock<std::mutex>& lock,
                   std::condition_variable& changed, Room&& room, Gone&& gone) {
  while (!room()) {
    if (!ctx.lossless() || ctx.stopped() || gone()) return false;
    changed.wait_for(lock, kOutputStopSlice);
  }
  return true;
}

// The end of input, with `lock` held: waits until `ended()`. A lossless run waits as long as
// that takes; a live run while `progress()` (a count of finished work) moves at least every
// `grace`; a stop of the run, before or meanwhile, gives it kOutputStopDrain from then. False
// when it gave up.
template <class Ended, class Progress>
bool wait_for_end(const runtime::NodeContext& ctx, std::unique_lock<std::mutex>& lock,
                  std::condition_variable& changed, std::chrono::milliseconds grace, Ended&& ended,
                  Progress&& progress) {
  using Steady = std::chrono::steady_clock;
  auto seen = progress();
  Steady::time_point moved = Steady::now();
  std::optional<Steady::time_point> stop_by;
  while (!ended()) {
    const Steady::time_point now = Steady::now();
    if (!stop_by && ctx.stopped()) stop_by = now + kOutputStopDrain;
    if (stop_by) {
      if (now >= *stop_by) return false;
    } else if (!ctx.lossless()) {
      if (const auto p = progress(); p != seen) {
        seen = p;
        moved = now;
      } else if (now - moved >= grace) {
        return false;
      }
    }
    changed.wait_for(lock, kOutputStopSlice);
  }
  return true;
}

class OutputLane {
 public:
  struct Options {
    std::string thread;   // the thread's name, e.g. "webhook:hook"
    std::string subject;  // the output as the warnings name it, e.g. "POST http://host:80"
    std::string item;     // what the counts count, one and many: "event", "events"
    std::string items;
    size_t capacity = 256;
    // A live run's end of input: queued work still goes out as long as one job finishes this
    // often.
    std::chrono::milliseconds end_grace{3000};
  };

  // What a job may ask while it runs on the lane's thread.
  class Worker {
   public:
    // True once the block is stopping: a job that waits on a peer should give up.
    virtual bool stopping() const = 0;
    // Waits for `wait`; false when the block stops or more work is queued first.
    virtual bool quiet_for(std::chrono::steady_clock::duration wait) = 0;

   protected:
    ~Worker() = default;
  };
  // Runs on the lane's thread, possibly after the block has ended: it owns what it uses. True
  // when its items went out, or failed on their own (the job says so itself); false when the
  // stop kept them from going out, which counts them as never sent. An exception ends the run
  // with its text, as the block's error.
  using Job = std::function<bool(Worker&)>;

  // Starts the thread; Error with the system's text when it cannot.
  OutputLane(const runtime::NodeContext& ctx, Options options);
  ~OutputLane();
  OutputLane(const OutputLane&) = delete;
  OutputLane& operator=(const OutputLane&) = delete;

  // Queues `job`, which carries `items` of what the lane counts. A full queue makes a lossless
  // run wait for room (wait_for_room); a live run drops the job, counts it and says so (a
  // warning, at most every 500 ms, with the count so far). False when the job was not queued:
  // dropped, refused for a stop (counted too), or the lane has failed (the run is ending).
  bool offer(runtime::NodeContext& ctx, Job job, uint64_t items = 1);
  // The block's end: the queued work runs as wait_for_end allows, then the thread is let go.
  // Items that never went out are counted, and the count is warned. `last`, when given, is
  // queued behind everything even on a full queue (closing a file) and counts nothing.
  void finish(runtime::NodeContext& ctx, Job last = {});

  struct State;

 private:
  // Ends the thread's work, waiting at most `wait`; the thread is let go when it is stuck.
  void end_thread(std::chrono::steady_clock::duration wait);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zorq::nodes
