// Find Lines and Find Circles in real graphs on drawn pictures, and the records the line,
// circle and template finders report.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <fmt/format.h>

#include "core/pool.h"
#include "finders_harness.h"
#include "nodes/measure/classic.h"
#include "nodes/measure/finders.h"
#include "runtime/params.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using imaging::Circle;
using imaging::LineSegment;

// A black picture with white filled rectangles (x, y, w, h) and discs (cx, cy, r).
Frame drawn(uint32_t W, uint32_t H, std::initializer_list<std::array<int, 4>> rects,
            std::initializer_list<std::array<double, 3>> discs, uint8_t ink = 255, uint64_t seq = 0) {
  // Starts all black, so pixels outside the shapes are 0. Shapes may overlap, since they all write
  // the same ink.
  std::vector<uint8_t> v(size_t(W) * H, 0);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      // Rectangles leave out their far sides: x 40 with width 120 fills columns 40 to 159.
      for (const auto& r : rects)
        if (int(x) >= r[0] && int(x) < r[0] + r[2] && int(y) >= r[1] && int(y) < r[1] + r[3]) v[y * W + x] = ink;
      // Discs include their rim: radius 20 around 60 fills columns 40 to 80 of the middle row, 41
      // pixels.
      for (const auto& d : discs)
        if (std::hypot(double(x) - d[0], double(y) - d[1]) <= d[2]) v[y * W + x] = ink;
    }
  return gray_frame(v, W, H, seq);
}

// Reads three bytes per pixel, so it suits Rgb8 frames only. The tests check the format before
// they call it.
std::array<uint8_t, 3> rgb_at(const Frame& f, uint32_t x, uint32_t y) {
  auto row = f.row(y);
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

// The colour both finders draw their results in, compared exactly.
constexpr std::array<uint8_t, 3> kAmber{255, 214, 0};

TEST(FinderSpecs, EdgeAndUnitParametersCloseBothHoughKindsAndNoInputTakes16Bit) {
  const World w;
  const std::vector<std::string> tail{"smoothing", "low", "high", "pixel_size", "unit"};
  struct Case {
    const char* kind;
    std::vector<std::string> first;
  };
  for (const Case& c : {Case{"measure.lines", {"min_length", "max_gap", "max"}},
                        Case{"measure.circles", {"min_radius", "max_radius", "sensitivity", "min_distance", "max"}}}) {
    std::vector<std::string> keys;
    const Json spec = kind_json(w.library(), c.kind);
    for (const Json& p : spec["params"]) {
      // Keys are collected in the order of the descriptor and compared as a list, so a moved
      // parameter fails just like a missing one.
      keys.push_back(p["key"]);
      EXPECT_EQ(p["hot"], true) << c.kind << " " << p["key"];
    }
    std::vector<std::string> want = c.first;
    // Both kinds end with the same five edge and unit parameters; only the ones in front differ.
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(keys, want);
  }
  for (const char* kind : {"measure.lines", "measure.circles", "measure.template"}) {
    // Must stop on null, because the next line dereferences the same lookup.
    ASSERT_TRUE(w.library().get(kind)) << kind;
    EXPECT_TRUE(w.library().get(kind)->raw16_inputs.empty()) << kind;
  }
}

// Checks the conversion from segments to detections and records without running a graph. Each case
// gives the two end points and the support, then the box, score, length and angle expected from
// them.
TEST(LineRecords, BoxesScoresLengthsAndAngles) {
  struct Case {
    LineSegment s;
    std::array<float, 4> box;
    float score;
    double length, angle;
  };
  // A box runs from the smaller to the larger coordinate plus 1, so that it covers the last pixel:
  // x 10 to 60 gives 10 to 61. The score is support over length, capped at 1: 40 / 50 = 0.8, while
  // 500 / 141.421 stops at 1. Angles ignore the direction of the segment and count upwards on the
  // screen, so a line rising to the right is 45 and one falling to the right is 135.
  const Case cases[] = {
      {{10, 20, 60, 20, 40}, {10, 20, 61, 21}, 0.8f, 50, 0},
      {{10, 50, 209, 50, 199}, {10, 50, 210, 51}, 1.0f, 199, 0},
      {{209, 50, 10, 50, 100}, {10, 50, 210, 51}, 100.f / 199.f, 199, 0},  // right to left: 0, never -0
      {{0, 100, 100, 0, 500}, {0, 0, 101, 101}, 1.0f, 141.421, 45},
      {{0, 0, 10, 10, 3}, {0, 0, 11, 11}, float(3 / std::sqrt(200.0)), 14.142, 135},
      {{10, 10, 0, 0, 3}, {0, 0, 11, 11}, float(3 / std::sqrt(200.0)), 14.142, 135},
      {{50, 0, 50, 100, 10}, {50, 0, 51, 101}, 0.1f, 100, 90},
      {{50, 100, 50, 0, 10}, {50, 0, 51, 101}, 0.1f, 100, 90},
      {{0, 0, 0.5, 0, 2}, {0, 0, 1.5, 1}, 1.0f, 0.5, 0},  // short: support over max(length, 1)
      {{0, 0, 100, 1e-15, 1}, {0, 0, 101, 1}, 0.01f, 100, 0},  // a hair below zero folds to 0, not 180
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.s.x0 << "," << c.s.y0 << " to " << c.s.x1 << "," << c.s.y1);
    const auto d = line_detections(std::span(&c.s, 1));
    ASSERT_EQ(d.size(), 1u);
    // Compared exactly, which works because these coordinates are whole or half numbers that a
    // float holds without error.
    EXPECT_EQ(box_of(d[0]), c.box);
    EXPECT_FLOAT_EQ(d[0].score, c.score);
    EXPECT_EQ(*d[0].label, "line");
    EXPECT_FALSE(d[0].track_id);
    EXPECT_EQ(d[0].class_id, 0u);
    const Json j = line_detection_records(std::span(&c.s, 1), 1.0)[0];
    // Also fixes the order of the keys, which a reader of the printed record sees.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"x1", "y1", "x2", "y2", "length", "angle"}));
    EXPECT_DOUBLE_EQ(j["length"].get<double>(), c.length);
    // Compared as text because 0.0 and -0.0 are equal as numbers, and a right-to-left line must
    // not print a minus sign.
    EXPECT_EQ(dump_json(j["angle"]), dump_json(round3(c.angle)));
  }
  // Coordinates and length scale; the angle does not.
  const LineSegment s{10, 20, 60, 20, 40};
  EXPECT_EQ(dump_json(line_detection_records(std::span(&s, 1), 0.1)),
            R"([{"x1":1.0,"y1":2.0,"x2":6.0,"y2":2.0,"length":5.0,"angle":0.0}])");
}

