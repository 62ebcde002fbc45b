#include "runtime/run.h"


#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/redact.h"
#include "core/stop_check.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "runtime/build_context.h"
#include "runtime/monitor.h"
#include "runtime/node.h"

namespace zorq::runtime {

namespace {

// The only kind that may see the dataset-hub credentials.
constexpr std::string_view kKaggleKind = "source.kaggle";

std::mutex& bug_mutex() {
  static std::mutex m;
  return m;
}

BugReporter& bug_reporter() {
  static BugReporter r;
  return r;
}

void report_bug(const std::string& thread, const std::string& text) {
  logger("zorq_runtime::node")->error("programming error on thread {}: {}", thread, text);
  BugReporter reporter;
  {
    std::lock_guard lock(bug_mutex());
    reporter = bug_reporter();
  }
  if (!reporter) return;
  try {
    reporter(thread, text);
  } catch (...) {
    // the report is best effort; the run goes on being taken down
  }
}

// Every build error reaches the log, since only the first error of a run reaches the editor;
// of the errors of running blocks only the first one does (the later ones mostly follow from
// the stop it caused).
void record_error(RunShared& shared, const std::string& node, const std::string& text, bool building) {
  const std::string clean = redact_secrets(text);
  const bool first = shared.set_first_error(node, clean);
  if (building) {
    logger("zorq_runtime::node")->warn("build failed: {} node={}", clean, node);
  } else if (first) {
    logger("zorq_runtime::node")->warn("run failed: {} node={}", clean, node);
  }
  shared.stop.store(true);
  for (const auto& q : shared.queues) q->close();
  shared.notify_closing();
}

RunOptions options_for(const NodeKind& kind, const RunOptions& options) {
  RunOptions copy = options;
  if (kind.spec.kind != kKaggleKind) copy.kaggle_auth.reset();
  return copy;
}

struct NodeThreadItems {
  RunOptions options;
  NodeInstance node;
  std::shared_ptr<const NodeSpec> spec;
  std::shared_ptr<NodeContext> ctx;
  std::shared_ptr<DetectionServices> services;
  NodeParams params;
  NodeFactory build;
  StallWatch::Member member;
};

// The whole life of a block's thread. Whatever happens inside, the block's outputs are
// released and it is marked finished, so downstream blocks end and a stop always returns.
// Its inputs are closed too: the blocks feeding it learn that nobody listens any more (their
// sends are refused) instead of waiting forever on a queue nobody drains.
void node_thread_main(NodeThreadItems& items) {
  NodeContext& ctx = *items.ctx;
  struct Epilogue {
    NodeThreadItems& items;
    ~Epilogue() {
      NodeContext& ctx = *items.ctx;
      for (auto& [port, queue] : ctx.inputs) queue->close();
      for (auto& [port, queues] : ctx.outputs) {
        for (auto& q : queues) q->release_producer();
      }
      items.member.release();
      ctx.status->finished.store(true, std::memory_order_release);
      ctx.shared->notify_closing();
    }
  } epilogue{items};

  items.member.bind_to_this_thread();
  bool building = true;
  try {
    if (items.options.lower_priority) lower_thread_priority();
    BuildContext build_ctx = BuildContext::make(items.node, *items.spec, items.options);
    build_ctx.sink = ctx.sink;
    build_ctx.detection_services = items.services;
    build_ctx.params = items.params;
    std::unique_ptr<Node> block = items.build ? items.build(build_ctx) : nullptr;
    if (!block) throw Bug(fmt::format("node kind `{}` built no block", items.spec->kind));
    building = false;
    block->run(ctx);
  } catch (const Stopped&) {
    // Long work that met the run's stop ended early on purpose: no failure of the run.
    if (!ctx.stopped()) record_error(*ctx.shared, ctx.node_id, "stopped", building);
  } catch (const Bug& bug) {
    report_bug("node:" + ctx.node_id, bug.what());
    record_error(*ctx.shared, ctx.node_id, bug.what(), building);
  } catch (const std::exception& e) {
    record_error(*ctx.shared, ctx.node_id, error_text(e), building);
  } catch (...) {
    record_error(*ctx.shared, ctx.node_id, "unknown error", building);
  }
}

// A thread of the run that is not a block: its failure is reported, never raised.
void guarded(const std::string& thread, const std::function<void()>& body) {
  try {
    body();
  } catch (const Bug& bug) {
    report_bug(thread, bug.what());
  } catch (const std::exception& e) {
    logger("zorq_runtime::node")->warn("thread {} ended: {}", thread, error_text(e));
  } catch (...) {
    logger("zorq_runtime::node")->warn("thread {} ended: unknown error", thread);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Threads

std::thread spawn_named_thread(const std::string& name, std::function<void()> body) {
  return std::thread([name, body = std::move(body)] {
    platform::set_current_thread_name(name);
    body();
  });
}

void set_bug_reporter(BugReporter reporter) {
  std::lock_guard lock(bug_mutex());
  bug_reporter() = std::move(reporter);
}

void record_node_error(RunShared& shared, const std::string& node, const std::string& text) {
  record_error(shared, node, text, false);
}

// ---------------------------------------------------------------------------------------------
// RunningGraph

RunningGraph::RunningGraph(std::shared_ptr<RunShared> shared)
    : shared_(std::move(shared)), running_(std::make_shared<std::atomic<size_t>>(0)) {}

RunningGraph::RunningGraph(RunningGraph&& other) noexcept
    : threads_(std::move(other.threads_)),
      shared_(std::move(other.shared_)),
      inputs_(std::move(other.inputs_)),
      params_(std::move(other.params_)),
      monitor_(std::move(other.monitor_)),
      running_(std::move(other.running_)) {
  other.monitor_.reset();
}

RunningGraph& RunningGraph::operator=(RunningGraph&& other) noexcept {
  if (this != &other) {
    stop();
    threads_ = std::move(other.threads_);
    shared_ = std::move(other.shared_);
    inputs_ = std::move(other.inputs_);
    params_ = std::move(other.params_);
    monitor_ = std::move(other.monitor_);
    other.monitor_.reset();
    running_ = std::move(other.running_);
  }
  return *this;
}

RunningGraph::~RunningGraph() { stop(); }

void RunningGraph::stop() {
  if (!shared_) return;
  shared_->stopping.store(true);
  shared_->stop.store(true);
  // What waits in the queues is let go, not worked: a Stop ends the run within the frame each
  // block is working on. What was let go is counted at the block it was meant for, and the
  // monitor reports the end only once it is.
  for (const auto& [queue, status] : inputs_) {
    const FrameQueue::LetGo let_go = queue->abandon();
    status->stopped_frames.fetch_add(let_go.frames, std::memory_order_relaxed);
    status->stopped_other.fetch_add(let_go.other, std::memory_order_relaxed);
  }
  shared_->let_go_counted.store(true);
  for (const auto& q : shared_->queues) q->close();
  shared_->notify_closing();
  // A sink that stops its own run from the monitor or a tap cannot wait for itself: that
  // thread is let go and ends on its own (it holds what it uses).
  auto finish = [](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  };
  for (auto& t : threads_) finish(t);
  threads_.clear();
  if (monitor_) {
    finish(*monitor_);
    monitor_.reset();
  }
}

bool RunningGraph::all_finished() const { return !running_ || running_->load() == 0; }

bool RunningGraph::set_param(std::string_view node, std::string_view key, const Json& value) {
  auto it = params_.find(node);
  if (it == params_.end()) throw Error(fmt::format("node `{}` is not part of the running graph", node));
  return it->second.set(key, value);
}

void RunningGraph::send_command(std::string_view node, std::string text) {
  auto it = params_.find(node);
  if (it == params_.end()) throw Error(fmt::format("node `{}` is not part of the running graph", node));
  shared_->push_command(it->first, std::move(text));
}

// ---------------------------------------------------------------------------------------------
// start_run

RunningGraph start_run(const Graph& graph, const std::vector<std::string>& order, const NodeLibrary& library,
                       const RunOptions& options, EventSink sink, const ThreadSpawner& spawner) {
  const ThreadSpawner spawn = spawner ? spawner : ThreadSpawner(spawn_named_thread);
  auto kind_of = [&](const NodeInstance& node) -> const NodeKind& {
    const NodeKind* kind = library.get(node.kind);
    if (!kind) throw Bug("validated graph");
    return *kind;
  };

  // 1-2. Kind hooks, before anything starts.
  bool live = false;
  {
    std::deque<RunOptions> hook_options;
    std::deque<BuildContext> contexts;
    std::map<std::string, std::vector<const BuildContext*>> by_kind;
    for (const NodeInstance& node : graph.nodes) {
      const NodeKind& kind = kind_of(node);
      hook_options.push_back(options_for(kind, options));
      contexts.push_back(BuildContext::make(node, kind.spec, hook_options.back()));
      by_kind[node.kind].push_back(&contexts.back());
    }
    for (const auto& [kind_id, blocks] : by_kind) {
      const NodeKind& kind = *library.get(kind_id);
      if (auto problem = kind.check(blocks)) {
        throw Error(fmt::format("preparing {} nodes", kind_id), Error(*problem));
      }
      for (const BuildContext* b : blocks) live = live || kind.live(*b);
    }
  }

  // 3-4. One queue per connected input; live runs drop the oldest packet of a source.
  const size_t capacity = live ? 2 : 4;
  std::vector<std::shared_ptr<FrameQueue>> queues;
  std::map<std::pair<std::string, std::string>, QueuePtr> input_queues;
  std::map<std::pair<std::string, std::string>, std::vector<QueuePtr>> subscribers;
  for (const Edge& edge : graph.edges) {
    auto key = std::make_pair(edge.to.node, edge.to.port);
    auto it = input_queues.find(key);
    if (it != input_queues.end()) {
      it->second->add_producer();
    } else {
      const NodeInstance* to = find_node(graph, edge.to.node);
      if (!to) throw Bug("validated graph");
      auto converter = input_converter(kind_of(*to), edge.to.port);
      auto q = FrameQueue::make(capacity, live, KeyFn(packet_source), converter ? *converter : ReceiveConverter{});
      queues.push_back(q);
      it = input_queues.emplace(std::move(key), std::move(q)).first;
    }
    subscribers[{edge.from.node, edge.from.port}].push_back(it->second);
  }

  // What messages call a block: its title, with its id where another block has the same title.
  std::map<std::string, size_t> titles;
  for (const NodeInstance& node : graph.nodes) ++titles[kind_of(node).spec.title];
  auto block_name = [&](const std::string& id) {
    const NodeInstance* node = find_node(graph, id);
    if (!node) return id;
    const std::string& title = kind_of(*node).spec.title;
    return titles[title] > 1 ? fmt::format("{} ({})", title, id) : title;
  };
  for (const auto& [key, q] : input_queues) {
    std::set<std::string> from;
    for (const Edge& edge : graph.edges)
      if (edge.to.node == key.first && edge.to.port == key.second) from.insert(block_name(edge.from.node));
    std::string senders;
    for (const std::string& f : from) senders += (senders.empty() ? "" : " and ") + f;
    q->set_label(fmt::format("{} and {}, on `{}`", senders, block_name(key.first), key.second));
  }

  // 5. Preview taps: they hold one frame (eight other packets) and never make a block wait.
  struct Tap {
    std::string node;
    QueuePtr frames;
    QueuePtr detections;
  };
  std::vector<Tap> taps;
  for (const NodeInstance& node : graph.nodes) {
    if (!node.ui || !node.ui->preview) continue;
    const NodeSpec& spec = kind_of(node).spec;
    const PortSpec* frame_port = nullptr;
    if (node.ui->preview_port) {
      for (const auto& p : spec.outputs) {
        if (p.name == *node.ui->preview_port && p.kind == PortKind::Frame) frame_port = &p;
      }
    }
    if (!frame_port) {
      for (const auto& p : spec.outputs) {
        if (p.kind == PortKind::Frame) {
          frame_port = &p;
          break;
        }
      }
    }
    if (!frame_port) continue;
    Tap tap{node.id, FrameQueue::make(1, true), nullptr};
    subscribers[{node.id, frame_port->name}].push_back(tap.frames);
    queues.push_back(tap.frames);
    for (const auto& p : spec.outputs) {
      if (p.kind == PortKind::Detections) {
        tap.detections = FrameQueue::make(8, true);
        subscribers[{node.id, p.name}].push_back(tap.detections);
        queues.push_back(tap.detections);
        break;
      }
    }
    taps.push_back(std::move(tap));
  }

  // 6. Shared state.
  auto shared = RunShared::make(std::move(queues), std::make_shared<ProbeFrames>(), options.clock);
  shared->lossless = !live;
  std::unordered_map<std::string, std::shared_ptr<NodeStatus>> status_of;
  for (const std::string& id : order) status_of.emplace(id, std::make_shared<NodeStatus>());
  std::unordered_map<const FrameQueue*, std::string> receiver_of;
  for (const auto& [key, q] : input_queues) receiver_of.emplace(q.get(), key.first);
  if (!live) {
    for (const auto& [key, q] : input_queues) shared->stall->watch(q);
    shared->stall->require_members();
    // Each queue's first growth is said once; every growth is counted at its block.
    auto said = std::make_shared<std::pair<std::mutex, std::set<const FrameQueue*>>>();
    shared->stall->on_growth([receiver_of, status_of, said, sink](const FrameQueue& q, size_t capacity) {
      const auto node = receiver_of.find(&q);
      if (node == receiver_of.end()) return;
      status_of.at(node->second)->queue_growths.fetch_add(1, std::memory_order_relaxed);
      {
        std::lock_guard lock(said->first);
        if (!said->second.insert(&q).second) return;
      }
      send_status(node->second, sink,
                  fmt::format("pictures waited between {}, while the block waited on another input; that queue "
                              "now holds up to {} (more memory)",
                              q.label(), capacity),
                  LogLevel::Info);
    });
    const size_t budget = options.queue_budget_bytes > 0 ? options.queue_budget_bytes
                                                          : platform::physical_memory_bytes() / 4;
    std::weak_ptr<RunShared> weak = shared;
    shared->stall->set_budget(budget, [weak, receiver_of](const FrameQueue& q, size_t projected) {
      auto run = weak.lock();
      const auto node = receiver_of.find(&q);
      if (!run || node == receiver_of.end()) return;
      record_node_error(*run, node->second,
                        fmt::format("the run would need more than {:.1f} MiB of queued pictures: they waited between {}, "
                                    "for a partner that did not come; the run was ended to keep the machine's "
                                    "memory free",
                                    double(projected) / double(1 << 20), q.label()));
    });
  }
  for (size_t i = 0; i < taps.size(); ++i) shared->tap_wakeups.push_back(std::make_shared<Wakeup>());
  auto services = std::make_shared<DetectionServices>();
  // Every block is a member before the first one starts, so no early wait looks like the last.
  std::vector<StallWatch::Member> members;
  for (size_t i = 0; i < order.size(); ++i) members.emplace_back(shared->stall);

  // From here on a failure stops and joins whatever was started (the handle's destructor).
  RunningGraph run(shared);
  auto running = run.running_;

  // 7. Block threads, in execution order. Every block's status, and in a live run the counter
  // of what its inputs drop, is in place before the first block starts sending.
  for (const auto& [key, q] : input_queues) run.inputs_.emplace_back(q, status_of.at(key.first));
  if (live)
    for (const auto& [key, q] : input_queues)
      q->on_drop([status = status_of.at(key.first)](const Packet& p) {
        status->count_drop(std::holds_alternative<Frame>(p));
      });
  StatusList statuses;
  for (size_t index = 0; index < order.size(); ++index) {
    const std::string& id = order[index];
    const NodeInstance* node = find_node(graph, id);
    if (!node) throw Bug("validated graph");
    const NodeKind& kind = kind_of(*node);
    auto spec = std::make_shared<const NodeSpec>(kind.spec);
    NodeParams params = NodeParams::make(spec, node->params);
    run.params_.insert_or_assign(id, params);

    auto ctx = std::make_shared<NodeContext>();
    ctx->node_id = id;
    for (const auto& [key, q] : input_queues) {
      if (key.first == id) ctx->inputs.emplace(key.second, q);
    }
    for (const auto& [key, list] : subscribers) {
      if (key.first == id) ctx->add_output(key.second, list);
    }
    ctx->shared = shared;
    ctx->sink = sink;
    ctx->params = params;
    ctx->status = status_of.at(id);
    statuses.emplace_back(id, ctx->status);

    auto items = std::make_shared<NodeThreadItems>(NodeThreadItems{options_for(kind, options), *node, spec, ctx,
                                                                   services, params, kind.build,
                                                                   std::move(members[index])});
    running->fetch_add(1);
    try {
      run.threads_.push_back(spawn("node:" + id, [items, running] {
        node_thread_main(*items);
        running->fetch_sub(1);
      }));
    } catch (const std::exception& e) {
      running->fetch_sub(1);
      throw Error("could not spawn node thread", e);
    }
  }

  // 8. Tap threads.
  const auto interval = tap_interval(options.preview_fps);
  TapDoneList taps_done;
  for (size_t i = 0; i < taps.size(); ++i) {
    const Tap& tap = taps[i];
    auto done = std::make_shared<std::atomic<bool>>(false);
    taps_done.push_back(done);
    auto args = std::make_shared<TapArgs>(TapArgs{tap.node, tap.frames, tap.detections, sink, shared->probe_frames,
                                                  interval, options.tap_width, options.start_ns, shared->clock,
                                                  shared->tap_wakeups[i]});
    const std::string name = "tap:" + tap.node;
    running->fetch_add(1);
    try {
      run.threads_.push_back(spawn(name, [args, running, name, done, shared] {
        guarded(name, [&] { tap_preview_loop(*args); });
        done->store(true, std::memory_order_release);
        shared->node_finished.notify();
        running->fetch_sub(1);
      }));
    } catch (const std::exception& e) {
      running->fetch_sub(1);
      throw Error(e.what());
    }
  }

  // 9. The monitor.
  try {
    run.monitor_.emplace(spawn("monitor", [shared, statuses, sink, taps_done] {
      guarded("monitor", [&] { run_monitor_loop(shared, statuses, sink, taps_done); });
    }));
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return run;
}

}  // namespace zorq::runtime
