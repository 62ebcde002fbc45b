#pragma once
// The thread an output block hands its slow work to (requests to a peer, writes to a disk), so
// a peer or a disk that stalls never holds up the line: the block queues without waiting, a full
// queue drops the work and counts it, and a stop ends the block within about a second.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/node.h"

namespace zorq::nodes {

// What a stop of the run gives every output: this long for queued work, then this long for its
// thread to let go of the job it is in before the thread is left to end on its own.
inline constexpr std::chrono::milliseconds kOutputStopDrain{800};
inline constexpr std::chrono::milliseconds kOutputStopLetGo{200};

class OutputLane {
 public:
  struct Options {
    std::string thread;   // the thread's name, e.g. "webhook:hook"
    std::string subject;  // the output as the warnings name it, e.g. "POST http://host:80"
    std::string items;    // what the counts count, plural: "events", "rows", "pictures"
    size_t capacity = 256;
    // At the end of input queued work still goes out as long as one job finishes this often.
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
  // Runs on the lane's thread, possibly after the block has ended: it owns what it uses. An
  // exception ends the run with its text, as the block's error.
  using Job = std::function<void(Worker&)>;

  // Starts the thread; Error with the system's text when it cannot.
  OutputLane(const runtime::NodeContext& ctx, Options options);
  ~OutputLane();
  OutputLane(const OutputLane&) = delete;
  OutputLane& operator=(const OutputLane&) = delete;

  // Queues `job`, which carries `items` of what the lane counts, without waiting. A full queue
  // drops it, counts it and says so (a warning, at most every 500 ms, with the count so far);
  // false then.
  bool offer(runtime::NodeContext& ctx, Job job, uint64_t items = 1);
  // The block's end. At the end of input the queued work still runs while it keeps moving; a
  // stop gives it about a second. What never ran is counted, and the count is warned. `last`,
  // when given, is queued behind everything even on a full queue (closing a file) and counts
  // nothing.
  void finish(runtime::NodeContext& ctx, Job last = {});

  struct State;

 private:
  // Ends the thread's work, waiting at most `wait`; the thread is let go when it is stuck.
  void end_thread(std::chrono::steady_clock::duration wait);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zorq::nodes
