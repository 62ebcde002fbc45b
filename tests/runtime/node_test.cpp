// The block context (sending, reporting, mailboxes) and the two-input helpers.
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/error.h"
#include "core/log.h"
#include "runtime/monitor.h"
#include "runtime/node.h"
#include "test_kinds.h"

namespace zorq::runtime::test {
namespace {

std::shared_ptr<FrameQueue> queue(size_t capacity = 64) { return FrameQueue::make(capacity, false); }

Packet event_packet(const std::string& kind, uint64_t frame) {
  return std::make_shared<const NodeEvent>(NodeEvent::make("n", kind, share_text("cam"), frame, Json::object()));
}

class ContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RecordingSink rec;
  NodeContext ctx;

  void SetUp() override {
    ctx.node_id = "n";
    ctx.shared = RunShared::make({}, nullptr, clock);
    ctx.sink = rec.sink();
  }
};

TEST_F(ContextTest, SendReportsWhetherAnyoneTookThePacket) {
  // No subscriber list at all: true, and a frame leaves no port value.
  EXPECT_TRUE(ctx.send("out", test_frame("cam", 1)));
  EXPECT_TRUE(ctx.shared->take_port_values().empty());

  auto open = queue(), closed = queue();
  closed->close();
  ctx.outputs["one"] = {closed};
  ctx.outputs["two"] = {closed, open};
  EXPECT_FALSE(ctx.send("one", test_frame("cam", 2)));
  EXPECT_TRUE(ctx.send("two", test_frame("cam", 3)));
  EXPECT_EQ(std::get<Frame>(*open->try_recv()).seq, 3u);

  // Handing the packet over: every subscriber still gets it, sharing the pixels.
  auto x = queue(), y = queue();
  ctx.outputs["both"] = {x, y};
  const Frame f = test_frame("cam", 4);
  EXPECT_TRUE(ctx.send("both", Packet(f)));
  EXPECT_EQ(std::get<Frame>(*x->try_recv()).pixels.get(), f.pixels.get());
  EXPECT_EQ(std::get<Frame>(*y->try_recv()).pixels.get(), f.pixels.get());
  EXPECT_FALSE(ctx.send("one", Packet(f)));
}

TEST_F(ContextTest, PortValuesKeepTheLatestNonFramePacket) {
  ctx.send("events", event_packet("first", 1));   // no subscribers: still the editor's value
  ctx.send("events", event_packet("second", 2));
  auto values = ctx.shared->take_port_values();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(std::get<SharedEvent>(values.begin()->second)->kind, "second");
  EXPECT_TRUE(ctx.shared->take_port_values().empty());
}

TEST_F(ContextTest, DetectionsAndEventsCarryTheFramesOrigin) {
  auto out = queue();
  ctx.outputs["detections"] = {out};
  ctx.outputs["events"] = {out};
  Frame f = test_frame("cam", 7, 10, 20).with_picture_name(share_text("a.png"));
  f.truth_label = share_text("bad");
  ASSERT_TRUE(ctx.send_detections(f, {Detection{}, Detection{}}));
  ASSERT_TRUE(ctx.send_event(f, "roi", Json{{"mean", 3}}));
  auto set = std::get<SharedDetections>(*out->try_recv());
  EXPECT_EQ(set->detections.size(), 2u);
  EXPECT_EQ(*set->source, "cam");
  EXPECT_EQ(set->seq, 7u);
  EXPECT_EQ(*set->picture_name, "a.png");
  EXPECT_EQ(*set->truth_label, "bad");
  EXPECT_EQ(set->width, 10u);
  EXPECT_EQ(set->height, 20u);
  auto ev = std::get<SharedEvent>(*out->try_recv());
  EXPECT_EQ(ev->node, "n");
  EXPECT_EQ(ev->kind, "roi");
  EXPECT_EQ(ev->frame, 7u);
  EXPECT_EQ(ev->data, (Json{{"mean", 3}}));
}

TEST_F(ContextTest, StatusLinesGoToTheLogAndTheEditorWithoutSecrets) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto log = logger("zorq_runtime::node");
  log->sinks().push_back(ring);
  const auto old_level = log->level();
  log->set_level(spdlog::level::info);
  ctx.log_warn("cannot reach mqtt://bob:pa55@broker:1883");
  ctx.log_info("connected");
  log->sinks().pop_back();
  log->set_level(old_level);

