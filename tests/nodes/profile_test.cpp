// Intensity Profile: the smoothing, and the block in real graphs (event numbers, 16-bit
// readings, the empty profile, the drawn line and band, the chart).
#include <gtest/gtest.h>

#include <cmath>

#include "finders_harness.h"
#include "one_block.h"
#include "imaging/draw.h"
#include "nodes/measure/profile.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using Rgb = std::array<uint8_t, 3>;

// Reads three consecutive bytes per pixel, so the frame must be packed RGB; on a gray frame the
// offsets would land on other pixels.
Rgb at(const Frame& f, uint32_t x, uint32_t y) {
  const auto row = f.row(y);
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

TEST(ProfileSmoothing, GaussianWithRepeatedEnds) {
  const std::vector<double> ramp{1, 5, 2, 8};
  // Sigma 0 must hand the samples back untouched, hence the exact comparison. The next two lines
  // cover a lone sample, whose window holds only copies of itself, and an empty profile, which has
  // no end to repeat.
  EXPECT_EQ(smooth_profile(ramp, 0), ramp);
  EXPECT_EQ(smooth_profile(std::vector<double>{42.5}, 1), std::vector<double>{42.5});
  EXPECT_TRUE(smooth_profile({}, 2).empty());

  // The step sits ten samples from either end, beyond the reach of the kernel. The last sample
  // therefore stays at 100 only if the window past the end is filled with the end value; zeros
  // there would pull it down.
  std::vector<double> step(21, 0.0);
  for (size_t i = 10; i < 21; ++i) step[i] = 100.0;
  const std::vector<double> s = smooth_profile(step, 1);
  ASSERT_EQ(s.size(), 21u);
  EXPECT_DOUBLE_EQ(s.front(), 0.0);
  EXPECT_DOUBLE_EQ(s.back(), 100.0);
  // r = 3: seven weights exp(-i^2 / 2); at the step four of them fall on 100.
  double all = 0.0, high = 0.0;
  for (int i = -3; i <= 3; ++i) {
    const double w = std::exp(-double(i * i) / 2.0);
    all += w;
    if (i >= 0) high += w;
  }
  // high is about 1.753 and all about 2.506, so sample 10 comes to about 69.95.
  EXPECT_NEAR(s[10], 100.0 * high / all, 1e-9);
  // One sample before the step, only offsets 1 to 3 reach the 100s, so the centre weight exp(0) =
  // 1 drops out: about 30.05.
  EXPECT_NEAR(s[9], 100.0 * (high - 1.0) / all, 1e-9);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_LE(s[i - 1], s[i]) << i;
}

struct ProfileRun {
  FinderRun r;
  std::vector<Frame> charts;
};

// Sends one picture through the block and gathers what it emits. The "graph" output is connected
// only when `chart` is set; otherwise `charts` stays empty.
ProfileRun run_profile(const Frame& picture, Json params, bool chart = false) {
  World w;
  w.feed_node("in").node("b", "measure.profile", std::move(params)).collect_node("pic").collect_node("ev");
  w.edge("in", "frames", "b", "frames").edge("b", "frames", "pic", "in").edge("b", "events", "ev", "in");
  if (chart) w.collect_node("chart").edge("b", "graph", "chart", "in");
  w.start();
  w.feed("in").frame(picture);
  // The results are read only after the run has ended, because the stop event and the collected
  // packets are complete only then.
  EXPECT_TRUE(w.finish());
  ProfileRun out;
  out.r.error = w.events().stopped()->error;
  out.r.frames = w.collected().all<Frame>("pic");
  out.r.events = w.collected().all<SharedEvent>("ev");
  out.r.logs = w.events().texts("b");
  if (chart) out.charts = w.collected().all<Frame>("chart");
  return out;
}

// Three equal rows of 100 with a few marked columns.
Frame marked_rows(uint32_t width, std::vector<std::pair<uint32_t, uint8_t>> marks) {
  std::vector<uint8_t> row(width, 100);
  // Columns are not range-checked, so each x must be below `width`; a repeated column keeps its
  // last value.
  for (const auto& [x, v] : marks) row[x] = v;
  std::vector<uint8_t> v;
  // With equal rows the reading does not depend on which row, or blend of rows, a line at half
  // height samples.
  for (int y = 0; y < 3; ++y) v.insert(v.end(), row.begin(), row.end());
  return gray_frame(v, width, 3);
}

Frame thermal_row(std::vector<uint16_t> codes) {
  ValueScale scale = ValueScale::make(16);
  scale.gain = 0.1;
  scale.offset = -100;
  scale.unit = share_text("\u00b0C");
  std::vector<uint16_t> all;
  for (int y = 0; y < 3; ++y) all.insert(all.end(), codes.begin(), codes.end());
  return Frame::from_gray16(share_text("cam"), 0, uint32_t(codes.size()), 3, all, scale);
}

TEST(ProfileBlock, EventAndStatusNumbers) {
  struct Case {
    const char* name;
    Frame picture;
    Json params;
    const char* head;  // the event's keys before "values", as JSON
    size_t samples;
    std::optional<const char*> value_unit;
    const char* status;
  };
  // 300 px wide, marks at 40 (darkest) and 155 and 200 (brightest twice: the first counts).
  const Frame marks = marked_rows(300, {{40, 12}, {155, 231}, {200, 231}});
  std::vector<uint16_t> codes(10, 1200);
  codes[5] = 1500;
  // A line across the full width takes one sample more than it has pixels, both ends included. The
  // means show it: (298 * 100 + 12 + 2 * 231) / 301 = 100.578, and (10 * 20 + 50) / 11 = 22.727.
  // In the scaled case, column 20 lies at 20 * 0.05 = 1 mm.
  const Case cases[] = {
      {"8-bit", marks, {{"line", "0,0.5; 1,0.5"}},
       R"({"length":300.0,"unit":"px","min":12.0,"min_at":40.0,"max":231.0,"max_at":155.0,"mean":100.578})", 301,
       std::nullopt, "301 px \u00b7 darkest 12.00 at 40.00 px \u00b7 brightest 231 at 155 px"},
      {"scaled", marked_rows(100, {{20, 50}, {80, 150}}),
       {{"line", "0,0.5; 1,0.5"}, {"pixel_size", 0.05}, {"unit", "mm"}},
       R"({"length":5.0,"unit":"mm","min":50.0,"min_at":1.0,"max":150.0,"max_at":4.0,"mean":100.0})", 101,
       std::nullopt, "101 px \u00b7 darkest 50.00 at 1.00 mm \u00b7 brightest 150 at 4.00 mm"},
      {"thermal", thermal_row(codes), {{"line", "0,0.5; 1,0.5"}, {"channel", "blue"}},
       R"({"length":10.0,"unit":"px","min":20.0,"min_at":0.0,"max":50.0,"max_at":5.0,"mean":22.727})", 11,
       "\u00b0C", "11 px \u00b7 lowest 20.00 \u00b0C at 0.0000 px \u00b7 highest 50.00 \u00b0C at 5.00 px"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileRun run = run_profile(c.picture, c.params);
    ASSERT_EQ(run.r.error, std::nullopt);
    // Must hold before the event is indexed below.
    ASSERT_EQ(run.r.events.size(), 1u);
    EXPECT_EQ(run.r.events[0]->kind, "profile");
    Json data = run.r.data();
    Json head = Json::object();
    for (const char* k : {"length", "unit", "min", "min_at", "max", "max_at", "mean"}) head[k] = data[k];
    EXPECT_EQ(dump_json(head), dump_json(Json::parse(c.head)));
    std::vector<std::string> keys{"length", "unit", "min", "min_at", "max", "max_at", "mean", "values"};
    // The key comes last and only for readings that carry a unit; the "mm" of the scaled case
    // belongs to distances and adds no key.
    if (c.value_unit) keys.push_back("value_unit");
    EXPECT_EQ(keys_of(data), keys);
    if (c.value_unit) {
      EXPECT_EQ(data["value_unit"], *c.value_unit);
    }
    EXPECT_EQ(data["values"].size(), c.samples);
    EXPECT_EQ(run.r.logs, std::vector<std::string>{c.status});
  }
}

// An 8-bit picture raises the empty maximum to 0; a 16-bit one leaves it null.
TEST(ProfileBlock, EmptyProfileHasNoExtremes) {
  std::vector<uint16_t> codes(10, 1200);
  const std::pair<Frame, const char*> cases[] = {
      {flat_frame(100, 10, 10), "0.0"},
      {thermal_row(codes), "null"},
  };
  for (const auto& [picture, max] : cases) {
    SCOPED_TRACE(std::string(to_string(picture.format)));
    // Both points coincide, so the line has no length and yields no samples.
    const ProfileRun run = run_profile(picture, {{"line", "0.5,0.5; 0.5,0.5"}});
    ASSERT_EQ(run.r.error, std::nullopt);
    ASSERT_EQ(run.r.events.size(), 1u);
    Json data = run.r.data();
    // Only the 16-bit picture has this key; erasing it lets both cases share one expected text,
    // and erasing an absent key does nothing.
    data.erase("value_unit");
    EXPECT_EQ(dump_json(data),
              std::string(R"({"length":0.0,"unit":"px","min":null,"min_at":0.0,"max":)") + max +
                  R"(,"max_at":0.0,"mean":0.0,"values":[]})");
    // An empty profile still passes the picture on.
    EXPECT_EQ(run.r.frames.size(), 1u);
  }
}

// The chart spans 0..255 for 8-bit pictures and the readings widened by 5 % for 16-bit ones.
TEST(ProfileBlock, ChartRange) {
  std::vector<uint16_t> codes(10, 1200);
  codes[5] = 1500;
  const Frame marks = marked_rows(20, {{4, 30}});
  // The 16-bit readings run from 20 to 50; 5 % of that span of 30 is 1.5 on either side, giving
  // 18.5 to 51.5.
  const struct {
    Frame picture;
    double low, high;
  } cases[] = {{marks, 0, 255}, {thermal_row(codes), 20 - 1.5, 50 + 1.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.picture.format)));
    const ProfileRun run = run_profile(c.picture, {{"line", "0,0.5; 1,0.5"}}, true);
    ASSERT_EQ(run.charts.size(), 1u);
    const Frame& chart = run.charts[0];
    EXPECT_EQ(chart.width, 640u);
    EXPECT_EQ(chart.height, 240u);
    // 640 pixels of 3 bytes, with no padding at the row end.
    EXPECT_EQ(chart.stride, 1920u);
    EXPECT_EQ(chart.seq, c.picture.seq);
    std::vector<double> values;
    for (const Json& v : run.r.data()["values"]) values.push_back(v.get<double>());
    // Redrawing from the event's values and comparing every byte ties chart and event to the same
    // profile, and a wrong range would shift the curve.
    EXPECT_EQ(packed(chart), imaging::profile_chart(values, c.low, c.high).pixels);
  }
}

