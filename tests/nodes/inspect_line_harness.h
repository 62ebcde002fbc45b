#pragma once
// Runs the product's blocks in real graphs: a feed block the test hands packets to, a
// collector that records what reaches it, a sink that records the run's events, and small
// picture makers.
#include <gtest/gtest.h>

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
#include "core/validate.h"
#include "nodes/library.h"
#include "runtime/node.h"
#include "runtime/registry.h"
#include "runtime/run.h"
#include "runtime/types.h"

namespace zorq::nodes::line_test {

using namespace std::chrono_literals;
using runtime::NodeContext;
using runtime::RuntimeEvent;

// Generous: only reached when something is broken.
constexpr auto kDeadline = std::chrono::seconds(30);

// Packets a test hands to one feed block, sent in order on the named output port.
class Feed {
 public:
  void push(std::string port, Packet packet) {
    {
      std::lock_guard lock(mutex_);
      items_.emplace_back(std::move(port), std::move(packet));
    }
    cv_.notify_all();
  }
  void frame(Frame f) { push("frames", Packet(std::move(f))); }
  // The feed block ends once it has sent everything pushed so far.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::optional<std::pair<std::string, Packet>> pop(const NodeContext& ctx) {
    std::unique_lock lock(mutex_);
    // The stop flag has no notifier: look at it between short waits.
    while (items_.empty() && !closed_ && !ctx.stopped()) cv_.wait_for(lock, 5ms);
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Packet>> items_;
  bool closed_ = false;
};

// Everything that reached the collector blocks, by block id.
class Collected {
 public:
  void add(const std::string& node, Packet p) {
    {
      std::lock_guard lock(mutex_);
      packets_[node].push_back(std::move(p));
    }
    cv_.notify_all();
  }
  std::vector<Packet> of(const std::string& node) {
    std::lock_guard lock(mutex_);
    return packets_[node];
  }
  bool wait_count(const std::string& node, size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return packets_[node].size() >= n; });
  }
  template <class T>
  std::vector<T> all(const std::string& node) {
    std::vector<T> out;
    for (const Packet& p : of(node))
      if (auto* v = std::get_if<T>(&p)) out.push_back(*v);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Packet>> packets_;
};

