// The live run of the application and the single-picture runs behind grab_frame.
#include <gtest/gtest.h>

#include <system_error>

#include "core/error.h"
#include "runtime/picture_run.h"
#include "runtime/run_graph.h"
#include "test_kinds.h"

namespace zorq::runtime::test {
namespace {

struct Threads {
  std::mutex mutex;
  std::vector<std::string> names;
  std::atomic<int> returned{0};

  ThreadSpawner spawner() {
    return [this](const std::string& name, std::function<void()> body) {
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
  size_t started() {
    std::lock_guard lock(mutex);
    return names.size();
  }
};

std::string endless_doc() {
  GraphBuilder g;
  g.node("src", "test.source", {{"count", -1}}).node("sink", "test.sink").edge("src", "out", "sink", "in");
  return g.json();
}

class LiveRunTest : public ::testing::Test {
 protected:
  World world;
  RecordingSink rec;
  // Declared before the live run: its threads use them until it is destroyed.
  Threads threads;
  std::mutex stops_mutex;
  std::vector<uint64_t> stopped_runs;            // the number each "stopped" event came with
  std::vector<std::optional<uint64_t>> at_stop;  // running_run() as each one was being sent
  LiveRun live;
  RunGraphInputs inputs;

  void run(const std::string& json) {
    live.run_graph(
        world.library, inputs, json,
        [this, sink = rec.sink()](uint64_t number, const RuntimeEvent& e) {
          if (e.as<RuntimeEvent::Stopped>()) {
            std::lock_guard lock(stops_mutex);
            stopped_runs.push_back(number);
            at_stop.push_back(live.running_run());
          }
          sink(e);
        },
        threads.spawner());
  }

  UiError rejection(const std::string& json) {
    try {
      run(json);
    } catch (const UiError& e) {
      return e;
    }
    ADD_FAILURE() << "accepted";
    return UiError(std::nullopt, "");
  }
};

TEST_F(LiveRunTest, StartingAgainStopsAndJoinsTheFirstRun) {
  run(endless_doc());
  ASSERT_EQ(threads.started(), 3u);  // node:src, node:sink, monitor
  run(endless_doc());
  // The first run's three threads had all ended before the second run's started.
  EXPECT_GE(threads.returned.load(), 3);
  EXPECT_EQ(threads.started(), 6u);
  EXPECT_TRUE(live.is_running());
  live.stop_graph();
  EXPECT_EQ(threads.returned.load(), 6);
  EXPECT_FALSE(live.is_running());
  live.stop_graph();  // nothing running: nothing to do
}

TEST_F(LiveRunTest, BrokenJsonLeavesTheRunningGraphAlone) {
  run(endless_doc());
  const UiError e = rejection("{\"version\": 1,");
  EXPECT_FALSE(e.node());
  EXPECT_EQ(e.message().rfind("invalid graph JSON: ", 0), 0u) << e.message();
  EXPECT_TRUE(live.is_running());
  EXPECT_EQ(live.running_run(), 1u);
  EXPECT_EQ(threads.returned.load(), 0);
}

TEST_F(LiveRunTest, InvalidGraphStopsTheOldRunAndNamesTheNode) {
  run(endless_doc());
  GraphBuilder bad;
  bad.node("ok", "test.sink").node("weird", "no.such.kind");
  const UiError e = rejection(bad.json());
  EXPECT_EQ(e.node(), "weird");
  EXPECT_FALSE(live.is_running());
  EXPECT_EQ(threads.returned.load(), 3);
}

TEST_F(LiveRunTest, RunsAreNumberedAndOnlyARunWhoseEndIsStillToComeCounts) {
  EXPECT_FALSE(live.running_run());
  run(endless_doc());
  EXPECT_EQ(live.running_run(), 1u);
  run(endless_doc());
  EXPECT_EQ(live.running_run(), 2u);
  GraphBuilder bad;
  bad.node("weird", "no.such.kind");
  rejection(bad.json());  // stops run 2; the failed start still takes number 3
  EXPECT_FALSE(live.running_run());
  run(endless_doc());
  EXPECT_EQ(live.running_run(), 4u);
  live.stop_graph();
  EXPECT_FALSE(live.running_run());

  GraphBuilder once;
  once.node("src", "test.source", {{"count", 1}}).node("sink", "test.sink").edge("src", "out", "sink", "in");
  run(once.json());
  ASSERT_TRUE(rec.wait_for([&](const RuntimeEvent&) {
    std::lock_guard lock(stops_mutex);
    return stopped_runs.size() == 4;
  }));
  EXPECT_TRUE(live.is_running()) << "a run that ended by itself is held until it is taken out";
  EXPECT_FALSE(live.running_run());
  std::lock_guard lock(stops_mutex);
  EXPECT_EQ(stopped_runs, (std::vector<uint64_t>{1, 2, 4, 5}));
  // A page that asks while the end is being sent must not be told the run still goes.
  for (const auto& answer : at_stop) EXPECT_FALSE(answer);
}

TEST_F(LiveRunTest, StartFailureRejectsWithTheWholeChainAndNoNode) {
  GraphBuilder g;
  g.node("c", "test.check", {{"bad", true}});
  const UiError e = rejection(g.json());
  EXPECT_FALSE(e.node());
  EXPECT_EQ(e.message(), "preparing test.check nodes: block c is set up wrong");
  EXPECT_FALSE(live.is_running());
}

TEST_F(LiveRunTest, CredentialsAreLoadedOnlyForADatasetHubBlock) {
  int loads = 0;
  inputs.load_kaggle_credentials = [&]() -> std::optional<KaggleAuth> {
    ++loads;
    return KaggleAuth{KaggleAuth::ApiToken{"tok"}};
  };
  run(endless_doc());
  EXPECT_EQ(loads, 0);
  GraphBuilder g;
  g.node("kag", "source.kaggle");
  run(g.json());
  EXPECT_EQ(loads, 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(world.seen->mutex);
    return world.seen->options["kag"].size() == 1;
  }));
  std::lock_guard lock(world.seen->mutex);
  const RunOptions& o = world.seen->options["kag"][0];
  ASSERT_TRUE(o.kaggle_auth);
  EXPECT_EQ(std::get<KaggleAuth::ApiToken>(o.kaggle_auth->value).token, "tok");
  EXPECT_EQ(o.preview_width, 640u);
  EXPECT_TRUE(o.lower_priority);
}

TEST_F(LiveRunTest, ParametersCommandsAndProbesFollowTheLiveRun) {
  EXPECT_FALSE(live.set_node_param("p", "gain", 2.0));  // nothing runs: false, not an error
  try {
    live.node_command("src", "play");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nothing is running");
  }
  const auto before = live.live();
  ASSERT_TRUE(before);

  GraphBuilder g;
  g.node("src", "test.source", {{"count", -1}}, true)
      .node("p", "test.pass")
      .node("sink", "test.sink")
      .edge("src", "out", "p", "in")
      .edge("p", "out", "sink", "in");
  run(g.json());
  EXPECT_TRUE(live.set_node_param("p", "gain", 2.0));
  live.node_command("src", "pause");
  const auto during = live.live();
  EXPECT_NE(during, before);
  ASSERT_TRUE(eventually([&] { return during->get("src").has_value(); }));

  live.stop_graph();
  EXPECT_EQ(live.live(), during);  // probes keep the stopped run's pictures
  GraphBuilder bad;
  bad.node("x", "no.such.kind");
  rejection(bad.json());
  EXPECT_EQ(live.live(), during);  // replaced only by a successful start
}

// ---------------------------------------------------------------------------------------------
// Single-picture runs

class PictureTest : public ::testing::Test {
 protected:
  World world;
  RunOptions options = RunOptions::make();

