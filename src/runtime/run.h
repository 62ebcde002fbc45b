#pragma once
// Starting a validated graph (one "node:{}" thread per block, "tap:{}" threads for previews,
// one "monitor" thread) and taking it down again.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/graph.h"
#include "core/json.h"
#include "runtime/params.h"
#include "runtime/registry.h"
#include "runtime/types.h"

namespace zorq::runtime {

// Starts a thread that runs `body` under `name` (the system keeps at most 15 bytes of it).
// Throws std::system_error when the thread cannot be made.
using ThreadSpawner = std::function<std::thread(const std::string& name, std::function<void()> body)>;
std::thread spawn_named_thread(const std::string& name, std::function<void()> body);

// Called with the thread's name and the text when a thread of a run meets a programming
// error (zorq::Bug); the application writes its crash report from it.
using BugReporter = std::function<void(const std::string& thread, const std::string& text)>;
void set_bug_reporter(BugReporter reporter);

// Keeps the run's first error (secrets taken out; it is logged as well), sets the stop flag
// and closes every queue.
void record_node_error(RunShared& shared, const std::string& node, const std::string& text);

// The handle of a started run. Dropping it stops the run.
class RunningGraph {
 public:
  RunningGraph(RunningGraph&& other) noexcept;
  RunningGraph& operator=(RunningGraph&& other) noexcept;
  RunningGraph(const RunningGraph&) = delete;
  RunningGraph& operator=(const RunningGraph&) = delete;
  ~RunningGraph();

  // Sets the stop flag, lets go of what the queues hold (counted as not processed), closes
  // every queue and waits for every thread. Safe to call again.
  void stop();
  // True when every node and tap thread has ended.
  bool all_finished() const;
  // NodeParams::set of the block; Error "node `{}` is not part of the running graph".
  bool set_param(std::string_view node, std::string_view key, const Json& value);
  // Puts a text in the block's mailbox; same error for an unknown block.
  void send_command(std::string_view node, std::string text);

  const std::shared_ptr<RunShared>& shared() const noexcept { return shared_; }
  std::shared_ptr<ProbeFrames> probe_frames() const { return shared_->probe_frames; }

 private:
  friend RunningGraph start_run(const Graph&, const std::vector<std::string>&, const NodeLibrary&,
                                const RunOptions&, EventSink, const ThreadSpawner&);
  explicit RunningGraph(std::shared_ptr<RunShared> shared);

  std::vector<std::thread> threads_;  // node threads in execution order, then taps
  std::shared_ptr<RunShared> shared_;
  // Every block input's queue with the status of its block.
  std::vector<std::pair<std::shared_ptr<FrameQueue>, std::shared_ptr<NodeStatus>>> inputs_;
  std::map<std::string, NodeParams, std::less<>> params_;
  std::optional<std::thread> monitor_;
  std::shared_ptr<std::atomic<size_t>> running_;  // node and tap threads not yet ended
};

// Starts a graph that passed validation, with its execution order. Throws Error for a
// failing preflight hook ("preparing {} nodes") or a thread that cannot be made ("could not
// spawn node thread"); threads already started are then stopped and joined.
RunningGraph start_run(const Graph& graph, const std::vector<std::string>& order, const NodeLibrary& library,
                       const RunOptions& options, EventSink sink, const ThreadSpawner& spawner = {});

}  // namespace zorq::runtime
