// Reading parameters at build and run time, path resolution, slow build steps and the
// measuring helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "runtime/build_context.h"
#include "runtime/params.h"
#include "support/test_util.h"
#include "test_kinds.h"

namespace zorq::runtime::test {
namespace {

NodeSpec spec() {
  return NodeSpec::make("t.k", NodeCategory::Measure, "Thing", "")
      .param(ParamSpec::number("n", "Size", 1.0, 0.0, 10.0, 0.1).hot())
      .param(ParamSpec::integer("i", "Count", 3, -100, 100))
      .param(ParamSpec::text("s", "Name", "dflt").hot())
      .param(ParamSpec::boolean("b", "On", false))
      .param(ParamSpec::number("pixel_size", "Pixel size", 1.0, 0.0, 1e9, 0.01))
      .param(ParamSpec::text("unit", "Unit", "px"));
}

template <class F>
std::string bug_text(F&& f) {
  try {
    f();
  } catch (const Bug& b) {
    return b.what();
  }
  return "";
}

TEST(ParamView, ReadsDocumentValuesOrDefaults) {
  const NodeSpec s = spec();
  const Json params = Json::parse(R"({"n": 4, "i": -7, "s": "x", "b": true})");
  ParamView v(s, params);
  EXPECT_EQ(v.number("n"), 4.0);  // an integer read as a number
  EXPECT_EQ(v.integer("i"), -7);
  EXPECT_EQ(v.text("s"), "x");
  EXPECT_TRUE(v.boolean("b"));
  const Json empty = Json::object();
  ParamView d(s, empty);
  EXPECT_EQ(d.number("n"), 1.0);
  EXPECT_EQ(d.integer("i"), 3);
  EXPECT_EQ(d.text("s"), "dflt");
}

TEST(ParamView, DisagreementsWithTheDescriptorAreBugs) {
  const NodeSpec s = spec();
  struct Case {
    const char* params;
    std::function<void(const ParamView&)> read;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"i": 3.0})", [](const ParamView& v) { v.integer("i"); }, "parameter `i` is not an integer"},
      {R"({"i": 18446744073709551615})", [](const ParamView& v) { v.integer("i"); }, "parameter `i` is not an integer"},
      {R"({"n": "4"})", [](const ParamView& v) { v.number("n"); }, "parameter `n` is not a number"},
      {R"({"s": null})", [](const ParamView& v) { v.text("s"); }, "parameter `s` is not text"},  // null is kept
      {R"({"b": 1})", [](const ParamView& v) { v.boolean("b"); }, "parameter `b` is not a bool"},
      {R"({})", [](const ParamView& v) { v.number("zz"); }, "node kind `t.k` has no parameter `zz`"},
  };
  for (const auto& c : cases) {
    const Json params = Json::parse(c.params);
    ParamView v(s, params);
    EXPECT_EQ(bug_text([&] { c.read(v); }), c.text) << c.params;
  }
  const Json three = Json::parse(R"({"i": 3})");
  EXPECT_EQ(ParamView(s, three).integer("i"), 3);
}

TEST(NodeParams, SetChangesOnlyHotParametersAndChecksValues) {
  NodeParams p = NodeParams::make(spec(), Json::object());
  NodeParams shared = p;  // copies share the values
  EXPECT_TRUE(p.set("n", 2.5));
  EXPECT_EQ(shared.number("n"), 2.5);
  EXPECT_FALSE(p.set("i", 5));  // valid, not hot: dropped
  EXPECT_EQ(shared.integer("i"), 3);
  auto error = [&](std::string_view key, const Json& v) {
    try {
      p.set(key, v);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error("zz", 1), "Thing has no setting `zz`");
  EXPECT_EQ(error("n", 11), "Size: 11 is outside 0..10");
  EXPECT_EQ(error("s", 3), "Name: must be text");
  EXPECT_EQ(shared.text("s"), "dflt");
}

TEST(NormalizeJoin, DropsDotsAndFoldsParents) {
  struct Case {
    const char* base;
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"/work/proj", "../shared/ref.png", "/work/shared/ref.png"},
      {"../a", "../b", "../b"},
      {"/work/proj", "./x/./y", "/work/proj/x/y"},
      {"/work/proj", "/abs/../file", "/file"},
      {"/", "../x", "/../x"},  // a ".." right after the root stays
      {"/work/proj", "", "/work/proj"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_join(c.base, c.text).string(), c.want) << c.base << " + " << c.text;
}

TEST(ResolvePath, ProjectFirstThenRootsElseTheProjectPlace) {
  zorq::test::TempDir project, first, second;
  zorq::test::write_file(second / "only-here.png", "x");
  zorq::test::write_file(project.path() / "both.png", "x");
  zorq::test::write_file(first / "both.png", "x");
  RunOptions options;
  options.project = project.path();
  options.roots = {first.path(), second.path()};
  NodeInstance node{"n", "t.k", Json{{"s", "only-here.png"}}, std::nullopt};
  const NodeSpec s = spec();
  BuildContext ctx = BuildContext::make(node, s, options);
  EXPECT_EQ(ctx.path_param("s"), second.path() / "only-here.png");
  EXPECT_EQ(ctx.resolve_path("both.png"), project.path() / "both.png");
  EXPECT_EQ(ctx.resolve_path("missing.png"), project.path() / "missing.png");
  EXPECT_EQ(ctx.resolve_path(""), project.path());
  EXPECT_EQ(ctx.resolve_path("/abs/./x"), std::filesystem::path("/abs/x"));
}

TEST(BuildContext, BusyShowsTheStepAndTicksEveryFiveSeconds) {
  auto clock = std::make_shared<ManualClock>();
  RecordingSink rec;
  RunOptions options;
  options.clock = clock;
  NodeInstance node{"m", "t.k", Json::object(), std::nullopt};
  const NodeSpec s = spec();
  BuildContext ctx = BuildContext::make(node, s, options);
  ctx.sink = rec.sink();

  std::atomic<bool> release{false};
  std::thread step([&] {
    const int r = ctx.busy("loading model", [&] {
      while (!release) std::this_thread::yield();
      return 42;
    });
    EXPECT_EQ(r, 42);
  });
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& l : rec.logs("m")) out.push_back(l.message);
    return out;
  };
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return messages().size() == 2; }));
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return messages().size() == 3; }));
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(2s);  // 12 s: no tick yet
  release = true;
  step.join();
  EXPECT_EQ(messages(), (std::vector<std::string>{"loading model\u2026", "loading model\u2026 5 s",
                                                  "loading model\u2026 10 s"}));

  // Without a sink there is no ticker: the line is logged and the work runs.
  ctx.sink = nullptr;
  EXPECT_EQ(ctx.busy("scan", [] { return 7; }), 7);
}

