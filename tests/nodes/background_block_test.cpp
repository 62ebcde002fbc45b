// Background Subtraction in real runs: learning, objects, shadow modes, per-source models,
// size changes, the working width, the background picture, and a live test-pattern camera.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "inspect_line_harness.h"
#include "media/env.h"
#include "one_block.h"
#include "runtime/clock.h"

namespace zorq::nodes {
namespace {

using line_test::packed;
using line_test::World;
using ::testing::ElementsAre;

// Rows are tightly packed at w * 3 bytes, so px must hold w * h * 3 bytes. The sequence number
// stays 0, so frames are told apart by their source and order of arrival.
Frame rgb(std::vector<uint8_t> px, uint32_t w, uint32_t h, const std::string& source = "cam") {
  return Frame::make(source, 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(px));
}
Frame flat(uint8_t r, uint8_t g, uint8_t b, uint32_t w = 4, uint32_t h = 2, const std::string& source = "cam") {
  std::vector<uint8_t> px;
  for (size_t i = 0; i < size_t(w) * h; ++i) px.insert(px.end(), {r, g, b});
  return rgb(std::move(px), w, h, source);
}

// The block fed from "in", its mask (and background when asked) collected; the run clock
// moves a second before every picture so that each gets a status line.
struct Subtract {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  World w;
  bool with_background;
  // Builds and starts the whole graph, so a test can feed at once. The manual clock has to be in
  // the options before start; the background output is wired just when asked for.
  explicit Subtract(Json params, bool background = false) : with_background(background) {
    w.feed_node("in").node("b", "transform.background_subtract", std::move(params)).collect_node("mask");
    w.edge("in", "frames", "b", "frames").edge("b", "mask", "mask", "in");
    if (background) w.collect_node("bg").edge("b", "background", "bg", "in");
    runtime::RunOptions o = runtime::RunOptions::make();
    o.clock = clock;
    w.start(std::move(o));
  }
  // Sends one picture through the running block and returns its mask. Edits are applied first, so
  // they are in place before the picture is fed.
  Frame one(Frame f, const Json& edits = Json::object()) {
    for (const auto& [k, v] : edits.items()) EXPECT_TRUE(w.set_param("b", k, v)) << k;
    clock->advance(std::chrono::seconds(1));
    // Counted before feeding: a mask that arrived before the count was taken would be included in
    // it, and the wait for one more would then fail.
    const size_t before = w.collected().of("mask").size();
    w.feed("in").frame(std::move(f));
    EXPECT_TRUE(w.collected().wait_count("mask", before + 1));
    EXPECT_TRUE(w.wait_idle(0));
    return std::get<Frame>(w.collected().of("mask").back());
  }
  // Returns the red, green and blue bytes of the top left pixel, which is enough for flat
  // pictures, where one pixel stands for the whole.
  std::vector<uint8_t> first_pixel(Frame f, const Json& edits = Json::object()) {
    const auto px = packed(one(std::move(f), edits));
    return {px.begin(), px.begin() + 3};
  }
  std::vector<std::string> status() { return w.events().texts("b"); }
};

TEST(BackgroundSubtract, LearnsThenMarksAnObjectAndReportsItsShare) {
  Subtract s(Json{{"work_width", 0}});
  const Frame first = s.one(flat(50, 60, 70));
  EXPECT_EQ(first.format, PixelFormat::Rgb8);
  EXPECT_EQ(first.width, 4u);
  const auto px = packed(first);
  EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t v) { return v == 0; }));
  // With the first picture above this makes 29 learning frames, so the next one is number 30.
  for (int f = 1; f < 29; ++f) s.one(flat(50, 60, 70));
  // The 30th frame: half the picture shows a bright object.
  std::vector<uint8_t> obj;
  for (int i = 0; i < 8; ++i) {
    // The picture is 4 wide, so i % 4 is the column: columns 0 and 1 are bright in both rows, 4 of
    // 8 pixels, hence the 50.0% below.
    const bool on = i % 4 < 2;
    obj.insert(obj.end(), {uint8_t(on ? 250 : 50), uint8_t(on ? 250 : 60), uint8_t(on ? 250 : 70)});
  }
  const auto mask = packed(s.one(rgb(obj, 4, 2)));
  EXPECT_THAT(std::vector<uint8_t>(mask.begin(), mask.begin() + 12), ElementsAre(255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0));
  const auto st = s.status();
  // One line per picture, which holds because one() moves the clock a second each time.
  ASSERT_EQ(st.size(), 30u);
  EXPECT_EQ(st[0], "Learning the background\u2026 (1 frame)");
  EXPECT_EQ(st[28], "Learning the background\u2026 (29 frames)");
  EXPECT_EQ(st[29], "50.0% moving");
}

