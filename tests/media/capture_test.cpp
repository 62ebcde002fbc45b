#include "media/capture.h"

#include <gst/gst.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/error.h"
#include "media/clock.h"
#include "media/env.h"
#include "media/gst_support.h"
#include "media_test_util.h"
#include "support/run_harness.h"
#include "support/test_util.h"
#if __has_include(<gst/rtsp-server/rtsp-server.h>)
#include "rtsp_server.h"
#define ZORQ_HAVE_RTSP_SERVER 1
#endif

namespace zorq::media {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::error_of;

// ---- source texts ----

TEST(SourceSpec, ParsesEveryKindOfSourceText) {
  struct Case {
    const char* text;
    SourceSpec want;
  };
  const Case cases[] = {
      {"test", TestPattern{1920, 1080}},
      {"test:640x480", TestPattern{640, 480}},
      {"test:+19x+3", TestPattern{19, 3}},
      {"testclip.mp4", TestPattern{1920, 1080}},
      {"test:16384x1", TestPattern{16384, 1}},
      {"test:19x16384", TestPattern{19, 16384}},
      {"webcam", WebcamSource{0}},
      {"webcam:+2", WebcamSource{2}},
      {"Webcam:1", FileSource{"Webcam:1"}},
      {"rtsp://camera/stream", UriSource{"rtsp://camera/stream"}},
      {"rtsps://u:p@camera:8554/s?x=1", UriSource{"rtsps://u:p@camera:8554/s?x=1"}},
      {"HTTP://cam/video.mjpg", UriSource{"HTTP://cam/video.mjpg"}},
      {"file:///clips/a.mp4", UriSource{"file:///clips/a.mp4"}},
      {"C:\\clips\\a.mp4", FileSource{"C:\\clips\\a.mp4"}},
      {"clips/a b.mp4", FileSource{"clips/a b.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_source_spec(c.text), c.want);
  }
}

TEST(SourceSpec, RefusesBadTextsWithClearErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"test:640", "size must look like 1920x1080, got `640`"},
      {"test:640xabc", "invalid digit found in string"},
      {"test:x480", "cannot parse integer from empty string"},
      {"test:99999999999x1", "number too large to fit in target type"},
      {"test:100000x100000", "test pattern size must be 19 to 16384 wide and 1 to 16384 high, got 100000x100000"},
      {"test:640x16385", "test pattern size must be 19 to 16384 wide and 1 to 16384 high, got 640x16385"},
      {"test:0x480", "test pattern size must be 19 to 16384 wide and 1 to 16384 high, got 0x480"},
      {"test:640x0", "got 640x0"},
      {"test:1x1", "got 1x1"},
      {"test:8x8", "got 8x8"},
      {"test:18x1080", "got 18x1080"},
      {"webcam:", "webcam index must be a number: cannot parse integer from empty string"},
      {"webcam:-1", "webcam index must be a number: invalid digit found in string"},
      {"v4l2://dev/video0", "unsupported stream address `v4l2://dev/video0`"},
      {"udp://0.0.0.0:5000", "unsupported stream address"},
      {"://nothing", "unsupported stream address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(error_of([&] { parse_source_spec(c.text); }), HasSubstr(c.error));
  }
}

TEST(SourceSpec, MasksPasswordsInErrorsAndDescriptions) {
  EXPECT_THAT(error_of([] { parse_source_spec("ftp://admin:hunter2@cam/x"); }), Not(HasSubstr("hunter2")));
  const auto text = describe_source(parse_source_spec("rtsp://admin:hunter2@cam/stream"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, HasSubstr("admin"));
}

TEST(SourceSpec, LiveSourcesAreCamerasAndStreams) {
  struct Case {
    SourceSpec spec;
    bool live;
  };
  const Case cases[] = {
      {WebcamSource{0}, true},
      {UriSource{"rtsp://camera/stream"}, true},
      {UriSource{"http://cam/v.mp4"}, true},
      {UriSource{"file:///clips/a.mp4"}, false},
      {UriSource{"FILE:///clips/a.mp4"}, true},
      {TestPattern{}, false},
      {FileSource{"a.mp4"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(source_is_live(c.spec), c.live) << describe_source(c.spec);
}

TEST(SourceSpec, FileUrisAreEncodedAndNeedAnExistingFile) {
  zorq::test::TempDir dir;
  const auto file = dir / "clip #1 100%.mp4";
  zorq::test::write_file(file, "x");
  const std::string uri = path_to_file_uri(file);
  EXPECT_EQ(uri, "file://" + std::filesystem::canonical(dir.path()).string() + "/clip%20%231%20100%25.mp4");
  EXPECT_THAT(error_of([&] { path_to_file_uri(dir / "missing.mp4"); }),
              HasSubstr("cannot open " + (dir / "missing.mp4").string() + ": No such file or directory"));
}

// ---- test patterns and mapped frames ----

TEST(Capture, TestPatternFramesAreTheMappedBuffersThemselves) {
  auto capture = open_capture(share_text("cam"), TestPattern{64, 48}, true, 3);
  std::vector<Frame> frames;
  while (auto f = next_capture_frame(capture)) frames.push_back(std::move(*f));
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    EXPECT_EQ(f.seq, i);
    EXPECT_EQ(*f.source, "cam");
    EXPECT_EQ(f.source.get(), capture.name().get()) << "every frame shares the capture's name";
    EXPECT_EQ(f.format, PixelFormat::Rgba8);
    EXPECT_EQ(f.width, 64u);
    EXPECT_EQ(f.height, 48u);
    EXPECT_GE(f.stride, 64u * 4);
    ASSERT_TRUE(f.media_pts.has_value());

    auto* sample = dynamic_cast<const MappedSample*>(f.pixels.get());
    ASSERT_NE(sample, nullptr);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(sample->buffer(), &map, GST_MAP_READ));
    const auto* begin = map.data;
    const auto* end = map.data + map.size;
    gst_buffer_unmap(sample->buffer(), &map);
    EXPECT_GE(f.bytes().data(), begin) << "pixels are not a copy";
    EXPECT_LE(f.bytes().data() + f.bytes().size(), end);
  }
  EXPECT_LT(*frames[0].media_pts, *frames[2].media_pts);
  EXPECT_EQ(capture.next_sequence(), 3u);
}

TEST(Capture, TheMappingGoesWithTheLastFrameAndOutlivesTheCapture) {
  std::optional<Frame> frame;
  std::vector<uint8_t> copy;
  GstBuffer* buffer = nullptr;
  {
    auto capture = open_capture(share_text("cam"), TestPattern{32, 16}, true, 1);
    frame = next_capture_frame(capture);
    ASSERT_TRUE(frame);
    buffer = gst_buffer_ref(dynamic_cast<const MappedSample&>(*frame->pixels).buffer());
    copy.assign(frame->bytes().begin(), frame->bytes().end());
  }  // the pipeline is stopped and released here
  EXPECT_EQ(std::vector<uint8_t>(frame->bytes().begin(), frame->bytes().end()), copy);

  const int held = GST_MINI_OBJECT_REFCOUNT_VALUE(buffer);
  EXPECT_GE(held, 2) << "the mapping holds the buffer";
  std::optional<Frame> clone = frame;
  frame.reset();
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer), held) << "a clone keeps the mapping";
  clone.reset();
  EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer), held - 1) << "the last frame unmaps";
  gst_buffer_unref(buffer);
}

