/*
 * Supplies the node kinds, event recorder and graph builder with which the runtime tests run
 * graphs. World registers a factory for each kind in its library, and the factories hand their
 * nodes the shared Seen and Gate where needed. A test describes a graph with GraphBuilder, starts
 * it with a RecordingSink's callback, steers gated nodes through the Gate and then reads what the
 * nodes stored in Seen. Nodes and test code may touch these stores from different threads, so each
 * store is reached under its own mutex. The sink callback, add_frame and the Gate's setters
 * release that mutex before they notify.
 */
#include "test_kinds.h"

#include <pthread.h>

#include <new>

#include "core/error.h"
#include "core/validate.h"

namespace zorq::runtime::test {

// ---------------------------------------------------------------------------------------------
// RecordingSink

EventSink RecordingSink::sink() {
  // The callback captures the shared state and not `this`, so a run may still deliver events after
  // the RecordingSink itself is gone.
  return [state = state_](const RuntimeEvent& e) {
    {
      std::lock_guard lock(state->mutex);
      state->events.push_back(e);
    }
    state->changed.notify_all();
  };
}

// Returns a copy, so callers can walk the events without the lock while new ones keep arriving.
std::vector<RuntimeEvent> RecordingSink::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

// Rescans the whole recording at each wakeup, so an event that arrived before the call counts too.
// `pred` runs with the mutex held: calling events(), logs() or another wait on this sink from
// inside it would deadlock.
bool RecordingSink::wait_for(const std::function<bool(const RuntimeEvent&)>& pred, std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    for (const auto& e : state_->events)
      if (pred(e)) return true;
    return false;
  });
}

bool RecordingSink::wait_stopped() const {
  return wait_for([](const RuntimeEvent& e) { return e.as<RuntimeEvent::Stopped>() != nullptr; });
}

// Gives the first Stopped event without waiting, or nullopt if none has arrived yet. Call
// wait_stopped() first when the run may still be going.
std::optional<RuntimeEvent::Stopped> RecordingSink::stopped() const {
  for (const auto& e : events())
    if (auto* s = e.as<RuntimeEvent::Stopped>()) return *s;
  return std::nullopt;
}

// An empty `node` matches the logs of every node. The result keeps arrival order.
std::vector<RuntimeEvent::Log> RecordingSink::logs(const std::string& node) const {
  std::vector<RuntimeEvent::Log> out;
  for (const auto& e : events())
    if (auto* l = e.as<RuntimeEvent::Log>(); l && (node.empty() || l->node == node)) out.push_back(*l);
  return out;
}

std::vector<RuntimeEvent::Preview> RecordingSink::previews(const std::string& node) const {
  std::vector<RuntimeEvent::Preview> out;
  for (const auto& e : events())
    if (auto* p = e.as<RuntimeEvent::Preview>(); p && (node.empty() || p->node == node)) out.push_back(*p);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Seen and Gate

void Seen::add_frame(const std::string& node, const Frame& f) {
  {
    std::lock_guard lock(mutex);
    frames[node].push_back(f);
  }
  changed.notify_all();
}

// operator[] adds an empty entry for a node not seen before, so an unknown id yields an empty
// vector and the method cannot be const.
std::vector<Frame> Seen::frames_of(const std::string& node) {
  std::lock_guard lock(mutex);
  return frames[node];
}

size_t Seen::count(const std::string& node) {
  std::lock_guard lock(mutex);
  return frames[node].size();
}

// Returns true at once if `n` frames are already there, and false if kDeadline passes first. Only
// add_frame notifies `changed`; the nodes and factories here fill the other maps without a wakeup,
// so waiting on those needs polling or a later frame as the signal.
bool Seen::wait_count(const std::string& node, size_t n) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, kDeadline, [&] { return frames[node].size() >= n; });
}

// Steps add up: open(2) followed by open(1) lets three passes through if none was spent in
// between. All waiters are woken because several nodes may share the gate, and each step is spent
// by just one of them.
void Gate::open(size_t steps) {
  {
    std::lock_guard lock(mutex_);
    steps_ += steps;
  }
  cv_.notify_all();
}

void Gate::close_for_good() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