// Circle values are centre x, centre y, radius and support. The box is centre plus and minus
// radius, without the extra pixel that line boxes get: 100 and 20 give 80 to 120.
TEST(CircleRecords, BoxesRecordsAndDiameterTexts) {
  const Circle c{100, 50, 20, 0.9};
  const auto d = circle_detections(std::span(&c, 1));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(box_of(d[0]), (std::array<float, 4>{80, 30, 120, 70}));
  EXPECT_EQ(d[0].score, 0.9f);
  EXPECT_EQ(*d[0].label, "circle");
  EXPECT_FALSE(d[0].track_id);
  // At 0.05 per pixel the centre becomes 5.0 and 2.5 and the diameter 2 * 20 * 0.05 = 2.0. Support
  // is a ratio and isn't scaled.
  EXPECT_EQ(dump_json(circle_records(std::span(&c, 1), 0.05)),
            R"([{"x":5.0,"y":2.5,"diameter":2.0,"support":0.9}])");

  struct Text {
    double r, scale;
    const char* unit;
    const char* want;
  };
  // The text shows twice the radius times the scale, with fewer decimals as the value grows:
  // 0.5000, 2.00, 24.00, 150. An empty unit still leaves the space after the number.
  for (const Text& t : {Text{20, 0.05, "mm", "\u2300 2.00 mm"}, Text{75, 1, "px", "\u2300 150 px"},
                        Text{0.25, 1, "px", "\u2300 0.5000 px"}, Text{12, 1, "", "\u2300 24.00 "}}) {
    const Circle one{0, 0, t.r, 1};
    EXPECT_EQ(diameter_texts(std::span(&one, 1), 3, t.scale, t.unit), std::vector<std::string>{t.want});
  }
  const std::vector<Circle> five{{0, 0, 10, 1}, {0, 0, 11, 1}, {0, 0, 12, 1}, {0, 0, 13, 1}, {0, 0, 14, 1}};
  // The limit of 3 keeps the first three circles in the order given, without sorting by size.
  EXPECT_EQ(diameter_texts(five, 3, 1, "px"),
            (std::vector<std::string>{"\u2300 20.00 px", "\u2300 22.00 px", "\u2300 24.00 px"}));
  EXPECT_TRUE(diameter_texts({}, 3, 1, "px").empty());
}

