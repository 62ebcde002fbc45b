/*
 * Keeps the application's one live graph run and renders single pictures on request. A start
 * parses the JSON, stops the previous run, checks the graph against the library's specs and hands
 * it to start_run; graph errors and failed starts leave as UiError. graph_mutex_ is held from the
 * old run's stop until the new one is in place, so parameter changes and commands wait meanwhile.
 * running_run takes no lock: it compares two atomic run numbers.
 */
#include "runtime/run_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/graph.h"
#include "core/graph_error.h"
#include "core/validate.h"

namespace zorq::runtime {

namespace {

constexpr std::string_view kKaggleKind = "source.kaggle";

Graph parse_or_reject(std::string_view json) {
  try {
    return parse_graph(json);
  } catch (const GraphError& e) {
    throw UiError::from_graph_error(e);
  }
}

std::vector<std::string> validate_or_reject(const Graph& graph, const NodeLibrary& library) {
  try {
    return validate_graph_against_registry(graph, library.specs());
  } catch (const GraphError& e) {
    throw UiError::from_graph_error(e);
  }
}

// Raises `value` to at least `to`.
void raise_to(std::atomic<uint64_t>& value, uint64_t to) {
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a number at
  // least as high: with 5 stored, a late call for 4 changes nothing.
  uint64_t seen = value.load();
  while (seen < to && !value.compare_exchange_weak(seen, to)) {
  }
}

}  // namespace

LiveRun::LiveRun() : live_(std::make_shared<ProbeFrames>()) {}

LiveRun::~LiveRun() { stop_graph(); }

uint64_t LiveRun::run_graph(const NodeLibrary& library, const RunGraphInputs& inputs, std::string_view json,
                        NumberedSink sink, const ThreadSpawner& spawner) {
  const Graph graph = parse_or_reject(json);

  std::optional<KaggleAuth> kaggle;
  const bool wants_kaggle =
      std::any_of(graph.nodes.begin(), graph.nodes.end(), [](const NodeInstance& n) { return n.kind == kKaggleKind; });
  // Read before graph_mutex_ is taken, so a slow store holds up neither the current run nor calls
  // on it.
  if (wants_kaggle && inputs.load_kaggle_credentials) {
    try {
      kaggle = inputs.load_kaggle_credentials();
    } catch (...) {
      kaggle.reset();  // a store that cannot be read holds nothing
    }
  }

  std::lock_guard graph_lock(graph_mutex_);
  if (graph_) {
    std::optional<RunningGraph> old = std::move(graph_);
    // A moved-from optional still counts as full; the reset is what empties graph_, and it stays
    // empty if a later step throws.
    graph_.reset();
    current_run_.store(0);
    old->stop();
  }
  const uint64_t number = ++runs_started_;
  // The end is marked before it is sent, so running_run never names a run whose end went out.
  EventSink numbered = [number, sink = std::move(sink), stopped = last_stopped_](const RuntimeEvent& e) {
    if (e.as<RuntimeEvent::Stopped>()) raise_to(*stopped, number);
    if (sink) sink(number, e);
  };

  RunOptions options = RunOptions::make();
  options.project = inputs.project;
  options.roots = inputs.roots;
  options.training = inputs.training;
  options.datasets = inputs.datasets;
  options.kaggle_auth = std::move(kaggle);
  options.preview_fps = 15.0f;
  options.preview_width = 640;
  options.tap_width = 320;
  options.start_ns = 0;
  options.lower_priority = true;
  options.clock = inputs.clock ? inputs.clock : system_clock();

  const std::vector<std::string> order = validate_or_reject(graph, library);
  std::optional<RunningGraph> run;
  try {
    run.emplace(start_run(graph, order, library, options, std::move(numbered), spawner));
  } catch (const std::exception& e) {
    throw UiError::from_error(e);
  }
  {
    // Reached only after a successful start; a failed one leaves the probes the earlier run's
    // frames.
    std::lock_guard live_lock(live_mutex_);
    live_ = run->probe_frames();
  }
  graph_ = std::move(run);
  current_run_.store(number);
  return number;
}

void LiveRun::stop_graph() {
  std::optional<RunningGraph> old;
  {
    std::lock_guard lock(graph_mutex_);
    old = std::move(graph_);
    graph_.reset();
    current_run_.store(0);
  }
  // The lock is already released, so is_running and set_node_param answer false at once instead of
  // waiting for the threads to end.
  if (old) old->stop();
}

bool LiveRun::set_node_param(std::string_view node, std::string_view key, const Json& value) {
  std::lock_guard lock(graph_mutex_);
  if (!graph_) return false;
  return graph_->set_param(node, key, value);
}

void LiveRun::node_command(std::string_view node, std::string command) {
  std::lock_guard lock(graph_mutex_);
  if (!graph_) throw Error("nothing is running");
  graph_->send_command(node, std::move(command));
}

std::shared_ptr<ProbeFrames> LiveRun::live() const {
  std::lock_guard lock(live_mutex_);
  return live_;
}

bool LiveRun::is_running() const {
  std::lock_guard lock(graph_mutex_);
  return graph_.has_value();
}

std::optional<uint64_t> LiveRun::running_run() const {
  const uint64_t run = current_run_.load();
  // A short run can send its end before run_graph stores its number: with 3 in both counters, 3 <=
  // 3 gives none.
  if (run == 0 || run <= last_stopped_->load()) return std::nullopt;
  return run;
}

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  // Negated so that NaN, for which `> 0` is false, lands here too.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  const double ns = seconds * 1e9;
  // Stays below 2^63, about 9.223e18: casting a double outside int64_t's range is undefined.
  if (ns >= 9.2e18) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

PictureResult grab_frame(const NodeLibrary& library, const GrabInputs& inputs, std::string_view json,
                         std::string_view node, std::optional<double> at_seconds) {
  const Graph graph = parse_or_reject(json);
  RunOptions options = RunOptions::make();
  options.project = inputs.project;
  options.roots = inputs.roots;
  options.datasets = inputs.datasets;
  options.preview_width = 1280;
  options.clock = inputs.clock ? inputs.clock : system_clock();
  const double at = at_seconds && *at_seconds > 0 ? *at_seconds : 0.0;
  const auto at_d = seconds_to_duration(at);
  const auto half = seconds_to_duration(at / 2);
  const auto base = std::chrono::nanoseconds(std::chrono::seconds(20));
  // Compares against the room left, since the sum itself could overflow: 60 s gives 20 + 30 = 50
  // s, a saturated half gives the maximum.
  const auto timeout = half > std::chrono::nanoseconds::max() - base ? std::chrono::nanoseconds::max() : base + half;
  try {
    return run_for_picture(graph, library, node, std::move(options), at_d, timeout);
  } catch (const std::exception& e) {
    throw UiError::from_error(e);
  }
}

}  // namespace zorq::runtime