TEST(ProfileBlock, DrawsLineStartAndBandSides) {
  const Rgb amber{255, 214, 0}, band{0, 190, 255}, gray{100, 100, 100};
  const struct {
    int band;
    bool sides;
  } cases[] = {{1, false}, {2, false}, {3, true}};
  // On a 100 x 100 picture the line runs from x = 10 to x = 90 at y = 50. The flat gray input
  // makes any drawn pixel stand out, and bands 1 and 2 must show the line alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.band);
    const ProfileRun run = run_profile(flat_frame(100, 100, 100), {{"line", "0.1,0.5; 0.9,0.5"}, {"band", c.band}});
    ASSERT_EQ(run.r.frames.size(), 1u);
    const Frame& out = run.r.frames[0];
    EXPECT_EQ(out.format, PixelFormat::Rgb8);
    EXPECT_EQ(at(out, 50, 50), amber);
    // Band 3: sides 1.5 px off the line, at 48.5 and 51.5, rounded away from zero.
    EXPECT_EQ(at(out, 50, 52), c.sides ? band : gray);
    EXPECT_EQ(at(out, 50, 49), c.sides ? band : gray);
    // The row just beyond the lower side stays gray, so the side is no thicker than expected.
    EXPECT_EQ(at(out, 50, 53), gray);
    // The start mark crosses the line at its first point with a 3 x 3 pen.
    EXPECT_EQ(at(out, 9, 49), amber);
    // The mirrored pixel past the far end stays gray: only the first point gets a mark, which
    // shows the direction of the profile.
    EXPECT_EQ(at(out, 91, 49), gray);
  }
}

// A line of one point must end the run with an error that carries the block's name, "b", in front.
TEST(ProfileBlock, BadLineStopsTheStart) {
  OneBlock b("measure.profile", {{"line", "0.5,0.5"}});
  EXPECT_EQ(run_error(b.w), "b: need at least 2 points, got 1");
}

}  // namespace
}  // namespace zorq::nodes