// Records every event of a run, in arrival order.
class Events {
 public:
  runtime::EventSink sink() {
    return [s = state_](const RuntimeEvent& e) {
      {
        std::lock_guard lock(s->mutex);
        s->events.push_back(e);
      }
      s->cv.notify_all();
    };
  }
  std::vector<RuntimeEvent> all() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  bool wait_for(const std::function<bool(const RuntimeEvent&)>& pred) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, kDeadline, [&] {
      for (const auto& e : state_->events)
        if (pred(e)) return true;
      return false;
    });
  }
  // Waits until n events satisfy `pred`.
  bool wait_count(const std::function<bool(const RuntimeEvent&)>& pred, size_t n) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, kDeadline, [&] {
      size_t k = 0;
      for (const auto& e : state_->events) k += pred(e) ? 1 : 0;
      return k >= n;
    });
  }
  bool wait_stopped() const {
    return wait_for([](const RuntimeEvent& e) { return e.as<RuntimeEvent::Stopped>() != nullptr; });
  }
  std::optional<RuntimeEvent::Stopped> stopped() const {
    for (const auto& e : all())
      if (auto* s = e.as<RuntimeEvent::Stopped>()) return *s;
    return std::nullopt;
  }
  std::vector<std::string> logs(const std::string& node) const {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (auto* l = e.as<RuntimeEvent::Log>(); l && l->node == node) out.push_back(l->message);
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
    std::condition_variable cv;
    std::vector<RuntimeEvent> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The product's registry plus "test.feed" (outputs frames, detections, events; packets from
// the test) and "test.collect" (input "in", any packet, recorded).
class World {
 public:
  World() : library_(node_library()) {
    auto feeds = feeds_;
    NodeSpec feed = NodeSpec::make("test.feed", NodeCategory::Source, "Feed", "")
                        .output(PortSpec::optional("frames", PortKind::Frame))
                        .output(PortSpec::optional("detections", PortKind::Detections))
                        .output(PortSpec::optional("events", PortKind::Event));
    library_.insert(runtime::NodeKind::make(std::move(feed), [feeds](runtime::BuildContext& b) {
      return std::make_unique<FeedNode>(feeds->at(b.node_id()));
    }));
    auto collected = collected_;
    NodeSpec collect = NodeSpec::make("test.collect", NodeCategory::Output, "Collect", "")
                           .input(PortSpec::required("in", PortKind::Any));
    runtime::NodeKind kind = runtime::NodeKind::make(std::move(collect), [collected](runtime::BuildContext&) {
      return std::make_unique<CollectNode>(collected);
    });
    kind.raw16_inputs = {"in"};
    library_.insert(std::move(kind));
    graph_.version = 1;
  }

  // A feed block; its packets come from feed(id).
  World& feed_node(const std::string& id) {
    (*feeds_)[id] = std::make_shared<Feed>();
    return node(id, "test.feed");
  }
  World& collect_node(const std::string& id) { return node(id, "test.collect"); }
  World& node(const std::string& id, const std::string& kind, Json params = Json::object(), bool preview = false) {
    NodeInstance n;
    n.id = id;
    n.kind = kind;
    n.params = std::move(params);
    if (preview) {
      n.ui.emplace();
      n.ui->preview = true;
    }
    graph_.nodes.push_back(std::move(n));
    return *this;
  }
  World& edge(const std::string& from, const std::string& from_port, const std::string& to, const std::string& to_port) {
    graph_.edges.push_back(Edge{{from, from_port}, {to, to_port}});
    return *this;
  }

  void start(runtime::RunOptions options = runtime::RunOptions::make()) {
    const auto order = validate_graph_against_registry(graph_, library_.specs());
    run_.emplace(runtime::start_run(graph_, order, library_, options, events_.sink()));
  }
  // Closes every feed and waits until the run has ended by itself.
  bool finish() {
    for (auto& [id, f] : *feeds_) f->close();
    return events_.wait_stopped();
  }
  void stop() {
    if (run_) run_->stop();
  }
  bool set_param(const std::string& node, const std::string& key, const Json& value) {
    return run_->set_param(node, key, value);
  }

  // Waits until a block waits on the input queue of edge number `edge` (edges in the order
  // added, each to a new input): it has finished what it took before.
  bool wait_idle(size_t edge) {
    const auto& q = run_->shared()->queues.at(edge);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (q->waiting_receivers() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  Feed& feed(const std::string& id) { return *feeds_->at(id); }
  Collected& collected() { return *collected_; }
  Events& events() { return events_; }
  runtime::RunningGraph& run() { return *run_; }
  const runtime::NodeLibrary& library() const { return library_; }

  ~World() {
    for (auto& [id, f] : *feeds_) f->close();
    if (run_) run_->stop();
  }

 private:
  class FeedNode final : public runtime::Node {
   public:
    explicit FeedNode(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
    void run(NodeContext& ctx) override {
      while (auto item = feed_->pop(ctx)) ctx.send(item->first, item->second);
    }

   private:
    std::shared_ptr<Feed> feed_;
  };
  class CollectNode final : public runtime::Node {
   public:
    explicit CollectNode(std::shared_ptr<Collected> c) : c_(std::move(c)) {}
    void run(NodeContext& ctx) override {
      auto in = ctx.input("in");
      while (auto p = in->recv()) c_->add(ctx.node_id, std::move(*p));
    }

   private:
    std::shared_ptr<Collected> c_;
  };

  runtime::NodeLibrary library_;
  std::shared_ptr<std::map<std::string, std::shared_ptr<Feed>>> feeds_ =
      std::make_shared<std::map<std::string, std::shared_ptr<Feed>>>();
  std::shared_ptr<Collected> collected_ = std::make_shared<Collected>();
  Events events_;
  Graph graph_;
  std::optional<runtime::RunningGraph> run_;
};

// ---- pictures ----

// A gray Rgb8 picture from one byte per pixel.
inline Frame gray_frame(const std::vector<uint8_t>& values, uint32_t w, uint32_t h, uint64_t seq = 0,
                        const std::string& source = "cam") {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (size_t i = 0; i < size_t(w) * h; ++i) px[3 * i] = px[3 * i + 1] = px[3 * i + 2] = values[i];
  return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

inline Frame flat_frame(uint8_t v, uint32_t w, uint32_t h, uint64_t seq = 0) {
  return gray_frame(std::vector<uint8_t>(size_t(w) * h, v), w, h, seq);
}

// A 0/1 mask picture drawn from text rows: '#' white, anything else black.
inline Frame mask_frame(const std::vector<std::string>& rows, uint64_t seq = 0) {
  const auto h = uint32_t(rows.size());
  const auto w = uint32_t(rows.empty() ? 0 : rows[0].size());
  std::vector<uint8_t> v(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v[size_t(y) * w + x] = rows[y][x] == '#' ? 255 : 0;
  return gray_frame(v, w, h, seq);
}

// 1 where the picture is white (R > 127), row by row.
inline std::vector<uint8_t> white_of(const Frame& f) {
  std::vector<uint8_t> out;
  const size_t bpp = bytes_per_pixel(f.format);
  for (uint32_t y = 0; y < f.height; ++y) {
    auto row = f.row(y);
    for (uint32_t x = 0; x < f.width; ++x) out.push_back(row[x * bpp] > 127 ? 1 : 0);
  }
  return out;
}

inline size_t white_count(const Frame& f) {
  size_t n = 0;
  for (uint8_t v : white_of(f)) n += v;
  return n;
}

// The spec of a registered kind as the editor's catalogue gets it.
inline Json kind_json(const runtime::NodeLibrary& lib, const std::string& kind) {
  const runtime::NodeKind* k = lib.get(kind);
  if (!k) return Json();
  return k->spec.to_json();
}

}  // namespace zorq::nodes::line_test
