#pragma once
// One block run outside a graph, a picture at a time, as the runtime would run it: its outputs
// have a subscriber that drops what it gets, as a block with a preview. The building of a block
// is shared with the benches that run one on its own thread.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/queue.h"
#include "nodes/library.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/registry.h"

namespace zorq::bench {

// A block built as the runtime builds it, with the context it runs in; the caller wires its
// inputs and outputs and runs it.
struct BuiltBlock {
  BuiltBlock(const std::string& id, const std::string& kind_name, Json params) {
    set_log_filter("warn");  // status lines would drown the figures
    instance = NodeInstance{id, kind_name, std::move(params), std::nullopt};
    kind = library.get(kind_name);
    runtime::BuildContext build = runtime::BuildContext::make(instance, kind->spec, options);
    node = kind->build(build);
    ctx.node_id = id;
    ctx.shared = runtime::RunShared::make({}, nullptr);
    ctx.params = build.params;
  }
  BuiltBlock(const BuiltBlock&) = delete;
  BuiltBlock& operator=(const BuiltBlock&) = delete;

  runtime::NodeLibrary library = nodes::node_library();
  runtime::RunOptions options = runtime::RunOptions::make();
  NodeInstance instance;
  const runtime::NodeKind* kind = nullptr;
  std::unique_ptr<runtime::Node> node;
  runtime::NodeContext ctx;
};

class Block {
 public:
  // `ports`: the outputs that get a subscriber; empty: every output.
  Block(const std::string& kind, Json params, std::string input = "frames", const std::vector<std::string>& ports = {})
      : input_(std::move(input)), built_("b", kind, std::move(params)) {
    if (ports.empty())
      for (const PortSpec& p : built_.kind->spec.outputs) built_.ctx.outputs[p.name] = {sink_};
    for (const std::string& p : ports) built_.ctx.outputs[p] = {sink_};
  }

  void frame(const Frame& f) { packet(Packet(f)); }

  // Any packet on the block's input (a detection set for the logic blocks).
  void packet(const Packet& p) {
    auto in = FrameQueue::make(4, false);
    in->push(p);
    in->close();
    built_.ctx.inputs[input_] = in;
    built_.node->run(built_.ctx);
    while (sink_->try_recv()) {
    }
  }

 private:
  std::string input_;
  BuiltBlock built_;
  std::shared_ptr<FrameQueue> sink_ = FrameQueue::make(64, false);
};

}  // namespace zorq::bench
