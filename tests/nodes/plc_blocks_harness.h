#pragma once
// What the inspection-log and PLC block tests share: a sink recording a run's events, a graph
// builder, and a feed block that sends whatever packets the test hands it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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

namespace zorq::nodes::harness {

using namespace std::chrono_literals;

// Generous: only reached when something is broken.
constexpr auto kDeadline = std::chrono::seconds(20);

template <class Cond>
bool eventually(Cond cond, std::chrono::steady_clock::duration limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records every event of a run.
class Recorder {
 public:
  runtime::EventSink sink() {
    return [state = state_](const runtime::RuntimeEvent& e) {
      {
        std::lock_guard lock(state->mutex);
        state->events.push_back(e);
      }
      state->changed.notify_all();
    };
  }

  // The status lines of one block, in order.
  std::vector<runtime::RuntimeEvent::Log> logs(const std::string& node) const {
    std::lock_guard lock(state_->mutex);
    std::vector<runtime::RuntimeEvent::Log> out;
    for (const auto& e : state_->events)
      if (auto* l = e.as<runtime::RuntimeEvent::Log>(); l && l->node == node) out.push_back(*l);
    return out;
  }
  std::vector<std::string> texts(const std::string& node, runtime::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : logs(node))
      if (l.level == level) out.push_back(l.message);
    return out;
  }
  bool wait_for_text(const std::string& node, const std::string& text) const {
    return wait([&](const runtime::RuntimeEvent& e) {
      auto* l = e.as<runtime::RuntimeEvent::Log>();
      return l && l->node == node && l->message == text;
    });
  }
  bool wait_stopped() const {
    return wait([](const runtime::RuntimeEvent& e) { return e.as<runtime::RuntimeEvent::Stopped>() != nullptr; });
  }
  std::optional<runtime::RuntimeEvent::Stopped> stopped() const {
    std::lock_guard lock(state_->mutex);
    for (const auto& e : state_->events)
      if (auto* s = e.as<runtime::RuntimeEvent::Stopped>()) return *s;
    return std::nullopt;
  }

 private:
  bool wait(const std::function<bool(const runtime::RuntimeEvent&)>& pred) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kDeadline, [&] {
      for (const auto& e : state_->events)
        if (pred(e)) return true;
      return false;
    });
  }
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<runtime::RuntimeEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct GraphBuilder {
  Graph graph{1, {}, {}};

  GraphBuilder& node(const std::string& id, const std::string& kind, Json params = Json::object()) {
    graph.nodes.push_back(NodeInstance{id, kind, std::move(params), std::nullopt});
    return *this;
  }
  GraphBuilder& edge(const std::string& from, const std::string& from_port, const std::string& to,
                     const std::string& to_port) {
    graph.edges.push_back(Edge{{from, from_port}, {to, to_port}});
    return *this;
  }
  runtime::RunningGraph start(const runtime::NodeLibrary& library, runtime::EventSink sink,
                              runtime::RunOptions options = runtime::RunOptions::make()) const {
    const auto order = validate_graph_against_registry(graph, library.specs());
    return runtime::start_run(graph, order, library, options, std::move(sink));
  }
};

// The packets a test hands to a "test.feed" block, per block id. A step without a packet
// waits until a receiver of that port is waiting for its input.
class Feeds {
 public:
  void send(const std::string& node, std::string port, Packet packet) {
    push(node, {std::move(port), std::move(packet)});
  }
  void await_receiver(const std::string& node, std::string port) { push(node, {std::move(port), std::nullopt}); }
  // For the next run of a graph with the same feed: nothing held, not closed.
  void reopen(const std::string& node) {
    std::lock_guard lock(mutex_);
    closed_[node] = false;
    steps_[node].clear();
  }
  // The feed block ends (its outputs close) once it has sent what it holds.
  void close(const std::string& node) {
    {
      std::lock_guard lock(mutex_);
      closed_[node] = true;
    }
    changed_.notify_all();
  }

  struct Step {
    std::string port;
    std::optional<Packet> packet;
  };
  std::optional<Step> next(const runtime::NodeContext& ctx) {
    std::unique_lock lock(mutex_);
    auto& steps = steps_[ctx.node_id];
    for (;;) {
      if (!steps.empty()) {
        Step s = std::move(steps.front());
        steps.pop_front();
        return s;
      }
      if (closed_[ctx.node_id] || ctx.stopped()) return std::nullopt;
      changed_.wait_for(lock, 5ms);  // the stop flag has no notifier
    }
  }

 private:
  void push(const std::string& node, Step step) {
    {
      std::lock_guard lock(mutex_);
      steps_[node].push_back(std::move(step));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<Step>> steps_;
  std::map<std::string, bool> closed_;
};

class FeedNode final : public runtime::Node {
 public:
  explicit FeedNode(std::shared_ptr<Feeds> feeds) : feeds_(std::move(feeds)) {}
  void run(runtime::NodeContext& ctx) override {
    while (auto step = feeds_->next(ctx)) {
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
  std::shared_ptr<Feeds> feeds_;
};

inline void add_feed_kind(runtime::NodeLibrary& library, std::shared_ptr<Feeds> feeds) {
  library.insert(runtime::NodeKind::make(NodeSpec::make("test.feed", NodeCategory::Source, "Test Feed", "")
                                             .output(PortSpec::optional("events", PortKind::Event))
                                             .output(PortSpec::optional("frames", PortKind::Frame))
                                             .output(PortSpec::optional("detections", PortKind::Detections)),
                                         [feeds](runtime::BuildContext&) {
                                           return std::make_unique<FeedNode>(feeds);
                                         }));
}

inline Packet event_packet(std::string kind, std::string source, uint64_t frame, Json data) {
  return std::make_shared<const NodeEvent>(
      NodeEvent::make("judge", std::move(kind), share_text(std::move(source)), frame, std::move(data)));
}

// A grey RGB frame, with a bright square at (x, y) of `size` pixels when size > 0.
inline Frame grey_frame(const std::string& source, uint64_t seq, uint32_t w, uint32_t h, uint32_t x = 0,
                        uint32_t y = 0, uint32_t size = 0) {
  std::vector<uint8_t> px(size_t(w) * h * 3, 60);
  for (uint32_t r = y; r < std::min(h, y + size); ++r)
    for (uint32_t c = x; c < std::min(w, x + size); ++c)
      for (int k = 0; k < 3; ++k) px[(size_t(r) * w + c) * 3 + k] = 250;
  return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

}  // namespace zorq::nodes::harness
