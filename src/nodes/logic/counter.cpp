/*
 * Keeps a running tally of detections per class and sends it only when it differs from the last
 * one sent. The node passes each detection set to a state object that lives as long as the node,
 * and turns a returned tally into an event with the set's source and sequence number. In visible
 * mode the tally starts afresh with each set; in unique mode it comes from track ids gathered
 * since the start.
 */
#include "nodes/logic/counter.h"

#include <chrono>
#include <memory>
#include <variant>

#include "core/error.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// The label as it is (case kept), else the class id in decimal.
std::string counting_key(const Detection& d) { return d.label ? *d.label : std::to_string(d.class_id); }

class CounterNode final : public runtime::Node {
 public:
  explicit CounterNode(const runtime::BuildContext& b)
      : state_(b.view().text("mode") == "unique", parse_class_list(b.view().text("classes"))) {}

  void run(NodeContext& ctx) override {
    for_each_detection_set(ctx, [&](const DetectionSet& set) {
      if (std::optional<Json> data = state_.update(set)) {
        auto event = std::make_shared<const NodeEvent>(
            NodeEvent::make(ctx.node_id, "count", set.source, set.seq, std::move(*data)));
        ctx.send("events", Packet(SharedEvent(std::move(event))));
      }
    });
  }

 private:
  CounterState state_;
};

}  // namespace

// Builds the full tally first and compares it with last_ afterwards, so a class that vanishes in
// visible mode also counts as a change: its key is simply missing.
std::optional<Json> CounterState::update(const DetectionSet& set) {
  std::map<std::string, uint64_t> counts;
  for (const Detection& d : set.detections) {
    if (!class_filter_matches(filter_, d)) continue;
    if (!unique_) {
      ++counts[counting_key(d)];
      continue;
    }
    // Checked after the class filter, so detections of classes that are not listed need no track
    // id.
    if (!d.track_id) throw Error("unique counting needs track ids: put a Tracker node before Counter");
    seen_[counting_key(d)].insert(*d.track_id);
  }
  // Ids are kept per key: "car" with tracks 1 and 2, then 2 and 3, gives 3. An id seen under two
  // labels counts once for each.
  if (unique_)
    for (const auto& [key, ids] : seen_) counts.emplace(key, ids.size());
  // An empty last_ differs from any tally, so even an empty first set yields an event with total
  // 0.
  if (last_ && *last_ == counts) return std::nullopt;
  Json by_key = Json::object();
  uint64_t total = 0;
  for (const auto& [key, n] : counts) {
    by_key[key] = n;
    total += n;
  }
  // The move empties counts, so it has to come after the loop that reads it.
  last_ = std::move(counts);
  Json data = Json::object();
  data["counts"] = std::move(by_key);
  data["total"] = total;
  data["mode"] = unique_ ? "unique" : "visible";
  return data;
}

NodeSpec logic_counter_spec() {
  return logic_spec_base("logic.counter", "Counter", "Emit an event when the count changes", {{"events", PortKind::Event}})
      .param(ParamSpec::select("mode", "Count", "visible", {"visible", "unique"})
                 .help("visible = objects in the current frame; unique = distinct tracked objects so far"))
      .param(classes_param());
}

runtime::NodeKind logic_counter_kind() {
  return runtime::NodeKind::make(logic_counter_spec(),
                                 [](runtime::BuildContext& b) { return std::make_unique<CounterNode>(b); });
}

}  // namespace zorq::nodes
