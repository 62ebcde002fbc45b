/*
 * Decides when a stream of detection sets is worth an event, and which messages of any stream may
 * pass. Each of the two nodes reads its input and hands every item with the current clock time to
 * a small rule object, which keeps all the memory between items and does no input or output
 * itself. The condition rule answers with the event data or nothing, and the node wraps that data
 * in an event carrying the source and sequence number of the set. Time is looked at only when an
 * item arrives, so neither rule acts on its own between items.
 */
#include "nodes/logic/condition.h"

#include <algorithm>
#include <memory>
#include <variant>

#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// The fraction survives down to whole nanoseconds: 0.5 becomes 500,000,000 ns.
std::chrono::nanoseconds seconds_param(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

class ConditionNode final : public runtime::Node {
 public:
  // These settings are read once, at build time, and stay fixed for the run. The cast of count
  // relies on the spec's minimum of 0, since a negative value would wrap to a huge threshold.
  explicit ConditionNode(const runtime::BuildContext& b)
      : rule_(parse_class_list(b.view().text("classes")), b.view().text("operator"),
              static_cast<uint64_t>(b.view().integer("count")), seconds_param(b.view().number("hold_seconds")),
              seconds_param(b.view().number("cooldown_seconds"))) {}

  void run(NodeContext& ctx) override {
    for_each_detection_set(ctx, [&](const DetectionSet& set) {
      if (std::optional<Json> data = rule_.update(set, ctx.clock().now())) {
        auto event = std::make_shared<const NodeEvent>(
            NodeEvent::make(ctx.node_id, "condition", set.source, set.seq, std::move(*data)));
        ctx.send("events", Packet(SharedEvent(std::move(event))));
      }
    });
  }

 private:
  ConditionRule rule_;
};

class ThrottleNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    runtime::InOrderInput input(ctx, ctx.input("in"));
    // A dropped packet is still counted as handled, because count_packet follows the gate either
    // way.
    while (std::optional<Packet> packet = input.next()) {
      const auto in_hand = std::chrono::steady_clock::now();
      // Both limits are hot: read for every message.
      if (gate_.pass(ctx.integer("every_n"), ctx.number("max_per_second"), ctx.clock().now()))
        ctx.send("out", std::move(*packet));
      ctx.count_packet(in_hand);
    }
  }

 private:
  ThrottleGate gate_;
};

}  // namespace

// Works as a latch with two timers. While the rule holds, holding_since_ keeps the start of the
// stretch and fired_ allows one event per stretch; the first set that breaks the rule resets both.
// last_event_ survives the reset, so the cooldown spans stretches.
std::optional<Json> ConditionRule::update(const DetectionSet& set, runtime::SteadyTime now) {
  uint64_t n = 0;
  for (const Detection& d : set.detections) n += class_filter_matches(filter_, d) ? 1 : 0;
  bool holds;
  if (op_ == "at_most") {
    holds = n <= threshold_;
  } else if (op_ == "exactly") {
    holds = n == threshold_;
  } else {
    // "at_least" has no test of its own, so any other operator text lands here too.
    holds = n >= threshold_;
  }
  if (!holds) {
    holding_since_.reset();
    fired_ = false;
    return std::nullopt;
  }
  if (!holding_since_) holding_since_ = now;
  const bool cooled = !last_event_ || now - *last_event_ >= cooldown_;
  const auto held = now - *holding_since_;
  // A stretch that is long enough but still cooling down is delayed, not lost. With hold 2 s and
  // cooldown 10 s: an event at 2 s, a break, then holding again from 4 s gives the next event with
  // the first set at or after 12 s, and held is then at least 8 s.
  if (fired_ || !cooled || held < hold_) return std::nullopt;
  fired_ = true;
  last_event_ = now;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(held);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(held - whole);
  // Whole seconds and the rest are converted apart and then added: 2.5 s gives 2 + 500,000,000 /
  // 1e9.
  const float held_seconds = float(whole.count()) + float(nanos.count()) / 1e9f;
  Json data = Json::object();
  data["count"] = n;
  data["operator"] = op_;
  data["threshold"] = threshold_;
  data["held_seconds"] = json_f32_wide(held_seconds);
  return data;
}

bool ThrottleGate::pass(int64_t every_n, double max_per_second, runtime::SteadyTime now) {
  // Counting from 0 lets the first message through: with every_n 3, messages 0, 3 and 6 qualify.
  // The count runs on when every_n changes.
  const uint64_t i = count_++;
  if (i % static_cast<uint64_t>(std::max<int64_t>(1, every_n)) != 0) return false;
  // A limit of 2 per second asks for 0.5 s since the last message that passed. A refusal leaves
  // last_pass_ alone but uses up its turn, so with every_n 3 the next candidate is three messages
  // later.
  if (max_per_second > 0 && last_pass_ && now - *last_pass_ < std::chrono::duration<double>(1.0 / max_per_second))
    return false;
  last_pass_ = now;
  return true;
}

NodeSpec logic_condition_spec() {
  return logic_spec_base("logic.condition", "Condition", "Raise an event when a count condition holds",
                         {{"events", PortKind::Event}})
      .param(classes_param())
      .param(ParamSpec::select("operator", "Is", "at_least", {"at_least", "at_most", "exactly"}))
      .param(ParamSpec::integer("count", "Count", 1, 0, 10000))
      .param(ParamSpec::number("hold_seconds", "For at least (s)", 0, 0, 3600, 0.5)
                 .help("The condition must hold this long before firing"))
      .param(ParamSpec::number("cooldown_seconds", "Cooldown (s)", 10, 0, 86400, 1)
                 .help("Minimum time between two events"));
}

runtime::NodeKind logic_condition_kind() {
  return runtime::NodeKind::make(logic_condition_spec(),
                                 [](runtime::BuildContext& b) { return std::make_unique<ConditionNode>(b); });
}

NodeSpec logic_throttle_spec() {
  return NodeSpec::make("logic.throttle", NodeCategory::Logic, "Rate Limit",
                        "Pass every Nth value and/or at most X per second")
      .input(PortSpec::required("in", PortKind::Any))
      .output(PortSpec::optional("out", PortKind::Any))
      .param(ParamSpec::integer("every_n", "Every Nth", 1, 1, 10000).hot())
      .param(ParamSpec::number("max_per_second", "Max per second", 0, 0, 1000, 0.5).help("0 = no limit").hot());
}

runtime::NodeKind logic_throttle_kind() {
  return runtime::NodeKind::make(logic_throttle_spec(),
                                 [](runtime::BuildContext&) { return std::make_unique<ThrottleNode>(); });
}

}  // namespace zorq::nodes
