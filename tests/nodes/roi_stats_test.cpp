// ROI Statistics: the histogram statistics, and the block in real graphs (limits, 16-bit
// readings, masks paired by frame number, live area edits).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "finders_harness.h"
#include "one_block.h"
#include "nodes/measure/statistics.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using Rgb = std::array<uint8_t, 3>;

// The exact warning for a picture without a single counted pixel, compared word for word below.
constexpr const char* kNoPixels = "no pixels to measure: the area is outside the picture, or the mask is black there";
// The corners are fractions of the frame, so this area covers a picture of any size.
constexpr const char* kWhole = "0,0; 1,0; 1,1; 0,1";

// For Rgb8 frames, at three bytes per pixel.
Rgb at(const Frame& f, uint32_t x, uint32_t y) {
  const auto row = f.row(y);
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

TEST(RoiStatsNumbers, HistogramStatistics) {
  struct Case {
    const char* name;
    std::vector<uint16_t> values;  // every value counts
    // A reading is code * gain + offset, and level is compared with readings, not codes. The byte
    // cases use gain 1 and offset 0, because byte_channel_stats takes neither.
    double gain, offset, level;
    bool wide;
    RoiStats want;
  };
  // The wanted numbers stand in the order pixels, mean, std, median, min, max, share_above,
  // share_below. Values equal to the level count on neither side, so "flat 100" has both shares at
  // 0. For 10, 20, 30, 40 the median is the lower middle value 20, and std divides by the count:
  // sqrt(500 / 4). In "thermal", 29315 * 0.01 - 273.15 = 20 and 35815 gives 85. With a negative
  // gain the median still follows the order of the codes: 1000 becomes -100.
  const Case cases[] = {
      {"flat 100", std::vector<uint16_t>(9, 100), 1, 0, 100, false, {9, 100, 0, 100, 100, 100, 0, 0}},
      {"0 and 255", {0, 255}, 1, 0, 128, false, {2, 127.5, 127.5, 0, 0, 255, 50, 50}},
      {"lower median", {40, 10, 30, 20}, 1, 0, 25, false, {4, 25, std::sqrt(125.0), 20, 10, 40, 50, 50}},
      {"16-bit readings", {1000, 3000}, 0.1, 0, 150, true, {2, 200, 100, 100, 100, 300, 50, 50}},
      // Min and max compare readings, so a negative gain turns the highest code into min.
      {"negative gain", {1000, 3000}, -0.1, 0, -150, true, {2, -200, 100, -100, -300, -100, 50, 50}},
      {"thermal", {29315, 35815, 29315, 29315}, 0.01, -273.15, 50, true,
       {4, 36.25, std::sqrt(792.1875), 20, 20, 85, 25, 75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> area(c.values.size(), 1);
    std::optional<RoiStats> s;
    if (c.wide) {
      s = wide_channel_stats(c.values, area, nullptr, c.level, c.gain, c.offset);
    } else {
      // Narrows the values to bytes, so a case that is not wide must stay within 0 to 255.
      const std::vector<uint8_t> bytes(c.values.begin(), c.values.end());
      s = byte_channel_stats(bytes, area, nullptr, c.level);
    }
    // An empty result means that no pixel was counted; here it would make the reads below invalid.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pixels, c.want.pixels);
    EXPECT_NEAR(s->mean, c.want.mean, 1e-9);
    EXPECT_NEAR(s->std, c.want.std, 1e-9);
    EXPECT_NEAR(s->median, c.want.median, 1e-9);
    EXPECT_NEAR(s->min, c.want.min, 1e-9);
    EXPECT_NEAR(s->max, c.want.max, 1e-9);
    EXPECT_DOUBLE_EQ(s->share_above, c.want.share_above);
    EXPECT_DOUBLE_EQ(s->share_below, c.want.share_below);
  }
}

TEST(RoiStatsNumbers, OnlyAreaAndMaskPixelsCount) {
  const std::vector<uint8_t> values{10, 20, 30, 40};
  const std::vector<uint8_t> area{1, 7, 0, 1};  // any non-zero byte is inside
  Mask mask{{1, 1, 1, 255}, 2, 2};             // the mask byte must be exactly 1
  const auto s = byte_channel_stats(values, area, &mask, 0);
  // Index 2 fails on the area and index 3 on the mask byte 255, which leaves 10 and 20 with a mean
  // of 15.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pixels, 2u);
  EXPECT_DOUBLE_EQ(s->mean, 15.0);

  // The mask now allows index 2 alone, which lies outside the area. No pixel is left, and the
  // result is empty instead of a row of zeros.
  mask.pixels = {0, 0, 1, 0};
  EXPECT_FALSE(byte_channel_stats(values, area, &mask, 0));
  EXPECT_FALSE(wide_channel_stats(std::vector<uint16_t>(4, 9), std::vector<uint8_t>(4, 0), nullptr, 0, 1, 0));
  // Planes of different lengths are a programming error and throw, unlike an area that happens to
  // be empty.
  EXPECT_THROW(byte_channel_stats(values, std::vector<uint8_t>(3, 1), nullptr, 0), Bug);
}

// The pass is split over the compute pool; the counts must equal one plain scan.
TEST(RoiStatsNumbers, LargePlanesCountLikeOnePlainScan) {
  const size_t n = 1280 * 720;
  // A fixed seed gives the same planes in every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<uint8_t> bytes(n), area(n);
  std::vector<uint16_t> codes(n);
  Mask mask{std::vector<uint8_t>(n), 1280, 720};
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = uint8_t(rng());
    codes[i] = uint16_t(rng());
    // About two thirds of the area and three quarters of the mask are set. Roughly half of the
    // pixels count, scattered so that every part of a split pass holds both kinds.
    area[i] = rng() % 3 == 0 ? 0 : 1;
    mask.pixels[i] = rng() % 4 == 0 ? 0 : 1;
  }
  // One bin per possible value: 256 for bytes and 65536 for 16-bit codes.
  std::vector<uint64_t> want_bytes(256), want_codes(65536);
  std::array<uint64_t, 3> rgb_sum{};
  uint64_t counted = 0;
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) {
    // Three unlike channels, the byte plane, the low byte of the codes and a constant 7, so that a
    // mix-up of channels changes the means.
    rgb[3 * i] = bytes[i], rgb[3 * i + 1] = uint8_t(codes[i]), rgb[3 * i + 2] = 7;
    // The plain scan applies the same rule as the tested functions: any non-zero area byte, but a
    // mask byte of exactly 1.
    if (!area[i] || mask.pixels[i] != 1) continue;
    ++want_bytes[bytes[i]], ++want_codes[codes[i]], ++counted;
    rgb_sum[0] += bytes[i], rgb_sum[1] += uint8_t(codes[i]), rgb_sum[2] += 7;
  }
  EXPECT_EQ(fill_byte_histogram(bytes, area, &mask), want_bytes);
  EXPECT_EQ(fill_wide_histogram(codes, area, &mask), want_codes);
  const auto means = counted_rgb_means(rgb, area, &mask);
  // The sums are whole numbers, so splitting the work must not change the mean by rounding.
  for (size_t c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(means[c], double(rgb_sum[c]) / double(counted)) << c;
}

TEST(RoiStatsNumbers, StatusValueTexts) {
  // Shares get a percent sign and drop the unit they are given. Other values carry the unit, and
  // the decimals shrink as the number grows: 0.5000, 12.50, 100.
  EXPECT_EQ(roi_value_text("share darker than level (%)", 12.5, ""), "12.50%");
  EXPECT_EQ(roi_value_text("share brighter than level (%)", 100, "\u00b0C"), "100%");
  EXPECT_EQ(roi_value_text("max", 85, "\u00b0C"), "85.00 \u00b0C");
  EXPECT_EQ(roi_value_text("std (evenness)", 0.5, ""), "0.5000");
}

// One ROI Statistics block with its three outputs collected, and a mask feed when asked.
struct RoiRun {
  World w;
  // The mask edge is added only on request, because a connected mask makes the block pair every
  // picture with a mask picture. All nodes and edges must be in place before start().
  explicit RoiRun(Json params, bool with_mask = false) {
    w.feed_node("in").node("b", "measure.roi_stats", std::move(params));
    w.collect_node("pic").collect_node("det").collect_node("ev");
    w.edge("in", "frames", "b", "frames");
    if (with_mask) w.feed_node("mk").edge("mk", "frames", "b", "mask");
    w.edge("b", "frames", "pic", "in").edge("b", "detections", "det", "in").edge("b", "events", "ev", "in");
    w.start();
  }
  // Call this after the pictures are fed: it waits for the run to end and then gathers everything,
  // so the lists are complete and need no waiting of their own.
  FinderRun finish() {
    EXPECT_TRUE(w.finish());
    FinderRun r;
    r.error = w.events().stopped()->error;
    r.sets = w.collected().all<SharedDetections>("det");
    r.frames = w.collected().all<Frame>("pic");
    r.events = w.collected().all<SharedEvent>("ev");
    r.logs = w.events().texts("b");
    return r;
  }
};

Frame thermal_picture(uint32_t w, uint32_t h, double base_c, double spot_c) {
  // The inverse of the scale set below: 20 degrees becomes (20 + 273.15) / 0.01 = 29315. Rounding
  // is needed because the division need not give a whole number, and a plain cast could land one
  // code too low.
  auto code = [](double c) { return uint16_t(std::lround((c + 273.15) / 0.01)); };
  std::vector<uint16_t> codes(size_t(w) * h, code(base_c));
  // One hot pixel at (w / 2, h / 2), which is (5, 5) in the 10x10 picture.
  codes[size_t(h / 2) * w + w / 2] = code(spot_c);
  ValueScale scale = ValueScale::make(16);
  scale.gain = 0.01;
  scale.offset = -273.15;
  scale.unit = share_text("\u00b0C");
  return Frame::from_gray16(share_text("cam"), 0, w, h, codes, scale);
}

// 8 x 8, one row of eight dark pixels (10) among 200: 12.5 % darker than 128.
Frame one_dark_row() {
  std::vector<uint8_t> v(64, 200);
  for (size_t x = 0; x < 8; ++x) v[x] = 10;
  return gray_frame(v, 8, 8);
}

TEST(RoiStatsBlock, ChecksLimitsAndReportsThreeWays) {
  struct Case {
    const char* name;
    Json params;
    Frame picture;
    const char* event;
    // Empty when the value is within its limits; otherwise it holds the bounds of the measured
    // area in pixels, as x1, y1, x2, y2.
    std::optional<std::array<float, 4>> box;  // the out-of-range detection
    const char* label;
    const char* status;
    runtime::LogLevel level;
  };
  using runtime::LogLevel;
  // The default area runs from 25 to 75 in a 100 px picture: 50 * 50 = 2500 pixels. In the thermal
  // case the mean is 20 + 65 / 100 = 20.65, and the channel "red" is reported as "values" because
  // the picture holds 16-bit readings. In the last case 8 of 64 pixels are dark, which gives 12.5
  // % and a mean of (8 * 10 + 56 * 200) / 64 = 176.25.
  const Case cases[] = {
      {"within limits", Json::object(), flat_frame(100, 100, 100),
       R"J({"check":"mean","channel":"luma","value":100.0,"ok":true,"mean":100.0,"std":0.0,"median":100.0,
           "min":100.0,"max":100.0,"share_above":0.0,"share_below":100.0,"pixels":2500,"rgb":[100.0,100.0,100.0]})J",
       std::nullopt, "", "mean 100 \u00b7 2500 px", LogLevel::Info},
      {"below the lower limit", {{"min", 120}}, flat_frame(100, 100, 100),
       R"J({"check":"mean","channel":"luma","value":100.0,"ok":false,"mean":100.0,"std":0.0,"median":100.0,
           "min":100.0,"max":100.0,"share_above":0.0,"share_below":100.0,"pixels":2500,"rgb":[100.0,100.0,100.0]})J",
       std::array<float, 4>{25, 25, 75, 75}, "out of range", "mean 100: below 120", LogLevel::Warn},
      {"thermal hot spot", {{"area", kWhole}, {"check", "max"}, {"max", 80}, {"channel", "red"}, {"label", "hot"}},
       thermal_picture(10, 10, 20, 85),
       R"J({"check":"max","channel":"values","value":85.0,"ok":false,"unit":"°C","mean":20.65,"std":6.467,
           "median":20.0,"min":20.0,"max":85.0,"share_above":0.0,"share_below":100.0,"pixels":100,
           "rgb":[114.25,114.25,114.25]})J",
       std::array<float, 4>{0, 0, 10, 10}, "hot", "max 85.00 \u00b0C: above 80.00 \u00b0C", LogLevel::Warn},
      {"share darker", {{"area", kWhole}, {"check", "share darker than level (%)"}, {"max", 5}}, one_dark_row(),
       R"J({"check":"share darker than level (%)","channel":"luma","value":12.5,"ok":false,"mean":176.25,
           "std":62.837,"median":200.0,"min":10.0,"max":200.0,"share_above":87.5,"share_below":12.5,"pixels":64,
           "rgb":[176.25,176.25,176.25]})J",
       std::array<float, 4>{0, 0, 8, 8}, "out of range", "share darker than level 12.50%: above 5.00 %",
       LogLevel::Warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoiRun run(c.params);
    run.w.feed("in").frame(c.picture);
    const FinderRun r = run.finish();
    ASSERT_EQ(r.error, std::nullopt);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]->kind, "roi");
    // Parsing the expected text and writing it out again removes its line breaks and spaces, so
    // both sides have the same form.
    EXPECT_EQ(dump_json(r.data()), dump_json(Json::parse(c.event)));
    ASSERT_EQ(r.sets.size(), 1u);
    // A detection is sent for a failed check alone, but the set itself arrives for every picture,
    // empty or not.
    if (c.box) {
      ASSERT_EQ(r.detections().size(), 1u);
      EXPECT_EQ(box_of(r.detections()[0]), *c.box);
      EXPECT_EQ(*r.detections()[0].label, c.label);
      EXPECT_EQ(r.detections()[0].score, 1.0f);
      EXPECT_FALSE(r.detections()[0].track_id);
    } else {
      EXPECT_TRUE(r.detections().empty());
    }
    ASSERT_EQ(r.frames.size(), 1u);
    const Frame& out = r.frames[0];
    EXPECT_EQ(out.format, PixelFormat::Rgb8);
    EXPECT_EQ(out.stride, size_t(out.width) * 3);
    // The outline is red for a failed check and green for a passed one.
    const Rgb outline = c.box ? Rgb{255, 60, 60} : Rgb{40, 220, 90};
    // The passing case has no box to take the corner from, so it uses the corner of the default
    // area.
    const auto corner = c.box ? *c.box : std::array<float, 4>{25, 25, 75, 75};
    EXPECT_EQ(at(out, uint32_t(corner[0]), uint32_t(corner[1])), outline);
    // The point lies up and left of the middle, (4, 3) in the 10x10 picture, which also keeps it
    // off the hot spot at (5, 5).
    EXPECT_NE(at(out, out.width / 2 - 1, out.height / 2 - 2), outline);  // nothing drawn inside
    // Filters by level, so a failed check has to be logged as a warning and a passed one as
    // information.
    EXPECT_EQ(run.w.events().texts("b", c.level), std::vector<std::string>{c.status});
  }
}

