// Summaries of port values, statistics, the preview taps and the monitor's ticks, on a clock
// the tests move by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "runtime/monitor.h"
#include "test_kinds.h"

namespace zorq::runtime::test {
namespace {

// Builds n detections whose values exercise the summary's edge cases: box corners halfway between
// integers on both sides of zero, one just below a half, and one that is not a number. Only the
// first has a label, so the others must be shown by their class number.
SharedDetections detections(size_t n) {
  auto set = std::make_shared<DetectionSet>();
  set->seq = 4;
  set->source = share_text("cam");
  for (size_t i = 0; i < n; ++i) {
    Detection d;
    d.class_id = uint32_t(i);
    d.score = 0.873f;
    d.x1 = 2.5f;
    d.y1 = -2.5f;
    d.x2 = 10.49f;
    d.y2 = std::nanf("");
    if (i == 0) d.label = share_text("bolt");
    set->detections.push_back(d);
  }
  return set;
}

TEST(PacketSummary, EachPacketKind) {
  EXPECT_EQ(packet_summary(test_frame("cam", 9, 6, 5)).dump(), R"({"type":"picture","width":6,"height":5,"seq":9})");
  const Json d = packet_summary(detections(25));
  EXPECT_EQ(d["type"], "detections");
  EXPECT_EQ(d["frame"], 4);
  EXPECT_EQ(d["count"], 25);
  ASSERT_EQ(d["items"].size(), 20u);
  // Corners round half away from zero, 2.5 to 3 and -2.5 to -3, while 10.49 gives 10. JSON has no
  // NaN, so it becomes null. The score is printed as the double nearest nothing shorter than the
  // float 0.873 itself, hence the long tail.
  EXPECT_EQ(d["items"][0].dump(), R"({"label":"bolt","score":0.8730000257492065,"box":[3.0,-3.0,10.0,null]})");
  EXPECT_EQ(d["items"][3]["label"], "3");

  auto ev = std::make_shared<const NodeEvent>(NodeEvent::make("n", "roi", share_text("cam"), 2, Json{{"b", 1}, {"a", 2}}));
  // The data keeps the order "b", "a" in which it was written; comparing the dumped text checks
  // key order as well as values.
  EXPECT_EQ(packet_summary(ev).dump(), R"({"type":"event","kind":"roi","frame":2,"data":{"b":1,"a":2}})");
  auto model = std::make_shared<const TrainedModel>(TrainedModel{"/models/m1", "patchcore", std::nullopt});
  EXPECT_EQ(packet_summary(model).dump(), R"({"type":"model","folder":"/models/m1","recipe":"patchcore"})");
}

TEST(TapInterval, ClampedToTenPerSecondAtMost) {
  // A rate of 15 would give about 67 ms but is held to 10 per second. As a float, 0.1 s is
  // 0.10000000149 s, which cut to whole nanoseconds is 100000001. A rate of 0 gives a finite 10 s
  // instead of a division by zero.
  EXPECT_EQ(tap_interval(15.0f), std::chrono::nanoseconds(100000001));
  EXPECT_EQ(tap_interval(10.0f), std::chrono::nanoseconds(100000001));
  EXPECT_EQ(tap_interval(0.0f), std::chrono::seconds(10));
}

TEST(StatsTracker, RatesSinceThePreviousStatistics) {
  auto status = std::make_shared<NodeStatus>();
  const SteadyTime t0{};
  StatsTracker stats({{"a", status}}, t0);
  for (int i = 0; i < 30; ++i) status->count(10ms);
  auto s = stats.take(t0 + 1s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].frames, 30u);
  EXPECT_FLOAT_EQ(s[0].fps, 30.f);
  // The mean per frame, not the sum: 300 ms over 30 frames.
  EXPECT_FLOAT_EQ(s[0].busy_ms, 10.f);
  s = stats.take(t0 + 2s);
  // The frame total carries on, while the rates cover only the second since the last take. With no
  // new frames the mean is 0, not 0 divided by 0.
  EXPECT_EQ(s[0].frames, 30u);
  EXPECT_EQ(s[0].fps, 0.f);
  EXPECT_EQ(s[0].busy_ms, 0.f);
}

// The tap loop runs on the test's own thread: a test fills the frame queue, closes it and then
// calls the loop. The clock stands still unless a test moves it, so all frames of one call arrive
// at the same instant.
class TapTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RecordingSink rec;
  TapArgs args;
  void SetUp() override {
    args.node = "n";
    args.frames = FrameQueue::make(64, false);
    args.sink = rec.sink();
    args.probe_frames = std::make_shared<ProbeFrames>();
    args.interval = tap_interval(15.0f);
    args.clock = clock;
  }
};

