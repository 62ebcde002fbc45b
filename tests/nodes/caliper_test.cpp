// Caliper: the measurement and its limits from found edges, the edge records, and the block in
// real graphs across a dark bar.
#include <gtest/gtest.h>

#include <cmath>

#include "finders_harness.h"
#include "nodes/measure/caliper.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using imaging::ProfileEdge;
using Rgb = std::array<uint8_t, 3>;

TEST(CaliperOutcome, MeasuresProblemsAndLimits) {
  struct Case {
    const char* name;
    std::vector<ProfileEdge> edges;
    const char* measure;
    double scale, min, max;
    // Value and problem are independent: a measured value may still carry a problem when it breaks
    // a limit, while an empty value means nothing could be measured.
    std::optional<double> value;
    std::optional<std::string> problem;
  };
  // The sign of the contrast carries the polarity: -150 is a fall from light to dark, 150 a rise.
  // The width is 59.5 - 19.5 = 40. The cases with a maximum of 0 show that 0 sets no upper limit,
  // since 40 passes.
  const std::vector<ProfileEdge> bar{{19.5, -150}, {59.5, 150}};
  const Case cases[] = {
      {"width", bar, "width (first to last edge)", 1, 0, 0, 40.0, {}},
      {"width scaled", bar, "width (first to last edge)", 0.1, 0, 0, 4.0, {}},
      {"unknown text measures a width", bar, "diameter", 1, 0, 0, 40.0, {}},
      {"width of one edge", {{59.5, 150}}, "width (first to last edge)", 1, 0, 0, {}, "needs two edges, found 1"},
      {"first of none", {}, "first edge", 1, 0, 0, {}, "needs an edge, found 0"},
      {"first", bar, "first edge", 2, 0, 0, 39.0, {}},
      {"last", bar, "last edge", 1, 0, 0, 59.5, {}},
      {"strongest, the later of equals", {{10, -100}, {30, 100}, {50, -50}}, "strongest edge", 1, 0, 0, 30.0, {}},
      {"strongest", {{10, -120}, {30, 100}}, "strongest edge", 1, 0, 0, 10.0, {}},
      {"count of none", {}, "count edges", 0.5, 0, 0, 0.0, {}},
      {"count below its limit", {}, "count edges", 1, 3, 0, 0.0, "below 3.00"},
      {"count is not scaled", bar, "count edges", 0.5, 0, 0, 2.0, {}},
      {"equal to the upper limit", {{0, 50}, {12, 50}}, "width (first to last edge)", 1, 0, 12, 12.0, {}},
      {"just above it", {{0, 50}, {12.001, 50}}, "width (first to last edge)", 1, 0, 12, 12.001, "above 12.00"},
      {"small lower limit", {{0, 50}, {0.04, 50}}, "width (first to last edge)", 1, 0.05, 0, 0.04, "below 0.0500"},
      {"large upper limit", {{0, 50}, {200, 50}}, "width (first to last edge)", 1, 0, 150, 200.0, "above 150"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaliperOutcome o = caliper_outcome(c.edges, c.measure, c.scale, c.min, c.max);
    // Must be an ASSERT: the next check dereferences o.value, which is undefined when it is empty.
    ASSERT_EQ(o.value.has_value(), c.value.has_value());
    // Tests presence, not size, so an expected count of 0.0 is compared too.
    if (c.value) {
      EXPECT_DOUBLE_EQ(*o.value, *c.value);
    }
    EXPECT_EQ(o.problem, c.problem);
    // Being ok needs both a value and no problem. A count of 0 with a lower limit of 3 has its
    // value and is still not ok.
    EXPECT_EQ(o.ok, c.value && !c.problem);
  }
}

TEST(CaliperOutcome, EdgeRecords) {
  // The second contrast is a hair under 150 to show that records are rounded: it comes out as
  // 150.0.
  const std::vector<ProfileEdge> edges{{19.5, -150}, {59.5, 149.9996}};
  // A position is the start plus distance times direction, in pixels: 60 + 19.5 * 0.6 = 71.7 and
  // 50 + 19.5 * 0.8 = 65.6. The scale of 0.5 touches the distance alone, 19.5 to 9.75. Contrast is
  // written without its sign, which becomes the polarity text.
  EXPECT_EQ(dump_json(caliper_edge_records(edges, {60, 50}, {0.6, 0.8}, 0.5)),
            R"([{"distance":9.75,"x":71.7,"y":65.6,"contrast":150.0,"polarity":"light to dark"},)"
            R"({"distance":29.75,"x":95.7,"y":97.6,"contrast":150.0,"polarity":"dark to light"}])");
  EXPECT_TRUE(caliper_edge_records({}, {0, 0}, {1, 0}, 1).empty());
}

// 200 x 100, bright (200) with a dark (50) bar over columns 80..119: the default line from
// (60, 50) to (140, 50) crosses it.
Frame bar_picture(uint64_t seq = 0) {
  std::vector<uint8_t> v(200 * 100, 200);
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 80; x < 120; ++x) v[y * 200 + x] = 50;
  return gray_frame(v, 200, 100, seq);
}