  const auto lines = ring->last_formatted();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("cannot reach mqtt://bob:***@broker:1883 node=n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("zorq_runtime::node"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("pa55"), std::string::npos);

  const auto logs = rec.logs("n");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message, "cannot reach mqtt://bob:***@broker:1883");
  EXPECT_EQ(logs[0].level, LogLevel::Warn);
  EXPECT_EQ(logs[1].level, LogLevel::Info);
}

TEST_F(ContextTest, PerPacketStatusLinesComeAtMostEvery500ms) {
  EXPECT_TRUE(ctx.status_line("1"));
  EXPECT_FALSE(ctx.status_line("2"));
  clock->advance(499ms);
  EXPECT_FALSE(ctx.status_line("3"));
  clock->advance(1ms);
  EXPECT_TRUE(ctx.status_line("4"));
  EXPECT_FALSE(ctx.status_line("5"));
  std::vector<std::string> sent;
  for (const auto& l : rec.logs()) sent.push_back(l.message);
  EXPECT_EQ(sent, (std::vector<std::string>{"1", "4"}));
}

TEST_F(ContextTest, AHeldBackLineGoesOutOnceTheIntervalHasPassed) {
  const StatusList list{{"n", ctx.status}};
  const SteadyTime first = clock->now();
  EXPECT_TRUE(ctx.status_line("1"));
  EXPECT_EQ(send_kept_status_lines(list, ctx.sink, clock->now(), false), std::nullopt);  // nothing kept
  clock->advance(100ms);
  EXPECT_FALSE(ctx.status_line("2"));
  EXPECT_FALSE(ctx.status_line("1"));  // back to the line shown: nothing needs to follow
  EXPECT_EQ(send_kept_status_lines(list, ctx.sink, clock->now(), false), std::nullopt);
  EXPECT_FALSE(ctx.status_line("2"));
  EXPECT_FALSE(ctx.status_line("3", LogLevel::Warn));  // the newest replaces the one kept
  EXPECT_EQ(send_kept_status_lines(list, ctx.sink, clock->now(), false), first + 500ms);
  clock->advance(400ms);
  EXPECT_EQ(send_kept_status_lines(list, ctx.sink, clock->now(), false), std::nullopt);
  // The line sent late starts the next interval; a line without the limit sends a kept one
  // first; at the end of a run a kept line goes at once.
  EXPECT_FALSE(ctx.status_line("4"));
  ctx.log_warn("w");
  EXPECT_FALSE(ctx.status_line("5"));
  EXPECT_EQ(send_kept_status_lines(list, ctx.sink, clock->now(), true), std::nullopt);
  EXPECT_EQ(send_kept_status_lines(list, ctx.sink, clock->now(), true), std::nullopt);
  std::vector<std::pair<std::string, LogLevel>> sent;
  for (const auto& l : rec.logs()) sent.emplace_back(l.message, l.level);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, LogLevel>>{{"1", LogLevel::Info},
                                                                  {"3", LogLevel::Warn},
                                                                  {"4", LogLevel::Info},
                                                                  {"w", LogLevel::Warn},
                                                                  {"5", LogLevel::Info}}));
}

TEST_F(ContextTest, CommandsAreTakenOnceInOrder) {
  ctx.shared->push_command("n", "pause");
  ctx.shared->push_command("n", "next");
  ctx.shared->push_command("other", "play");
  EXPECT_EQ(ctx.take_commands(), (std::vector<std::string>{"pause", "next"}));
  EXPECT_TRUE(ctx.take_commands().empty());
}

TEST_F(ContextTest, MissingInputIsAnError) {
  try {
    ctx.input("frames");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "input `frames` is not connected");
  }
  EXPECT_EQ(ctx.optional_input("frames"), nullptr);
}

TEST(TruthFields, AddToObjectsOnly) {
  Json arr = Json::array({1});
  add_truth_fields(arr, share_text("p"), share_text("t"));
  EXPECT_EQ(arr, Json::array({1}));

  Json obj = Json{{"truth", "old"}, {"x", 1}};
  add_truth_fields(obj, share_text("screw"), share_text("good"));
  EXPECT_EQ(obj.dump(), R"({"truth":"good","x":1,"dataset_product":"screw"})");
}

// ---------------------------------------------------------------------------------------------
// Pairing

