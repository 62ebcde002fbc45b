/*
 * Checks the probe commands, which read pixel values out of the last frame kept for a block. The
 * tests put a frame straight into the run's live store under a block id and then ask for a point
 * or a rectangle in coordinates relative to the picture, 0 to 1. No graph has to run for this,
 * except in the test that follows the frames from a stopped run into the next one.
 */
#include <gtest/gtest.h>

#include "ipc/fixture.h"
#include "ipc/test_kinds.h"

namespace zorq::ipc {
namespace {

using test::CommandFixture;

// 4 x 2 picture of grey levels 0, 10, ..., 70 (row-major).
Frame grey_steps() {
  std::vector<uint8_t> rgb;
  for (uint8_t i = 0; i < 8; ++i) rgb.insert(rgb.end(), {uint8_t(i * 10), uint8_t(i * 10), uint8_t(i * 10)});
  // 12 is the row length in bytes: 4 pixels of 3 bytes.
  return Frame::make("cam", 0, 4, 2, 12, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
}

// Makes a 16-bit frame with or without a value scale. from_gray16 takes a scale in any case, so a
// default one is passed and removed again when none was asked for.
Frame codes16(std::vector<uint16_t> codes, uint32_t w, uint32_t h, std::optional<ValueScale> scale) {
  Frame f = Frame::from_gray16(share_text("ir"), 0, w, h, codes, scale.value_or(ValueScale::make(16)));
  if (!scale) f.value_scale.reset();
  return f;
}

Json pixel(CommandFixture& f, double x, double y, const std::string& node = "cam") {
  return f.ok("probe_pixel", Json{{"node", node}, {"x", x}, {"y", y}});
}

Json area(CommandFixture& f, std::array<double, 2> from, std::array<double, 2> to) {
  return f.ok("probe_area",
              Json{{"node", "cam"}, {"from", Json::array({from[0], from[1]})}, {"to", Json::array({to[0], to[1]})}});
}

TEST(ProbePixel, ReadsTheKeptFrameOfTheBlock) {
  CommandFixture f;
  f.state.run.live()->set("cam", grey_steps());
  // Column floor(0.6 * 4) = 2, row floor(0.6 * 2) = 1: grey level 60.
  EXPECT_EQ(pixel(f, 0.6, 0.6).dump(), R"({"x":2,"y":1,"width":4,"height":2,"rgb":[60,60,60],"value":60,"unit":""})");
}

TEST(ProbePixel, HoldsThePointInsideThePicture) {
  CommandFixture f;
  f.state.run.live()->set("cam", grey_steps());
  struct Case {
    double x, y;
    uint32_t col, row;
  };
  // 1.0 * 4 = 4 lies past the last column and is held to 3; negative points go to 0. A point on a
  // border belongs to the pixel that starts there: 0.25 * 4 = 1 and 0.5 * 2 = 1.
  for (const Case c : {Case{1.0, 1.0, 3, 1}, Case{-0.5, -2.0, 0, 0}, Case{7.0, 0.49, 3, 0}, Case{0.25, 0.5, 1, 1}}) {
    const Json r = pixel(f, c.x, c.y);
    EXPECT_EQ(r["x"], c.col) << c.x;
    EXPECT_EQ(r["y"], c.row) << c.y;
  }
}

TEST(ProbePixel, ReadsSixteenBitValuesWithAndWithoutAScale) {
  CommandFixture f;
  f.state.run.live()->set("cam", codes16({1000, 40000}, 2, 1, std::nullopt));
  // Column floor(0.9 * 2) = 1, the second code. Without a scale the value is the raw code and the
  // unit is empty.
  const Json plain = pixel(f, 0.9, 0.0);
  EXPECT_EQ(plain["raw"], 40000);
  EXPECT_EQ(plain["value"], 40000.0);
  EXPECT_EQ(plain["unit"], "");
  EXPECT_EQ(plain["rgb"][0], plain["rgb"][1]) << "shown as grey";

  ValueScale celsius = ValueScale::make(16);
  // With this gain and offset the code 30000 reads 300 - 273.15 = 26.85.
  celsius.gain = 0.01;
  celsius.offset = -273.15;
  celsius.unit = share_text("\u00B0C");
  f.state.run.live()->set("cam", codes16({30000, 0}, 2, 1, celsius));
  const Json scaled = pixel(f, 0.0, 0.0);
  EXPECT_EQ(scaled["raw"], 30000);
  EXPECT_DOUBLE_EQ(scaled["value"].get<double>(), 30000 * 0.01 - 273.15);
  EXPECT_EQ(scaled["unit"], "\u00B0C");
  // The order of the keys counts. `raw` comes last and is present for 16-bit frames; the 8-bit
  // reply in the first test has no such key.
  EXPECT_EQ(std::vector<std::string>({"x", "y", "width", "height", "rgb", "value", "unit", "raw"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [k, _] : scaled.items()) keys.push_back(k);
    return keys;
  }());
}

TEST(ProbeArea, GathersTheRectangleWithBothEndsIncluded) {
  CommandFixture f;
  f.state.run.live()->set("cam", grey_steps());
  // Columns 1..2 of both rows: 10, 20, 50, 60.
  const Json r = area(f, {0.25, 0.0}, {0.5, 1.0});
  // The rectangle is left, top, right, bottom with the last two exclusive: columns 1 to 2 and rows
  // 0 to 1 give 2 * 2 = 4 pixels. The y of 1.0 is held to row 1.
  EXPECT_EQ(r["rect"], Json::array({1, 0, 3, 2}));
  EXPECT_EQ(r["pixels"], 4);
  EXPECT_EQ(r["min"], 10.0);
  EXPECT_EQ(r["max"], 60.0);
  EXPECT_EQ(r["mean"], 35.0);
  // The deviations from the mean 35 are -25, -15, 15 and 25. The sum is divided by all 4 pixels,
  // not by 3.
  EXPECT_DOUBLE_EQ(r["std"].get<double>(), std::sqrt((625.0 + 225.0 + 225.0 + 625.0) / 4.0));
  EXPECT_EQ(r["unit"], "");
  ASSERT_EQ(r["histogram"].size(), 32u);
  // 10 in bin 0, 20 in bin floor(10/50*32) = 6, 50 in bin 25, 60 capped to bin 31.
  EXPECT_EQ(r["histogram"][0], 1);
  EXPECT_EQ(r["histogram"][6], 1);
  // (50 - 10) / 50 * 32 = 25.6, rounded down.
  EXPECT_EQ(r["histogram"][25], 1);
  EXPECT_EQ(r["histogram"][31], 1);
  EXPECT_EQ(area(f, {0.5, 1.0}, {0.25, 0.0}), r) << "corners in any order";
}

TEST(ProbeArea, OnePixelIsFlat) {
  CommandFixture f;
  f.state.run.live()->set("cam", grey_steps());
  // Column floor(0.8 * 4) = 3 and row floor(0.9 * 2) = 1, so equal corners still cover one pixel.
  const Json r = area(f, {0.8, 0.9}, {0.8, 0.9});
  EXPECT_EQ(r["rect"], Json::array({3, 1, 4, 2}));
  EXPECT_EQ(r["pixels"], 1);
  EXPECT_EQ(r["min"], r["max"]);
  EXPECT_EQ(r["mean"], r["min"]);
  EXPECT_EQ(r["std"], 0.0);
  // With min equal to max there is no range to spread over the bins, and the pixel is counted in
  // the first.
  EXPECT_EQ(r["histogram"][0], 1);
}

TEST(Probes, AnswerNullWithoutAKeptFrame) {
  CommandFixture f;
  EXPECT_TRUE(pixel(f, 0.5, 0.5).is_null()) << "before any run";
  EXPECT_TRUE(area(f, {0, 0}, {1, 1}).is_null());
  f.state.run.live()->set("cam", grey_steps());
  // Frames are kept per block: one for `cam` doesn't answer for another id.
  EXPECT_TRUE(pixel(f, 0.5, 0.5, "other").is_null());
}

TEST(Probes, KeepTheStoppedRunsFramesUntilTheNextRun) {
  // The run further down needs block kinds that counter_graph uses, so this fixture gets the test
  // library.
  CommandFixture f(test::test_kinds());
  f.state.run.live()->set("cam", grey_steps());
  // Stopping leaves the kept frames in place, so a picture can still be probed afterwards.
  f.ok("stop_graph");
  EXPECT_FALSE(pixel(f, 0.5, 0.5).is_null());
  f.ok("run_graph", Json{{"json", test::counter_graph(1)}});
  EXPECT_TRUE(pixel(f, 0.5, 0.5).is_null()) << "a new run starts with no frames";
  f.ok("stop_graph");
}

TEST(Probes, RefuseArgumentsThatCannotBeRead) {
  CommandFixture f;
  const Json missing = f.refused("probe_pixel", Json{{"node", "cam"}, {"x", 0.5}});
  EXPECT_NE(missing.get<std::string>().find("command probe_pixel missing required key y"), std::string::npos)
      << missing;
  const Json bad =
      f.refused("probe_area", Json{{"node", "cam"}, {"from", Json::array({0.1})}, {"to", Json::array({0, 0})}});
  // `from` has one number where a point needs two; it is refused and not filled up with a default.
  EXPECT_NE(bad.get<std::string>().find("invalid length 1, expected an array of length 2"), std::string::npos) << bad;
}

}  // namespace
}  // namespace zorq::ipc
