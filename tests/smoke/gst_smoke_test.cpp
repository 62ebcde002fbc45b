/*
 * Checks that GStreamer can build a pipeline from text, deliver its raw RGB frames to the program
 * and report an unknown element by name. The helper runs a test source into an appsink, compares
 * every pixel inside its pull loop, and returns the frame count, end-of-stream flag and parse
 * error for the test to judge. Each test calls gst_init itself, which may be repeated, so either
 * can run alone.
 */
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <fmt/format.h>

namespace {

// `error` is filled only when the description does not parse; the other two fields then keep their
// defaults.
struct Pulled {
  int frames = 0;
  bool eos = false;
  std::string error;
};

// Pulls every frame of a videotestsrc pipeline of one solid colour and checks each
// pixel through the mapped frame's own stride.
Pulled pull_solid_frames(int width, int height, int count, uint8_t r, uint8_t g, uint8_t b) {
  Pulled result;
  // The colour is written as alpha, red, green, blue: 0x33, 0x66, 0x99 gives 0xff336699. With
  // sync=false frames come without waiting for the clock.
  const std::string description = fmt::format(
      "videotestsrc num-buffers={} pattern=solid-color foreground-color=0xff{:02x}{:02x}{:02x} ! "
      "video/x-raw,format=RGB,width={},height={} ! appsink name=sink sync=false max-buffers=4",
      count, r, g, b, width, height);
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
  if (err != nullptr) {
    result.error = err->message;
    g_error_free(err);
    // Parsing can report an error and still return a partly built pipeline, so both are released.
    if (pipeline) gst_object_unref(pipeline);
    return result;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  // A null sample means end of stream or 10 s without a frame; the is_eos call after the loop
  // tells them apart.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      EXPECT_EQ(GST_VIDEO_FRAME_FORMAT(&frame), GST_VIDEO_FORMAT_RGB);
      EXPECT_EQ(GST_VIDEO_FRAME_WIDTH(&frame), width);
      EXPECT_EQ(GST_VIDEO_FRAME_HEIGHT(&frame), height);
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
      EXPECT_GE(stride, width * 3);
      EXPECT_EQ(stride % 4, 0) << "RGB rows are padded to 4 bytes";
      // The last row may lack its padding: 50x30 needs at least 152 * 29 + 150 = 4558 bytes.
      EXPECT_GE(gst_buffer_get_size(gst_sample_get_buffer(sample)), size_t(stride) * size_t(height - 1) + size_t(width) * 3);
      const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      int wrong = 0;
      for (int y = 0; y < height; ++y) {
        const uint8_t* row = data + size_t(y) * size_t(stride);
        for (int x = 0; x < width; ++x)
          if (row[3 * x] != r || row[3 * x + 1] != g || row[3 * x + 2] != b) ++wrong;
      }
      EXPECT_EQ(wrong, 0) << "frame " << result.frames;
      gst_video_frame_unmap(&frame);
    } else {
      ADD_FAILURE() << "frame " << result.frames << " could not be mapped";
    }
    gst_sample_unref(sample);
    ++result.frames;
  }
  // Asked before the pipeline stops, since a stopped appsink reports end of stream in any case.
  result.eos = gst_app_sink_is_eos(GST_APP_SINK(sink));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return result;
}

TEST(GStreamerSmoke, AppSinkDeliversMappedRgbFrames) {
  gst_init(nullptr, nullptr);
  struct Case {
    int width, height;
  };
  // 64 px rows need no padding; 50 px rows (150 bytes) are padded to 152.
  for (const Case c : {Case{64, 48}, Case{50, 30}}) {
    const Pulled p = pull_solid_frames(c.width, c.height, 5, 0x33, 0x66, 0x99);
    ASSERT_EQ(p.error, "") << c.width << "x" << c.height;
    EXPECT_EQ(p.frames, 5) << c.width << "x" << c.height;
    EXPECT_TRUE(p.eos);
  }
}

TEST(GStreamerSmoke, UnknownElementIsAnError) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch("videotestsrc ! no_such_element_here ! fakesink", &err);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->message).find("no_such_element_here"), std::string::npos) << err->message;
  g_error_free(err);
  if (pipeline) gst_object_unref(pipeline);
}

}  // namespace