TEST(TemplateRecords, BoxOfTheTemplateAtEachMatch) {
  const std::vector<imaging::TemplateMatch> m{{40, 60, 0.93f}, {0, 0, 0.81f}};
  const auto d = template_detections(m, "mark", 32, 24);
  ASSERT_EQ(d.size(), 2u);
  // The match is the top left corner and the template size is added to it: 40 + 32 = 72 and 60 +
  // 24 = 84.
  EXPECT_EQ(box_of(d[0]), (std::array<float, 4>{40, 60, 72, 84}));
  EXPECT_EQ(box_of(d[1]), (std::array<float, 4>{0, 0, 32, 24}));
  EXPECT_EQ(d[0].score, 0.93f);
  EXPECT_EQ(*d[1].label, "mark");
  // Compares the pointers, not the words: both labels read "mark" but must be separate objects.
  EXPECT_NE(d[0].label.get(), d[1].label.get());  // a text of its own each
}

// ---- Find Lines ----

// A white 120 x 60 rectangle at (40, 30) on 200 x 120 whose outermost ring of pixels is
// mid-gray, so that each side's edge runs along that ring (a plain step has two equally
// strong columns, and rounding picks either).
Frame rectangle_picture(uint64_t seq = 0) {
  // On the left side, column 40 lies between 0 and 255 and gets the full difference of 255. Column
  // 39 sees 0 and 128, and column 41 sees 128 and 255, so both get about half. The ring is thus
  // the single strongest line on each side.
  std::vector<uint8_t> v(200 * 120, 0);
  for (uint32_t y = 30; y < 90; ++y)
    for (uint32_t x = 40; x < 160; ++x) v[y * 200 + x] = (x == 40 || x == 159 || y == 30 || y == 89) ? 128 : 255;
  return gray_frame(v, 200, 120, seq);
}