TEST(Capture, SequenceNumbersContinueFromTheCallersCount) {
  auto capture = open_capture(share_text("cam"), TestPattern{32, 16}, true, 2);
  capture.set_next_sequence(41);
  EXPECT_EQ(next_capture_frame(capture)->seq, 41u);
  EXPECT_EQ(next_capture_frame(capture)->seq, 42u);
  EXPECT_FALSE(next_capture_frame(capture));
}

// A huge pattern would exhaust memory; one narrower than 19 px corrupts the heap inside the
// test source. Neither reaches GStreamer, even when the size did not come from a source text.
TEST(Capture, RefusesTestPatternsTheSourceCannotDraw) {
  for (const TestPattern size : {TestPattern{100000, 100000}, TestPattern{8, 8}, TestPattern{18, 1080}}) {
    SCOPED_TRACE(describe_source(size));
    EXPECT_THAT(error_of([&] { open_capture(share_text("cam"), size, true, 1); }),
                HasSubstr("test pattern size must be 19 to 16384 wide and 1 to 16384 high"));
  }
}

TEST(Capture, TheNarrowestAndFlattestPatternsPlay) {
  for (const TestPattern size : {TestPattern{19, 1}, TestPattern{19, 40}, TestPattern{640, 1}}) {
    SCOPED_TRACE(describe_source(size));
    auto capture = open_capture(share_text("cam"), size, true, 2);
    for (int i = 0; i < 2; ++i) {
      const auto frame = next_capture_frame(capture);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->width, size.width);
      EXPECT_EQ(frame->height, size.height);
    }
    EXPECT_FALSE(next_capture_frame(capture));
  }
}

TEST(Capture, GpuConversionNeedsCudaElements) {
  EXPECT_THAT(error_of([] { open_capture(share_text("cam"), TestPattern{32, 16}, false, 1); }),
              HasSubstr("invalid pipeline: videotestsrc"));
}

