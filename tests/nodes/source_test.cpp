// The Video / Camera block over real sources: test patterns, recorded MP4 files, HTTP and
// RTSP streams from loopback servers, and a missing webcam; its reconnect loop timed by a
// clock the test drives.
#include "nodes/source/source.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "core/error.h"
#include "core/log.h"
#include "media/env.h"
#include "media/media_test_util.h"
#include "nodes/library.h"
#include "source_blocks_util.h"
#include "support/test_util.h"
#if __has_include(<gst/rtsp-server/rtsp-server.h>)
#include "media/rtsp_server.h"
#define ZORQ_HAVE_RTSP_SERVER 1
#endif

namespace zorq::nodes {
namespace {

using namespace source_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Graphs of one Video / Camera block "cam" and one recording sink "out".
class VideoSource : public ::testing::Test {
 protected:
  void SetUp() override { media::store_cpu_decode_fallback(true); }

  runtime::RunningGraph start(const std::string& source, int take = 0, media::Clock* timing = nullptr) {
    library_ = runtime::NodeLibrary();
    library_.insert(source_media_kind(timing ? *timing : clock_));
    library_.insert(collect_kind(received_));
    Graph g;
    g.node("cam", "source.media", {{"source", source}, {"decode", "cpu"}})
        .node("out", "test.collect", {{"take", take}})
        .edge("cam", "frames", "out", "in");
    return g.start(library_, options_, events_.sink());
  }

  // The warn status lines, all of them the block's.
  std::vector<std::string> retries() const {
    std::vector<std::string> out;
    for (const auto& l : events_.logs())
      if (l.level == runtime::LogLevel::Warn && l.node == "cam") out.push_back(l.message);
    return out;
  }
  bool wait_retries(size_t n) {
    return eventually([&] { return retries().size() >= n; });
  }

  StepClock clock_;
  runtime::NodeLibrary library_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  Events events_;
  runtime::RunOptions options_ = runtime::RunOptions::make();
};

// ---- what the block sends ----

TEST_F(VideoSource, TestPatternFramesReachTheGraphAsTheDecodedBuffers) {
  auto run = start("test:64x48", 5);
  ASSERT_TRUE(events_.wait_stopped());  // the sink stops listening after 5: the source ends too
  EXPECT_FALSE(events_.stopped()->error);
  const auto frames = received_->of("out");
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].seq, i);
    EXPECT_EQ(*frames[i].source, "cam");
    EXPECT_EQ(frames[i].width, 64u);
    EXPECT_EQ(frames[i].format, PixelFormat::Rgba8);
    EXPECT_NE(dynamic_cast<const media::MappedSample*>(frames[i].pixels.get()), nullptr) << "not a copy";
  }
  EXPECT_EQ(frames[0].source.get(), frames[4].source.get()) << "one shared name";
}

TEST_F(VideoSource, FilePlaysOnceFromTheProjectFolder) {
  zorq::test::TempDir dir;
  fs::create_directories(dir / "clips");
  media::test::record_gray_clip(dir / "clips" / "part.mp4", 64, 48, 12);
  options_.project = dir.path();
  auto run = start("clips/part.mp4");
  ASSERT_TRUE(events_.wait_stopped());
  EXPECT_FALSE(events_.stopped()->error) << *events_.stopped()->error;
  const auto frames = received_->of("out");
  ASSERT_EQ(frames.size(), 12u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].seq, i);
    EXPECT_NEAR(frames[i].row(24)[32 * 4], 40 + (20 * i) % 200, 6) << i;
  }
  EXPECT_TRUE(retries().empty());
}

