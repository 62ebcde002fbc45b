// Motion Flow in real runs: textures moved by known amounts, the working size, per-source
// memory, its event, picture and status line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inspect_line_harness.h"
#include "motion_pictures.h"
#include "one_block.h"
#include "runtime/clock.h"

namespace zorq::nodes {
namespace {

using line_test::World;
using motion_test::rgb_of;
using motion_test::texture;

// Motion Flow "b" fed from "in"; pictures to "out", events to "ev".
// The run clock moves on by a second before every picture, so each one has its status line.
struct FlowRun {
  World w;
  // Shared with the run through the options, so time stands still except when one() advances it.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  explicit FlowRun(Json params = Json::object()) {
    w.feed_node("in").node("b", "measure.motion_flow", std::move(params)).collect_node("out").collect_node("ev");
    w.edge("in", "frames", "b", "frames").edge("b", "frames", "out", "in").edge("b", "events", "ev", "in");
    runtime::RunOptions options = runtime::RunOptions::make();
    options.clock = clock;
    w.start(options);
  }
  // Sends a picture and returns the event it made, once the block is done with it.
  Json one(Frame f) {
    clock->advance(std::chrono::seconds(1));
    // Counted before the picture goes in, so the waits below end on this picture's own results.
    // The one count serves both collectors because the block sends one event and one picture for
    // each input.
    const size_t before = w.collected().of("ev").size();
    w.feed("in").frame(std::move(f));
    EXPECT_TRUE(w.collected().wait_count("ev", before + 1));
    EXPECT_TRUE(w.collected().wait_count("out", before + 1));
    // Waits past the two outputs, so that a status line logged after them is there when a test
    // reads status().
    EXPECT_TRUE(w.wait_idle(0));
    return w.collected().all<SharedEvent>("ev").back()->data;
  }
  // Needs an earlier one() call: back() on an empty list is undefined.
  Frame picture() { return w.collected().all<Frame>("out").back(); }
  std::vector<std::string> status() { return w.events().texts("b"); }
};

std::array<uint8_t, 3> pixel(const Frame& f, uint32_t x, uint32_t y) {
  // Three bytes a pixel, so the frame must be Rgb8 and x inside its width.
  const auto row = f.row(y);
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

TEST(MotionFlow, FirstFrameOfASourceOnlyStoresItsPyramid) {
  FlowRun r;
  const Json data = r.one(rgb_of(texture(160, 120), 160, 120, 0));
  // Comparing the dumped text also pins the key order, the 0 against 0.0 number forms and the null
  // direction.
  EXPECT_EQ(data.dump(),
            R"({"tracked":0,"moving":0,"moving_share":0.0,"dx":0.0,"dy":0.0,"speed":0.0,"direction":null})");
  const Frame pic = r.picture();
  EXPECT_EQ(pic.format, PixelFormat::Rgb8);
  EXPECT_EQ(pixel(pic, 50, 0), (std::array<uint8_t, 3>{0, 190, 255})) << "outline along the top";
  EXPECT_EQ(pixel(pic, 0, 60), (std::array<uint8_t, 3>{0, 190, 255})) << "outline along the left side";
  EXPECT_EQ(pixel(pic, 50, 60)[0], texture(160, 120)[60 * 160 + 50]) << "inside untouched";
  ASSERT_EQ(r.status().size(), 1u);
  EXPECT_EQ(r.status()[0], "Still \u00b7 0 points tracked");
}

TEST(MotionFlow, UniformShiftGivesItsDirectionSpeedAndArrowColour) {
  // Shifts are in picture pixels with y growing downwards, while directions run anticlockwise from
  // the right: (0, -2) is up, 90 degrees, and (-1.5, 1.5) is down-left, 225 degrees. The arrow
  // colour is the hue at that angle, so 0 is pure red.
  struct Case {
    double sx, sy, direction;
    const char* word;
    std::array<uint8_t, 3> arrow;
    const char* towards = nullptr;  // the status line's direction, when pinned
  };
  const Case cases[] = {
      {2, 0, 0, "right", {255, 0, 0}},
      {0, -2, 90, "up", {127, 255, 0}},
      {-1.5, 1.5, 225, "down-left", {0, 63, 255}},
      // A hair below 360 degrees is printed as 0.
      {2, 0.01, 359.7, "right", {255, 0, 0}, "towards 0\u00b0 (right)"},
  };
  // 960 wide at work width 320: scale 3.
  const uint32_t w = 960, h = 540;
  const auto base = texture(w, h, 0, 0, 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // A new run for each case, so no earlier picture is remembered and the status list holds
    // exactly two lines at the end.
    FlowRun r({{"work_width", 320}, {"spacing", 30}});
    r.one(rgb_of(base, w, h, 0));
    const Json d = r.one(rgb_of(texture(w, h, c.sx, c.sy, 60), w, h, 1));
    const uint64_t tracked = d["tracked"];
    // Spacing 30 at scale 3 is a step of 10 working pixels, so 320 x 180 holds about 32 x 18 = 576
    // points. The low bound leaves room for points that are not followed.
    EXPECT_GE(tracked, 150u);
    EXPECT_EQ(d["moving"], d["tracked"]);
    EXPECT_EQ(d["moving_share"], 1.0);
    // Results must be in pixels of the full picture: a shift of 2 is only about 0.67 pixels at the
    // working size and has to be scaled back by 3.
    EXPECT_NEAR(d["dx"].get<double>(), c.sx, 0.15);
    EXPECT_NEAR(d["dy"].get<double>(), c.sy, 0.15);
    EXPECT_NEAR(d["speed"].get<double>(), std::hypot(c.sx, c.sy), 0.15);
    // A shift of (2, 0.01) points 0.29 degrees below the right, which is 359.71. The tight
    // tolerance shows that the event keeps this angle although the status line prints 0.
    EXPECT_NEAR(d["direction"].get<double>(), c.direction, c.towards ? 0.2 : 4.0);
    // Some arrow pixel carries the direction's hue.
    const Frame pic = r.picture();
    size_t coloured = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const auto p = pixel(pic, x, y);
        coloured += std::abs(int(p[0]) - c.arrow[0]) < 40 && std::abs(int(p[1]) - c.arrow[1]) < 40 &&
                    std::abs(int(p[2]) - c.arrow[2]) < 40 && !(p[0] == p[1] && p[1] == p[2]);
      }
    // Over four matching pixels per tracked point on average, so a few arrows alone are not
    // enough.
    EXPECT_GT(coloured, tracked * 4);
    ASSERT_EQ(r.status().size(), 2u);
    EXPECT_THAT(r.status()[1], ::testing::EndsWith(std::string("(") + c.word + ")"));
    EXPECT_THAT(r.status()[1], ::testing::StartsWith("100% moving \u00b7 "));
    if (c.towards) {
      EXPECT_THAT(r.status()[1], ::testing::EndsWith(c.towards));
    }
  }
}

TEST(MotionFlow, GridFollowsTheWorkingSizeAndArea) {
  // 1920 x 1080 at 640: 640 x 360, spacing 16 -> step 5 from 2: 128 x 72 points.
  const auto big = texture(1920, 1080, 0, 0, 30);
  struct Case {
    Json params;
    uint64_t tracked;
  };
  // Area corners are fractions of the picture. The left half keeps the columns at 2, 7, ... 317,
  // which is 64 of 128. Three equal corners enclose no grid point, which gives zero points and not
  // an error.
  const Case cases[] = {
      {{{"spacing", 16}}, 128 * 72},
      {{{"spacing", 16}, {"area", "0,0; 0.5,0; 0.5,1; 0,1"}}, 64 * 72},
      {{{"spacing", 16}, {"area", "0.1,0.1; 0.1,0.1; 0.1,0.1"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    FlowRun r(c.params);
    r.one(rgb_of(big, 1920, 1080, 0));
    const Json d = r.one(rgb_of(big, 1920, 1080, 1));
    // The same picture twice loses no point, so the count can be compared exactly with the grid.
    EXPECT_EQ(d["tracked"], c.tracked);
    EXPECT_EQ(d["moving"], 0);
    EXPECT_TRUE(d["direction"].is_null());
  }
}

TEST(MotionFlow, SizeChangesRestartTrackingAndSourcesStayApart) {
  FlowRun r({{"spacing", 8}, {"min_speed", 0}});
  const auto a = texture(200, 150, 0, 0, 20, 1), b = texture(200, 150, 0, 0, 20, 2);
  EXPECT_EQ(r.one(rgb_of(a, 200, 150, 0, "a"))["tracked"], 0);
  // Were the memory shared, this picture would be tracked against the one from "a" and the count
  // would not be 0.
  EXPECT_EQ(r.one(rgb_of(b, 200, 150, 0, "b"))["tracked"], 0);
  // Each camera against its own last frame: still, although the two pictures differ.
  for (uint64_t i = 1; i < 3; ++i)
    for (const auto& [src, pic] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
      const Json d = r.one(rgb_of(*pic, 200, 150, i, src));
      EXPECT_GT(d["tracked"].get<uint64_t>(), 200u) << src;
      EXPECT_LT(d["speed"].get<double>(), 0.05) << src;
      EXPECT_FALSE(d["direction"].is_null()) << "min_speed 0: every tracked point moves";
    }
  // A picture of another size from "a" tracks nothing; the next one tracks again.
  const auto small = texture(160, 120, 0, 0, 20, 1);
  EXPECT_EQ(r.one(rgb_of(small, 160, 120, 3, "a"))["tracked"], 0);
  // The picture that restarted tracking was itself stored, so one frame is enough to recover.
  EXPECT_GT(r.one(rgb_of(small, 160, 120, 4, "a"))["tracked"].get<uint64_t>(), 100u);
  // So does a live change of the working width.
  EXPECT_TRUE(r.w.set_param("b", "work_width", 100));
  EXPECT_EQ(r.one(rgb_of(small, 160, 120, 5, "a"))["tracked"], 0);
  EXPECT_GT(r.one(rgb_of(small, 160, 120, 6, "a"))["tracked"].get<uint64_t>(), 50u);
}

TEST(MotionFlow, SixteenBitPicturesArriveAsEightBitAndTrack) {
  FlowRun r({{"spacing", 10}, {"work_width", 0}});
  const uint32_t w = 240, h = 180;
  auto gray16 = [&](double sx, uint64_t seq) {
    const auto t = texture(w, h, sx, 0, 25);
    std::vector<uint16_t> v(t.size());
    // Takes 0..255 to 0..4080, which stays within the 4095 that 12 bits can hold.
    for (size_t i = 0; i < t.size(); ++i) v[i] = uint16_t(t[i] * 16);  // 12-bit codes
    return Frame::from_gray16(share_text("cam"), seq, w, h, v, ValueScale::make(12));
  };
  r.one(gray16(0, 0));
  const Json d = r.one(gray16(1.5, 1));
  EXPECT_GT(d["tracked"].get<uint64_t>(), 200u);
  EXPECT_NEAR(d["dx"].get<double>(), 1.5, 0.1);
  EXPECT_NEAR(d["dy"].get<double>(), 0, 0.1);
  EXPECT_EQ(r.picture().format, PixelFormat::Rgb8);
}

TEST(MotionFlow, BadAreaStopsTheFactoryButALiveEditIsIgnored) {
  World w;
  w.feed_node("in").node("b", "measure.motion_flow", {{"area", "0,0; 1,1"}}).collect_node("out");
  w.edge("in", "frames", "b", "frames").edge("b", "frames", "out", "in");
  w.start();
  // Two corners make no polygon, so the run reports an error at the start.
  EXPECT_THAT(line_test::run_error(w), ::testing::HasSubstr("need at least 3 points, got 2"));

  // A second run that starts with a good area, as the live edit needs a working block.
  FlowRun r({{"area", "0,0; 0.5,0; 0.5,1; 0,1"}, {"spacing", 10}});
  const auto t = texture(100, 100);
  r.one(rgb_of(t, 100, 100, 0));
  EXPECT_TRUE(r.w.set_param("b", "area", "0,0; 2,2; 0,1"));
  const Json d = r.one(rgb_of(t, 100, 100, 1));
  // Spacing 10 on 100 x 100 gives 10 x 10 points, and the left half holds 5 x 10 = 50. The edit
  // has enough corners but one lies at 2,2, outside the 0..1 range; set_param still returns true,
  // so only this count shows that the old area was kept.
  EXPECT_EQ(d["tracked"], 50) << "the left half stays in force";
}

}  // namespace
}  // namespace zorq::nodes
