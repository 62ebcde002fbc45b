/*
 * Registers three node kinds in a library and writes the JSON text of a graph that uses the first.
 * The build functions turn a block's parameters into a node: test.counter becomes a CounterNode,
 * while test.frames and test.sink share IdleNode. The kind and parameter names in counter_graph
 * must match those declared in test_kinds.
 */
#pragma once
// A few block kinds for driving runs through the commands: a counter that reports a status
// line per tick (and may fail at the end), a source of frames, and an event sink.
#include <fmt/format.h>

#include "core/error.h"
#include "runtime/node.h"
#include "runtime/registry.h"

namespace zorq::ipc::test {

class CounterNode final : public runtime::Node {
 public:
  CounterNode(int64_t count, std::string fail) : count_(count), fail_(std::move(fail)) {}
  void run(runtime::NodeContext& ctx) override {
    // The stop request is looked at before each tick, so a count of 3 logs tick 0 to tick 2 unless
    // stopped between them.
    for (int64_t i = 0; i < count_ && !ctx.stopped(); ++i) ctx.log_info(fmt::format("tick {}", i));
    // Also reached after a stop: a stopped counter with a text still throws, and an empty text
    // means a normal end.
    if (!fail_.empty()) throw Error(fail_);
  }

 private:
  int64_t count_;
  std::string fail_;
};

// Empties its inputs one after another and drops what arrives. Without inputs run returns at once,
// so no frame is ever sent.
class IdleNode final : public runtime::Node {
 public:
  void run(runtime::NodeContext& ctx) override {
    for (const auto& [_, q] : ctx.inputs) {
      while (q->recv()) {
      }
    }
  }
};

inline runtime::NodeLibrary test_kinds() {
  runtime::NodeLibrary lib;
  runtime::NodeKind counter;
  counter.spec = NodeSpec::make("test.counter", NodeCategory::Source, "Counter", "Counts")
                     .param(ParamSpec::integer("count", "Count", 5, 0, 100000))
                     .param(ParamSpec::text("fail", "Fail with", ""))
                     .param(ParamSpec::number("speed", "Speed", 1.0, 0.0, 10.0, 0.1).hot())
                     .output(PortSpec::optional("events", PortKind::Event));
  counter.build = [](runtime::BuildContext& ctx) -> std::unique_ptr<runtime::Node> {
    return std::make_unique<CounterNode>(ctx.view().integer("count"), ctx.view().text("fail"));
  };
  lib.insert(std::move(counter));

  runtime::NodeKind frames;
  frames.spec = NodeSpec::make("test.frames", NodeCategory::Source, "Frames", "")
                    .output(PortSpec::optional("frames", PortKind::Frame));
  frames.build = [](runtime::BuildContext&) -> std::unique_ptr<runtime::Node> { return std::make_unique<IdleNode>(); };
  lib.insert(std::move(frames));

  runtime::NodeKind sink;
  sink.spec = NodeSpec::make("test.sink", NodeCategory::Output, "Sink", "")
                  .input(PortSpec::required("events", PortKind::Event));
  sink.build = [](runtime::BuildContext&) -> std::unique_ptr<runtime::Node> { return std::make_unique<IdleNode>(); };
  lib.insert(std::move(sink));
  return lib;
}

// A graph document of one counter.
inline std::string counter_graph(int count, const std::string& fail = "") {
  // Doubled braces are fmt's escape for single ones. The fail text goes in unescaped, so a quote
  // in it would end the JSON string early.
  return fmt::format(
      R"({{"version":1,"nodes":[{{"id":"count","kind":"test.counter","params":{{"count":{},"fail":"{}"}}}}],"edges":[]}})",
      count, fail);
}

}  // namespace zorq::ipc::test