std::vector<uint64_t> seqs(const std::deque<Frame>& frames) {
  std::vector<uint64_t> out;
  for (const auto& f : frames) out.push_back(f.seq);
  return out;
}

TEST(FramePair, SameFramePairsByNumberAndDiscardsOlder) {
  auto b = queue();
  for (uint64_t s : {1, 2, 3}) b->push(test_frame("cam", s));
  FramePair pair(false, b);
  // B frames are taken one at a time until the partner shows.
  auto got = pair.next(test_frame("cam", 2));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 2u);
  EXPECT_EQ(seqs(pair.pending()), (std::vector<uint64_t>{2}));
  // An older A frame: a newer B frame is waiting, so it is skipped without waiting.
  b->close();
  pair.file_b(b->recv());  // B3
  EXPECT_FALSE(pair.next(test_frame("cam", 1)));
  EXPECT_EQ(pair.skipped(), 1u);
}

TEST(FramePair, OneReferencePictureServesEveryFrame) {
  for (const size_t sent : {1, 2}) {
    auto b = queue();
    for (size_t i = 0; i < sent; ++i) b->push(test_frame("ref", i));
    b->close();
    FramePair pair(false, b);
    const auto got = pair.next(test_frame("cam", 5));
    if (sent == 1) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->seq, 0u);
      EXPECT_TRUE(pair.next(test_frame("cam", 6)));
    } else {
      EXPECT_FALSE(got);  // two pictures and the end: no pairing by number possible
    }
  }
}

TEST(FramePair, OtherSourcesStayPendingWhenSourcesMatch) {
  auto b = queue();
  b->push(test_frame("left", 1));
  b->push(test_frame("right", 1));
  b->push(test_frame("right", 3));
  b->push(test_frame("left", 3));
  FramePair pair(false, b);
  auto got = pair.next(test_frame("left", 3));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->source, "left");
  // Only left frames older than 3 went; right 1 stays (another source).
  std::vector<std::string> left;
  for (const auto& f : pair.pending()) left.push_back(*f.source + std::to_string(f.seq));
  EXPECT_EQ(left, (std::vector<std::string>{"right1", "right3", "left3"}));
}

// A live run keeps at most 64 B frames waiting and counts what it lets go; a lossless one keeps
// them all.
TEST(FramePair, PendingKeepsAtMost64InALiveRunOnly) {
  for (const bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "live");
    auto b = queue(100);
    for (uint64_t s = 0; s < 70; ++s) b->push(test_frame("cam", s));
    NodeStatus status;
    FramePair pair(false, b, nullptr, lossless, &status);
    for (int i = 0; i < 70; ++i) pair.file_b(b->try_recv());
    EXPECT_EQ(pair.pending().size(), lossless ? 70u : 64u);
    EXPECT_EQ(pair.pending().front().seq, lossless ? 0u : 6u);
    EXPECT_EQ(status.dropped_frames.load(), lossless ? 0u : 6u);
    EXPECT_EQ(status.skipped.load(), lossless ? 0u : 6u);
  }
}

TEST(FramePair, LatestWaitsForTheFirstBAndSkipsWhenBEndsEmpty) {
  auto b = queue();
  FramePair pair(true, b);
  std::thread later([b] {
    ASSERT_TRUE(eventually([&] { return b->waiting_receivers() == 1; }));
    b->push(test_frame("ref", 9));
  });
  auto got = pair.next(test_frame("cam", 1));
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 9u);
  // Newer B frames replace it; the newest waiting one is used.
  b->push(test_frame("ref", 10));
  b->push(test_frame("ref", 11));
  EXPECT_EQ(pair.next(test_frame("cam", 2))->seq, 11u);

  auto empty = queue();
  empty->close();
  FramePair none(true, empty);
  EXPECT_FALSE(none.next(test_frame("cam", 1)));
  EXPECT_FALSE(none.next(test_frame("cam", 2)));
  EXPECT_EQ(none.skipped(), 2u);
}

class PairedFramesTest : public ContextTest {
 protected:
  std::shared_ptr<FrameQueue> a = queue(), b = queue();
  void SetUp() override {
    ContextTest::SetUp();
    ctx.inputs["a"] = a;
    ctx.inputs["mask"] = b;
  }
};

