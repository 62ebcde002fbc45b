// Frame Difference and Temporal Filter in real runs: which stored frame each picture meets,
// per-source histories, size changes, 16-bit input and the memory the history holds; and
// the motion blocks behind a live test-pattern camera.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inspect_line_harness.h"
#include "media/env.h"
#include "one_block.h"
#include "runtime/clock.h"

namespace zorq::nodes {
namespace {

using line_test::OneBlock;
using line_test::packed;
using line_test::World;
using ::testing::ElementsAre;

// The rows are packed at three bytes a pixel, so `px` must hold exactly w * h * 3 bytes. The
// frames made here have sequence number 0, so what the tests expect rests on the order of arrival,
// not on numbering.
Frame rgb(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, const std::string& source = "cam") {
  return Frame::make(source, 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(px));
}
// All bytes of the picture are `v`, which lets a test read one output byte as the result for the
// whole picture.
Frame flat(uint8_t v, uint32_t w = 4, uint32_t h = 2, const std::string& source = "cam") {
  return rgb(std::vector<uint8_t>(size_t(w) * h * 3, v), w, h, source);
}

// One block with a run clock that moves a second before every picture (a status line each).
struct Clocked {
  // Must stay declared before `b`: members are initialised in declaration order, and the
  // constructor of `b` is given this clock.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  OneBlock b;
  Clocked(const std::string& kind, Json params) : b(kind, std::move(params), {}, options(clock)) {}
  static runtime::RunOptions options(std::shared_ptr<runtime::ManualClock> c) {
    runtime::RunOptions o = runtime::RunOptions::make();
    o.clock = std::move(c);
    return o;
  }
  // The order is clock, edits, picture. OneBlock::one applies the edits before it sends the frame
  // and returns only when the run is idle, so status() can be read straight afterwards.
  Frame one(Frame f, const Json& edits = Json::object()) {
    clock->advance(std::chrono::seconds(1));
    return b.one(edits, std::move(f));
  }
  // The first byte is enough for pictures from flat(); for others it is only the first channel of
  // the first pixel.
  uint8_t first(Frame f, const Json& edits = Json::object()) { return packed(one(std::move(f), edits))[0]; }
  std::vector<std::string> status() { return b.w.events().texts("b"); }
};

// The first picture has nothing to meet and gives 0. With gap 3 the next three are compared with
// 0, giving 10, 20 and 30; by the fifth the 0 has left the history, so 40 meets 10 and gives 30.
TEST(FrameDifference, ComparesWithTheOldestOfTheLastGapFrames) {
  Clocked d("transform.frame_difference", {{"gap", 3}, {"output", "difference"}});
  std::vector<uint8_t> got;
  for (uint8_t v : {0, 10, 20, 30, 40}) got.push_back(d.first(flat(v)));
  EXPECT_THAT(got, ElementsAre(0, 10, 20, 30, 30));
  EXPECT_TRUE(d.status().empty()) << "no status line for the difference picture";
}

// The edit to gap 2 comes before picture 50, yet that picture still meets the 0 from the start and
// gives 50. The history is cut after that comparison, so 60 meets 40 and gives 20.
TEST(FrameDifference, LoweredGapTakesEffectAfterOneFrame) {
  Clocked d("transform.frame_difference", {{"gap", 10}, {"output", "difference"}});
  for (uint8_t v : {0, 10, 20, 30, 40}) d.first(flat(v));
  EXPECT_EQ(d.first(flat(50), {{"gap", 2}}), 50) << "still the oldest kept frame";
  EXPECT_EQ(d.first(flat(60)), 20) << "now two back";
}

// The channels of the first pixel change by 30, 10 and 0, and the largest change decides: 30
// reaches level 25 but not 31. The second pixel never changes, so one changed pixel of two is
// 50.0%.
TEST(FrameDifference, MaskAtTheLevelWithItsShareChanged) {
  struct Case {
    Json params;
    uint8_t changed_pixel;
    std::string status;
  };
  const Case cases[] = {
      {{{"level", 25}}, 255, "50.0% changed"},
      {{{"level", 31}}, 0, "0.0% changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Clocked d("transform.frame_difference", c.params);
    // The first picture has no partner, so its mask is black and its status line reads 0.0%.
    const Frame first = d.one(rgb({10, 200, 30, 7, 7, 7}, 2, 1));
    EXPECT_THAT(packed(first), ElementsAre(0, 0, 0, 0, 0, 0));
    const Frame second = d.one(rgb({40, 190, 30, 7, 7, 7}, 2, 1));
    EXPECT_EQ(second.format, PixelFormat::Rgb8);
    EXPECT_THAT(packed(second), ElementsAre(c.changed_pixel, c.changed_pixel, c.changed_pixel, 0, 0, 0));
    EXPECT_THAT(d.status(), ElementsAre("0.0% changed", c.status));
  }
}

// The last check covers two things: 150 against 200 gives 50, so the difference is absolute, and
// the size change of "a" left the history of "b" alone.
TEST(FrameDifference, SourcesAndSizesKeepTheirOwnHistory) {
  Clocked d("transform.frame_difference", {{"output", "difference"}});
  EXPECT_EQ(d.first(flat(10, 4, 2, "a")), 0);
  EXPECT_EQ(d.first(flat(200, 4, 2, "b")), 0) << "never compared with another camera";
  EXPECT_EQ(d.first(flat(30, 4, 2, "a")), 20);
  EXPECT_EQ(d.first(flat(90, 2, 2, "a")), 0) << "another size starts afresh";
  EXPECT_EQ(d.first(flat(100, 2, 2, "a")), 10);
  EXPECT_EQ(d.first(flat(150, 4, 2, "b")), 50);
}

// On the 12-bit scale 0 maps to 0 and 4095 to 255, so the difference is 255 in all 18 bytes (3 x 2
// pixels, three channels).
TEST(FrameDifference, SixteenBitFramesAreComparedAsEightBit) {
  Clocked d("transform.frame_difference", {{"output", "difference"}});
  const std::vector<uint16_t> dark(6, 0), bright(6, 4095);
  d.one(Frame::from_gray16(share_text("cam"), 0, 3, 2, dark, ValueScale::make(12)));
  const Frame out = d.one(Frame::from_gray16(share_text("cam"), 1, 3, 2, bright, ValueScale::make(12)));
  EXPECT_EQ(out.format, PixelFormat::Rgb8);
  EXPECT_EQ(packed(out), std::vector<uint8_t>(18, 255));
}

// 4K frames: eleven kept take 261 MB, which the status line says; a smaller gap lets go of
// them at once.
TEST(FrameDifference, StatusTellsWhenTheHistoryIsLarge) {
  // One picture takes 3840 * 2160 * 3 = 24,883,200 bytes, about 23.7 MB at 1024 * 1024 bytes each:
  // ten make 237 MB and eleven 261 MB.
  const uint32_t w = 3840, h = 2160;
  Clocked d("transform.frame_difference", {{"gap", 11}});
  const Frame f = flat(0, w, h);
  for (int i = 0; i < 11; ++i) d.one(f);
  d.one(f);
  // One line per picture, counted from 0, so lines[9] belongs to the tenth picture and lines[11]
  // to the twelfth, which finds the history already full.
  const auto lines = d.status();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[9], "0.0% changed") << "ten frames: 237 MB";
  EXPECT_EQ(lines[10], "0.0% changed \u00b7 history holds 261 MB");
  EXPECT_EQ(lines[11], "0.0% changed \u00b7 history holds 261 MB") << "never more than the gap";
  d.one(f, {{"gap", 2}});
  EXPECT_EQ(d.status().back(), "0.0% changed");
}

// Each channel is combined on its own. Averages round to nearest: 3, 9 and 5 give 17 / 3 = 5.67,
// so 6. The median of an even number takes the upper middle value: 3 and 9 give 9, and with 5
// added the result is 5.
TEST(TemporalFilter, CombinesTheLastFramesOfEachSource) {
  const std::vector<std::vector<uint8_t>> seq{{3, 9, 200}, {9, 1, 100}, {5, 4, 150}};
  struct Case {
    std::string mode;
    std::vector<std::vector<uint8_t>> want;  // after each frame
  };
  const Case cases[] = {
      {"average", {{3, 9, 200}, {6, 5, 150}, {6, 5, 150}}},
      {"median", {{3, 9, 200}, {9, 9, 200}, {5, 4, 150}}},
      {"brightest", {{3, 9, 200}, {9, 9, 200}, {9, 9, 200}}},
      {"darkest", {{3, 9, 200}, {3, 1, 100}, {3, 1, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Clocked t("transform.temporal", {{"mode", c.mode}, {"frames", 3}});
    for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(packed(t.one(rgb(seq[i], 1, 1))), c.want[i]) << i;
    EXPECT_TRUE(t.status().empty());
  }
}

// With two frames kept, 20 meets only 10 because 90 has left the stack. After the change to 2 x 2
// the stack starts again with 7, so the final 3 meets 7 and the brightest is 7.
TEST(TemporalFilter, LimitSizesAndSourcesBoundTheStack) {
  Clocked t("transform.temporal", {{"mode", "brightest"}, {"frames", 2}});
  EXPECT_EQ(t.first(flat(90)), 90);
  EXPECT_EQ(t.first(flat(10)), 90);
  EXPECT_EQ(t.first(flat(20)), 20) << "only the last two frames";
  EXPECT_EQ(t.first(flat(5, 4, 2, "other")), 5) << "another camera has its own stack";
  EXPECT_EQ(t.first(flat(7, 2, 2)), 7) << "another size starts afresh";
  const Frame out = t.one(flat(3, 2, 2));
  EXPECT_EQ(out.width, 2u);
  EXPECT_EQ(packed(out)[0], 7);
}

// A live test-pattern camera (queues drop the oldest picture) into Motion Flow and Frame
// Difference: the moving ball shows in both.
TEST(MotionBlocks, FollowTheBallOfALiveTestPattern) {
  media::store_cpu_decode_fallback(true);
  World w;
  w.node("cam", "source.media", {{"source", "test:320x240"}, {"decode", "cpu"}})
      .node("flow", "measure.motion_flow", {{"spacing", 8}})
      .node("diff", "transform.frame_difference", Json::object())
      .collect_node("ev")
      .collect_node("mask");
  w.edge("cam", "frames", "flow", "frames")
      .edge("cam", "frames", "diff", "frames")
      .edge("flow", "events", "ev", "in")
      .edge("diff", "frames", "mask", "in");
  w.start();
  // Scans everything collected so far, so a match that arrived between two polls is still found.
  // Events without a direction are passed over even if they count moving points.
  auto moved = [&] {
    for (const auto& e : w.collected().all<SharedEvent>("ev"))
      if (e->data["moving"].get<uint64_t>() > 0 && !e->data["direction"].is_null()) return true;
    return false;
  };
  // The block runs with its default output, the mask, where a changed pixel is 255.
  auto changed = [&] {
    for (const Frame& f : w.collected().all<Frame>("mask")) {
      const auto px = packed(f);
      if (f.width == 320 && std::count(px.begin(), px.end(), 255) > 0) return true;
    }
    return false;
  };
  // How many pictures get through is not fixed, so the test waits for a condition and not for a
  // count.
  EXPECT_TRUE(line_test::eventually(moved));
  EXPECT_TRUE(line_test::eventually(changed));
  // The camera has no feed to close, so the run is ended by a stop. The wait must succeed before
  // stopped() is dereferenced.
  w.stop();
  ASSERT_TRUE(w.events().wait_stopped());
  EXPECT_FALSE(w.events().stopped()->error);
}

}  // namespace
}  // namespace zorq::nodes
