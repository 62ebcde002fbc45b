#pragma once
// One block run outside a graph, a picture at a time, as the runtime would run it: its outputs
// have a subscriber that drops what it gets, as a block with a preview.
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

class Block {
 public:
  // `ports`: the outputs that get a subscriber; empty: every output.
  Block(const std::string& kind, Json params, std::string input = "frames", const std::vector<std::string>& ports = {})
      : input_(std::move(input)) {
    set_log_filter("warn");  // status lines would drown the figures
    instance_ = NodeInstance{"b", kind, std::move(params), std::nullopt};
    const runtime::NodeKind* k = library_.get(kind);
    runtime::BuildContext build = runtime::BuildContext::make(instance_, k->spec, options_);
    params_ = build.params;
    node_ = k->build(build);
    ctx_.node_id = "b";
    ctx_.shared = runtime::RunShared::make({}, nullptr);
    ctx_.params = params_;
    if (ports.empty())
      for (const PortSpec& p : k->spec.outputs) ctx_.outputs[p.name] = {sink_};
    for (const std::string& p : ports) ctx_.outputs[p] = {sink_};
  }

  void frame(const Frame& f) { packet(Packet(f)); }

  // Any packet on the block's input (a detection set for the logic blocks).
  void packet(const Packet& p) {
    auto in = FrameQueue::make(4, false);
    in->push(p);
    in->close();
    ctx_.inputs[input_] = in;
    node_->run(ctx_);
    while (sink_->try_recv()) {
    }
  }

 private:
  std::string input_;
  runtime::NodeLibrary library_ = nodes::node_library();
  runtime::RunOptions options_ = runtime::RunOptions::make();
  NodeInstance instance_;
  runtime::NodeParams params_;
  std::unique_ptr<runtime::Node> node_;
  runtime::NodeContext ctx_;
  std::shared_ptr<FrameQueue> sink_ = FrameQueue::make(64, false);
};

}  // namespace zorq::bench