TEST(FindLines, FindsTheSidesOfARectangleLongestFirst) {
  const FinderRun r = run_finder("measure.lines", {rectangle_picture(5)});
  // The error text is only read when the check fails, which is exactly when there is one.
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.sets.size(), 1u);
  ASSERT_EQ(r.events.size(), 1u);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.events[0]->kind, "lines");
  const Json& data = r.data();
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"count", "unit", "lines"}));
  // Must stop here on a wrong count, since the checks below index four lines.
  ASSERT_EQ(data["count"], 4);
  EXPECT_EQ(data["unit"], "px");
  const Json& lines = data["lines"];
  // Two long horizontal sides, then the two short vertical ones. The search works in whole
  // degrees, and a side may come out in the neighbouring degree.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const bool horizontal = i < 2;
    const double angle = lines[i]["angle"].get<double>();
    // A nearly level line may come out just above 0 or just below 180, so the distance to the
    // closer end counts: 179 is 1 degree off.
    EXPECT_LE(horizontal ? std::min(angle, 180 - angle) : std::fabs(angle - 90), 1.0) << angle;
    // The sides run from column 40 to 159 and from row 30 to 89, which gives lengths of 119 and
    // 59. The tolerance leaves room for ends that stop short of the corners.
    EXPECT_NEAR(lines[i]["length"].get<double>(), horizontal ? 119 : 59, 6);
    if (i > 0) {
      EXPECT_LE(lines[i]["length"].get<double>(), lines[i - 1]["length"].get<double>());
    }
  }
  // The two long sides are equally long and may come in either order, so they are sorted by
  // position before the comparison. The short sides are treated the same way below.
  std::vector<double> ys{lines[0]["y1"].get<double>(), lines[1]["y1"].get<double>()};
  std::sort(ys.begin(), ys.end());
  EXPECT_NEAR(ys[0], 30, 1);
  EXPECT_NEAR(ys[1], 89, 1);
  std::vector<double> xs{lines[2]["x1"].get<double>(), lines[3]["x1"].get<double>()};
  std::sort(xs.begin(), xs.end());
  EXPECT_NEAR(xs[0], 40, 1);
  EXPECT_NEAR(xs[1], 159, 1);

  // Detections match the records, in pixels, score in (0, 1].
  ASSERT_EQ(r.detections().size(), 4u);
  EXPECT_EQ(r.sets[0]->seq, 5u);
  for (size_t i = 0; i < 4; ++i) {
    const Detection& d = r.detections()[i];
    EXPECT_EQ(*d.label, "line");
    EXPECT_GT(d.score, 0.5f);
    EXPECT_LE(d.score, 1.0f);
    // A record keeps the direction of its segment while a box doesn't, so the smaller and larger x
    // are picked first. The tolerance of 0.001 allows for rounding in the records.
    const double x1 = lines[i]["x1"].get<double>(), x2 = lines[i]["x2"].get<double>();
    EXPECT_NEAR(d.x1, std::min(x1, x2), 1e-3);
    EXPECT_NEAR(d.x2, std::max(x1, x2) + 1, 1e-3);
  }

  // The drawn copy: amber along each segment, the picture elsewhere.
  const Frame& p = r.frames[0];
  EXPECT_EQ(p.format, PixelFormat::Rgb8);
  EXPECT_EQ(p.seq, 5u);
  EXPECT_EQ(p.stride, 200u * 3);
  const Json& top = lines[0];
  const auto mid_x = uint32_t(std::lround((top["x1"].get<double>() + top["x2"].get<double>()) / 2));
  // The y of one end serves for the middle as well, because this line is level: the status text
  // below wants it at 0.0 degrees.
  const auto mid_y = uint32_t(std::lround(top["y1"].get<double>()));
  EXPECT_EQ(rgb_at(p, mid_x, mid_y), kAmber);
  EXPECT_EQ(rgb_at(p, mid_x, mid_y + 1), kAmber);  // 3 x 3 pen
  // The centre of the rectangle is far from all four sides, so the pen must not have touched it.
  // The next point lies outside the rectangle and must stay black.
  EXPECT_EQ(rgb_at(p, 100, 60), (std::array<uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(rgb_at(p, 10, 10), (std::array<uint8_t, 3>{0, 0, 0}));

  ASSERT_EQ(r.logs.size(), 1u);
  // The longest length is worked out again from the end points of the first record and printed
  // with the same formatter, so this check follows the small variations the search may have.
  EXPECT_EQ(r.logs[0], fmt::format("4 lines \u00b7 longest {} px at 0.0\u00b0",
                                   runtime::format_measure(std::hypot(top["x2"].get<double>() - top["x1"].get<double>(),
                                                                      top["y2"].get<double>() - top["y1"].get<double>()))));
}

TEST(FindLines, AtMostScaleAndThresholds) {
  struct Case {
    const char* name;
    Json params;
    size_t count;
    double length;  // of the first, in the unit
    const char* unit;
  };
  // With max 1 the status has to use the singular "line". A min_length of 80 drops the sides of 59
  // and keeps those of 119. At 0.5 mm per pixel the first length is 119 * 0.5 = 59.5.
  const Case cases[] = {
      {"max 1: the longest only", {{"max", 1}}, 1, 119, "px"},
      {"min_length above the short sides", {{"min_length", 80}}, 2, 119, "px"},
      {"millimetres", {{"pixel_size", 0.5}, {"unit", "mm"}}, 4, 59.5, "mm"},
      {"strong edge above the step", {{"high", 255}, {"low", 255}}, 0, 0, "px"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FinderRun r = run_finder("measure.lines", {rectangle_picture()}, c.params);
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_EQ(r.data()["count"], c.count);
    EXPECT_EQ(r.data()["lines"].size(), c.count);
    EXPECT_EQ(r.detections().size(), c.count);
    EXPECT_EQ(r.data()["unit"], c.unit);
    // Without lines there is no first record to look at, and the status is the bare count.
    if (c.count == 0) {
      EXPECT_EQ(r.logs, std::vector<std::string>{"0 lines"});
      continue;
    }
    EXPECT_NEAR(r.data()["lines"][0]["length"].get<double>(), c.length, 3);
    EXPECT_TRUE(r.logs.at(0).starts_with(fmt::format("{} {} \u00b7 longest ", c.count, c.count == 1 ? "line" : "lines"))) << r.logs[0];
    EXPECT_TRUE(r.logs.at(0).ends_with(fmt::format(" {} at 0.0\u00b0", c.unit))) << r.logs[0];
    // Boxes stay in pixels whatever the scale.
    EXPECT_GT(r.detections()[0].x2 - r.detections()[0].x1, 100.f);
  }
}

TEST(FindLines, NothingToFindStillSendsEverything) {
  // A picture of four rows with no columns, so the stride is 0 and there are no bytes. The block
  // must get through it like any other picture.
  const Frame empty_columns = Frame::make("cam", 0, 0, 4, 0, PixelFormat::Rgb8, own_pixels({}));
  for (const Frame& f : {flat_frame(90, 40, 30), empty_columns}) {
    const FinderRun r = run_finder("measure.lines", {f});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.detections().empty());
    // With nothing found, the list is still there and empty, and the unit is still given, so a
    // receiver needs no special case.
    EXPECT_EQ(dump_json(r.data()), R"({"count":0,"unit":"px","lines":[]})");
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].format, PixelFormat::Rgb8);
    EXPECT_EQ(r.frames[0].width, f.width);
    // With nothing to draw, the picture must come out byte for byte as it went in.
    EXPECT_EQ(std::vector<uint8_t>(r.frames[0].bytes().begin(), r.frames[0].bytes().end()),
              std::vector<uint8_t>(f.bytes().begin(), f.bytes().end()));
    EXPECT_EQ(r.logs, std::vector<std::string>{"0 lines"});
  }
}