// `waiting_` is raised and lowered under the mutex, which is released only inside wait_for. A
// caller that finds a step ready is therefore never visible in waiting(); a nonzero count means
// that a node is really held here.
bool Gate::pass(const NodeContext& ctx) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The stop flag has no notifier of its own: look at it between short waits.
  while (steps_ == 0 && !closed_ && !ctx.stopped()) cv_.wait_for(lock, 2ms);
  --waiting_;
  if (steps_ == 0) return false;
  --steps_;
  return true;
}

size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// ---------------------------------------------------------------------------------------------
// Kinds

Frame test_frame(const std::string& source, uint64_t seq, uint32_t w, uint32_t h) {
  // Every byte holds the low eight bits of `seq`, so a test can tell frames apart by their pixels:
  // seq 5 fills the buffer with 5, while seq 256 wraps to 0. The default 4 x 2 frame takes 4 * 2 *
  // 3 = 24 bytes, in rows of 12.
  std::vector<uint8_t> px(size_t(w) * h * 3, uint8_t(seq));
  return Frame::make(source, seq, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

namespace {

std::string thread_name() {
  // Zeroed first, so that a failed name lookup gives an empty string and not stray bytes.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Emits frames numbered from 0 until `count` is reached, the run stops, the gate refuses or a send
// fails.
class Source final : public Node {
 public:
  Source(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void run(NodeContext& ctx) override {
    const int64_t count = ctx.integer("count");
    const auto w = uint32_t(ctx.integer("width")), h = uint32_t(ctx.integer("height"));
    const bool gray16 = ctx.boolean("gray16");
    const bool gated = ctx.boolean("gated");
    const int64_t media_step = ctx.integer("media_step_ns");
    // A negative count never ends the loop by itself; count = 3 sends seq 0, 1 and 2.
    for (int64_t seq = 0; count < 0 || seq < count; ++seq) {
      if (ctx.stopped()) return;
      // The gate is passed before the frame is built, so a gated source makes one frame for each
      // step it spends.
      if (gated && !gate_->pass(ctx)) return;
      Frame f;
      if (gray16) {
        // Every pixel is 4095, which is 2^12 - 1 and so the largest value that fits the 12 bits
        // given to the scale.
        std::vector<uint16_t> v(size_t(w) * h, uint16_t(4095));
        f = Frame::from_gray16(share_text(ctx.node_id), uint64_t(seq), w, h, v, ValueScale::make(12));
      } else {
        f = test_frame(ctx.node_id, uint64_t(seq), w, h);
      }
      // With a step of 40 the frames get media times 0, 40 and 80. With a step of 0 the field is
      // left as the frame was made.
      if (media_step > 0) f.media_pts = uint64_t(seq * media_step);
      const auto t0 = std::chrono::steady_clock::now();
      if (!ctx.send("out", f)) return;
      ctx.count_packet(t0);
    }
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Forwards frames and can report its `gain` for each one, both as an event and in Seen.
class Pass final : public Node {
 public:
  explicit Pass(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void run(NodeContext& ctx) override {
    auto in = ctx.input("in");
    while (auto p = in->recv()) {
      const auto t0 = std::chrono::steady_clock::now();
      auto* f = std::get_if<Frame>(&*p);
      if (!f) continue;
      const int64_t every = ctx.integer("drop_every");
      // drop_every = 3 lets seq 0, 3 and 6 through. The check for a positive value comes first, as
      // 0 would otherwise be a division by zero.
      if (every > 0 && f->seq % uint64_t(every) != 0) continue;
      if (ctx.boolean("report")) {
        // Read anew for each frame, so a change of this hot parameter during a run shows up in the
        // values recorded after it.
        const double gain = ctx.number("gain");
        {
          // The lock covers only the append and is released before send_event and send, so a slow
          // receiver cannot block others that use Seen.
          std::lock_guard lock(seen_->mutex);
          seen_->values[ctx.node_id].push_back(gain);
        }
        ctx.send_event(*f, "gain", Json{{"gain", gain}});
      }
      if (!ctx.send("out", *p)) return;
      ctx.count_packet(t0);
    }
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// Takes packets from one input and records the frames among them. The port name comes from the
// factory, which lets several kinds share the class.
class Sink final : public Node {
 public:
  Sink(std::shared_ptr<Seen> seen, std::shared_ptr<Gate> gate, std::string port)
      : seen_(std::move(seen)), gate_(std::move(gate)), port_(std::move(port)) {}
  void run(NodeContext& ctx) override {
    {
      // Stored before the first receive, so the thread name is recorded even if no packet ever
      // comes.
      std::lock_guard lock(seen_->mutex);
      seen_->thread_names[ctx.node_id] = thread_name();
    }
    auto in = ctx.input(port_);
    const bool gated = ctx.params.spec().find_param("gated") && ctx.boolean("gated");
    const int64_t take = ctx.params.spec().find_param("take") ? ctx.integer("take") : 0;
    // `take` counts packets, not frames: one that holds something other than a frame uses up a
    // turn without being recorded.
    for (int64_t n = 0; take == 0 || n < take; ++n) {
      // The gate comes before recv(), so a held sink leaves the next packet in its input, which
      // lets a test build up a backlog.
      if (gated && !gate_->pass(ctx)) return;
      auto p = in->recv();
      if (!p) return;
      const auto t0 = std::chrono::steady_clock::now();
      if (auto* f = std::get_if<Frame>(&*p)) seen_->add_frame(ctx.node_id, *f);
      ctx.count_packet(t0);
    }
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::shared_ptr<Gate> gate_;
  std::string port_;
};

// Throws in the way chosen by `when`. The factory of test.fail deals with "build" and "bug_build"
// itself, so those two never reach run().
class Fail final : public Node {
 public:
  Fail(std::string when, std::string message) : when_(std::move(when)), message_(std::move(message)) {}
  void run(NodeContext& ctx) override {
    if (when_ == "run") throw Error(message_);
    if (when_ == "bug") throw Bug(message_);
    // Builds a chain three deep with the configured message innermost: "outer", then "middle",
    // then the message.
    if (when_ == "nested") throw Error("outer", Error("middle", Error(message_)));
    if (when_ == "out_of_memory") throw std::bad_alloc();
    auto in = ctx.optional_input("in");
    if (when_ == "first_frame") {
      // The result is ignored, so this also throws when the input ends without a packet, and at
      // once when nothing is connected.
      if (in) in->recv();
      throw Error(message_);
    }
    if (when_ == "after_end") {
      // Drains the input to its end and then throws. Without an input the loop is skipped and the
      // error comes immediately.
      while (in && in->recv()) {
      }
      throw Error(message_);
    }
  }

 private:
  std::string when_;
  std::string message_;
};

// Records each pair from PairedFrames and passes its `a` frame on; `b` may be absent.
class Pair final : public Node {
 public:
  explicit Pair(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void run(NodeContext& ctx) override {
    PairedFrames pairs(ctx, "a", "b", ctx.text("pairing") == "latest");
    while (auto p = pairs.next()) {
      {
        // The pair is stored before add_frame, which notifies: a test woken by wait_count then
        // finds the matching pair in place. The inner scope must end first, as add_frame locks the
        // same non-recursive mutex.
        std::lock_guard lock(seen_->mutex);
        seen_->pairs[ctx.node_id].emplace_back(p->a, p->b);
      }
      seen_->add_frame(ctx.node_id, p->a);
      ctx.send("out", p->a);
      ctx.count_packet(p->in_hand);
    }
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// Sends each frame on, followed by one fixed detection tied to it, so the expected result does not
// depend on the pixels.
class Detect final : public Node {
 public:
  void run(NodeContext& ctx) override {
    auto in = ctx.input("in");
    while (auto p = in->recv()) {
      auto* f = std::get_if<Frame>(&*p);
      if (!f) continue;
      if (!ctx.send("frames", *f)) return;
      Detection d;
      d.x1 = 0;
      d.y1 = 0;
      d.x2 = 2;
      d.y2 = 1;
      d.score = 0.9f;
      d.class_id = 3;
      ctx.send_detections(*f, {d});
    }
  }
};

// Ends as soon as it runs; it serves a kind whose factory is the part of interest.
class Idle final : public Node {
 public:
  void run(NodeContext&) override {}
};

NodeSpec source_spec(const std::string& kind) {
  return NodeSpec::make(kind, NodeCategory::Source, "Test Source", "")
      .output(PortSpec::optional("out", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::integer("count", "Count", 3, -1, 1000000000))
      .param(ParamSpec::integer("width", "Width", 4, 1, 10000))
      .param(ParamSpec::integer("height", "Height", 2, 1, 10000))
      .param(ParamSpec::boolean("gray16", "16-bit", false))
      .param(ParamSpec::boolean("gated", "Gated", false))
      .param(ParamSpec::integer("media_step_ns", "Media step", 0, 0, 1000000000000));
}

// The port name must equal the one given to the Sink that the kind's factory creates, since that
// is the input run() asks for.
NodeSpec sink_spec(const std::string& kind, const std::string& port) {
  return NodeSpec::make(kind, NodeCategory::Output, "Test Sink", "")
      .input(PortSpec::optional(port, PortKind::Any))
      .param(ParamSpec::boolean("gated", "Gated", false))
      .param(ParamSpec::boolean("bad", "Bad", false))
      .param(ParamSpec::integer("take", "Take", 0, 0, 1000000));
}

}  // namespace

World::World() {
  // Local copies let the factories capture the shared pointers and not `this`, so Seen and Gate
  // stay alive as long as any factory or node holds them.
  auto seen_ = seen;
  auto gate_ = gate;
  auto record_options = [seen_](BuildContext& ctx) {
    std::lock_guard lock(seen_->mutex);
    // Appends on each build, so a node id that is built twice leaves two entries in build order.
    seen_->options[ctx.node_id()].push_back(ctx.options());
  };

  library.insert(NodeKind::make(source_spec("test.source"), [gate_](BuildContext&) { return std::make_unique<Source>(gate_); }));
  {
    NodeKind live = NodeKind::make(source_spec("test.live"), [gate_](BuildContext&) { return std::make_unique<Source>(gate_); });
    // The only difference from test.source: the same node and parameters, but reported as live
    // whatever its settings.
    live.is_live = [](const BuildContext&) { return true; };
    library.insert(std::move(live));
  }
  library.insert(NodeKind::make(NodeSpec::make("test.pass", NodeCategory::Transform, "Test Pass", "")
                      .input(PortSpec::required("in", PortKind::Frame))
                      .output(PortSpec::optional("out", PortKind::Frame))
                      .output(PortSpec::optional("events", PortKind::Event))
                      .param(ParamSpec::integer("drop_every", "Drop", 0, 0, 1000))
                      .param(ParamSpec::boolean("report", "Report", false))
                      .param(ParamSpec::number("gain", "Gain", 1.0, 0.0, 100.0, 0.1).hot())
                      .param(ParamSpec::number("cold", "Cold", 1.0, 0.0, 100.0, 0.1)),
                  [seen_](BuildContext&) { return std::make_unique<Pass>(seen_); }));
  library.insert(NodeKind::make(sink_spec("test.sink", "in").input(PortSpec::optional("aux", PortKind::Any)),
                  [seen_, gate_, record_options](BuildContext& ctx) {
                    record_options(ctx);
                    return std::make_unique<Sink>(seen_, gate_, "in");
                  }));
  {
    NodeKind raw = NodeKind::make(sink_spec("test.raw", "frames"), [seen_, gate_](BuildContext&) {
      return std::make_unique<Sink>(seen_, gate_, "frames");
    });
    // Must name the same port as the spec and the Sink above.
    raw.raw16_inputs = {"frames"};
    library.insert(std::move(raw));
  }
  library.insert(NodeKind::make(NodeSpec::make("test.fail", NodeCategory::Logic, "Test Fail", "")
                      .input(PortSpec::optional("in", PortKind::Any))
                      .output(PortSpec::optional("out", PortKind::Frame))
                      .param(ParamSpec::select("when", "When", "run",
                                               {"build", "bug_build", "run", "bug", "nested", "out_of_memory",
                                                "first_frame", "after_end"}))
                      .param(ParamSpec::text("message", "Message", "it broke")),
                  [](BuildContext& ctx) -> std::unique_ptr<Node> {
                    // Read here because the build-time cases must throw before any node exists;
                    // other values are handed on to Fail::run.
                    const std::string when = ctx.view().text("when");
                    const std::string message = ctx.view().text("message");
                    if (when == "build") throw Error(message);
                    if (when == "bug_build") throw Bug(message);
                    return std::make_unique<Fail>(when, message);
                  }));
  library.insert(NodeKind::make(NodeSpec::make("test.pair", NodeCategory::Transform, "Test Pair", "")
                      .input(PortSpec::required("a", PortKind::Frame))
                      .input(PortSpec::optional("b", PortKind::Frame))
                      .output(PortSpec::optional("out", PortKind::Frame))
                      .param(ParamSpec::select("pairing", "Pairing", "same frame", {"same frame", "latest"})),
                  [seen_](BuildContext&) { return std::make_unique<Pair>(seen_); }));
  library.insert(NodeKind::make(NodeSpec::make("test.detect", NodeCategory::Ai, "Test Detect", "")
                      .input(PortSpec::required("in", PortKind::Frame))
                      .output(PortSpec::optional("frames", PortKind::Frame))
                      .output(PortSpec::optional("detections", PortKind::Detections)),
                  [](BuildContext&) { return std::make_unique<Detect>(); }));
  library.insert(NodeKind::make(NodeSpec::make("source.kaggle", NodeCategory::Source, "Kaggle Dataset", "")
                      .output(PortSpec::optional("frames", PortKind::Frame)),
                  [record_options](BuildContext& ctx) {
                    record_options(ctx);
                    return std::make_unique<Idle>();
                  }));
  {
    NodeKind check = NodeKind::make(sink_spec("test.check", "in"), [seen_, gate_](BuildContext&) {
      return std::make_unique<Sink>(seen_, gate_, "in");
    });
    // Looks at all the blocks it is given and reports the first bad one, for instance "block n1 is
    // set up wrong"; nullopt means no objection.
    check.preflight = [](const std::vector<const BuildContext*>& blocks) -> std::optional<std::string> {
      for (const auto* b : blocks)
        if (b->view().boolean("bad")) return "block " + b->node_id() + " is set up wrong";
      return std::nullopt;
    };
    library.insert(std::move(check));
  }
}

// ---------------------------------------------------------------------------------------------
// GraphBuilder

GraphBuilder::GraphBuilder() { graph.version = 1; }

// `ui` is created only when a preview or a preview port is asked for, so plain nodes keep it empty
// and json() leaves it out. Naming a port alone does not turn the preview on.
GraphBuilder& GraphBuilder::node(const std::string& id, const std::string& kind, Json params, bool preview,
                                 std::optional<std::string> preview_port) {
  NodeInstance n;
  n.id = id;
  n.kind = kind;
  n.params = std::move(params);
  if (preview || preview_port) {
    n.ui.emplace();
    n.ui->preview = preview;
    n.ui->preview_port = std::move(preview_port);
  }
  graph.nodes.push_back(std::move(n));
  return *this;
}

GraphBuilder& GraphBuilder::edge(const std::string& from, const std::string& from_port, const std::string& to,
                                 const std::string& to_port) {
  graph.edges.push_back(Edge{{from, from_port}, {to, to_port}});
  return *this;
}

// Validation comes first because its result is the node order that start_run needs. The builder is
// left unchanged, so one graph can be started repeatedly.
RunningGraph GraphBuilder::start(const NodeLibrary& library, const RunOptions& options, EventSink sink,
                                 const ThreadSpawner& spawner) const {
  const auto order = validate_graph_against_registry(graph, library.specs());
  return start_run(graph, order, library, options, std::move(sink), spawner);
}

// Writes the graph as a JSON document for tests that need it as text. The builder keeps no
// positions, so `x` and `y` are written as 0.
std::string GraphBuilder::json() const {
  Json doc = Json::object();
  doc["version"] = graph.version;
  doc["nodes"] = Json::array();
  for (const auto& n : graph.nodes) {
    Json j = Json::object();
    j["id"] = n.id;
    j["kind"] = n.kind;
    j["params"] = n.params;
    if (n.ui) {
      j["ui"] = Json{{"x", 0.0}, {"y", 0.0}, {"preview", n.ui->preview}};
      if (n.ui->preview_port) j["ui"]["preview_port"] = *n.ui->preview_port;
    }
    doc["nodes"].push_back(std::move(j));
  }
  doc["edges"] = Json::array();
  for (const auto& e : graph.edges) {
    doc["edges"].push_back(Json{{"from", {{"node", e.from.node}, {"port", e.from.port}}},
                                {"to", {{"node", e.to.node}, {"port", e.to.port}}}});
  }
  return doc.dump();
}

}  // namespace zorq::runtime::test