TEST(Capture, MissingWebcamIsAClearError) {
  if (std::filesystem::exists("/dev/video57")) GTEST_SKIP() << "a camera is present at index 57";
  EXPECT_EQ(error_of([] { open_capture(share_text("cam"), WebcamSource{57}, true, std::nullopt); }),
            "camera 57 not found: /dev/video57 does not exist");
}

TEST(Capture, StreamAddressesMustUseAllowedSchemes) {
  EXPECT_THAT(error_of([] { open_capture(share_text("cam"), UriSource{"appsrc://x"}, true, std::nullopt); }),
              HasSubstr("unsupported stream address"));
}

// ---- files ----

class RecordedClip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zorq::test::TempDir;
    clip_ = dir_->path() / "clip one.mp4";
    test::record_gray_clip(clip_, 64, 48, 12);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline zorq::test::TempDir* dir_ = nullptr;
  static inline std::filesystem::path clip_;
};

TEST_F(RecordedClip, FilePlaysEveryPictureOnceInOrder) {
  for (const SourceSpec& spec : {SourceSpec{FileSource{clip_}}, SourceSpec{UriSource{path_to_file_uri(clip_)}}}) {
    SCOPED_TRACE(describe_source(spec));
    auto capture = open_capture(share_text("clip"), spec, true, std::nullopt);
    std::vector<Frame> frames;
    while (auto f = next_capture_frame(capture)) frames.push_back(std::move(*f));
    ASSERT_EQ(frames.size(), 12u);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].seq, i);
      EXPECT_EQ(frames[i].width, 64u);
      EXPECT_EQ(frames[i].height, 48u);
      ASSERT_TRUE(frames[i].media_pts);
      EXPECT_NEAR(double(*frames[i].media_pts), double(i) * 1e9 / 30, 1e6);
      // A YUV round trip moves gray by a few levels.
      const uint8_t want = uint8_t(40 + (20 * i) % 200);
      const auto px = frames[i].row(24).subspan(32 * 4, 4);
      EXPECT_NEAR(px[0], want, 6) << "frame " << i;
      EXPECT_NEAR(px[1], want, 6);
      EXPECT_EQ(px[3], 255);
    }
  }
}

TEST_F(RecordedClip, MissingFileFailsAtOpen) {
  const auto missing = dir_->path() / "nope.mp4";
  EXPECT_THAT(error_of([&] { open_capture(share_text("clip"), FileSource{missing}, true, std::nullopt); }),
              HasSubstr("cannot open " + missing.string()));
}

TEST_F(RecordedClip, HttpStreamDeliversPicturesThenEnds) {
  test::HttpServer server;
  server.serve("/clip.mp4", zorq::test::read_file(clip_), "video/mp4");
  server.start();
  auto capture = open_capture(share_text("web"), UriSource{server.url("/clip.mp4")}, true, std::nullopt);
  size_t count = 0;
  while (auto f = next_capture_frame(capture)) {
    EXPECT_EQ(f->width, 64u);
    EXPECT_EQ(f->seq, count);
    ++count;
  }
  // A live source keeps only the newest picture, so a slow reader may miss some.
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 12u);
}

// ---- stream failures ----

TEST(CaptureErrors, HttpErrorsNameTheCauseButNeverThePassword) {
  test::HttpServer server;
  server.start();
  const std::string url = "http://viewer:s3cr3t-pw@127.0.0.1:" + std::to_string(server.port()) + "/missing.mp4";
  const std::string text = error_of([&] {
    auto capture = open_capture(share_text("web"), UriSource{url}, true, std::nullopt);
    while (next_capture_frame(capture)) {
    }
  });
  EXPECT_THAT(text, HasSubstr("Not Found"));
  EXPECT_THAT(text, HasSubstr(" (from "));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t-pw")));
}