// ---- Find Circles ----

TEST(FindCircles, FindsDiscsStrongestFirstWithTheirDiameters) {
  // Two discs of different size, far enough apart that neither outline touches the other.
  const Frame f = drawn(200, 160, {}, {{60, 60, 20}, {140, 100, 12}}, 255, 3);
  const FinderRun r = run_finder("measure.circles", {f});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.events[0]->kind, "circles");
  const Json& data = r.data();
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"count", "unit", "circles"}));
  ASSERT_EQ(data["count"], 2);
  const Json& cs = data["circles"];
  EXPECT_EQ(keys_of(cs[0]), (std::vector<std::string>{"x", "y", "diameter", "support"}));
  // Both outlines are whole, so either may come first; each is where it was drawn.
  const bool big_first = cs[0]["diameter"].get<double>() > cs[1]["diameter"].get<double>();
  const Json& big = cs[big_first ? 0 : 1];
  const Json& small = cs[big_first ? 1 : 0];
  EXPECT_NEAR(big["x"].get<double>(), 60, 1);
  EXPECT_NEAR(big["y"].get<double>(), 60, 1);
  EXPECT_NEAR(big["diameter"].get<double>(), 40, 2);
  EXPECT_NEAR(small["x"].get<double>(), 140, 1);
  EXPECT_NEAR(small["y"].get<double>(), 100, 1);
  EXPECT_NEAR(small["diameter"].get<double>(), 24, 2);
  // Checks the order by support, which the size-based names above leave open.
  EXPECT_GE(cs[0]["support"].get<double>(), cs[1]["support"].get<double>());
  EXPECT_GE(cs[1]["support"].get<double>(), 0.5);

  ASSERT_EQ(r.detections().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Detection& d = r.detections()[i];
    EXPECT_EQ(*d.label, "circle");
    EXPECT_NEAR(d.score, cs[i]["support"].get<double>(), 1e-3);
    // Box and record must describe the same circle: the middle of the box is the centre and its
    // width the diameter. With the default scale both are in pixels.
    EXPECT_NEAR((d.x1 + d.x2) / 2, cs[i]["x"].get<double>(), 1e-3);
    EXPECT_NEAR(d.x2 - d.x1, cs[i]["diameter"].get<double>(), 1e-3);
  }

  const Frame& p = r.frames[0];
  EXPECT_EQ(p.format, PixelFormat::Rgb8);
  EXPECT_EQ(p.seq, 3u);
  const double bx = big["x"].get<double>(), by = big["y"].get<double>(), br = big["diameter"].get<double>() / 2;
  // The rightmost point of the outline, one radius from the centre, where the circle must have
  // been drawn.
  EXPECT_EQ(rgb_at(p, uint32_t(std::lround(bx + br)), uint32_t(std::lround(by))), kAmber);
  EXPECT_EQ(rgb_at(p, 60, 60), (std::array<uint8_t, 3>{255, 255, 255}));  // inside stays
  EXPECT_EQ(rgb_at(p, 100, 20), (std::array<uint8_t, 3>{0, 0, 0}));

  ASSERT_EQ(r.logs.size(), 1u);
  // The diameters stand in the same order as the records, strongest first and not largest first.
  EXPECT_EQ(r.logs[0], fmt::format("2 circles \u00b7 \u2300 {} px, \u2300 {} px",
                                   runtime::format_measure(cs[0]["diameter"].get<double>()),
                                   runtime::format_measure(cs[1]["diameter"].get<double>())));
}

