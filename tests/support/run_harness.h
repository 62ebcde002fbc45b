#pragma once
// Runs blocks in real graphs for the block tests: a recorder of a run's events, a graph
// builder, a "test.feed" block that sends the packets the test hands it, and a "test.collect"
// block that records what reaches it. Header only: the support library does not link the
// runtime.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/packet.h"
#include "core/validate.h"
#include "runtime/node.h"
#include "runtime/registry.h"
#include "runtime/run.h"
#include "runtime/types.h"

namespace zorq::test {

// Generous: only reached when something is broken.
constexpr auto kRunDeadline = std::chrono::seconds(30);

// Waits until `cond` holds, looking again every millisecond; false once `limit` has passed.
template <class Cond>
bool eventually(Cond cond, std::chrono::steady_clock::duration limit = kRunDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records every event of a run, in arrival order. Copies share the record.
class RunEvents {
 public:
  using RuntimeEvent = runtime::RuntimeEvent;

  runtime::EventSink sink() {
    return [s = state_](const RuntimeEvent& e) {
      {
        std::lock_guard lock(s->mutex);
        s->events.push_back(e);
      }
      s->changed.notify_all();
    };
  }
  std::vector<RuntimeEvent> all() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

  // Waits until an event satisfies `pred`.
  bool wait_for(const std::function<bool(const RuntimeEvent&)>& pred) const { return wait_count(pred, 1); }
  // Waits until n events satisfy `pred`.
  bool wait_count(const std::function<bool(const RuntimeEvent&)>& pred, size_t n) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kRunDeadline, [&] {
      size_t k = 0;
      for (const auto& e : state_->events) k += pred(e) ? 1 : 0;
      return k >= n;
    });
  }
  bool wait_stopped() const {
    return wait_for([](const RuntimeEvent& e) { return e.as<RuntimeEvent::Stopped>() != nullptr; });
  }
  bool wait_for_text(const std::string& node, const std::string& text) const {
    return wait_for([&](const RuntimeEvent& e) {
      auto* l = e.as<RuntimeEvent::Log>();
      return l && l->node == node && l->message == text;
    });
  }

  std::optional<RuntimeEvent::Stopped> stopped() const {
    for (const auto& e : all())
      if (auto* s = e.as<RuntimeEvent::Stopped>()) return *s;
    return std::nullopt;
  }
  // The status lines of one block ("": of every block), in order.
  std::vector<RuntimeEvent::Log> logs(const std::string& node = "") const {
    std::vector<RuntimeEvent::Log> out;
    for (const auto& e : all())
      if (auto* l = e.as<RuntimeEvent::Log>(); l && (node.empty() || l->node == node)) out.push_back(*l);
    return out;
  }
  // Their texts, of every level or of one.
  std::vector<std::string> texts(const std::string& node, std::optional<runtime::LogLevel> level = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& l : logs(node))
      if (!level || l.level == *level) out.push_back(l.message);
    return out;
  }
  std::vector<RuntimeEvent::Preview> previews(const std::string& node) const {
    std::vector<RuntimeEvent::Preview> out;
    for (const auto& e : all())
      if (auto* p = e.as<RuntimeEvent::Preview>(); p && p->node == node) out.push_back(*p);
    return out;
  }
  // Packets handled by the block, from the last statistics of the run.
  std::optional<uint64_t> handled(const std::string& node) const {
    std::optional<uint64_t> n;
    for (const auto& e : all())
      if (auto* s = e.as<RuntimeEvent::Stats>())
        for (const auto& st : s->nodes)
          if (st.node == node) n = st.frames;
    return n;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<RuntimeEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Builds a graph document in code and starts it over a library.
struct GraphBuilder {
  Graph graph{1, {}, {}};

  GraphBuilder& node(const std::string& id, const std::string& kind, Json params = Json::object(),
                     bool preview = false) {
    NodeInstance n{id, kind, std::move(params), std::nullopt};
    if (preview) {
      n.ui.emplace();
      n.ui->preview = true;
    }
    graph.nodes.push_back(std::move(n));
    return *this;
  }
  GraphBuilder& edge(const std::string& from, const std::string& from_port, const std::string& to,
                     const std::string& to_port) {
    graph.edges.push_back(Edge{{from, from_port}, {to, to_port}});
    return *this;
  }
  // Validates against the library and starts.
  runtime::RunningGraph start(const runtime::NodeLibrary& library, runtime::EventSink sink,
                              const runtime::RunOptions& options = runtime::RunOptions::make(),
                              const runtime::ThreadSpawner& spawner = {}) const {
    const auto order = validate_graph_against_registry(graph, library.specs());
    return runtime::start_run(graph, order, library, options, std::move(sink), spawner);
  }
};

// What a test hands to one "test.feed" block: packets, sent in order on the named output
// port, and waits (a step without a packet) until a receiver of that port waits for input.
class Feed {
 public:
  struct Step {
    std::string port;
    std::optional<Packet> packet;
  };

  void send(std::string port, Packet packet) { push({std::move(port), std::move(packet)}); }
  void frame(Frame f) { send("frames", Packet(std::move(f))); }
  void await_receiver(std::string port) { push({std::move(port), std::nullopt}); }
  // The block ends (its outputs close) once it has sent everything handed to it so far.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // For the next run of a graph with the same feed: nothing held, not closed.
  void reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    steps_.clear();
  }

  // The next step for the block; none once closed and empty or the run stopped.
  std::optional<Step> next(const runtime::NodeContext& ctx) {
    std::unique_lock lock(mutex_);
    // The stop flag has no notifier: look at it between short waits.
    while (steps_.empty() && !closed_ && !ctx.stopped()) changed_.wait_for(lock, std::chrono::milliseconds(5));
    if (steps_.empty()) return std::nullopt;
    Step s = std::move(steps_.front());
    steps_.pop_front();
    return s;
  }

 private:
  void push(Step step) {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> steps_;
  bool closed_ = false;
};

// The feeds of a graph's "test.feed" blocks, by block id; one is made on first use.
class Feeds {
 public:
  Feed& of(const std::string& node) { return *shared(node); }
  std::shared_ptr<Feed> shared(const std::string& node) {
    std::lock_guard lock(mutex_);
    auto& f = feeds_[node];
    if (!f) f = std::make_shared<Feed>();
    return f;
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, f] : feeds_) f->close();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Feed>> feeds_;
};