TEST(RoiStatsBlock, BlackMaskLeavesNothingToMeasure) {
  RoiRun run(Json::object(), true);
  run.w.feed("mk").frame(flat_frame(0, 100, 100));
  run.w.feed("in").frame(flat_frame(100, 100, 100));
  const FinderRun r = run.finish();
  ASSERT_EQ(r.events.size(), 1u);
  // Nothing measured counts as a failed check: the value is null, ok is false, and the statistics
  // are left out instead of being reported as 0.
  EXPECT_EQ(dump_json(r.data()), R"J({"check":"mean","channel":"luma","value":null,"ok":false})J");
  // The detection is still sent, over the area's bounds and with a label of its own, so that a
  // later block can tell "not measured" from "out of range".
  ASSERT_EQ(r.detections().size(), 1u);
  EXPECT_EQ(*r.detections()[0].label, "not measured");
  EXPECT_EQ(box_of(r.detections()[0]), (std::array<float, 4>{25, 25, 75, 75}));
  EXPECT_EQ(at(r.frames.at(0), 25, 25), (Rgb{255, 60, 60}));
  EXPECT_EQ(run.w.events().texts("b", runtime::LogLevel::Warn), std::vector<std::string>{kNoPixels});
}

// The mask narrows the area to its white pixels; a smaller mask is scaled up, said once.
TEST(RoiStatsBlock, SmallMaskIsScaledAndNarrowsTheArea) {
  // The picture is 50 on its left half and 200 on the right; the mask, at half the size, is white
  // on its left half.
  std::vector<uint8_t> left_dark(100 * 100, 200), left_white(50 * 50, 0);
  for (size_t y = 0; y < 100; ++y)
    for (size_t x = 0; x < 50; ++x) left_dark[y * 100 + x] = 50;
  for (size_t y = 0; y < 50; ++y)
    for (size_t x = 0; x < 25; ++x) left_white[y * 50 + x] = 255;
  RoiRun run({{"area", kWhole}}, true);
  // Two pictures, because the message about the mask size must come with the first one alone.
  for (uint64_t seq = 0; seq < 2; ++seq) {
    run.w.feed("mk").frame(gray_frame(left_white, 50, 50, seq));
    run.w.feed("in").frame(gray_frame(left_dark, 100, 100, seq));
  }
  const FinderRun r = run.finish();
  ASSERT_EQ(r.events.size(), 2u);
  for (const auto& e : r.events) {
    // Scaled by two, the mask's columns 0 to 24 cover 0 to 49 of the picture: 50 * 100 = 5000
    // pixels, all with the value 50. A single column too many would bring in 200s and raise the
    // mean.
    EXPECT_EQ(e->data["mean"], 50.0);
    EXPECT_EQ(e->data["pixels"], 5000u);
  }
  size_t size_messages = 0;
  for (const std::string& t : r.logs) size_messages += t.find("50\u00d750, scaled to") != std::string::npos;
  EXPECT_EQ(size_messages, 1u);
}