// Reads three bytes per pixel, so the frame must be Rgb8 and (x, y) inside it.
Rgb rgb_at(const Frame& f, uint32_t x, uint32_t y) {
  auto row = f.row(y);
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

// The band colour is also that of the line. Ticks are green when the measurement is ok and red
// when it breaks a limit.
constexpr Rgb kBand{0, 190, 255}, kGreen{40, 220, 90}, kRed{255, 60, 60};

TEST(CaliperBlock, AWidthAcrossADarkBar) {
  const FinderRun r = run_finder("measure.caliper", {bar_picture()});
  // The streamed message is evaluated only when the assertion fails, so *r.error is read only if
  // there is an error.
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]->kind, "caliper");
  const Json& data = r.data();
  // Compared as a list, so the order of the keys is checked along with their names.
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"measure", "value", "unit", "ok", "count", "edges"}));
  EXPECT_EQ(data["measure"], "width (first to last edge)");
  EXPECT_EQ(data["value"], 40.0);
  EXPECT_EQ(data["unit"], "px");
  EXPECT_EQ(data["ok"], true);
  // The type is checked apart because JSON numbers compare equal across types: 2.0 would pass the
  // next line as well.
  EXPECT_TRUE(data["count"].is_number_unsigned());
  EXPECT_EQ(data["count"], 2);
  // An edge lies halfway between the two pixels that differ: 79.5 is between column 79 (200) and
  // column 80 (50), 19.5 px from the start at x = 60. The contrast is 200 - 50 = 150.
  EXPECT_EQ(dump_json(data["edges"]),
            R"([{"distance":19.5,"x":79.5,"y":50.0,"contrast":150.0,"polarity":"light to dark"},)"
            R"({"distance":59.5,"x":119.5,"y":50.0,"contrast":150.0,"polarity":"dark to light"}])");
  EXPECT_TRUE(r.detections().empty());
  EXPECT_EQ(r.logs, std::vector<std::string>{"Width 40.00 px \u00b7 2 edges"});

  ASSERT_EQ(r.frames.size(), 1u);
  const Frame& f = r.frames[0];
  EXPECT_EQ(f.format, PixelFormat::Rgb8);
  EXPECT_EQ(rgb_at(f, 70, 45), kBand);  // band outline, line, one pixel wide
  EXPECT_EQ(rgb_at(f, 70, 55), kBand);
  EXPECT_EQ(rgb_at(f, 70, 50), kBand);
  // Between the outline at y = 45 and the line at y = 50 the picture shows through, so the band is
  // not filled.
  EXPECT_EQ(rgb_at(f, 70, 46), (Rgb{200, 200, 200}));
  EXPECT_EQ(rgb_at(f, 80, 42), kGreen);  // tick of the first edge, 1.4 bands long, 3 px wide
  EXPECT_EQ(rgb_at(f, 81, 58), kGreen);
  // Column 80 belongs to the bar, so just past the end of the tick the untouched pixel is 50, not
  // 200.
  EXPECT_EQ(rgb_at(f, 80, 59), (Rgb{50, 50, 50}));
  EXPECT_EQ(rgb_at(f, 120, 50), kGreen);
}

