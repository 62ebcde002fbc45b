// Record Video in real runs: H.264 MP4 files read back (frames, size, duration), clips, the
// end of the run and a stop both finishing the file, and the encoder choice.
#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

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

struct RecordWorld {
  TempDir dir;
  World w;
  fs::path file;
  explicit RecordWorld(Json params) : file(dir / "clips/run.mp4") {
    if (!params.contains("path")) params["path"] = file.string();
    if (!params.contains("encoder")) params["encoder"] = "cpu";
    w.feed_node("in").node("rec", "out.record", params);
    w.edge("in", "frames", "rec", "frames");
    w.start();
  }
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

// A file whose open never returns (a FIFO nobody opens for reading) or whose writes never
// return (one nobody reads, like a stalled disk) stalls the recorder, not the line: frames are
// dropped and counted, and a stop still ends the run.
TEST(RecordVideo, AStalledFileNeverHoldsUpTheLine) {
  for (const bool opens : {false, true}) {
    SCOPED_TRACE(opens ? "writes stall" : "open stalls");
    TempDir dir;
    const fs::path fifo = dir / "stuck.mp4";
    std::optional<test::StalledFifo> reader;
    if (opens)
      reader.emplace(fifo);
    else
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RecordWorld r(Json{{"path", fifo.string()}, {"fps", 10}});
    constexpr uint64_t kFrames = 300;
    for (uint64_t i = 0; i < kFrames; ++i) r.w.feed("in").frame(test_frame(i, 320, 240));
    stall_test::Dropped dropped;
    stall_test::expect_line_kept_moving(r.w.events(), [&] { r.w.stop(); }, "rec", "recording " + fifo.string(),
                                        "frames", kFrames, dropped);
    EXPECT_EQ(dropped.of, kFrames);
  }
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