TEST_F(PairedFramesTest, SkipsAreWarnedFirstThenEvery500ms) {
  // B has only frame 100: A frames 1..3 find a newer B frame and are skipped.
  b->push(test_frame("cam", 100));
  b->push(test_frame("cam", 101));
  for (uint64_t s : {1, 2}) a->push(test_frame("cam", s));
  PairedFrames pf(ctx, "a", "mask", false);
  std::thread feed([&] {
    ASSERT_TRUE(eventually([&] { return a->waiting_receivers() == 1; }));
    clock->advance(500ms);
    a->push(test_frame("cam", 3));
    a->push(test_frame("cam", 100));
    a->close();
  });
  auto got = pf.next();
  feed.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->a.seq, 100u);
  EXPECT_EQ(got->b->seq, 100u);
  EXPECT_EQ(pf.skipped(), 3u);
  std::vector<std::string> warnings;
  for (const auto& l : rec.logs()) warnings.push_back(l.message);
  const std::string tail =
      " had no picture with the same frame number on 'mask', and were skipped; if they come from different places, "
      "try Pairing: latest";
  const std::string one_tail =
      " had no picture with the same frame number on 'mask', and was skipped; if they come from different places, "
      "try Pairing: latest";
  EXPECT_EQ(warnings, (std::vector<std::string>{"1 picture on A" + one_tail, "3 pictures on A" + tail}));
  EXPECT_EQ(ctx.status->skipped.load(), 3u);
}

TEST_F(PairedFramesTest, SmallerBIsScaledToA) {
  struct Case {
    const char *a_port, *b_port, *message;
  };
  const Case cases[] = {
      {"a", "mask", "mask is 4\u00d73, scaled to A's 8\u00d76"},
      {"frames", "mask", "mask is 4\u00d73, scaled to frames's 8\u00d76"},
      {"a", "b", "B is 4\u00d73, scaled to A's 8\u00d76"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto qa = queue(), qb = queue();
    ctx.inputs[c.a_port] = qa;
    ctx.inputs[c.b_port] = qb;
    for (uint64_t s : {1, 2}) {
      qa->push(test_frame("cam", s, 8, 6));
      qb->push(test_frame("cam", s, 4, 3));
    }
    PairedFrames pf(ctx, c.a_port, c.b_port, false);
    for (int i = 0; i < 2; ++i) {
      auto got = pf.next();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->b->width, 8u);
      EXPECT_EQ(got->b->height, 6u);
    }
    const auto logs = rec.logs();
    ASSERT_EQ(logs.size(), seen + 1);
    EXPECT_EQ(logs.back().message, c.message);
    seen = logs.size();
  }
}

TEST(DetectionBacklog, FindsQueuedSetsAndGivesUpOnOlderFrames) {
  auto set = [](uint64_t seq) {
    auto s = std::make_shared<DetectionSet>();
    s->source = share_text("cam");
    s->seq = seq;
    return Packet(SharedDetections(s));
  };
  for (const bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "live");
    auto det = queue(200);
    det->push(set(7));
    NodeContext ctx;
    ctx.shared = RunShared::make({}, nullptr);
    ctx.shared->lossless = lossless;
    DetectionBacklog backlog(std::chrono::seconds(30));
    backlog.attach(ctx);
    auto got = backlog.take(det.get(), test_frame("cam", 7));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->seq, 7u);
    EXPECT_EQ(backlog.take(det.get(), test_frame("cam", 7)), got) << "a set stays for later frames that ask";
    // Frame 6 can no longer get its set: a newer one is waiting; no wait for the time-out.
    EXPECT_FALSE(backlog.take(det.get(), test_frame("cam", 6)));
    EXPECT_FALSE(backlog.take(nullptr, test_frame("cam", 7)));

    // Sets of other sources wait for their frames; a live run keeps at most 64 of them.
    for (uint64_t s = 100; s < 170; ++s) {
      auto other = std::make_shared<DetectionSet>();
      other->source = share_text("left");
      other->seq = s;
      det->push(Packet(SharedDetections(other)));
    }
    det->close();
    EXPECT_FALSE(backlog.take(det.get(), test_frame("cam", 999)));
    EXPECT_EQ(backlog.pending().size(), lossless ? 70u : 64u);
    EXPECT_EQ(ctx.status->dropped_other.load(), lossless ? 0u : 7u);
  }
}

}  // namespace
}  // namespace zorq::runtime::test
