// Record Video in real runs: H.264 MP4 files read back (frames, size, duration), clips, the
// end of the run and a stop both finishing the file, files that stall (FIFOs) in finite and
// live runs, and the encoder choice.
#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/capture.h"
#include "nodes/output/record_video.h"
#include "nodes/stalled_output.h"
#include "one_block.h"
#include "support/stall_peers.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using namespace line_test;
using ::testing::HasSubstr;
using zorq::test::TempDir;

struct Clip {
  std::vector<Frame> frames;
  double seconds = 0;
};

Clip read_back(const fs::path& file) {
  Clip clip;
  auto capture = media::open_capture(share_text("check"), media::FileSource{file}, true, std::nullopt);
  while (auto f = media::next_capture_frame(capture)) clip.frames.push_back(std::move(*f));
  GError* error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
  if (!discoverer) {
    ADD_FAILURE() << (error ? error->message : "no discoverer");
    if (error) g_error_free(error);
    return clip;
  }
  gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &error);
  if (info) {
    clip.seconds = double(gst_discoverer_info_get_duration(info)) / 1e9;
    g_object_unref(info);
  } else {
    ADD_FAILURE() << (error ? error->message : "not discovered");
  }
  if (error) g_error_free(error);
  g_free(uri);
  g_object_unref(discoverer);
  return clip;
}

// Frame i: left half gray 30 + 5 i, right half white.
// A negative `at` leaves the frame without a media position.
Frame test_frame(uint64_t i, uint32_t w = 64, uint32_t h = 48, double at = -1) {
  std::vector<uint8_t> v(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v[size_t(y) * w + x] = x < w / 2 ? uint8_t(30 + 5 * (i % 40)) : 255;
  Frame f = gray_frame(v, w, h, i);
  if (at >= 0) f.media_pts = uint64_t(at * 1e9);
  return f;
}

// How many frames a written file holds, and their size, without keeping them.
struct Counted {
  uint64_t frames = 0;
  uint32_t width = 0, height = 0;
};

Counted count_back(const fs::path& file) {
  Counted c;
  auto capture = media::open_capture(share_text("check"), media::FileSource{file}, true, std::nullopt);
  while (auto f = media::next_capture_frame(capture)) {
    if (c.frames++ == 0) c.width = f->width, c.height = f->height;
  }
  return c;
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name = zorq::test::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(std::move(name));
  }
  return out;
}

// feed "in" -> out.record `node`; a live feed makes a live run.
struct RecordWorld {
  TempDir dir;
  World w;
  std::shared_ptr<test::Feeds> live_feeds = std::make_shared<test::Feeds>();
  bool live;
  fs::path file;
  explicit RecordWorld(Json params, bool live = false, const std::string& node = "rec")
      : live(live), file(dir / "clips/run.mp4") {
    if (!params.contains("path")) params["path"] = file.string();
    if (!params.contains("encoder")) params["encoder"] = "cpu";
    if (live)
      w.add_kind(stall_test::live_feed_kind(live_feeds)).node("in", "test.live_feed");
    else
      w.feed_node("in");
    w.node(node, "out.record", params);
    w.edge("in", "frames", node, "frames");
    w.start();
  }
  ~RecordWorld() { live_feeds->close_all(); }
  test::Feed& feed() { return live ? live_feeds->of("in") : w.feed("in"); }
  std::vector<std::string> logs(runtime::LogLevel level) { return w.events().texts("rec", level); }
};

TEST(RecordVideo, DescriptorOffersTheCpuEncoderFirstHere) {
  const World w;
  const Json spec = kind_json(w.library(), "out.record");
  ASSERT_TRUE(spec.is_object());
  const Json& encoder = spec["params"][2];
  EXPECT_EQ(encoder["key"], "encoder");
  EXPECT_EQ(encoder["default"], "cpu");
  EXPECT_EQ(encoder["options"], Json::array({"gpu", "cpu"}));
}

TEST(RecordVideo, EveryFrameOfTheRunIsInTheFileAtTheBlocksRate) {
  RecordWorld r(Json{{"fps", 20}});
  for (uint64_t i = 0; i < 30; ++i) r.w.feed("in").frame(test_frame(i));
  EXPECT_EQ(run_error(r.w), "");
  EXPECT_TRUE(r.logs(runtime::LogLevel::Info).empty());

  const Clip clip = read_back(r.file);
  ASSERT_EQ(clip.frames.size(), 30u);
  EXPECT_EQ(clip.frames[0].width, 64u);
  EXPECT_EQ(clip.frames[0].height, 48u);
  EXPECT_NEAR(clip.seconds, 1.5, 1.0 / 20);
  // The picture survives the encoder: dark left, white right.
  const Frame& f = clip.frames[10];
  const auto row = f.row(24);
  const size_t bpp = bytes_per_pixel(f.format);
  EXPECT_NEAR(int(row[8 * bpp]), 80, 12);
  EXPECT_GT(int(row[56 * bpp]), 235);
}

