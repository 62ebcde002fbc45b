/*
 * Checks that pictures pushed into a recorder come out as a playable MP4, and that a full disk, a
 * stalled encoder or a stop request ends in an error instead of a hang. The normal path is
 * start_recorder, a series of push_recorder_frame calls, then finish_recorder, which takes the
 * recorder over. Results are checked by decoding the file again or through a probe on the
 * pipeline's source. The stall tests block the encoder's input and use a manual clock, so
 * time-outs pass without real waiting.
 */
#include "media/recorder.h"

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"
#include "media/capture.h"
#include "media/clock.h"
#include "media_test_util.h"
#include "support/test_util.h"

namespace zorq::media {
namespace {

using ::testing::HasSubstr;

using test::error_of;

// Goes through the capture code until it yields no further frame, so a file that was not completed
// properly would show up as missing frames or an error.
std::vector<Frame> decode_all(const std::filesystem::path& file) {
  auto capture = open_capture(share_text("check"), FileSource{file}, true, std::nullopt);
  std::vector<Frame> frames;
  while (auto f = next_capture_frame(capture)) frames.push_back(std::move(*f));
  return frames;
}

std::vector<uint8_t> rgb(uint32_t w, uint32_t h, uint8_t value = 128) {
  return std::vector<uint8_t>(size_t(w) * h * 3, value);
}

// Pushes pictures until one is refused (at most `limit`); the refusal's text.
std::string push_until_refused(Recorder& recorder, int limit = 100) {
  // The limit keeps a test from running forever if nothing is refused; the text returned then
  // matches none of the expected messages.
  for (int i = 0; i < limit; ++i) {
    try {
      push_recorder_frame(recorder, rgb(recorder.width(), recorder.height()));
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  return "<no error>";
}

// Searches nested bins too and returns the first match, or null. The caller owns the returned
// reference and has to unref it.
GstElement* element_of_factory(GstElement* pipeline, const char* factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    // Compares the factory's name, since an element's own name may be generated.
    if (GstElementFactory* f = gst_element_get_factory(e); f && std::string(GST_OBJECT_NAME(f)) == factory)
      found = GST_ELEMENT(gst_object_ref(e));
    // Resetting drops the reference held by the iterator's value, so a match must have taken its
    // own before this.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Records what leaves the recorder's source: each buffer's memory address, bytes and times.
struct SourceTap {
  struct Seen {
    const uint8_t* data;
    std::vector<uint8_t> bytes;
    GstClockTime pts;
    GstClockTime duration;
  };
  // The probe appends from the thread that pushes the buffer through the pipeline. The tests read
  // the list only after finish_recorder has returned.
  std::mutex mutex;
  std::vector<Seen> seen;

  static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      auto* tap = static_cast<SourceTap*>(self);
      std::lock_guard lock(tap->mutex);
      // The bytes are copied because the mapping ends below. The address is kept for comparison
      // only and must not be read through later.
      tap->seen.push_back({map.data, std::vector<uint8_t>(map.data, map.data + map.size), GST_BUFFER_PTS(b),
                           GST_BUFFER_DURATION(b)});
      gst_buffer_unmap(b, &map);
    }
    return GST_PAD_PROBE_OK;
  }
  // Buffers that passed before the call are not recorded, so attach it before the first push. The
  // probe keeps a plain pointer to the tap, which must therefore live until the recorder is
  // finished.
  void attach(Recorder& r) {
    GstElement* src = gst_bin_get_by_name(GST_BIN(r.native_pipeline()), "src");
    GstPad* pad = gst_element_get_static_pad(src, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(src);
  }
};

// Holds every buffer in front of the encoder, like an encoder or disk that stopped taking data.
void stall_encoder(Recorder& r) {
  GstElement* encoder = element_of_factory(r.native_pipeline(), "openh264enc");
  ASSERT_NE(encoder, nullptr);
  GstPad* pad = gst_element_get_static_pad(encoder, "sink");
  // Returning OK from a blocking probe leaves the block in place, and nothing removes it later:
  // the stall lasts as long as the recorder.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; },
      nullptr, nullptr);
  gst_object_unref(pad);
  gst_object_unref(encoder);
}

// Collects what the media layer logs while it lives.
class LogCapture {
 public:
  // The sink keeps a reference to text_, so text_ must be declared, and thus constructed, before
  // it.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)), logger_(logger("zorq_media")) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    // The logger is shared and outlives this object; a sink left in it would write to a destroyed
    // stream.
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST(Recorder, EncoderSizeIsEvenAndAtLeastTwo) {
  // Odd sides are rounded down, 641 to 640, and 0 and 1 are raised to 2.
  const std::pair<uint32_t, uint32_t> cases[] = {{15, 14}, {9, 8}, {1, 2}, {0, 2}, {2, 2}, {640, 640}, {641, 640}};
  for (auto [in, out] : cases) EXPECT_EQ(even_encoder_side(in), out) << in;
}

TEST(Recorder, RecordingPlaysBackAtTheEvenSizeWithItsTimes) {
  zorq::test::TempDir dir;
  struct Case {
    uint32_t w, h, enc_w, enc_h;
  };
  for (const Case& c : {Case{17, 19, 16, 18}, Case{64, 48, 64, 48}}) {
    SCOPED_TRACE(c.w);
    // The nested folders are not created here, so start_recorder has to make them.
    const auto file = dir / ("nested/deeper/clip" + std::to_string(c.w) + ".mp4");
    auto recorder = start_recorder(file, c.w, c.h, 30, true);
    EXPECT_EQ(recorder.encoder_width(), c.enc_w);
    EXPECT_EQ(recorder.encoder_height(), c.enc_h);
    for (int i = 0; i < 5; ++i) push_recorder_frame(recorder, rgb(c.w, c.h, uint8_t(50 * i)));
    EXPECT_EQ(recorder.frames_pushed(), 5u);
    finish_recorder(std::move(recorder));
    const auto frames = decode_all(file);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].width, c.enc_w);
      EXPECT_EQ(frames[i].height, c.enc_h);
      ASSERT_TRUE(frames[i].media_pts);
      EXPECT_NEAR(double(*frames[i].media_pts), i * 33'333'333.0, 1e3);  // the file's time scale rounds
    }
  }
}

TEST(Recorder, RowsOfWholeWordsAreSentWithoutACopyOthersArePadded) {
  zorq::test::TempDir dir;
  // 640 pixels make rows of 1920 bytes, already a multiple of 4. 641 make 1923, so each row is
  // padded by one byte to 1924.
  for (uint32_t w : {640u, 641u}) {
    SCOPED_TRACE(w);
    const uint32_t h = 16;
    auto recorder = start_recorder(dir / ("w" + std::to_string(w) + ".mp4"), w, h, 30, true);
    SourceTap tap;
    tap.attach(recorder);
    std::vector<uint8_t> picture(size_t(w) * h * 3);
    // The values run from 1 to 251 and are never 0, so a padding byte cannot be mistaken for
    // picture data.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(1 + i % 251);
    const std::vector<uint8_t> original = picture;
    // Taken before the move; an equal address at the source's output then proves that the pixels
    // were not copied.
    const uint8_t* address = picture.data();
    push_recorder_frame(recorder, std::move(picture));
    finish_recorder(std::move(recorder));
    ASSERT_EQ(tap.seen.size(), 1u);
    const auto& seen = tap.seen[0];
    const size_t row = size_t(w) * 3, stride = (row + 3) / 4 * 4;
    ASSERT_EQ(seen.bytes.size(), stride * h);
    if (stride == row) {
      EXPECT_EQ(seen.data, address) << "the vector itself became the buffer";
      EXPECT_EQ(seen.bytes, original);
    } else {
      for (size_t y = 0; y < h; ++y) {
        EXPECT_TRUE(std::equal(original.begin() + y * row, original.begin() + (y + 1) * row,
                               seen.bytes.begin() + y * stride));
        for (size_t k = row; k < stride; ++k) EXPECT_EQ(seen.bytes[y * stride + k], 0);
      }
    }
  }
}

TEST(Recorder, WrongSizeIsRefusedAndNotCounted) {
  zorq::test::TempDir dir;
  auto recorder = start_recorder(dir / "a.mp4", 20, 16, 30, true);
  SourceTap tap;
  tap.attach(recorder);
  // 20x16 RGB would be 960 bytes. The refusal must leave no trace: the next picture is still the
  // first, with time 0.
  EXPECT_EQ(error_of([&] { push_recorder_frame(recorder, std::vector<uint8_t>(100)); }),
            "frame is 100 bytes, expected 20x16 RGB");
  EXPECT_EQ(recorder.frames_pushed(), 0u);
  push_recorder_frame(recorder, rgb(20, 16));
  finish_recorder(std::move(recorder));
  ASSERT_EQ(tap.seen.size(), 1u);
  EXPECT_EQ(tap.seen[0].pts, 0u);
}

TEST(Recorder, FrameTimesFollowTheFrameRate) {
  zorq::test::TempDir dir;
  struct Case {
    uint32_t fps;
    uint64_t duration;
    int caps_rate;
  };
  // At 30 frames a second the duration is 1000000000 / 30 with the fraction dropped. A rate of 0
  // gives one second per picture and 0/1 in the caps, which GStreamer reads as a variable rate.
  for (const Case& c : {Case{30, 33'333'333, 30}, Case{0, 1'000'000'000, 0}}) {
    SCOPED_TRACE(c.fps);
    auto recorder = start_recorder(dir / ("fps" + std::to_string(c.fps) + ".mp4"), 16, 16, c.fps, true);
    EXPECT_EQ(recorder.frame_duration_ns(), c.duration);
    GstElement* src = gst_bin_get_by_name(GST_BIN(recorder.native_pipeline()), "src");
    GstCaps* caps = nullptr;
    // g_object_get hands out a new reference, released below.
    g_object_get(src, "caps", &caps, nullptr);
    int num = -1, den = -1;
    ASSERT_TRUE(gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &num, &den));
    EXPECT_EQ(num, c.caps_rate);
    EXPECT_EQ(den, 1);
    gst_caps_unref(caps);
    gst_object_unref(src);
    SourceTap tap;
    tap.attach(recorder);
    for (int i = 0; i < 3; ++i) push_recorder_frame(recorder, rgb(16, 16));
    finish_recorder(std::move(recorder));
    ASSERT_EQ(tap.seen.size(), 3u);
    for (size_t n = 0; n < 3; ++n) {
      // Times are whole multiples of the rounded duration: at 30 frames a second, picture 2 starts
      // at 66666666 ns.
      EXPECT_EQ(tap.seen[n].pts, n * c.duration);
      EXPECT_EQ(tap.seen[n].duration, c.duration);
    }
  }
}

TEST(Recorder, CpuEncodingNeedsSixteenPixelsEachWay) {
  zorq::test::TempDir dir;
  EXPECT_EQ(error_of([&] { start_recorder(dir / "c.mp4", 15, 9, 30, true); }),
            "CPU encoding needs frames of at least 16x16 (got 15x9)");
  // Each side is checked by itself, so a wide but too flat picture is refused as well.
  EXPECT_EQ(error_of([&] { start_recorder(dir / "c.mp4", 640, 15, 30, true); }),
            "CPU encoding needs frames of at least 16x16 (got 640x15)");
}

TEST(Recorder, GpuEncodingChecksTheSizeThenNeedsTheNvidiaEncoder) {
  zorq::test::TempDir dir;
  // The size is checked before the encoder is looked for, so this message does not depend on the
  // machine. 160x64 passes that check and fails while the pipeline is built, which holds only
  // where nvh264enc is absent.
  EXPECT_EQ(error_of([&] { start_recorder(dir / "g.mp4", 159, 120, 30, false); }),
            "GPU encoding needs frames of at least 160x64 (got 159x120); use the cpu encoder");
  EXPECT_THAT(error_of([&] { start_recorder(dir / "g.mp4", 160, 64, 30, false); }),
              HasSubstr("cannot build recorder (is nvh264enc available?): "));
}

TEST(Recorder, PathIsAPropertyNeverPipelineText) {
  zorq::test::TempDir dir;
  // Pasted into a pipeline description, this name would close the quotes, add another element and
  // set a different location, x.mp4.
  const auto file = dir / "take \"1\" ! fakesink location=x.mp4";
  auto recorder = start_recorder(file, 32, 32, 30, true);
  for (int i = 0; i < 3; ++i) push_recorder_frame(recorder, rgb(32, 32));
  finish_recorder(std::move(recorder));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.mp4"));
  EXPECT_EQ(decode_all(file).size(), 3u);
}

TEST(Recorder, UnwritableFileFailsToStart) {
  zorq::test::TempDir dir;
  // A folder already bears the target's name, so the file cannot be opened for writing.
  std::filesystem::create_directory(dir / "taken.mp4");
  EXPECT_THAT(error_of([&] { start_recorder(dir / "taken.mp4", 32, 32, 30, true); }),
              HasSubstr("could not start recorder: "));
}

TEST(Recorder, ReleasingWithoutFinishStillCompletesTheFile) {
  zorq::test::TempDir dir;
  LogCapture log;
  {
    // Leaving the scope destroys the recorder, which must then end the stream itself so that the
    // four pictures are playable.
    auto recorder = start_recorder(dir / "dropped.mp4", 32, 32, 30, true);
    for (int i = 0; i < 4; ++i) push_recorder_frame(recorder, rgb(32, 32));
  }
  EXPECT_EQ(decode_all(dir / "dropped.mp4").size(), 4u);
  {
    auto recorder = start_recorder(dir / "finished.mp4", 32, 32, 30, true);
    push_recorder_frame(recorder, rgb(32, 32));
    // After the move only the new object may complete the file. If the old one tried as well when
    // it is destroyed, the log checked below might not stay empty.
    Recorder moved = std::move(recorder);
    finish_recorder(std::move(moved));
  }
  EXPECT_EQ(log.text(), "");
}

TEST(RecorderFailures, FullDiskFailsInsteadOfBlocking) {
  // Linux offers /dev/full as a device on which each write fails for lack of space.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto recorder = start_recorder("/dev/full", 64, 48, 30, true);
  std::string pushed;
  // The error arrives late, since pictures are queued and encoded before anything is written.
  // Noise that changes with each picture compresses badly and so reaches the disk sooner.
  for (int i = 0; i < 2000 && pushed.empty(); ++i) {
    std::vector<uint8_t> noise(64 * 48 * 3);
    for (size_t k = 0; k < noise.size(); ++k) noise[k] = uint8_t((k * 7919u + i * 104729u) >> 3);
    try {
      push_recorder_frame(recorder, std::move(noise));
    } catch (const Error& e) {
      pushed = e.what();
    }
  }
  // The finish has to report the cause as well, even though a push already did.
  const std::string finished = error_of([&] { finish_recorder(std::move(recorder)); });
  EXPECT_THAT(pushed, HasSubstr("recording failed: No space left"));
  EXPECT_THAT(finished, HasSubstr("No space left"));
}

TEST(RecorderFailures, StalledEncoderTimesOutThePushAndTheFinish) {
  zorq::test::TempDir dir;
  ManualClock clock(std::chrono::seconds(5));  // each look at the clock is 5 s later
  RecorderOptions options;
  options.clock = &clock;
  LogCapture log;
  {
    auto recorder = start_recorder(dir / "stuck.mp4", 32, 32, 30, true, options);
    stall_encoder(recorder);
    EXPECT_EQ(push_until_refused(recorder), "recorder took no frame for 10 s (encoder or disk stalled)");
    EXPECT_LE(recorder.frames_pushed(), 6u) << "the source holds about four pictures";
  }  // released without finishing: finalisation gives up after 10 s of the clock and logs it
  EXPECT_THAT(log.text(), HasSubstr("recording not finalised cleanly: recorder did not finish within 10 s"));

  auto recorder = start_recorder(dir / "stuck2.mp4", 32, 32, 30, true, options);
  stall_encoder(recorder);
  // A single picture fits into the source's queue, so this push succeeds and it is the finish that
  // times out.
  push_recorder_frame(recorder, rgb(32, 32));
  EXPECT_EQ(error_of([&] { finish_recorder(std::move(recorder)); }), "recorder did not finish within 10 s");
}

TEST(RecorderFailures, StopFlagReleasesAWaitingPush) {
  zorq::test::TempDir dir;
  ManualClock frozen;  // the time-out never comes
  std::atomic<bool> stop{false};
  RecorderOptions options;
  options.clock = &frozen;
  options.stop = &stop;
  auto recorder = start_recorder(dir / "stuck.mp4", 32, 32, 30, true, options);
  stall_encoder(recorder);
  // The flag may be set before or during a wait. Pushing goes on until a refusal, so either order
  // has to end with the same text.
  std::thread stopper([&] { stop = true; });
  const std::string text = push_until_refused(recorder);
  // The thread refers to the local stop flag, so it must have ended before the test returns.
  stopper.join();
  EXPECT_EQ(text, "recording stopped while the encoder was behind");
  // The recorder is destroyed before the clock, being declared after it, and its release waits by
  // this clock. If time stood still, that wait would never end.
  frozen.set_step(std::chrono::seconds(5));  // lets the release give up on the stalled finish
}

}  // namespace
}  // namespace zorq::media
