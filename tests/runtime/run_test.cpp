// Starting, running and stopping whole graphs of test blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/error.h"
#include "core/log.h"
#include "core/validate.h"
#include "runtime/run.h"
#include "test_kinds.h"

namespace zorq::runtime::test {
namespace {

class RunTest : public ::testing::Test {
 protected:
  World world;
  RecordingSink rec;
  RunOptions options = RunOptions::make();

  RunningGraph start(const GraphBuilder& g, const ThreadSpawner& spawner = {}) {
    return g.start(world.library, options, rec.sink(), spawner);
  }

  struct Branch {
    std::string kind, port;
  };
  // A test source feeding two blocks "a" and "b"; runs to the end and returns what each saw.
  std::pair<std::vector<Frame>, std::vector<Frame>> fan_out(Json source, const Branch& a, const Branch& b) {
    GraphBuilder g;
    g.node("src", "test.source", std::move(source))
        .node("a", a.kind)
        .node("b", b.kind)
        .edge("src", "out", "a", a.port)
        .edge("src", "out", "b", b.port);
    RunningGraph run = start(g);
    EXPECT_TRUE(rec.wait_stopped());
    return {world.seen->frames_of("a"), world.seen->frames_of("b")};
  }
};

// Records the names of the threads a run starts, and counts the bodies that returned.
struct SpawnLog {
  std::mutex mutex;
  std::vector<std::string> names;
  std::atomic<int> returned{0};
  std::string fail_on;

  ThreadSpawner spawner() {
    return [this](const std::string& name, std::function<void()> body) {
      if (name == fail_on) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      {
        std::lock_guard lock(mutex);
        names.push_back(name);
      }
      return spawn_named_thread(name, [this, body = std::move(body)] {
        body();
        returned.fetch_add(1);
      });
    };
  }
};

TEST_F(RunTest, ChainReportsPreviewsValuesStatsAndStopsLast) {
  GraphBuilder g;
  g.node("src", "test.source", {{"count", 5}}, true)
      .node("p1", "test.pass", Json::object(), true)
      .node("p2", "test.pass", {{"report", true}})
      .node("p3", "test.pass")
      .node("sink", "test.sink")
      .edge("src", "out", "p1", "in")
      .edge("p1", "out", "p2", "in")
      .edge("p2", "out", "p3", "in")
      .edge("p3", "out", "sink", "in");
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped());
  run.stop();
  EXPECT_TRUE(run.all_finished());

  const auto frames = world.seen->frames_of("sink");
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].seq, i);

  const auto events = rec.events();
  // The monitor's stopped event ends its reports: no statistics or values after it.
  size_t stopped_at = events.size();
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].as<RuntimeEvent::Stopped>()) stopped_at = i;
  ASSERT_LT(stopped_at, events.size());
  // Nothing follows it: the taps have sent their last previews before it.
  EXPECT_EQ(stopped_at, events.size() - 1);
  EXPECT_FALSE(events[stopped_at].as<RuntimeEvent::Stopped>()->error);
  EXPECT_FALSE(events[stopped_at].as<RuntimeEvent::Stopped>()->node);

  // The last statistics count every packet, in execution order.
  const RuntimeEvent::Stats* last_stats = nullptr;
  for (size_t i = 0; i < stopped_at; ++i)
    if (auto* s = events[i].as<RuntimeEvent::Stats>()) last_stats = s;
  ASSERT_NE(last_stats, nullptr);
  std::vector<std::string> order;
  for (const auto& s : last_stats->nodes) {
    order.push_back(s.node);
    EXPECT_EQ(s.frames, 5u) << s.node;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"src", "p1", "p2", "p3", "sink"}));

  // The events p2 sent reach the editor as its port's value (the latest one).
  bool saw_value = false;
  for (size_t i = 0; i < stopped_at; ++i) {
    if (auto* pv = events[i].as<RuntimeEvent::PortValues>()) {
      for (const auto& v : pv->values) {
        EXPECT_EQ(v.node, "p2");
        EXPECT_EQ(v.port, "events");
        EXPECT_EQ(v.value["type"], "event");
        saw_value = true;
      }
    }
  }
  EXPECT_TRUE(saw_value);

  for (const std::string node : {"src", "p1"}) {
    const auto previews = rec.previews(node);
    ASSERT_FALSE(previews.empty()) << node;
    EXPECT_EQ(previews[0].width, 4u);
    EXPECT_EQ(previews[0].height, 2u);
    EXPECT_EQ(previews[0].jpeg.at(0), 0xFF);  // a JPEG
    EXPECT_TRUE(run.probe_frames()->get(node).has_value());
  }
  EXPECT_TRUE(rec.previews("p2").empty());
  EXPECT_EQ(world.seen->thread_names["sink"], "node:sink");
}