TEST_F(VideoSource, SourcesThatAreNotLiveStopTheRunWithTheirError) {
  zorq::test::TempDir dir;
  struct Case {
    std::string source;
    std::string error;
  };
  const Case cases[] = {
      {(dir / "gone.mp4").string(), "cannot open " + (dir / "gone.mp4").string() + ": No such file or directory"},
      {"test:640", "size must look like 1920x1080, got `640`"},
      {"test:8x8", "test pattern size must be 19 to 16384 wide and 1 to 16384 high, got 8x8"},
      {"ftp://admin:hunter2@cam/x", "unsupported stream address `ftp://admin:***@cam/x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    events_ = Events();
    auto run = start(c.source);
    ASSERT_TRUE(events_.wait_stopped());
    ASSERT_TRUE(events_.stopped()->error);
    EXPECT_THAT(*events_.stopped()->error, HasSubstr(c.error));
    EXPECT_THAT(*events_.stopped()->error, Not(HasSubstr("hunter2")));
  }
}

// ---- live sources: reconnecting ----

TEST_F(VideoSource, AnEndedHttpStreamIsPlayedAgainAndItsNumbersGoOn) {
  zorq::test::TempDir dir;
  media::test::record_gray_clip(dir / "clip.mp4", 64, 48, 6);
  media::test::HttpServer server;
  server.serve("/clip.mp4", zorq::test::read_file(dir / "clip.mp4"), "video/mp4");
  server.start();
  // Each wait before a retry lasts until the test lets it go, so the run is stopped while the
  // block waits rather than while a connection is being opened or torn down.
  StepClock held(true);
  auto run = start(server.url("/clip.mp4"), 0, &held);
  ASSERT_TRUE(wait_retries(1));
  ASSERT_TRUE(held.wait_sleeping());
  held.step();
  ASSERT_TRUE(events_.wait_line("Reconnected"));
  ASSERT_TRUE(wait_retries(2));
  ASSERT_TRUE(held.wait_sleeping());
  // Both connections' last pictures reach the sink; the second clip's times start again.
  const auto both_seen = [&] {
    const auto got = received_->of("out");
    for (size_t i = 1; i < got.size(); ++i)
      if (got[i].media_pts && got[i - 1].media_pts && *got[i].media_pts <= *got[i - 1].media_pts) return true;
    return false;
  };
  ASSERT_TRUE(eventually(both_seen));
  run.stop();

  const std::string line = "Disconnected (the stream ended); retrying in 1 s (attempt 1)";
  EXPECT_THAT(retries(), ElementsAre(line, line));
  EXPECT_THAT(held.sleeps(), ElementsAre(1s)) << "the second wait was cut short by the stop";
  EXPECT_FALSE(events_.has_line("Connected")) << "the first connection is not announced";

  // A live run drops frames when the sink is slow, but never restarts the numbering.
  const auto frames = received_->of("out");
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].seq, frames[i - 1].seq);
}

TEST_F(VideoSource, AnUnreachableCameraIsRetriedWithGrowingWaits) {
  auto run = start("rtsp://127.0.0.1:" + std::to_string(closed_port()) + "/stream");
  ASSERT_TRUE(wait_retries(7));
  run.stop();
  const std::string reason = "Can't connect (camera unreachable: check the address and network)";
  const auto lines = retries();
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              ElementsAre(reason + "; retrying in 1 s (attempt 1)", reason + "; retrying in 2 s (attempt 2)",
                          reason + "; retrying in 5 s (attempt 3)", reason + "; retrying in 10 s (attempt 4)",
                          reason + "; retrying in 30 s (attempt 5)", reason + "; retrying in 30 s (attempt 6)",
                          reason + "; retrying in 30 s (attempt 7)"));
  const auto sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 6u);
  EXPECT_THAT(std::vector<media::Clock::duration>(sleeps.begin(), sleeps.begin() + 6),
              ElementsAre(1s, 2s, 5s, 10s, 30s, 30s));
  EXPECT_FALSE(events_.stopped() && events_.stopped()->error) << "a live source never fails the run";
}

TEST_F(VideoSource, AMissingWebcamSaysSo) {
  if (fs::exists("/dev/video57")) GTEST_SKIP() << "a camera is present at index 57";
  StepClock held(true);
  auto run = start("webcam:57", 0, &held);
  ASSERT_TRUE(wait_retries(1));
  run.stop();
  EXPECT_EQ(retries()[0],
            "Can't connect (camera 57 not found: /dev/video57 does not exist); retrying in 1 s (attempt 1)");
}

TEST_F(VideoSource, ASilentStreamIsGivenUpAfterTenSecondsOfItsClock) {
  media::test::HttpServer server;
  server.hang("/silent.mp4", "video/mp4");
  server.start();
  media::ManualClock fast(2s);  // every look at the clock is two seconds later
  auto run = start(server.url("/silent.mp4"), 0, &fast);
  ASSERT_TRUE(wait_retries(1));
  run.stop();
  EXPECT_EQ(retries()[0], "Can't connect (no picture for 10 s); retrying in 1 s (attempt 1)");
}