TEST(RecordVideo, ClipsChooseFramesByVideoTime) {
  // start 1 s, length 0.5 s at 20 fps: frames 20..29 by count; by media positions 50 ms apart
  // from 5 s into the stream the same ten frames.
  for (bool positions : {false, true}) {
    SCOPED_TRACE(positions ? "media positions" : "frame count");
    RecordWorld r(Json{{"fps", 20}, {"start", 1.0}, {"length", 0.5}});
    for (uint64_t i = 0; i < 40; ++i) r.w.feed("in").frame(test_frame(i, 64, 48, positions ? 5.0 + 0.05 * double(i) : -1));
    EXPECT_EQ(run_error(r.w), "");
    const Clip clip = read_back(r.file);
    ASSERT_EQ(clip.frames.size(), 10u);
    EXPECT_NEAR(clip.seconds, 0.5, 1.0 / 20);
    // The first recorded frame is frame 20: gray 30 + 5 * 20 on the left.
    EXPECT_NEAR(int(clip.frames[0].row(24)[8 * bytes_per_pixel(clip.frames[0].format)]), 130, 12);
    const auto infos = r.logs(runtime::LogLevel::Info);
    EXPECT_THAT(infos, ::testing::Contains("recording from 1.0 s"));
    EXPECT_THAT(infos, ::testing::Contains("clip saved: " + r.file.string()));
    EXPECT_THAT(infos, ::testing::Contains("waiting for 1.0 s (0.0 s now)"));
  }
}

TEST(RecordVideo, AClipBeyondTheEndMakesNoFile) {
  RecordWorld r(Json{{"fps", 10}, {"start", 30.0}});
  for (uint64_t i = 0; i < 5; ++i) r.w.feed("in").frame(test_frame(i));
  EXPECT_EQ(run_error(r.w), "");
  EXPECT_THAT(r.logs(runtime::LogLevel::Warn),
              ::testing::Contains("the video ended before 30.0 s; nothing was recorded"));
  EXPECT_FALSE(fs::exists(r.file));
}

TEST(RecordVideo, StoppingTheRunFinishesTheFile) {
  RecordWorld r(Json{{"fps", 10}});
  for (uint64_t i = 0; i < 12; ++i) r.w.feed("in").frame(test_frame(i));
  ASSERT_TRUE(zorq::test::eventually([&] { return r.w.events().handled("rec").value_or(0) >= 12; }));
  r.w.stop();
  ASSERT_TRUE(r.w.events().wait_stopped());
  EXPECT_FALSE(r.w.events().stopped()->error);
  const Clip clip = read_back(r.file);
  EXPECT_EQ(clip.frames.size(), 12u);
  EXPECT_NEAR(clip.seconds, 1.2, 0.1);
}

TEST(RecordVideo, LaterFramesOfAnotherSizeAreScaledToTheFirst) {
  RecordWorld r(Json{{"fps", 10}});
  for (uint64_t i = 0; i < 4; ++i) r.w.feed("in").frame(test_frame(i, 64, 48));
  for (uint64_t i = 4; i < 8; ++i) r.w.feed("in").frame(test_frame(i, 128, 96));
  EXPECT_EQ(run_error(r.w), "");
  const Clip clip = read_back(r.file);
  ASSERT_EQ(clip.frames.size(), 8u);
  EXPECT_EQ(clip.frames.back().width, 64u);
  EXPECT_EQ(clip.frames.back().height, 48u);
}