// A mask branch that drops pictures: the pictures it dropped are skipped with a warning and
// the run goes on to its end.
TEST(RoiStatsBlock, MaskBranchThatDropsPicturesDoesNotStall) {
  RoiRun run({{"area", kWhole}}, true);
  // The mask pictures carry the frame numbers 0 and 2, so picture 1 has no partner.
  run.w.feed("mk").frame(flat_frame(255, 4, 4, 0));
  run.w.feed("mk").frame(flat_frame(255, 4, 4, 2));
  // The grey value is 10, 20 or 30 according to the frame number, so a mean of 30 proves that
  // picture 2 was measured and not the unpaired one.
  for (uint64_t seq = 0; seq < 3; ++seq) run.w.feed("in").frame(flat_frame(uint8_t(10 * (seq + 1)), 4, 4, seq));
  const FinderRun r = run.finish();
  EXPECT_EQ(r.error, std::nullopt);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0]->frame, 0u);
  EXPECT_EQ(r.events[1]->frame, 2u);
  EXPECT_EQ(r.events[1]->data["mean"], 30.0);
  // The skipped picture is missing from all three outputs alike, which keeps them in step.
  EXPECT_EQ(r.sets.size(), 2u);
  EXPECT_EQ(r.frames.size(), 2u);
  const auto warns = run.w.events().texts("b", runtime::LogLevel::Warn);
  // Ends the test before warns[0] would read from an empty list.
  ASSERT_FALSE(warns.empty());
  EXPECT_NE(warns[0].find("on 'frames' had no picture with the same frame number on 'mask'"), std::string::npos)
      << warns[0];
}

