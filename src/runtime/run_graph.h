#pragma once
// The cores of the graph commands: the one live run of the application (run_graph,
// stop_graph, set_node_param, node_command, the probes' frames) and grab_frame's picture.
// The command layer resolves the project's folders and wraps these thinly.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "runtime/picture_run.h"
#include "runtime/registry.h"
#include "runtime/run.h"
#include "runtime/types.h"
#include "runtime/ui_error.h"

namespace zorq::runtime {

// What run_graph needs from the application, resolved by the caller (under its paths lock).
struct RunGraphInputs {
  std::filesystem::path project = ".";
  std::vector<std::filesystem::path> roots;
  std::optional<TrainingSetup> training;  // none when the training tools are missing
  std::optional<std::filesystem::path> datasets;
  // Reads the stored dataset-hub credentials; called only for a graph with a "source.kaggle"
  // block. Empty or failing: none.
  std::function<std::optional<KaggleAuth>()> load_kaggle_credentials;
  // The clock of the run (tests drive it by hand).
  std::shared_ptr<RunClock> clock = system_clock();
};

// Receives the events of one run together with that run's number.
using NumberedSink = std::function<void(uint64_t run, const RuntimeEvent&)>;

// The application's live run: at most one graph runs at a time. The probes read the frames
// of the last started run, also after it stopped. Every start gets the next run number
// (1, 2, ...), also one that fails, so numbers are never reused.
class LiveRun {
 public:
  LiveRun();
  ~LiveRun();  // stops a run still going
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // Parses, stops the previous run, validates and starts the graph; returns its number once
  // its threads run. Throws UiError: a document that is not a graph leaves the previous run
  // alone; any later failure leaves nothing running.
  uint64_t run_graph(const NodeLibrary& library, const RunGraphInputs& inputs, std::string_view json, NumberedSink sink,
                 const ThreadSpawner& spawner = {});
  // Takes the run out and stops it (waits for its threads); nothing when nothing runs.
  void stop_graph();
  // False when nothing runs; else RunningGraph::set_param (throws Error).
  bool set_node_param(std::string_view node, std::string_view key, const Json& value);
  // Error "nothing is running", or RunningGraph::send_command's error.
  void node_command(std::string_view node, std::string command);
  // The probe frames of the last started run (an empty map before the first).
  std::shared_ptr<ProbeFrames> live() const;
  bool is_running() const;
  // The number of the run whose "stopped" event has not been sent yet, or none. Once it
  // answers a number, that run's "stopped" event is sent after the answer was taken. Never
  // waits for a start or a stop in progress.
  std::optional<uint64_t> running_run() const;

 private:
  mutable std::mutex graph_mutex_;
  std::optional<RunningGraph> graph_;
  mutable std::mutex live_mutex_;  // taken only while graph_mutex_ is held or alone, never the other way
  std::shared_ptr<ProbeFrames> live_;
  uint64_t runs_started_ = 0;                // under graph_mutex_
  std::atomic<uint64_t> current_run_{0};     // the number of graph_, 0 while none
  // The highest run number whose "stopped" event is being sent, raised before it is sent.
  std::shared_ptr<std::atomic<uint64_t>> last_stopped_ = std::make_shared<std::atomic<uint64_t>>(0);
};

struct GrabInputs {
  std::filesystem::path project = ".";
  std::vector<std::filesystem::path> roots;
  std::optional<std::filesystem::path> datasets;
  std::shared_ptr<RunClock> clock = system_clock();
};

// grab_frame's picture: the block that feeds `node`, at media time `at_seconds` (when given
// and above 0), within 20 s plus half that time. Throws UiError.
PictureResult grab_frame(const NodeLibrary& library, const GrabInputs& inputs, std::string_view json,
                         std::string_view node, std::optional<double> at_seconds);

// Seconds as a duration, saturating (NaN and negatives give 0).
std::chrono::nanoseconds seconds_to_duration(double seconds);

}  // namespace zorq::runtime