TEST(BackgroundSubtract, ShadowModes) {
  struct Case {
    const char* mode;
    uint8_t want;
    const char* status;
  };
  // A gray shadow is drawn as 127 but adds nothing to the moving share; it counts only in the last
  // mode, where it is drawn white.
  const Case cases[] = {
      {"ignore", 0, "0.0% moving"},
      {"show as gray", 127, "0.0% moving"},
      {"count as motion", 255, "100.0% moving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Subtract s(Json{{"shadows", c.mode}});
    // 40 pictures go past the 30th, where the learning text gives way to the moving share.
    for (int f = 0; f < 40; ++f) s.one(flat(200, 160, 120));
    // Each channel falls to 70% (140/200, 112/160, 84/120): darker but the same hue, which is what
    // makes it a shadow and not an object.
    EXPECT_THAT(s.first_pixel(flat(140, 112, 84)), ElementsAre(c.want, c.want, c.want));
    EXPECT_EQ(s.status().back(), c.status);
  }
}

TEST(BackgroundSubtract, SourcesKeepTheirModelsAndASizeChangeRestarts) {
  Subtract s(Json::object());
  for (int f = 0; f < 5; ++f) s.one(flat(10, 10, 10, 4, 2, "a"));
  // Source b is new: learning starts for it alone; a still knows its scene.
  EXPECT_THAT(s.first_pixel(flat(200, 200, 200, 4, 2, "b")), ElementsAre(0, 0, 0));
  EXPECT_EQ(s.status().back(), "Learning the background\u2026 (1 frame)");
  // The model of a still expects 10, so 200 is motion. The count goes from 5 to 6 because the
  // picture of b was not counted for a.
  EXPECT_THAT(s.first_pixel(flat(200, 200, 200, 4, 2, "a")), ElementsAre(255, 255, 255));
  EXPECT_EQ(s.status().back(), "Learning the background\u2026 (6 frames)");
  // Another size for a: a fresh model, so the new picture is all background.
  EXPECT_THAT(s.first_pixel(flat(10, 10, 10, 6, 3, "a")), ElementsAre(0, 0, 0));
  EXPECT_EQ(s.status().back(), "Learning the background\u2026 (1 frame)");
}

TEST(BackgroundSubtract, WorksAtTheWorkingWidthAndScalesBack) {
  Subtract s(Json{{"work_width", 2}}, true);
  for (int f = 0; f < 3; ++f) s.one(flat(30, 30, 30, 6, 3));
  // Working size 2 x 1: model pixel 0 decides columns 0..2 of every row.
  std::vector<uint8_t> px;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) {
      // One bright pixel among the 9 that the left model pixel covers is enough to turn all 9
      // white in the mask.
      const uint8_t v = x == 0 && y == 0 ? 240 : 30;
      px.insert(px.end(), {v, v, v});
    }
  const Frame m = s.one(rgb(px, 6, 3));
  ASSERT_EQ(m.width, 6u);
  ASSERT_EQ(m.height, 3u);
  const auto mp = packed(m);
  // The model is a single row high, so the three mask rows must agree; the index picks the red
  // byte of pixel (x, y).
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(mp[(size_t(y) * 6 + x) * 3], x < 3 ? 255 : 0) << x << "," << y;
  // one() waits for the mask alone, so the background pictures need a wait of their own: 3 flat
  // ones and the one with the bright pixel.
  ASSERT_TRUE(s.w.collected().wait_count("bg", 4));
  const auto bgs = s.w.collected().all<Frame>("bg");
  const auto bp = packed(bgs.back());
  EXPECT_EQ(bgs.back().width, 6u);
  // Byte 15 is the red of pixel 5 in the top row, in the right half that the bright pixel does not
  // touch.
  EXPECT_EQ(bp[3 * 5], 30) << "learned background colour";
}

TEST(BackgroundSubtract, LearnOffFromTheStartStaysBlack) {
  Subtract s(Json{{"learn", false}}, true);
  // Strong jumps in brightness stay black because nothing was learned to compare them with.
  for (uint8_t v : {10, 200, 90}) EXPECT_THAT(s.first_pixel(flat(v, v, v)), ElementsAre(0, 0, 0));
  ASSERT_TRUE(s.w.collected().wait_count("bg", 3));
  const auto bp = packed(s.w.collected().all<Frame>("bg").back());
  EXPECT_TRUE(std::all_of(bp.begin(), bp.end(), [](uint8_t v) { return v == 0; }));
}

// A live test-pattern camera: once learned, the moving ball shows white in the mask.
TEST(BackgroundSubtract, FindsTheBallOfALiveTestPattern) {
  media::store_cpu_decode_fallback(true);
  World w;
  w.node("cam", "source.media", {{"source", "test:320x240"}, {"decode", "cpu"}})
      .node("bg", "transform.background_subtract", {{"work_width", 160}})
      .collect_node("mask");
  w.edge("cam", "frames", "bg", "frames").edge("bg", "mask", "mask", "in");
  w.start();
  // Waits for 40 masks to be past learning, then judges the newest. White bytes are compared with
  // all bytes, so the three channels cancel out; the upper limit of a quarter rejects a mask that
  // is white nearly everywhere. Width 320 shows that the mask is scaled back from the working
  // width of 160.
  auto found = [&] {
    const auto frames = w.collected().all<Frame>("mask");
    if (frames.size() < 40) return false;
    const auto px = packed(frames.back());
    const size_t white = size_t(std::count(px.begin(), px.end(), 255));
    return frames.back().width == 320 && white > 0 && white < px.size() / 4;
  };
  EXPECT_TRUE(line_test::eventually(found));
  w.stop();
  ASSERT_TRUE(w.events().wait_stopped());
  EXPECT_FALSE(w.events().stopped()->error);
}

}  // namespace
}  // namespace zorq::nodes