class FeedNode final : public runtime::Node {
 public:
  explicit FeedNode(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  void run(runtime::NodeContext& ctx) override {
    while (auto step = feed_->next(ctx)) {
      if (step->packet) {
        ctx.send(step->port, *step->packet);
        continue;
      }
      auto it = ctx.outputs.find(step->port);
      if (it == ctx.outputs.end()) continue;
      eventually([&] {
        if (ctx.stopped()) return true;
        for (const auto& q : it->second)
          if (q->waiting_receivers() > 0) return true;
        return false;
      });
    }
  }

 private:
  std::shared_ptr<Feed> feed_;
};

// "test.feed": outputs "frames", "detections" and "events"; each block sends what
// feeds->of(its id) is handed.
inline runtime::NodeKind feed_kind(std::shared_ptr<Feeds> feeds) {
  return runtime::NodeKind::make(NodeSpec::make("test.feed", NodeCategory::Source, "Feed", "")
                                     .output(PortSpec::optional("frames", PortKind::Frame))
                                     .output(PortSpec::optional("detections", PortKind::Detections))
                                     .output(PortSpec::optional("events", PortKind::Event))
                                     .output(PortSpec::optional("model", PortKind::Model)),
                                 [feeds](runtime::BuildContext& b) {
                                   return std::make_unique<FeedNode>(feeds->shared(b.node_id()));
                                 });
}

// Everything that reached the "test.collect" blocks, by block id.
class Collected {
 public:
  void add(const std::string& node, Packet p) {
    {
      std::lock_guard lock(mutex_);
      packets_[node].push_back(std::move(p));
    }
    changed_.notify_all();
  }
  std::vector<Packet> of(const std::string& node) {
    std::lock_guard lock(mutex_);
    return packets_[node];
  }
  bool wait_count(const std::string& node, size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kRunDeadline, [&] { return packets_[node].size() >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    packets_.clear();
  }
  // The packets of one type (Frame, SharedEvent ...).
  template <class T>
  std::vector<T> all(const std::string& node) {
    std::vector<T> out;
    for (const Packet& p : of(node))
      if (auto* v = std::get_if<T>(&p)) out.push_back(*v);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Packet>> packets_;
};

class CollectNode final : public runtime::Node {
 public:
  explicit CollectNode(std::shared_ptr<Collected> collected) : collected_(std::move(collected)) {}
  void run(runtime::NodeContext& ctx) override {
    auto in = ctx.input("in");
    while (auto p = in->recv()) collected_->add(ctx.node_id, std::move(*p));
  }

 private:
  std::shared_ptr<Collected> collected_;
};

// "test.collect": input "in" takes any packet (16-bit frames as they are) and records it.
inline runtime::NodeKind collect_kind(std::shared_ptr<Collected> collected) {
  runtime::NodeKind kind = runtime::NodeKind::make(
      NodeSpec::make("test.collect", NodeCategory::Output, "Collect", "").input(PortSpec::required("in", PortKind::Any)),
      [collected](runtime::BuildContext&) { return std::make_unique<CollectNode>(collected); });
  kind.raw16_inputs = {"in"};
  return kind;
}

}  // namespace zorq::test