TEST(CaptureErrors, GstreamerDebugOutputMasksPasswords) {
  ensure_gstreamer();
  test::HttpServer server;
  server.start();
  const std::string url = "http://viewer:s3cr3t-pw@127.0.0.1:" + std::to_string(server.port()) + "/missing.mp4";
  zorq::test::TempDir dir;
  const auto log = dir / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* out = std::fopen(log.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ::dup2(::fileno(out), 2);
  gst_debug_set_threshold_for_name("souphttpsrc", GST_LEVEL_DEBUG);
  gst_debug_set_active(TRUE);
  const std::string text = error_of([&] {
    auto capture = open_capture(share_text("web"), UriSource{url}, true, std::nullopt);
    while (next_capture_frame(capture)) {
    }
  });
  gst_debug_set_active(FALSE);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(out);
  const std::string printed = zorq::test::read_file(log);
  EXPECT_THAT(printed, HasSubstr("souphttpsrc"));
  EXPECT_THAT(printed, HasSubstr("viewer:***@127.0.0.1")) << "the address is logged, masked";
  EXPECT_THAT(printed, Not(HasSubstr("s3cr3t-pw")));
  EXPECT_THAT(text, HasSubstr("Not Found"));
}

TEST(CaptureErrors, SilentSourceFailsAfterTenSecondsOfItsClock) {
  test::HttpServer server;
  server.hang("/silent.mp4", "video/mp4");
  server.start();
  ManualClock clock(std::chrono::seconds(5));  // every look at the clock is five seconds later
  CaptureOptions options;
  options.clock = &clock;
  auto capture = open_capture(share_text("gate"), UriSource{server.url("/silent.mp4")}, true, std::nullopt, options);
  EXPECT_EQ(error_of([&] { next_capture_frame(capture); }), "source `gate` produced no frame for 10 s");
}

TEST(CaptureErrors, StopFlagEndsAWaitingPull) {
  test::HttpServer server;
  server.hang("/silent.mp4", "video/mp4");
  server.start();
  ManualClock frozen;  // never reaches the 10 s limit
  std::atomic<bool> stop{false};
  CaptureOptions options;
  options.clock = &frozen;
  options.stop = &stop;
  auto capture = open_capture(share_text("gate"), UriSource{server.url("/silent.mp4")}, true, std::nullopt, options);
  std::thread stopper([&] { stop = true; });
  EXPECT_FALSE(next_capture_frame(capture));
  stopper.join();
}

// A streaming thread that never lets go holds the state change to NULL forever; closing must
// still return, and the pipeline is stopped once the thread lets go.
TEST(CaptureErrors, ATeardownThatHangsIsLeftBehindInsteadOfWaitedFor) {
  ensure_gstreamer();
  auto pipeline = detail::parse_pipeline("videotestsrc is-live=false ! identity name=gate ! fakesink", "test");
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  } gate;
  detail::ObjectRef<GstElement> identity(gst_bin_get_by_name(GST_BIN(pipeline.get()), "gate"));
  detail::ObjectRef<GstPad> pad(gst_element_get_static_pad(identity.get(), "src"));
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* g = static_cast<Gate*>(data);
        std::unique_lock lock(g->mutex);
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->open; });
        return GST_PAD_PROBE_OK;
      },
      &gate, nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.entered; }));
  }
  GstElement* watched = static_cast<GstElement*>(gst_object_ref(pipeline.get()));
  EXPECT_FALSE(detail::stop_pipeline_within(std::move(pipeline), std::chrono::milliseconds(200)));
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.cv.notify_all();
  }
  GstState state = GST_STATE_VOID_PENDING;
  EXPECT_TRUE(zorq::test::eventually([&] {
    GST_OBJECT_LOCK(watched);
    state = GST_STATE(watched);
    GST_OBJECT_UNLOCK(watched);
    return state == GST_STATE_NULL;
  }));
  gst_object_unref(watched);
}

#ifdef ZORQ_HAVE_RTSP_SERVER
TEST(RtspCapture, LiveStreamDeliversPictures) {
  test::RtspServer server;
  auto capture = open_capture(share_text("rtsp"), UriSource{server.url("/test")}, true, std::nullopt);
  for (uint64_t i = 0; i < 3; ++i) {
    auto f = next_capture_frame(capture);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seq, i);
    EXPECT_EQ(f->width, 160u);
    EXPECT_EQ(f->height, 120u);
  }
}

TEST(RtspCapture, WrongCredentialsAndMissingStreamsAreReportedWithoutThePassword) {
  test::RtspServer server(std::pair<std::string, std::string>{"viewer", "right-pw"});
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {server.url("/test", "viewer:wrong-pw"), "Unauthorized"},
      {server.url("/nothing", "viewer:right-pw"), "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string text = error_of([&] {
      auto capture = open_capture(share_text("rtsp"), UriSource{c.url}, true, std::nullopt);
      while (next_capture_frame(capture)) {
      }
    });
    EXPECT_THAT(text, HasSubstr(c.want));
    EXPECT_THAT(text, Not(HasSubstr("wrong-pw")));
    EXPECT_THAT(text, Not(HasSubstr("right-pw")));
  }
  auto capture = open_capture(share_text("rtsp"), UriSource{server.url("/test", "viewer:right-pw")}, true, std::nullopt);
  EXPECT_TRUE(next_capture_frame(capture));
}
#endif

}  // namespace
}  // namespace zorq::media
