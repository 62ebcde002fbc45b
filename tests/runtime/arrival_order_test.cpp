// A block that reads its inputs in arrival order (read_in_arrival_order), in real runs of test
// blocks: every packet of every input reaches it, one failing input ends it although another
// stays open, and its tick runs while the inputs are quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/error.h"
#include "runtime/arrival_order.h"
#include "test_kinds.h"

namespace zorq::runtime::test {
namespace {

// The block counts here while the test looks on from outside, so the counters are atomic and
// shared by pointer. The fixture registers the block, a graph feeds it from test sources, and
// read_in_arrival_order calls back for each packet and tick. A test reads the packet counts after
// the run has stopped, but the ticks while it still runs.
struct Arrivals {
  std::atomic<size_t> a{0}, b{0}, ticks{0};
};

// Inputs "a" and "b"; raises on the first packet of the input named by `fail_on`.
class ArrivalsNode final : public Node {
 public:
  ArrivalsNode(std::shared_ptr<Arrivals> seen, std::string fail_on) : seen_(std::move(seen)), fail_on_(std::move(fail_on)) {}
  void run(NodeContext& ctx) override {
    const std::vector<std::string> ports{"a", "b"};
    // The callback gets an index into ports, so 0 is "a" and 1 is "b".
    read_in_arrival_order(
        ctx, ports,
        [&](size_t input, Packet&&) {
          // Thrown before counting, so the failing packet isn't counted. The default empty fail_on
          // equals neither port name and lets everything through.
          if (ports[input] == fail_on_) throw Error("input " + fail_on_ + " broke");
          ++(input == 0 ? seen_->a : seen_->b);
        },
        Tick{std::chrono::milliseconds(5), [&] { ++seen_->ticks; }});
  }

 private:
  std::shared_ptr<Arrivals> seen_;
  std::string fail_on_;
};

class ArrivalOrder : public ::testing::Test {
 protected:
  // The body runs after all members are built, so seen already exists although it is declared
  // last. The factory keeps its own shared pointer to the same counters. Both inputs are optional
  // because one test leaves "b" unconnected.
  ArrivalOrder() {
    world.library.insert(NodeKind::make(NodeSpec::make("test.arrivals", NodeCategory::Logic, "Arrivals", "")
                                            .input(PortSpec::optional("a", PortKind::Any))
                                            .input(PortSpec::optional("b", PortKind::Any))
                                            .param(ParamSpec::text("fail_on", "Fail on", "")),
                                        [seen = seen](BuildContext& ctx) {
                                          return std::make_unique<ArrivalsNode>(seen, ctx.view().text("fail_on"));
                                        }));
  }
  RunningGraph start(const GraphBuilder& g) { return g.start(world.library, RunOptions::make(), rec.sink()); }

  World world;
  RecordingSink rec;
  std::shared_ptr<Arrivals> seen = std::make_shared<Arrivals>();
};

TEST_F(ArrivalOrder, EveryPacketOfEveryInputArrives) {
  GraphBuilder g;
  // Different counts, so packets credited to the wrong input would show.
  g.node("s1", "test.source", {{"count", 50}})
      .node("s2", "test.source", {{"count", 70}})
      .node("blk", "test.arrivals")
      .edge("s1", "out", "blk", "a")
      .edge("s2", "out", "blk", "b");
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped());
  EXPECT_FALSE(rec.stopped()->error) << *rec.stopped()->error;
  EXPECT_EQ(seen->a.load(), 50u);
  EXPECT_EQ(seen->b.load(), 70u);
}

TEST_F(ArrivalOrder, AFailingInputEndsTheBlockWhileAnotherStaysOpen) {
  GraphBuilder g;
  // The gated source is not released in this test, so input "a" stays open and only the error from
  // "b" can end the block.
  g.node("quiet", "test.source", {{"gated", true}})
      .node("s2", "test.source", {{"count", 3}})
      .node("blk", "test.arrivals", {{"fail_on", "b"}})
      .edge("quiet", "out", "blk", "a")
      .edge("s2", "out", "blk", "b");
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped()) << "the block waited for its other input to end";
  EXPECT_EQ(rec.stopped()->error, "blk: input b broke");
}

TEST_F(ArrivalOrder, TheTickRunsWhileTheInputsAreQuiet) {
  GraphBuilder g;
  g.node("quiet", "test.source", {{"gated", true}}).node("blk", "test.arrivals").edge("quiet", "out", "blk", "a");
  RunningGraph run = start(g);
  // Three ticks, so that a single call at the start isn't enough.
  EXPECT_TRUE(eventually([&] { return seen->ticks.load() >= 3; }));
  // The quiet source doesn't end by itself, so the run has to be stopped; that must not count as
  // an error.
  run.stop();
  ASSERT_TRUE(rec.wait_stopped());
  EXPECT_FALSE(rec.stopped()->error) << *rec.stopped()->error;
}

}  // namespace
}  // namespace zorq::runtime::test