TEST_F(RunTest, FanOutSharesPixels) {
  const auto [a, b] = fan_out({{"count", 3}, {"width", 64}, {"height", 64}}, {"test.sink", "in"}, {"test.sink", "in"});
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a[i].pixels.get(), b[i].pixels.get());
}

TEST_F(RunTest, StopWakesBlockedSendersAndReceivers) {
  GraphBuilder g;
  // src floods a sink that never takes anything; idle never sends, so its sink waits to receive.
  g.node("src", "test.source", {{"count", -1}})
      .node("held", "test.sink", {{"gated", true}})
      .node("idle", "test.source", {{"gated", true}})
      .node("waiting", "test.sink")
      .edge("src", "out", "held", "in")
      .edge("idle", "out", "waiting", "in");
  RunningGraph run = start(g);
  const auto& queues = run.shared()->queues;
  ASSERT_EQ(queues.size(), 2u);
  ASSERT_TRUE(eventually([&] { return queues[0]->waiting_senders() == 1 && queues[1]->waiting_receivers() == 1; }));
  run.stop();
  EXPECT_TRUE(run.all_finished());
  ASSERT_TRUE(rec.wait_stopped());
  EXPECT_FALSE(rec.stopped()->error);
  run.stop();  // a second stop has nothing left to do
}

// A Stop lets go of what waits in the queues rather than handing it to slow blocks, and says at
// each block how much it never got.
TEST_F(RunTest, StopLetsGoOfQueuedPacketsAndSaysHowMany) {
  GraphBuilder g;
  g.node("src", "test.source", {{"count", -1}}).node("held", "test.sink", {{"gated", true}}).edge("src", "out", "held", "in");
  RunningGraph run = start(g);
  const auto& queue = run.shared()->queues.at(0);
  ASSERT_TRUE(eventually([&] { return queue->waiting_senders() == 1; }));
  const size_t queued = queue->capacity();
  run.stop();
  ASSERT_TRUE(rec.wait_stopped());
  EXPECT_EQ(world.seen->count("held"), 0u) << "a queued picture was worked after the stop";
  const std::string said = fmt::format("{} pictures not processed: the run was stopped", queued);
  const auto logs = rec.logs("held");
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.message == said; })) << said;
}

TEST_F(RunTest, FirstErrorWinsAndStopsTheRun) {
  GraphBuilder g;
  g.node("s1", "test.source", {{"gated", true}})
      .node("first", "test.fail", {{"when", "run"}, {"message", "first broke"}})
      .node("s2", "test.source", {{"gated", true}})
      .node("second", "test.fail", {{"when", "after_end"}, {"message", "second broke"}})
      .edge("s1", "out", "first", "in")
      .edge("s2", "out", "second", "in");
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped());
  EXPECT_EQ(rec.stopped()->error, "first: first broke");
  EXPECT_EQ(rec.stopped()->node, "first");
  EXPECT_TRUE(run.shared()->stop.load());
}

// Every way a block can fail ends the run with its error; none leaves a thread unfinished.
TEST_F(RunTest, BlockFailuresBecomeTheRunsError) {
  struct Case {
    std::string when;
    std::string error;
    bool bug;
  };
  const std::vector<Case> cases = {
      {"build", "f: it broke", false},
      {"run", "f: it broke", false},
      {"nested", "f: outer: middle: it broke", false},
      {"out_of_memory", "f: out of memory: the computer could not give the memory this needed", false},
      {"bug_build", "f: it broke", true},
      {"bug", "f: it broke", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    World w;
    RecordingSink r;
    std::vector<std::string> bugs;
    std::mutex bugs_mutex;
    set_bug_reporter([&](const std::string& thread, const std::string& text) {
      std::lock_guard lock(bugs_mutex);
      bugs.push_back(thread + " " + text);
    });
    GraphBuilder g;
    // An endless source and a chain through the failing block: all must end.
    g.node("src", "test.source", {{"count", -1}})
        .node("f", "test.fail", {{"when", c.when}})
        .node("after", "test.sink")
        .node("other", "test.sink")
        .edge("src", "out", "f", "in")
        .edge("f", "out", "after", "in")
        .edge("src", "out", "other", "in");
    {
      RunningGraph run = g.start(w.library, options, r.sink());
      ASSERT_TRUE(r.wait_stopped());
      EXPECT_EQ(r.stopped()->error, c.error);
      EXPECT_EQ(r.stopped()->node, "f");
      ASSERT_TRUE(eventually([&] { return run.all_finished(); }));
    }  // dropping the handle joins every thread
    set_bug_reporter({});
    std::lock_guard lock(bugs_mutex);
    if (c.bug) {
      EXPECT_EQ(bugs, (std::vector<std::string>{"node:f it broke"}));
    } else {
      EXPECT_TRUE(bugs.empty());
    }
  }
}

// A consumer that stops taking packets closes its inputs: an endless source feeding only it
// sees that nobody listens any more and ends, so the run ends by itself.
TEST_F(RunTest, SourcesEndWhenNobodyListensAnyMore) {
  GraphBuilder g;
  g.node("src", "test.source", {{"count", -1}})
      .node("sink", "test.sink", {{"take", 3}})
      .edge("src", "out", "sink", "in");
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped());
  EXPECT_FALSE(rec.stopped()->error);
  EXPECT_EQ(world.seen->count("sink"), 3u);
}

