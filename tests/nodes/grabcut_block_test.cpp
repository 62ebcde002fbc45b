// The GrabCut block in real runs: the mask and darkened cut-out of a drawn picture, single
// colours, unreadable areas built and edited live, and the status lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/error.h"
#include "inspect_line_harness.h"
#include "nodes/transform/grabcut_block.h"
#include "one_block.h"
#include "runtime/clock.h"
#include "stop_midway.h"

namespace zorq::nodes {
namespace {

using line_test::OneBlock;
using line_test::packed;
using line_test::run_error;
using line_test::World;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Frame rgb(std::vector<uint8_t> px, uint32_t w, uint32_t h) {
  return Frame::make("cam", 7, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(px));
}

// A green square in the middle third of a gray picture.
Frame square(uint32_t w = 60, uint32_t h = 60) {
  std::vector<uint8_t> px;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const bool in = x >= w / 3 && x < 2 * w / 3 && y >= h / 3 && y < 2 * h / 3;
      const uint8_t base = uint8_t(100 + (x * 7 + y * 13) % 9);
      px.insert(px.end(), {uint8_t(in ? 30 : base), uint8_t(in ? 200 : base), uint8_t(in ? 40 : base)});
    }
  return rgb(std::move(px), w, h);
}

struct Cut {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  OneBlock b;
  explicit Cut(Json params) : b("transform.grabcut", std::move(params), {"mask"}, options(clock)) {}
  static runtime::RunOptions options(std::shared_ptr<runtime::ManualClock> c) {
    runtime::RunOptions o = runtime::RunOptions::make();
    o.clock = std::move(c);
    return o;
  }
  std::vector<std::string> status() { return b.w.events().texts("b"); }
};

TEST(GrabCutBlock, MaskAndCutOutOfTheObject) {
  Cut c(Json::object());
  const Frame in = square();
  const Frame cut = c.b.one(in);
  ASSERT_TRUE(c.b.w.collected().wait_count("out_mask", 1));
  const Frame mask = c.b.frames("out_mask").back();
  EXPECT_EQ(cut.seq, 7u);
  EXPECT_EQ(cut.format, PixelFormat::Rgb8);
  const auto m = packed(mask), out = packed(cut), src = packed(in);
  size_t white = 0;
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 60; ++x) {
      const size_t i = (size_t(y) * 60 + x) * 3;
      const bool in_square = x >= 20 && x < 40 && y >= 20 && y < 40;
      EXPECT_EQ(m[i] == 255, in_square) << x << "," << y;
      white += m[i] == 255;
      for (int k = 0; k < 3; ++k) EXPECT_EQ(out[i + k], in_square ? src[i + k] : src[i + k] >> 2);
    }
  // The default area is 12..48 on both axes: 36 x 36 pixel centres.
  EXPECT_THAT(c.status(), ElementsAre(fmt::format("Object {} px \u00b7 {:.0f}% of the drawn area", white,
                                                  100.0 * double(white) / (36.0 * 36.0))));
}

TEST(GrabCutBlock, SingleColourGivesNoObjectAndOneStatusPerHalfSecond) {
  Cut c(Json{{"rounds", 2}});
  const Frame white = rgb(std::vector<uint8_t>(40 * 30 * 3, 255), 40, 30);
  const auto out = packed(c.b.one(white));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 63; }));
  c.b.one(white);  // same run-clock instant: no second status
  c.clock->advance(std::chrono::milliseconds(500));
  c.b.one(white);
  EXPECT_THAT(c.status(), ElementsAre("Object 0 px \u00b7 0% of the drawn area", "Object 0 px \u00b7 0% of the drawn area"));
}

// Every frame meets the unreadable area again: it is reported at most every 500 ms (run clock),
// so a camera at 30 fps does not fill the log.
TEST(GrabCutBlock, UnreadableAreaWarnsAtMostEveryHalfSecondAndPassesTheFrameOn) {
  Cut c(Json::object());
  const Frame in = square(30, 30);
  c.b.one(in);
  c.clock->advance(std::chrono::milliseconds(500));
  const Frame passed = c.b.one(Json{{"area", "0.1,0.1; 0.9,0.9"}}, in);
  EXPECT_EQ(packed(passed), packed(in));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(packed(c.b.one(in)), packed(in));  // the same instant: no more
  c.clock->advance(std::chrono::milliseconds(499));
  c.b.one(in);
  c.clock->advance(std::chrono::milliseconds(1));
  c.b.one(in);
  const auto st = c.status();
  ASSERT_EQ(st.size(), 3u) << ::testing::PrintToString(st);
  EXPECT_EQ(st[1], "Object area: need at least 3 points, got 2");
  EXPECT_EQ(st[2], st[1]);
  EXPECT_THAT(c.b.w.events().texts("b", runtime::LogLevel::Warn), ElementsAre(st[1], st[1]));
  // The mask collector runs on its own thread: wait for it before counting.
  EXPECT_TRUE(c.b.w.collected().wait_count("out_mask", 1));
  EXPECT_EQ(c.b.frames("out_mask").size(), 1u) << "no mask for a frame without an area";
}

TEST(GrabCutBlock, BuildFailsOnAnUnreadableArea) {
  World w;
  w.feed_node("in").node("b", "transform.grabcut", {{"area", "0.1,0.1; 0.9,0.9"}}).collect_node("out");
  w.edge("in", "frames", "b", "frames").edge("b", "frames", "out", "in");
  try {
    w.start();
    const std::string err = run_error(w);
    EXPECT_THAT(err, HasSubstr("Object area: need at least 3 points, got 2"));
  } catch (const Error& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("Object area: need at least 3 points, got 2"));
  }
}

// Ten rounds on a 1080p frame take seconds; a stop during them ends the block's work at once:
// the frame goes unfinished (no mask, no cut-out, no status) and the run ends cleanly.
TEST(GrabCutBlock, StopEndsTheCutOfALargeFrame) {
  Cut c(Json{{"rounds", 10}});
  const Frame big = square(1920, 1080);
  ASSERT_TRUE(stop_while_working(c.b.w, big));
  EXPECT_THAT(c.status(), ElementsAre());
  EXPECT_TRUE(c.b.frames("out_mask").empty());
  EXPECT_TRUE(c.b.frames("out").empty());
}

TEST(GrabCutBlock, AreaPointsScaleByTheFrameSize) {
  const auto px = area_points_px({{0.f, 0.f}, {0.5f, 0.25f}, {1.f, 1.f}}, 640, 480);
  ASSERT_EQ(px.size(), 3u);
  EXPECT_EQ(px[1][0], 320.0);
  EXPECT_EQ(px[1][1], 120.0);
  EXPECT_EQ(px[2][0], 640.0);
  EXPECT_EQ(px[2][1], 480.0);
}

}  // namespace
}  // namespace zorq::nodes