// In a finite run (a folder of pictures) the file gets every frame, also where the encoder is
// slower than the line: the source waits for it. 1080p: the block queues only 20 such frames.
TEST(RecordVideo, EveryFrameOfAFiniteRunIsInTheFileAt1080p) {
  RecordWorld r(Json{{"fps", 25}});
  constexpr uint64_t kFrames = 150;
  const std::array<Frame, 2> pictures{test_frame(0, 1920, 1080), test_frame(20, 1920, 1080)};
  for (uint64_t i = 0; i < kFrames; ++i) {
    Frame f = pictures[(i / 10) % 2];  // shares the pixels
    f.seq = i;
    r.w.feed("in").frame(std::move(f));
  }
  EXPECT_EQ(run_error(r.w), "");
  EXPECT_TRUE(r.logs(runtime::LogLevel::Warn).empty()) << r.logs(runtime::LogLevel::Warn).front();
  const Counted c = count_back(r.file);
  EXPECT_EQ(c.frames, kFrames);
  EXPECT_EQ(c.width, 1920u);
  EXPECT_EQ(c.height, 1080u);
}

// In a live run a file whose open never returns (a FIFO nobody opens for reading) or whose
// writes never return (one nobody reads, like a stalled disk) stalls the recorder, not the
// line: frames are dropped and counted, and a stop still ends the run.
TEST(RecordVideo, AStalledFileNeverHoldsUpALiveLine) {
  for (const bool opens : {false, true}) {
    SCOPED_TRACE(opens ? "writes stall" : "open stalls");
    TempDir dir;
    const fs::path fifo = dir / "stuck.mp4";
    std::optional<test::StalledFifo> reader;
    if (opens)
      reader.emplace(fifo);
    else
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RecordWorld r(Json{{"path", fifo.string()}, {"fps", 10}}, true);
    constexpr uint64_t kFrames = 300;
    stall_test::send_from_cameras(r.feed(), "frames", kFrames, [](uint64_t i, const std::string& camera) {
      Frame f = test_frame(i, 320, 240);
      f.source = share_text(camera);
      return Packet(std::move(f));
    });
    stall_test::Dropped dropped;
    stall_test::expect_line_kept_moving(r.w.events(), [&] { r.w.stop(); },
                                        {"rec", "recording " + fifo.string(), "frame", "frames"}, kFrames, dropped);
    EXPECT_EQ(dropped.of, kFrames);
  }
}

// A FIFO that nobody opens for reading holds the recorder's open; a stop ends that wait, so the
// stopped run leaves no thread of the block behind, and the frames that never went out are
// counted.
TEST(RecordVideo, AStopEndsTheOpenOfAFifoNobodyReads) {
  TempDir dir;
  const fs::path fifo = dir / "nobody.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string thread = "record:fifo_rec";
  RecordWorld r(Json{{"path", fifo.string()}, {"fps", 10}}, false, "fifo_rec");
  constexpr uint64_t kFrames = 8;
  for (uint64_t i = 0; i < kFrames; ++i) r.w.feed("in").frame(test_frame(i));
  ASSERT_TRUE(zorq::test::eventually([&] { return r.w.events().handled("fifo_rec").value_or(0) == kFrames; }));
  ASSERT_THAT(thread_names(), ::testing::Contains(thread));
  r.w.stop();
  ASSERT_TRUE(r.w.events().wait_stopped());
  EXPECT_TRUE(zorq::test::eventually([&] { return !::testing::Value(thread_names(), ::testing::Contains(thread)); },
                                     std::chrono::seconds(2)))
      << "the block's thread is still stuck in the open";
  EXPECT_THAT(r.w.events().texts("fifo_rec", runtime::LogLevel::Warn),
              ::testing::ElementsAre("recording " + fifo.string() + ": 8 of 8 frames dropped"));
}

TEST(RecordVideo, TheGpuEncoderIsMissingHere) {
  struct Case {
    uint32_t w, h;
    const char* error;
  } cases[] = {
      {64, 48, "rec: GPU encoding needs frames of at least 160x64 (got 64x48); use the cpu encoder"},
      {160, 64, "rec: cannot build recorder (is nvh264enc available?)"},
  };
  for (const Case& c : cases) {
    RecordWorld r(Json{{"encoder", "gpu"}});
    r.w.feed("in").frame(test_frame(0, c.w, c.h));
    EXPECT_THAT(run_error(r.w), ::testing::StartsWith(c.error));
    EXPECT_FALSE(fs::exists(r.file));
  }
}

TEST(RecordVideo, TheTimePlaceholderBecomesTheBuildTime) {
  TempDir dir;
  RecordWorld r(Json{{"path", (dir / "rec-{time}.mp4").string()}});
  r.w.feed("in").frame(test_frame(0));
  EXPECT_EQ(run_error(r.w), "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("rec-[0-9]{8}-[0-9]{6}\\.mp4"));
}

}  // namespace
}  // namespace zorq::nodes