TEST_F(RunTest, BlockEndingEarlyClosesItsOutputs) {
  GraphBuilder g;
  // source.kaggle here is a test block that returns at once.
  g.node("early", "source.kaggle").node("sink", "test.sink").edge("early", "frames", "sink", "in");
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped());
  EXPECT_FALSE(rec.stopped()->error);
  EXPECT_TRUE(eventually([&] { return run.all_finished(); }));
}

TEST_F(RunTest, HotParametersReachTheNextPacket) {
  GraphBuilder g;
  g.node("src", "test.source", {{"count", 2}, {"gated", true}})
      .node("p", "test.pass", {{"report", true}})
      .node("sink", "test.sink")
      .edge("src", "out", "p", "in")
      .edge("p", "out", "sink", "in");
  RunningGraph run = start(g);
  world.gate->open();
  ASSERT_TRUE(world.seen->wait_count("sink", 1));
  EXPECT_TRUE(run.set_param("p", "gain", 2.5));
  EXPECT_FALSE(run.set_param("p", "cold", 3.0));  // not hot: kept for the next start
  world.gate->open();
  ASSERT_TRUE(world.seen->wait_count("sink", 2));
  {
    std::lock_guard lock(world.seen->mutex);
    EXPECT_EQ(world.seen->values["p"], (std::vector<Json>{1.0, 2.5}));
  }

  auto error_of = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error_of([&] { run.set_param("nope", "gain", 1.0); }), "node `nope` is not part of the running graph");
  EXPECT_EQ(error_of([&] { run.set_param("p", "zzz", 1.0); }), "Test Pass has no setting `zzz`");
  EXPECT_EQ(error_of([&] { run.set_param("p", "gain", 150); }), "Gain: 150 is outside 0..100");
  EXPECT_EQ(error_of([&] { run.send_command("nope", "play"); }), "node `nope` is not part of the running graph");
}

TEST_F(RunTest, SixteenBitFramesAreConvertedUnlessThePortTakesThem) {
  const auto [plain, raw] = fan_out({{"count", 1}, {"gray16", true}}, {"test.sink", "in"}, {"test.raw", "frames"});
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(plain[0].format, PixelFormat::Rgb8);
  EXPECT_EQ(plain[0].bytes()[0], 255);  // 4095 is white at 12 bits
  EXPECT_EQ(raw[0].format, PixelFormat::Gray16);
}

// Without a live source a full queue makes the sender wait and nothing is lost; with one,
// each input keeps the newest two packets of a source.
TEST_F(RunTest, QueuePolicyFollowsLiveness) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "not live");
    World w;
    RecordingSink r;
    GraphBuilder g;
    g.node("src", live ? "test.live" : "test.source", {{"count", 10}})
        .node("sink", "test.sink", {{"gated", true}})
        .edge("src", "out", "sink", "in");
    RunningGraph run = g.start(w.library, options, r.sink());
    auto q = run.shared()->queues.at(0);
    if (live) {
      // Nothing waits: the source sends all ten and ends.
      ASSERT_TRUE(eventually([&] { return run.shared()->queues.at(0)->is_closed(); }));
    } else {
      ASSERT_TRUE(eventually([&] { return q->waiting_senders() == 1; }));
    }
    w.gate->open(100);
    ASSERT_TRUE(r.wait_stopped());
    std::vector<uint64_t> seqs;
    for (const auto& f : w.seen->frames_of("sink")) seqs.push_back(f.seq);
    if (live) {
      EXPECT_EQ(seqs, (std::vector<uint64_t>{8, 9}));
    } else {
      EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
  }
}