TEST(FindCircles, RadiusOrderAtMostScaleAndTheStatusOfMany) {
  // Five discs of radius 12 to 20 in a row.
  const Frame five = drawn(330, 70, {}, {{30, 35, 20}, {95, 35, 18}, {160, 35, 16}, {220, 35, 14}, {280, 35, 12}});
  const FinderRun base = run_finder("measure.circles", {five});
  ASSERT_FALSE(base.error) << *base.error;
  ASSERT_EQ(base.data()["count"], 5);
  const std::string& line = base.logs.at(0);
  EXPECT_TRUE(line.starts_with("5 circles \u00b7 \u2300 ")) << line;
  size_t marks = 0;
  // Counts the diameter signs. The sign takes several bytes in UTF-8, but moving on by one byte is
  // enough, since it can't match from its own middle.
  for (size_t at = line.find("\u2300"); at != std::string::npos; at = line.find("\u2300", at + 1)) ++marks;
  // The status counts all five circles but lists the diameters of only three.
  EXPECT_EQ(marks, 3u) << line;

  const FinderRun reversed = run_finder("measure.circles", {five}, {{"min_radius", 40}, {"max_radius", 10}});
  // Limits given the wrong way round must work as a range from 10 to 40, with the same result as
  // the run on defaults.
  EXPECT_EQ(dump_json(reversed.data()), dump_json(base.data()));

  const FinderRun one = run_finder("measure.circles", {five}, {{"max", 1}});
  ASSERT_EQ(one.data()["count"], 1);
  // The limit keeps the strongest circle, which is the first one of the full run, with identical
  // values.
  EXPECT_EQ(dump_json(one.data()["circles"][0]), dump_json(base.data()["circles"][0]));
  EXPECT_EQ(one.detections().size(), 1u);

  // Only the discs with radius 20 and 18 lie between 17 and 21; the next one, 16, is already too
  // small.
  const FinderRun narrow = run_finder("measure.circles", {five}, {{"min_radius", 17}, {"max_radius", 21}});
  EXPECT_EQ(narrow.data()["count"], 2);

  const FinderRun mm = run_finder("measure.circles", {five}, {{"pixel_size", 0.05}, {"unit", "mm"}, {"max", 1}});
  const Json& c = mm.data()["circles"][0];
  const Json& px = base.data()["circles"][0];
  EXPECT_EQ(mm.data()["unit"], "mm");
  // Scaled by 0.05 and rounded to three decimals, which is the same as round(d * 50) / 1000: a
  // diameter of 40 becomes 2000 / 1000 = 2.
  EXPECT_DOUBLE_EQ(c["diameter"].get<double>(), std::round(px["diameter"].get<double>() * 50) / 1000);
  EXPECT_DOUBLE_EQ(c["support"].get<double>(), px["support"].get<double>());
  EXPECT_NEAR(mm.detections()[0].x2 - mm.detections()[0].x1, px["diameter"].get<double>(), 1e-3);  // pixels
  EXPECT_TRUE(mm.logs.at(0).ends_with(" mm")) << mm.logs[0];
}

TEST(FindCircles, AFlatPictureFindsNothingAndSixteenBitPicturesArriveAsDisplayBytes) {
  const FinderRun flat = run_finder("measure.circles", {flat_frame(200, 50, 40)});
  EXPECT_TRUE(flat.detections().empty());
  EXPECT_EQ(dump_json(flat.data()), R"({"count":0,"unit":"px","circles":[]})");
  EXPECT_EQ(flat.logs, std::vector<std::string>{"0 circles"});

  // 8 significant bits: a disc at 200 on 20.
  std::vector<uint16_t> v(100 * 80, 20);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 100; ++x)
      if (std::hypot(x - 50.0, y - 40.0) <= 15) v[size_t(y) * 100 + x] = 200;
  // With 8 significant bits the values 0 to 255 show as themselves, so the disc must still be 200
  // in the picture that comes out.
  const Frame deep = Frame::from_gray16(share_text("cam"), 0, 100, 80, v, ValueScale::make(8));
  const FinderRun r = run_finder("measure.circles", {deep});
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.data()["count"], 1);
  EXPECT_NEAR(r.data()["circles"][0]["diameter"].get<double>(), 30, 2);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].format, PixelFormat::Rgb8);
  // The centre is 15 pixels from the outline, so it shows the converted picture and not the
  // drawing.
  EXPECT_EQ(rgb_at(r.frames[0], 50, 40), (std::array<uint8_t, 3>{200, 200, 200}));
}