TEST(MeasureHelpers, FormatMeasureAndLimits) {
  struct Case {
    double v;
    std::optional<std::string_view> unit;
    const char* want;
  };
  const std::vector<Case> cases = {
      {152.26, "mm", "152 mm"}, {3.14159, std::nullopt, "3.14"}, {0.000123, std::nullopt, "0.0001"},
      {99.999, std::nullopt, "100.00"}, {100, std::nullopt, "100"}, {-0.5, "mm", "-0.5000 mm"},
      {std::nan(""), std::nullopt, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_measure(c.v, c.unit), c.want) << c.v;

  EXPECT_FALSE(limit_text(1e9, 0, 0));
  EXPECT_FALSE(limit_text(10, 10, 0));
  EXPECT_EQ(limit_text(9.5, 10, 0), "below 10.00");
  EXPECT_EQ(limit_text(120, 0, 100, "mm"), "above 100 mm");
  EXPECT_FALSE(limit_text(std::nan(""), 1, 2));
}

TEST(MeasureHelpers, MeasureScaleUsesTheCalibrationOnlyAtOnePixel) {
  Frame calibrated = test_frame("cam", 1);
  calibrated.calibration = PixelCalibration{0.05, share_text("mm")};
  auto scale = [&](Json params) { return measure_scale(NodeParams::make(spec(), params), calibrated); };
  EXPECT_EQ(scale(Json{{"unit", " px "}}), (std::pair<double, std::string>{0.05, "mm"}));
  EXPECT_EQ(scale(Json{{"unit", "PX"}}), (std::pair<double, std::string>{1.0, "PX"}));
  EXPECT_EQ(scale(Json{{"pixel_size", 0.2}, {"unit", "um"}}), (std::pair<double, std::string>{0.2, "um"}));
  EXPECT_EQ(measure_scale(NodeParams::make(spec(), Json::object()), test_frame("cam", 1)),
            (std::pair<double, std::string>{1.0, "px"}));
}

TEST(MeasureHelpers, ParsePoints) {
  const auto four = parse_points("0,0; 1,0; 1,1; 0,1", 3);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[2].x, 1.f);
  EXPECT_EQ(parse_points("0.1,0.2;;0.3,0.4", 2).size(), 2u);
  EXPECT_EQ(parse_points(" .5 , 5e-1 ", 1)[0].y, 0.5f);

  const std::vector<std::pair<std::string, std::string>> failures = {
      {"0.5", "`0.5` is not `x,y`"},
      {"0,0; 1", "`1` is not `x,y`"},
      {"0,0; 1,1", "need at least 3 points, got 2"},
      {"1.2,0.5", "point 1.2,0.5 is outside 0..1 (use fractions of the frame)"},
      {"0.5,1e-7", ""},  // inside: no failure
      {"-0.0000001,0", "point -0.0000001,0 is outside 0..1 (use fractions of the frame)"},
      {"nan,0", "point NaN,0 is outside 0..1 (use fractions of the frame)"},
      {"x,0", "`x,0` is not `x,y`"},
      {"0,", "`0,` is not `x,y`"},
      {"1,x; 0,0", "`1,x` is not `x,y`"},
      {"0.5,0.5,0.7; 1,1", "`0.5,0.5,0.7` is not `x,y`"},
      {"1e400,0", "point inf,0 is outside 0..1 (use fractions of the frame)"},
  };
  for (const auto& [text, want] : failures) {
    std::string got;
    try {
      parse_points(text, text == "0,0; 1,1" ? 3 : 1);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want) << text;
  }
}

TEST(MeasureHelpers, ShortestFloatText) {
  EXPECT_EQ(format_f32_plain(1.2f), "1.2");
  EXPECT_EQ(format_f32_plain(3.0f), "3");
  EXPECT_EQ(format_f32_plain(1e20f), "100000000000000000000");
  EXPECT_EQ(format_f32_plain(-2.5e-5f), "-0.000025");
  EXPECT_EQ(format_f32_plain(std::numeric_limits<float>::infinity()), "inf");
}

}  // namespace
}  // namespace zorq::runtime::test