TEST_F(RunTest, TapsSitOnTheFrameAndDetectionOutputs) {
  SpawnLog spawned;
  GraphBuilder g;
  // The preview port names a detections port: frames still come from the first frame output.
  g.node("src", "test.source", {{"count", 3}})
      .node("det", "test.detect", Json::object(), true, std::string("detections"))
      .node("sink", "test.sink", Json::object(), true)  // no frame output: no tap
      .edge("src", "out", "det", "in")
      .edge("det", "frames", "sink", "in");
  RunningGraph run = start(g, spawned.spawner());
  ASSERT_TRUE(rec.wait_stopped());
  run.stop();
  EXPECT_EQ(spawned.names,
            (std::vector<std::string>{"node:src", "node:det", "node:sink", "tap:det", "monitor"}));
  const auto previews = rec.previews("det");
  ASSERT_FALSE(previews.empty());
  // The detection set of a frame is drawn with it.
  EXPECT_EQ(previews.front().detections, 1u);
  // Input queues, then the frame tap and the detections tap.
  EXPECT_EQ(run.shared()->queues.size(), 4u);
}

TEST_F(RunTest, ThreadNamesAreCutToFifteenBytes) {
  GraphBuilder g;
  g.node("src", "test.source", {{"count", 1}})
      .node("a-very-long-block-name", "test.sink")
      .edge("src", "out", "a-very-long-block-name", "in");
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped());
  std::lock_guard lock(world.seen->mutex);
  EXPECT_EQ(world.seen->thread_names["a-very-long-block-name"], "node:a-very-lon");
}

TEST_F(RunTest, SpawnFailureStopsTheThreadsAlreadyStarted) {
  for (const std::string fail_on : {"node:b", "tap:a", "monitor"}) {
    SCOPED_TRACE(fail_on);
    World w;
    SpawnLog spawned;
    spawned.fail_on = fail_on;
    GraphBuilder g;
    // a runs until stopped; its tap and b's thread come after it.
    g.node("a", "test.source", {{"count", -1}}, true).node("b", "test.sink").edge("a", "out", "b", "in");
    std::string error;
    try {
      RunningGraph run = g.start(w.library, options, rec.sink(), spawned.spawner());
    } catch (const Error& e) {
      error = e.what();
    }
    // Every thread that was started has been stopped and joined before the error came back.
    EXPECT_EQ(spawned.returned.load(), int(spawned.names.size()));
    EXPECT_FALSE(spawned.names.empty());
    if (fail_on == "node:b") {
      EXPECT_EQ(error.rfind("could not spawn node thread: ", 0), 0u) << error;
    } else {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find("could not spawn node thread"), std::string::npos) << error;
    }
  }
}

TEST_F(RunTest, FailingPreflightStartsNothing) {
  SpawnLog spawned;
  GraphBuilder g;
  g.node("src", "test.source").node("c", "test.check", {{"bad", true}}).edge("src", "out", "c", "in");
  try {
    start(g, spawned.spawner());
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "preparing test.check nodes: block c is set up wrong");
  }
  EXPECT_TRUE(spawned.names.empty());
}