TEST(CaliperBlock, NotMeasuredOutOfToleranceAndScale) {
  struct Case {
    const char* name;
    Json params;
    Json value;
    std::string unit;
    // Empty means the measurement is ok, and then no detection is expected.
    std::optional<std::string> label;
    std::string status;
  };
  // Keeping one polarity leaves one of the two edges, too few for a width but enough for a first
  // edge. With a pixel size of 0.1 the 40 px become 4.0 mm, above 3.5. The closest points are
  // 0.002 * 200 = 0.4 px apart, which gives no edges rather than an error.
  const Case cases[] = {
      {"one polarity", {{"polarity", "dark to light"}}, nullptr, "px", "not measured",
       "Not measured: needs two edges, found 1; try a lower Edge contrast or a longer line"},
      {"the other", {{"polarity", "light to dark"}, {"measure", "first edge"}}, 19.5, "px", {},
       "First 19.50 px \u00b7 1 edge"},
      {"count with a lower limit", {{"measure", "count edges"}, {"min", 3}}, 2.0, "", "out of tolerance",
       "Count 2.00 : below 3.00 \u00b7 2 edges"},
      {"scaled, above", {{"pixel_size", 0.1}, {"unit", "mm"}, {"max", 3.5}, {"label", "too wide"}}, 4.0, "mm",
       "too wide", "Width 4.00 mm: above 3.50 \u00b7 2 edges"},
      {"contrast too high", {{"min_contrast", 200}}, nullptr, "px", "not measured",
       "Not measured: needs two edges, found 0; try a lower Edge contrast or a longer line"},
      {"points closer than a pixel", {{"line", "0.5,0.5; 0.502,0.5"}}, nullptr, "px", "not measured",
       "Not measured: needs two edges, found 0; try a lower Edge contrast or a longer line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FinderRun r = run_finder("measure.caliper", {bar_picture()}, c.params);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.data()["value"], c.value);
    EXPECT_EQ(r.data()["unit"], c.unit);
    EXPECT_EQ(r.data()["ok"], !c.label);
    EXPECT_EQ(r.logs, std::vector<std::string>{c.status});
    ASSERT_EQ(r.detections().size(), c.label ? 1u : 0u);
    // Without a label the detections are empty, so indexing them below would be out of range.
    if (!c.label) continue;
    EXPECT_EQ(*r.detections()[0].label, *c.label);
    EXPECT_EQ(r.detections()[0].score, 1.0f);
  }
}

TEST(CaliperBlock, TheDetectionCoversTheBandAndTicksTurnRed) {
  const FinderRun r = run_finder("measure.caliper", {bar_picture()}, {{"max", 30}});
  ASSERT_EQ(r.detections().size(), 1u);
  // The line's ends are kept as 32-bit fractions: 0.3 of 200 px is a hair over 60.
  const float x0 = float(double(0.3f) * 200), x1 = float(double(0.7f) * 200);
  // Compared exactly, so the expected x values go through the same float and double steps. The y
  // values are 5 px, half the band, either side of y = 50.
  EXPECT_EQ(box_of(r.detections()[0]), (std::array<float, 4>{x0, 45, x1, 55}));
  // The same pixel is green in the test where the width is within its limits.
  EXPECT_EQ(rgb_at(r.frames[0], 80, 42), kRed);
  // A slanted line, band 4: box of the band's four corners.
  const FinderRun s = run_finder("measure.caliper", {bar_picture()},
                                 {{"line", "0.3,0.2; 0.7,0.8"}, {"band", 4}, {"polarity", "dark to light"}});
  // One polarity leaves no second edge for the width, so this detection comes from a failed
  // measurement, not from a limit.
  ASSERT_EQ(s.detections().size(), 1u);
  // The line runs from (60, 20) to (140, 80), 100 px long, so k = 0.02. Half the band, 2 px,
  // across the line is 60 * k = 1.2 in x and 80 * k = 1.6 in y, which gives the box 58.8, 18.4 to
  // 141.2, 81.6.
  const double k = 2.0 / std::hypot(80.0, 60.0);
  const auto& d = s.detections()[0];
  EXPECT_NEAR(d.x1, 60 - 60 * k, 1e-4);
  EXPECT_NEAR(d.y1, 20 - 80 * k, 1e-4);
  EXPECT_NEAR(d.x2, 140 + 60 * k, 1e-4);
  EXPECT_NEAR(d.y2, 80 + 80 * k, 1e-4);
}

TEST(CaliperBlock, ABadLineStopsTheBuildAndIsIgnoredWhileRunning) {
  const FinderRun bad = run_finder("measure.caliper", {bar_picture()}, {{"line", "0.5,0.5"}});
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->find("need at least 2 points, got 1"), std::string::npos) << *bad.error;
  // The error comes before anything is measured, so there is no output at all.
  EXPECT_TRUE(bad.sets.empty());
  const FinderRun outside = run_finder("measure.caliper", {bar_picture()}, {{"line", "0.5,0.5; 1.5,0.5"}});
  ASSERT_TRUE(outside.error);
  EXPECT_NE(outside.error->find("is outside 0..1"), std::string::npos) << *outside.error;

  OneBlock b("measure.caliper", Json::object(), {"events"});
  b.one(bar_picture(0));
  // The same one-point line that stops a build above. Here it arrives during the run, and its
  // frame must still give an event.
  b.one({{"line", "0.5,0.5"}}, bar_picture(1));
  b.one({{"line", "0.35,0.5; 0.7,0.5"}}, bar_picture(2));
  ASSERT_TRUE(b.w.finish());
  const auto events = b.w.collected().all<SharedEvent>("out_events");
  ASSERT_EQ(events.size(), 3u);
  // Equal edges show that the earlier line stayed in force.
  EXPECT_EQ(events[1]->data["edges"], events[0]->data["edges"]);
  EXPECT_EQ(events[2]->data["edges"][0]["distance"], 9.5);  // from the new start at x = 70
}

TEST(CaliperBlock, StatusLinesAtMostEveryHalfSecond) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = clock;
  OneBlock b("measure.caliper", Json::object(), {}, options);
  b.one(bar_picture(0));
  // Frames come at 0, 100 and 600 ms on the manual clock. The second is too close to the first
  // status line, so its own line is held back.
  clock->advance(std::chrono::milliseconds(100));
  b.one({{"polarity", "dark to light"}}, bar_picture(1));
  clock->advance(std::chrono::milliseconds(500));
  // The polarity set before is still in force, so this frame is not measured either, and its line
  // is let through.
  b.one(bar_picture(2));
  ASSERT_TRUE(b.w.finish());
  const auto warn = b.w.events().texts("b", runtime::LogLevel::Warn);
  EXPECT_EQ(b.w.events().texts("b"),
            (std::vector<std::string>{"Width 40.00 px \u00b7 2 edges",
                                      "Not measured: needs two edges, found 1; try a lower Edge contrast or a longer "
                                      "line"}));
  EXPECT_EQ(warn.size(), 1u);
}

}  // namespace
}  // namespace zorq::nodes
