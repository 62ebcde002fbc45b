#pragma once
// Block kinds that exist only in these tests, a sink that records a run's events, and small
// helpers for building graphs and waiting on conditions.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/graph.h"
#include "runtime/node.h"
#include "runtime/registry.h"
#include "runtime/run.h"
#include "runtime/types.h"

namespace zorq::runtime::test {

using namespace std::chrono_literals;

// Generous: only reached when something is broken.
constexpr auto kDeadline = std::chrono::seconds(20);

// Waits until `cond` holds (checking between yields) or the deadline passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::steady_clock::duration limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Records every event of a run, in arrival order.
class RecordingSink {
 public:
  EventSink sink();
  std::vector<RuntimeEvent> events() const;
  // Waits until an event satisfies `pred`; true when one did.
  bool wait_for(const std::function<bool(const RuntimeEvent&)>& pred, std::chrono::seconds limit = kDeadline) const;
  bool wait_stopped() const;
  std::optional<RuntimeEvent::Stopped> stopped() const;
  std::vector<RuntimeEvent::Log> logs(const std::string& node = "") const;
  std::vector<RuntimeEvent::Preview> previews(const std::string& node = "") const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RuntimeEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the test blocks saw, by node id.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<Frame>> frames;
  std::map<std::string, std::vector<std::pair<Frame, std::optional<Frame>>>> pairs;
  std::map<std::string, std::vector<Json>> values;
  std::map<std::string, std::vector<RunOptions>> options;  // what each factory was given
  std::map<std::string, std::string> thread_names;

  void add_frame(const std::string& node, const Frame& f);
  std::vector<Frame> frames_of(const std::string& node);
  size_t count(const std::string& node);
  bool wait_count(const std::string& node, size_t n);
};

// A gate that a test opens one step at a time.
class Gate {
 public:
  void open(size_t steps = 1);
  void close_for_good();  // every wait returns false from now on
  // Waits for a step; false once closed for good or the run stopped.
  bool pass(const NodeContext& ctx);
  size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t steps_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
};

// The test kinds, all sharing one Seen:
//  test.source  frames "out" (Frame), "events" (Event). Params: count (integer), width,
//               height (integer), gray16 (bool), gated (bool: one frame per Gate step),
//               media_step_ns (integer, 0: no media time).
//  test.pass    in "in" -> out "out"; drop_every (integer: pass only seq % n == 0; 0 = all),
//               gain (number, hot; sent as an event {"gain": ..} per frame on "events").
//  test.sink    in "in" (and "aux"); records frames; gated (bool: waits on the Gate per frame);
//               take (integer: returns after that many packets; 0 = until the input ends).
//  test.raw     in "frames" (in raw16_inputs) -> records frames.
//  test.fail    in "in" (optional); when ("build", "run", "bug", "bug_build", "nested",
//               "out_of_memory", "first_frame", "after_end");
//               message (text).
//  test.pair    in "a", "b" -> out "out"; pairing ("same frame" | "latest"); records pairs.
//  test.detect  in "in" -> out "frames", "detections"; one box per frame.
//  test.kaggle  kind id "source.kaggle" with one frame output: records its options.
//  test.live    like test.source but is_live.
//  test.preflight like test.sink; preflight fails when any block's param "bad" is true.
struct World {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  NodeLibrary library;
  World();
};

// Builds a graph document in code.
struct GraphBuilder {
  Graph graph;
  GraphBuilder();
  GraphBuilder& node(const std::string& id, const std::string& kind, Json params = Json::object(),
                     bool preview = false, std::optional<std::string> preview_port = std::nullopt);
  GraphBuilder& edge(const std::string& from, const std::string& from_port, const std::string& to,
                     const std::string& to_port);
  // Validates against the library and starts.
  RunningGraph start(const NodeLibrary& library, const RunOptions& options, EventSink sink,
                     const ThreadSpawner& spawner = {}) const;
  std::string json() const;
};

Frame test_frame(const std::string& source, uint64_t seq, uint32_t w = 4, uint32_t h = 2);

}  // namespace zorq::runtime::test