  PictureTest() {
    NodeKind detect = *world.library.get("test.detect");
    detect.spec.kind = "ai.detect";
    world.library.insert(std::move(detect));
  }

  std::string error_of(const GraphBuilder& g, const std::string& target, std::chrono::nanoseconds at,
                       std::chrono::nanoseconds timeout = 20s) {
    try {
      run_for_picture(g.graph, world.library, target, options, at, timeout);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(PictureTest, ComesFromTheCameraPastADetectorAndRunsNothingDownstream) {
  GraphBuilder g;
  g.node("cam", "test.source", {{"count", -1}, {"width", 1600}, {"height", 20}})
      .node("det", "ai.detect")
      .node("target", "test.sink")
      .edge("cam", "out", "det", "in")
      .edge("det", "frames", "target", "in");
  EXPECT_EQ(find_picture_source(g.graph, world.library, "target"), "cam");
  options.preview_width = 1280;
  const PictureResult r = run_for_picture(g.graph, world.library, "target", options, 0ns, 20s);
  EXPECT_EQ(r.from, "cam");
  EXPECT_EQ(r.width, 1280u);  // rendered at the preview width, not the small tap width
  EXPECT_FALSE(r.at_seconds);
  EXPECT_EQ(r.jpeg.at(0), 0xFF);
  std::lock_guard lock(world.seen->mutex);
  EXPECT_FALSE(world.seen->thread_names.count("target"));
}

TEST_F(PictureTest, TheFirstPictureAtOrAfterTheTimeAsked) {
  // A video of three pictures one second apart, sent one picture per gate step.
  GraphBuilder g;
  g.node("video", "test.source", {{"count", 3}, {"media_step_ns", 1000000000}, {"gated", true}})
      .node("t", "test.sink")
      .edge("video", "out", "t", "in");
  world.gate->open(1);
  const PictureResult first = run_for_picture(g.graph, world.library, "t", options, 0ns, 20s);
  EXPECT_EQ(first.at_seconds, 0.0);
  world.gate->open(3);
  const PictureResult later = run_for_picture(g.graph, world.library, "t", options, 1500ms, 20s);
  EXPECT_EQ(later.at_seconds, 2.0);
  world.gate->open(3);
  EXPECT_EQ(error_of(g, "t", 5s), "the video is shorter than 5 s");
}

TEST_F(PictureTest, FailuresSayWhy) {
  GraphBuilder g;
  g.node("cam", "test.source", {{"count", 0}})
      .node("t", "test.sink")
      .node("f", "test.fail", {{"when", "run"}})
      .node("t2", "test.sink")
      .edge("cam", "out", "t", "in")
      .edge("f", "out", "t2", "in");
  EXPECT_EQ(error_of(g, "cam", 0ns), "`cam` has no camera or other frame source upstream; connect one first");
  EXPECT_EQ(error_of(g, "t", 0ns), "the source ended without producing a frame");
  EXPECT_EQ(error_of(g, "t2", 0ns), "f: it broke");
}

TEST_F(PictureTest, GivesUpAfterTheTimeOut) {
  auto clock = std::make_shared<ManualClock>();
  options.clock = clock;
  GraphBuilder g;
  g.node("cam", "test.source", {{"gated", true}}).node("t", "test.sink").edge("cam", "out", "t", "in");
  std::string error;
  std::thread call([&] { error = error_of(g, "t", 0ns, 20s); });
  // The monitor's tick and the picture wait.
  ASSERT_TRUE(clock->wait_for_waiters(2));
  clock->advance(20s);
  call.join();
  EXPECT_EQ(error, "no picture from `cam` within 20 s");
}

TEST_F(PictureTest, GrabFrameRejectsWithUiErrors) {
  GraphBuilder g;
  g.node("cam", "test.source", {{"count", 1}, {"width", 2000}, {"height", 10}})
      .node("t", "test.sink")
      .edge("cam", "out", "t", "in");
  const PictureResult r = grab_frame(world.library, GrabInputs{}, g.json(), "t", -3.0);
  EXPECT_EQ(r.width, 1280u);
  EXPECT_EQ(r.from, "cam");

  auto reject = [&](const std::string& json, const std::string& node) {
    try {
      grab_frame(world.library, GrabInputs{}, json, node, std::nullopt);
    } catch (const UiError& e) {
      return e;
    }
    return UiError(std::string("none"), "accepted");
  };
  const UiError no_source = reject(g.json(), "cam");
  EXPECT_FALSE(no_source.node());
  EXPECT_EQ(no_source.message(), "`cam` has no camera or other frame source upstream; connect one first");

  GraphBuilder bad;
  bad.node("cam", "test.source", {{"count", "many"}}).node("t", "test.sink").edge("cam", "out", "t", "in");
  const UiError invalid = reject(bad.json(), "t");
  EXPECT_EQ(invalid.node(), "cam");
}

}  // namespace
}  // namespace zorq::runtime::test