TEST_F(TapTest, OnePreviewPerIntervalAndNothingBeforeTheStart) {
  args.start_ns = 1000;
  auto frame = [](uint64_t seq, std::optional<uint64_t> pts) {
    Frame f = test_frame("cam", seq, 640, 20);
    f.media_pts = pts;
    return f;
  };
  args.frames->push(frame(1, 10));    // before the start: no preview, no rate limit
  args.frames->push(frame(2, 2000));  // previewed
  args.frames->push(frame(3, 3000));  // same instant: within the interval
  args.frames->push(frame(4, std::nullopt));
  // Without the close the loop would wait for more frames and not return.
  args.frames->close();
  tap_preview_loop(args);
  auto previews = rec.previews();
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].media_pts, 2000u);
  EXPECT_EQ(previews[0].width, 320u);  // shrunk to the tap width
  EXPECT_EQ(previews[0].detections, 0u);
  // The probe keeps the frame that was previewed, not the newest one, which is 4.
  EXPECT_EQ(args.probe_frames->get("n")->seq, 2u);

  // After the interval the next frame is previewed again.
  args.frames = FrameQueue::make(64, false);
  RecordingSink later;
  args.sink = later.sink();
  args.frames->push(frame(5, 5000));
  args.frames->close();
  clock->advance(tap_interval(15.0f));
  tap_preview_loop(args);
  EXPECT_EQ(later.previews().size(), 1u);
}

TEST_F(TapTest, SixteenBitFramesKeepTheirReadingsForProbes) {
  // 3000 fits the 12-bit scale but not 8 bits, so probes could not read it from a frame reduced to
  // bytes.
  std::vector<uint16_t> codes(16, 3000);
  args.frames->push(Frame::from_gray16(share_text("cam"), 1, 4, 4, codes, ValueScale::make(12)));
  args.frames->close();
  args.detections = FrameQueue::make(8, true);  // nothing arrives within 50 ms
  tap_preview_loop(args);
  ASSERT_EQ(rec.previews().size(), 1u);
  EXPECT_EQ(rec.previews()[0].detections, 0u);
  EXPECT_EQ(args.probe_frames->get("n")->format, PixelFormat::Gray16);
}

// Runs the monitor loop on its own thread against two block statuses and a clock moved by hand.
// The clock is declared before shared, which is built from it.
class MonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RunShared> shared = RunShared::make({}, nullptr, clock);
  std::shared_ptr<NodeStatus> a = std::make_shared<NodeStatus>(), b = std::make_shared<NodeStatus>();
  RecordingSink rec;
  std::thread monitor;

  void start() {
    monitor = std::thread([this] { run_monitor_loop(shared, {{"a", a}, {"b", b}}, rec.sink()); });
  }
  void finish(NodeStatus& s) {
    // Set before the notify, so that a monitor woken by it finds the block finished.
    s.finished = true;
    shared->node_finished.notify();
  }
  // Finishes both blocks even when an assertion ended the test early, so the loop can return.
  // Destroying a thread that is still joinable would end the whole program; the last test has
  // already joined it, hence the check.
  void TearDown() override {
    finish(*a);
    finish(*b);
    if (monitor.joinable()) monitor.join();
  }
  template <class T>
  size_t count() const {
    size_t n = 0;
    for (const auto& e : rec.events()) n += e.as<T>() != nullptr;
    return n;
  }
};

TEST_F(MonitorTest, ValuesEveryTickStatisticsEverySecond) {
  start();
  // Stored out of order on purpose of the check below, which expects them sorted by node and then
  // by port.
  shared->store_port_value("b", "events", detections(1));
  shared->store_port_value("a", "z", detections(1));
  shared->store_port_value("a", "events", detections(1));
  // The monitor must be waiting on the clock before it moves; otherwise the advance could pass
  // before the wait begins and the tick would not come.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(250ms);
  ASSERT_TRUE(rec.wait_for([](const RuntimeEvent& e) { return e.as<RuntimeEvent::PortValues>() != nullptr; }));
  const auto events = rec.events();
  const auto* pv = events.at(0).as<RuntimeEvent::PortValues>();
  ASSERT_TRUE(pv);
  std::vector<std::string> keys;
  for (const auto& v : pv->values) keys.push_back(v.node + "/" + v.port);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/events", "a/z", "b/events"}));
  EXPECT_EQ(count<RuntimeEvent::Stats>(), 0u);

  // Quiet ticks send nothing; the fourth tick is a whole second: statistics.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(250ms);
  }
  ASSERT_TRUE(rec.wait_for([](const RuntimeEvent& e) { return e.as<RuntimeEvent::Stats>() != nullptr; }));
  // Still the one from the first tick, as no value was stored since. Four ticks of 250 ms make the
  // second that brings the statistics.
  EXPECT_EQ(count<RuntimeEvent::PortValues>(), 1u);
  EXPECT_EQ(count<RuntimeEvent::Stats>(), 1u);
}

TEST_F(MonitorTest, TheLastBlockFinishingEndsTheRunAtOnce) {
  shared->set_first_error("b", "model file missing");
  shared->store_port_value("a", "events", detections(1));
  start();
  finish(*a);
  ASSERT_TRUE(clock->wait_for_waiters(1));  // one block still runs: no report yet
  EXPECT_TRUE(rec.events().empty());
  finish(*b);
  // The clock was not moved, so finishing alone must wake the loop. Joining first makes sure that
  // all its events are recorded before they are read.
  monitor.join();
  const auto events = rec.events();
  // The value still pending and the last statistics go out before the stop, which comes last.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].as<RuntimeEvent::PortValues>());
  EXPECT_TRUE(events[1].as<RuntimeEvent::Stats>());
  const auto* stopped = events[2].as<RuntimeEvent::Stopped>();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->error, "b: model file missing");
  EXPECT_EQ(stopped->node, "b");
}

}  // namespace
}  // namespace zorq::runtime::test