// A busy picture: bars, discs and noise.
Frame busy_picture() {
  // The standard fixes the numbers of this engine for a given seed, and a plain remainder is used
  // in place of a distribution, whose results may differ between libraries. The background
  // therefore has the same values, 60 to 79, on every platform.
  std::mt19937 rng(3);
  std::vector<uint8_t> v(320 * 240);
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) v[y * 320 + x] = uint8_t(60 + rng() % 20);
  auto disc = [&](double cx, double cy, double r, uint8_t ink) {
    for (uint32_t y = 0; y < 240; ++y)
      for (uint32_t x = 0; x < 320; ++x)
        if (std::hypot(x - cx, y - cy) <= r) v[y * 320 + x] = ink;
  };
  // Centres run from x 30 to 289, radii go through 10, 13, 16 and 19, and the ink rises from 180
  // to 215. The last disc ends at 308, inside the width of 320.
  for (int i = 0; i < 8; ++i) disc(30 + 37.0 * i, 60 + 13.0 * (i % 3), 10 + i % 4 * 3, uint8_t(180 + i * 5));
  // Whole division by 40 makes the bars: columns 20 to 39, 80 to 119, 160 to 199 and 240 to 279
  // are filled, and the columns between them keep the noise.
  for (uint32_t y = 150; y < 200; ++y)
    for (uint32_t x = 20; x < 300; ++x)
      if ((x / 40) % 2 == 0) v[y * 320 + x] = 210;
  return gray_frame(v, 320, 240);
}

TEST(Finders, ResultsDoNotDependOnTheThreadCount) {
  const Frame f = busy_picture();
  struct Case {
    const char* kind;
    Json params;
  };
  for (const Case& c : {Case{"measure.lines", {{"min_length", 30}}}, Case{"measure.circles", Json::object()}}) {
    SCOPED_TRACE(c.kind);
    const FinderRun many = run_finder(c.kind, {f}, c.params);
    // Declared outside the braces so that the result outlives the thread limit, which ends with
    // them.
    FinderRun one;
    {
      ComputeThreadLimit limit{1};
      one = run_finder(c.kind, {f}, c.params);
    }
    ASSERT_FALSE(many.error) << *many.error;
    // Makes sure there is something to compare, since two empty results would be equal as well.
    EXPECT_GT(many.data()["count"].get<size_t>(), 2u);
    // Compared as text, so the order of the results counts along with every printed digit. The
    // drawn pictures are compared after that.
    EXPECT_EQ(dump_json(one.data()), dump_json(many.data()));
    EXPECT_EQ(std::vector<uint8_t>(one.frames.at(0).bytes().begin(), one.frames.at(0).bytes().end()),
              std::vector<uint8_t>(many.frames.at(0).bytes().begin(), many.frames.at(0).bytes().end()));
  }
}

TEST(Finders, LiveEditsApplyFromTheNextPicture) {
  World w;
  // Only the events output is connected here; the block has to run with its other two outputs left
  // open.
  w.feed_node("in").node("f", "measure.lines").collect_node("ev");
  w.edge("in", "frames", "f", "frames").edge("f", "events", "ev", "in");
  w.start();
  w.feed("in").frame(rectangle_picture(0));
  // Waits until the first picture is done, because an edit made earlier could already apply to it.
  ASSERT_TRUE(w.collected().wait_count("ev", 1));
  ASSERT_TRUE(w.set_param("f", "max", 1));
  w.feed("in").frame(rectangle_picture(1));
  ASSERT_TRUE(w.finish());
  const auto events = w.collected().all<SharedEvent>("ev");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->data["count"], 4);
  // The picture is the same apart from its number, so the drop from 4 lines to 1 comes from the
  // edit alone.
  EXPECT_EQ(events[1]->data["count"], 1);
  EXPECT_EQ(w.events().handled("f").value_or(2), 2u);
}

}  // namespace
}  // namespace zorq::nodes