// A source feeding two branches that meet again in a paired block, one branch dropping most
// pictures: the run must neither stall nor lose a pair.
TEST_F(RunTest, DiamondWithADroppingBranchRunsToTheEnd) {
  for (const bool drop_on_a : {true, false}) {
    SCOPED_TRACE(drop_on_a ? "A drops" : "B drops");
    World w;
    RecordingSink r;
    GraphBuilder g;
    g.node("src", "test.source", {{"count", 300}})
        .node("drop", "test.pass", {{"drop_every", 30}})
        .node("pair", "test.pair")
        .node("sink", "test.sink")
        .edge("src", "out", "drop", "in")
        .edge("drop", "out", "pair", drop_on_a ? "a" : "b")
        .edge("src", "out", "pair", drop_on_a ? "b" : "a")
        .edge("pair", "out", "sink", "in");
    RunningGraph run = g.start(w.library, options, r.sink());
    ASSERT_TRUE(r.wait_stopped()) << "the run stalled";
    EXPECT_FALSE(r.stopped()->error);
    std::lock_guard lock(w.seen->mutex);
    const auto& pairs = w.seen->pairs["pair"];
    ASSERT_EQ(pairs.size(), 10u);
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].first.seq, i * 30);
      ASSERT_TRUE(pairs[i].second);
      EXPECT_EQ(pairs[i].second->seq, i * 30);
    }
    if (!drop_on_a) {
      // The A frames without a partner were reported, not silently lost, and the last word
      // gives the whole count.
      std::vector<std::string> warnings;
      for (const auto& l : r.logs("pair"))
        if (l.message.find("had no picture with the same frame number on B") != std::string::npos)
          warnings.push_back(l.message);
      ASSERT_FALSE(warnings.empty());
      EXPECT_EQ(warnings.back().substr(0, 15), "290 pictures on");
    }
    // The dropping branch promises nothing (the test block does not say what it passes over),
    // so the run grew a queue: counted at the block whose input it is, and said once.
    EXPECT_GT(run.shared()->stall->growths(), 0u);
    uint64_t counted = 0;
    for (const RuntimeEvent& e : r.events())
      if (const auto* stats = e.as<RuntimeEvent::Stats>())
        for (const NodeStats& n : stats->nodes)
          if (n.node == "pair") counted = n.queue_growths;
    EXPECT_EQ(counted, run.shared()->stall->growths());
    size_t said = 0;
    for (const auto& l : r.logs("pair"))
      said += l.message.starts_with("pictures waited between Test Source and Test Pair, on `") ? 1 : 0;
    EXPECT_EQ(said, 1u);
  }
}

// A finite run that would hold more queued pictures than its budget ends with an error that
// names where they piled up, rather than growing until the machine runs out of memory.
TEST_F(RunTest, AQueueBudgetEndsARunThatWouldPileUpPictures) {
  GraphBuilder g;
  g.node("src", "test.source", {{"count", 300}, {"width", 64}, {"height", 64}})
      .node("drop", "test.pass", {{"drop_every", 100}})
      .node("pair", "test.pair")
      .edge("src", "out", "drop", "in")
      .edge("drop", "out", "pair", "b")
      .edge("src", "out", "pair", "a");
  options.queue_budget_bytes = 64 * 64 * 3 * 10;  // ten pictures
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped()) << "the run stalled";
  const auto stopped = rec.stopped();
  ASSERT_TRUE(stopped->error);
  EXPECT_EQ(stopped->node, "pair");
  EXPECT_NE(stopped->error->find("the run would need more than 0.2 MiB of queued pictures: they waited between Test "
                                 "Source and Test Pair, on `a`, for a partner that did not come"),
            std::string::npos)
      << *stopped->error;
  EXPECT_EQ(run.shared()->stall->growths(), 1u) << "growths within the budget go ahead";
}

// A live line may drop at a slow block's input, but each dropped picture is counted in the
// block's statistics and said in its status line: what was handled and what was skipped add up
// to what the camera sent.
TEST_F(RunTest, ALiveLineCountsAndSaysEveryDrop) {
  constexpr uint64_t kSent = 200;
  GraphBuilder g;
  g.node("cam", "test.live", {{"count", kSent}}).node("slow", "test.sink", {{"gated", true}}).edge("cam", "out", "slow", "in");
  RunningGraph run = start(g);
  const auto& queue = run.shared()->queues.at(0);
  // The block waits before it takes its first picture: two stay queued, the rest give way.
  ASSERT_TRUE(eventually([&] { return queue->dropped() == kSent - 2; })) << queue->dropped();
  world.gate->open(1000);
  ASSERT_TRUE(rec.wait_stopped());
  uint64_t handled = 0, skipped = 0;
  for (const auto& e : rec.events())
    if (auto* st = std::get_if<RuntimeEvent::Stats>(&e.value))
      for (const auto& n : st->nodes)
        if (n.node == "slow") std::tie(handled, skipped) = std::pair{n.frames, n.skipped};
  EXPECT_EQ(handled, 2u);
  EXPECT_EQ(skipped, kSent - 2);
  std::vector<std::string> said;
  for (const auto& l : rec.logs("slow"))
    if (l.level == LogLevel::Warn) said.push_back(l.message);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "198 pictures dropped so far: the block is slower than its live source and takes the newest");
}