TEST(RoiStatsBlock, BadAreaStopsTheStartButALiveEditIsIgnored) {
  const std::pair<const char*, const char*> bad[] = {
      {"0.2,0.2; 0.8,0.8", "b: need at least 3 points, got 2"},
      {"0.2,0.2; 1.2,0.5; 0.5,0.9", "b: point 1.2,0.5 is outside 0..1 (use fractions of the frame)"},
  };
  for (const auto& [area, error] : bad) {
    SCOPED_TRACE(area);
    // The bad area is already there when the graph starts, so the run ends with an error before
    // any picture is fed.
    OneBlock b("measure.roi_stats", {{"area", area}});
    EXPECT_EQ(run_error(b.w), error);
  }

  OneBlock b("measure.roi_stats", Json::object(), {"events"});
  b.one(flat_frame(100, 100, 100));
  // Two points make no area. The block keeps the last good one, here the default from 25 to 75, so
  // the second event again counts 2500 pixels.
  b.one({{"area", "0.1,0.1; 0.9,0.9"}}, flat_frame(100, 100, 100));
  EXPECT_EQ(run_error(b.w), "");
  const auto events = b.w.collected().all<SharedEvent>("out_events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]->data["pixels"], 2500u);
  // The ignored edit leaves no warning from the block in the log either.
  EXPECT_TRUE(b.w.events().texts("b", runtime::LogLevel::Warn).empty());
}

}  // namespace
}  // namespace zorq::nodes