TEST_F(VideoSource, StoppingEndsTheWaitBeforeARetry) {
  StepClock held(true);  // a wait that only the stop can end
  auto run = start("rtsp://127.0.0.1:" + std::to_string(closed_port()) + "/stream", 0, &held);
  ASSERT_TRUE(wait_retries(1));
  ASSERT_TRUE(held.wait_sleeping());
  run.stop();  // returns only once the block's thread has ended
  EXPECT_TRUE(run.all_finished());
  EXPECT_TRUE(held.sleeps().empty()) << "the wait was cut short, not served";
  ASSERT_TRUE(events_.wait_stopped());
  EXPECT_FALSE(events_.stopped()->error);
}

#ifdef ZORQ_HAVE_RTSP_SERVER
TEST_F(VideoSource, RtspCameraFramesArrive) {
  media::test::RtspServer server;
  auto run = start(server.url("/test"), 3);
  ASSERT_TRUE(events_.wait_stopped());
  EXPECT_FALSE(events_.stopped()->error);
  const auto frames = received_->of("out");
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 160u);
    EXPECT_EQ(f.height, 120u);
    EXPECT_NE(dynamic_cast<const media::MappedSample*>(f.pixels.get()), nullptr);
  }
}

TEST_F(VideoSource, RtspRefusalsAreToldPlainlyWithoutThePassword) {
  media::test::RtspServer server(std::pair<std::string, std::string>{"viewer", "right-pw"});
  // What the loop writes to its log, besides the status lines.
  std::ostringstream log_text;
  auto log = logger("zorq_runtime::nodes::source");
  auto capture = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  log->sinks().push_back(capture);
  struct Case {
    std::string url;
    std::string line;
  };
  const Case cases[] = {
      {server.url("/test", "viewer:wrong-pw"),
       "Can't connect (wrong user name or password); retrying in 1 s (attempt 1)"},
      {server.url("/nothing", "viewer:right-pw"),
       "Can't connect (the camera has no stream at this address); retrying in 1 s (attempt 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    events_ = Events();
    StepClock held(true);
    auto run = start(c.url, 0, &held);
    ASSERT_TRUE(wait_retries(1));
    run.stop();
    EXPECT_EQ(retries()[0], c.line);
    for (const auto& l : events_.logs()) {
      EXPECT_THAT(l.message, Not(HasSubstr("wrong-pw")));
      EXPECT_THAT(l.message, Not(HasSubstr("right-pw")));
    }
  }
  log->flush();
  std::erase(log->sinks(), capture);
  EXPECT_THAT(log_text.str(), HasSubstr("source error: "));
  EXPECT_THAT(log_text.str(), HasSubstr("Unauthorized"));
  EXPECT_THAT(log_text.str(), Not(HasSubstr("wrong-pw")));
  EXPECT_THAT(log_text.str(), Not(HasSubstr("right-pw")));
}
#endif

// ---- the run-wide decoder choice ----

TEST(DecodeChoice, OneChoiceForEveryVideoSourceOfARun) {
  if (media::gpu_decode_available()) GTEST_SKIP() << "this machine decodes on an NVIDIA GPU";
  const std::string gpu_error = "GPU decode is not available";
  struct Case {
    std::vector<std::string> values;
    std::optional<bool> cpu;  // none: refused
  };
  const Case cases[] = {
      {{"cpu"}, true}, {{"auto"}, true}, {{"auto", "cpu"}, true}, {{}, true}, {{"gpu"}, std::nullopt},
      {{"gpu", "cpu"}, std::nullopt},  // the GPU's own refusal comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    media::store_cpu_decode_fallback(false);
    if (c.cpu) {
      EXPECT_EQ(check_decode_choices(c.values), *c.cpu);
      EXPECT_EQ(media::cpu_decode_fallback(), *c.cpu);
    } else {
      EXPECT_THAT(error_of([&] { check_decode_choices(c.values); }), HasSubstr(gpu_error));
      EXPECT_FALSE(media::cpu_decode_fallback()) << "a refused choice stores nothing";
    }
  }
}

TEST(DecodeChoice, ARunOfGpuAndCpuSourcesDoesNotStartAndAutoSaysWhereItDecodes) {
  if (media::gpu_decode_available()) GTEST_SKIP() << "this machine decodes on an NVIDIA GPU";
  auto received = std::make_shared<Received>();
  runtime::NodeLibrary lib = node_library();
  lib.insert(collect_kind(received));
  const auto options = runtime::RunOptions::make();

  Events refused;
  Graph mixed;
  mixed.node("a", "source.media", {{"source", "test:32x16"}, {"decode", "gpu"}})
      .node("b", "source.media", {{"source", "test:32x16"}, {"decode", "cpu"}});
  EXPECT_THAT(error_of([&] { mixed.start(lib, options, refused.sink()); }),
              HasSubstr("preparing source.media nodes: GPU decode is not available"));

  Events events;
  Graph g;
  g.node("a", "source.media", {{"source", "test:32x16"}, {"decode", "auto"}})
      .node("b", "source.media", {{"source", "test:32x16"}, {"decode", "cpu"}})
      .node("out", "test.collect", {{"take", 2}})
      .node("out2", "test.collect", {{"take", 2}})
      .edge("a", "frames", "out", "in")
      .edge("b", "frames", "out2", "in");
  auto run = g.start(lib, options, events.sink());
  ASSERT_TRUE(events.wait_stopped());
  EXPECT_FALSE(events.stopped()->error);
  EXPECT_EQ(received->count("out"), 2u);
  std::vector<std::string> said;
  for (const auto& l : events.logs())
    if (l.message == "Decoding on the CPU (NVIDIA GPU decoding not available)") said.push_back(l.node);
  EXPECT_EQ(said, std::vector<std::string>{"a"});
}

// ---- parameters, live test and reasons ----

TEST(VideoSourceParams, LiveSourcesAreCamerasAndStreams) {
  zorq::test::TempDir dir;
  zorq::test::write_file(dir / "clip.mp4", "x");
  const NodeSpec spec = source_media_spec();
  runtime::RunOptions options = runtime::RunOptions::make();
  options.project = dir.path();
  struct Case {
    std::string source;
    bool live;
  };
  const Case cases[] = {{"rtsp://cam/stream", true}, {"http://cam/video.mp4", true}, {"webcam:1", true},
                        {"webcam", true},           {"test", false},              {"clip.mp4", false},
                        {"file:///clip.mp4", false}, {"test:640", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    NodeInstance node;
    node.id = "cam";
    node.kind = "source.media";
    node.params = Json{{"source", c.source}};
    auto ctx = runtime::BuildContext::make(node, spec, options);
    EXPECT_EQ(media_live_hook(ctx), c.live);
  }
  NodeInstance node;
  node.id = "cam";
  node.kind = "source.media";
  node.params = Json{{"source", "clip.mp4"}};
  auto ctx = runtime::BuildContext::make(node, spec, options);
  EXPECT_EQ(read_source_param(ctx), media::SourceSpec(media::FileSource{dir / "clip.mp4"}));
}

TEST(VideoSourceParams, TheRegistryHoldsTheKindWithItsHooks) {
  const runtime::NodeLibrary lib = node_library();
  const runtime::NodeKind* kind = lib.get("source.media");
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(kind->is_live);
  EXPECT_TRUE(kind->preflight);
  EXPECT_EQ(kind->spec.keyword_list.front(), "camera");
  const Json spec = kind->spec.to_json();
  EXPECT_EQ(spec["params"][0]["default"], "webcam:0");
  EXPECT_EQ(spec["params"][1]["options"], (Json{"auto", "gpu", "cpu"}));
  EXPECT_EQ(spec["outputs"][0]["name"], "frames");
}

TEST(FailureReason, ShortTextsForTheStatusLine) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string long_line(130, 'x');
  const Case cases[] = {
      {"Unauthorized (from rtspsrc0): 401", "wrong user name or password"},
      {"outer: Not Found", "the camera has no stream at this address"},
      {"Could not open resource for reading and writing. (from src): x", "camera unreachable: check the address and network"},
      {"Could not read from resource. (from src): eof", "connection lost"},
      {"source `cam` produced no frame for 10 s", "no picture for 10 s"},
      {"Internal data stream error. (from souphttpsrc0): streaming stopped", "Internal data stream error."},
      {"first line\r\nsecond line", "first line"},
      {long_line, std::string(120, 'x')},
      {"caf\xC3\xA9" + std::string(125, 'e'), "caf\xC3\xA9" + std::string(116, 'e')},
      {"cannot reach rtsp://admin:hunter2@10.0.0.7/" + long_line, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string reason = failure_reason(c.text);
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason);
    }
    EXPECT_THAT(reason, Not(HasSubstr("hunter")));
  }
  // Cut after masking: a cut address would hide the password from the masking.
  EXPECT_EQ(failure_reason("x rtsp://admin:" + std::string(112, 'p') + "@cam/"), "x rtsp://admin:***@cam/");
}

}  // namespace
}  // namespace zorq::nodes