TEST_F(RunTest, CredentialsReachOnlyTheDatasetHubBlock) {
  options.kaggle_auth = KaggleAuth{KaggleAuth::UserKey{"me", "k-123"}};
  GraphBuilder g;
  g.node("kag", "source.kaggle").node("sink", "test.sink").edge("kag", "frames", "sink", "in");
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped());
  std::lock_guard lock(world.seen->mutex);
  ASSERT_EQ(world.seen->options["kag"].size(), 1u);
  ASSERT_TRUE(world.seen->options["kag"][0].kaggle_auth);
  EXPECT_EQ(std::get<KaggleAuth::UserKey>(world.seen->options["kag"][0].kaggle_auth->value).key, "k-123");
  ASSERT_EQ(world.seen->options["sink"].size(), 1u);
  EXPECT_FALSE(world.seen->options["sink"][0].kaggle_auth);
}

TEST_F(RunTest, ErrorTextsLeaveWithoutSecrets) {
  GraphBuilder g;
  g.node("f", "test.fail", {{"when", "run"}, {"message", "cannot open rtsp://admin:hunter2@10.0.0.9/live"}});
  RunningGraph run = start(g);
  ASSERT_TRUE(rec.wait_stopped());
  ASSERT_TRUE(rec.stopped()->error);
  EXPECT_EQ(*rec.stopped()->error, "f: cannot open rtsp://admin:***@10.0.0.9/live");
}

// Keeps the warnings of the runtime's logger while it lives.
class RuntimeLog {
 public:
  RuntimeLog() : log_(logger("zorq_runtime::node")), old_level_(log_->level()) {
    log_->sinks().push_back(ring_);
    log_->set_level(spdlog::level::info);
  }
  ~RuntimeLog() {
    log_->sinks().pop_back();
    log_->set_level(old_level_);
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& m : ring_->last_raw())
      if (m.level == spdlog::level::warn) out.emplace_back(m.payload.begin(), m.payload.end());
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> log_;
  spdlog::level::level_enum old_level_;
};

// The editor only hears of the first error; the log keeps it, and every build error besides.
TEST_F(RunTest, FirstErrorAndEveryBuildErrorReachTheLog) {
  struct Case {
    std::string name;
    GraphBuilder graph;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  std::vector<Case> cases;
  {
    Case c{"a failing run, then a second failure caused by its stop", {}, {}, {}};
    c.graph.node("first", "test.fail", {{"when", "run"}, {"message", "cannot open rtsp://admin:hunter2@cam/live"}})
        .node("src", "test.source", {{"gated", true}})
        .node("late", "test.fail", {{"when", "after_end"}, {"message", "late broke"}})
        .edge("src", "out", "late", "in");
    c.logged = {"run failed: cannot open rtsp://admin:***@cam/live node=first"};
    c.not_logged = {"late broke", "hunter2"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"two blocks that cannot be built", {}, {}, {}};
    c.graph.node("b1", "test.fail", {{"when", "build"}, {"message", "no model"}})
        .node("b2", "test.fail", {{"when", "build"}, {"message", "no licence"}})
        .node("sink", "test.sink")
        .edge("b1", "out", "sink", "in");
    c.logged = {"build failed: no model node=b1", "build failed: no licence node=b2"};
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeLog log;
    RecordingSink r;
    {
      RunningGraph run = c.graph.start(world.library, options, r.sink());
      ASSERT_TRUE(r.wait_stopped());
    }
    const auto lines = log.warnings();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    for (const auto& text : c.logged) EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << text << "\n" << all;
    for (const auto& text : c.not_logged) EXPECT_EQ(all.find(text), std::string::npos) << text << "\n" << all;
  }
}

// An application that stops the run from inside its event sink (here on the monitor's own
// thread) must not bring the process down.
TEST_F(RunTest, StoppingFromInsideTheSinkIsSafe) {
  std::optional<RunningGraph> run;
  std::atomic<bool> stopped_inside{false};
  EventSink sink = [&](const RuntimeEvent& e) {
    if (e.as<RuntimeEvent::Stopped>()) {
      run->stop();
      stopped_inside = true;
    }
  };
  GraphBuilder g;
  g.node("src", "test.source", {{"count", 2}, {"gated", true}})
      .node("sink", "test.sink")
      .edge("src", "out", "sink", "in");
  const auto order = validate_graph_against_registry(g.graph, world.library.specs());
  run.emplace(start_run(g.graph, order, world.library, options, sink));
  world.gate->open(2);  // only once the handle is in place
  ASSERT_TRUE(eventually([&] { return stopped_inside.load(); }));
  run.reset();
}

}  // namespace
}  // namespace zorq::runtime::test
