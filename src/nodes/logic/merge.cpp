/*
 * Passes packets from two inputs on to one output, with a thread for each: a started thread drains
 * b while the node's own thread drains a. Both run the same loop, which ends when its queue gives
 * no more packets.
 */
#include "nodes/logic/merge.h"

#include <chrono>
#include <memory>

#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

class MergeNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    runtime::NodeContext::Thread b = ctx.start_thread("merge:" + ctx.node_id, [&] { merge_forward_input(ctx, "b"); });
    merge_forward_input(ctx, "a");
    // The lambda holds ctx by reference, so the thread must end before run returns.
    b.join();
  }
};

}  // namespace

void merge_forward_input(NodeContext& ctx, std::string_view port) {
  const runtime::QueuePtr queue = ctx.optional_input(port);
  if (!queue) return;
  while (std::optional<Packet> packet = queue->recv()) {
    // Taken after recv returns, so the wait is not counted.
    const auto in_hand = std::chrono::steady_clock::now();
    ctx.send("out", std::move(*packet));
    ctx.count_packet(in_hand);
  }
}

NodeSpec logic_merge_spec() {
  return NodeSpec::make("logic.merge", NodeCategory::Logic, "Merge", "Pass on what arrives on either input, in arrival order")
      .input(PortSpec::required("a", PortKind::Any))
      .input(PortSpec::optional("b", PortKind::Any))
      .output(PortSpec::optional("out", PortKind::Any));
}

runtime::NodeKind logic_merge_kind() {
  return runtime::NodeKind::make(logic_merge_spec(), [](runtime::BuildContext&) { return std::make_unique<MergeNode>(); });
}

}  // namespace zorq::nodes
