// Contours: outlines, corners, shape names and holes of mask objects, the records they give,
// and the block in real graphs with and without a paired picture.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/pool.h"
#include "finders_harness.h"
#include "nodes/measure/contours.h"
#include "runtime/clock.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using imaging::Point;
using Rgb = std::array<uint8_t, 3>;

// A black canvas to paint 0/1 objects on.
struct Canvas {
  uint32_t w, h;
  std::vector<uint8_t> v;
  Canvas(uint32_t w_, uint32_t h_) : w(w_), h(h_), v(size_t(w_) * h_, 0) {}
  Canvas& rect(int x, int y, int rw, int rh, uint8_t value = 1) {
    for (int yy = y; yy < y + rh; ++yy)
      for (int xx = x; xx < x + rw; ++xx) v[size_t(yy) * w + size_t(xx)] = value;
    return *this;
  }
  Canvas& disc(double cx, double cy, double r) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (std::hypot(double(x) - cx, double(y) - cy) <= r) v[size_t(y) * w + x] = 1;
    return *this;
  }
  // Right triangle at (x, y): row i is i + 1 pixels long.
  Canvas& stairs(int x, int y, int rows) {
    for (int i = 0; i < rows; ++i) rect(x, y + i, i + 1, 1);
    return *this;
  }
  imaging::Mask mask() const { return {v, w, h}; }
  Frame frame(uint64_t seq = 0) const {
    std::vector<uint8_t> g(v.size());
    for (size_t i = 0; i < v.size(); ++i) g[i] = v[i] ? 255 : 0;
    return gray_frame(g, w, h, seq);
  }
};

Rgb rgb_at(const Frame& f, uint32_t x, uint32_t y) {
  auto row = f.row(y);
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

TEST(ContourShapes, OutlinesCornersNamesAndHoles) {
  struct Case {
    const char* name;
    std::function<void(Canvas&)> paint;
    const char* shape;
    size_t corners, holes;
    double area_px;  // pixel count
  };
  const Case cases[] = {
      {"40 x 20 rectangle", [](Canvas& c) { c.rect(10, 10, 40, 20); }, "rectangle", 4, 0, 800},
      {"20 x 20 square", [](Canvas& c) { c.rect(10, 10, 20, 20); }, "square", 4, 0, 400},
      {"square with a 5 x 5 hole", [](Canvas& c) { c.rect(10, 10, 20, 20).rect(17, 17, 5, 5, 0); }, "square", 4, 1,
       375},
      {"square with two holes", [](Canvas& c) { c.rect(10, 10, 20, 20).rect(13, 13, 3, 3, 0).rect(22, 22, 3, 3, 0); },
       "square", 4, 2, 382},
      {"stepped right triangle", [](Canvas& c) { c.stairs(5, 5, 40); }, "triangle", 3, 0, 820},
      {"disc of radius 20", [](Canvas& c) { c.disc(50, 50, 20); }, "circle", 0, 0, 0},
      {"L shape", [](Canvas& c) { c.rect(10, 10, 20, 20).rect(15, 15, 15, 15, 0); }, "other", 0, 0, 175},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(100, 100);
    c.paint(canvas);
    const std::vector<ContourShape> shapes = analyse_mask_shapes(canvas.mask(), 1.0);
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0].shape, c.shape);
    EXPECT_EQ(shapes[0].holes, c.holes);
    if (c.corners) {
      EXPECT_EQ(shapes[0].corners.size(), c.corners);
    }
    if (c.area_px) {
      EXPECT_EQ(shapes[0].blob.area, size_t(c.area_px));
    }
  }
}

TEST(ContourShapes, TheSquaresNumbersAndItsRecord) {
  const std::vector<ContourShape> s = analyse_mask_shapes(Canvas(100, 100).rect(10, 10, 20, 20).mask(), 1.0);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].corners, (std::vector<Point>{{10, 10}, {30, 10}, {30, 30}, {10, 30}}));
  EXPECT_EQ(s[0].solidity, 1.0);
  EXPECT_EQ(s[0].circularity, 1.0);  // 4/pi, capped
  const Json j = contour_json(s, 1.0)[0];
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"shape", "corners", "holes", "x", "y", "area", "perimeter", "length",
                                                  "width", "angle", "circularity", "solidity", "touches_edge",
                                                  "points"}));
  EXPECT_EQ(dump_json(j),
            R"({"shape":"square","corners":4,"holes":0,"x":19.5,"y":19.5,"area":400.0,"perimeter":62.832,)"
            R"("length":20.0,"width":20.0,"angle":0.0,"circularity":1.0,"solidity":1.0,"touches_edge":false,)"
            R"("points":[[10.0,10.0],[30.0,10.0],[30.0,30.0],[10.0,30.0]]})");
  // Lengths and areas scale, corners stay in pixels.
  const Json half = contour_json(s, 0.5)[0];
  EXPECT_EQ(half["area"], 100.0);
  EXPECT_EQ(half["x"], 9.75);
  EXPECT_EQ(half["length"], 10.0);
  EXPECT_EQ(half["points"][1], Json::parse("[30.0,10.0]"));

  // The hole: the pixel count drops, the outline's area does not, the perimeter counts its rim.
  const auto holed = analyse_mask_shapes(Canvas(100, 100).rect(10, 10, 20, 20).rect(17, 17, 5, 5, 0).mask(), 1.0);
  const Json h = contour_json(holed, 1.0)[0];
  EXPECT_EQ(h["area"], 375.0);
  EXPECT_EQ(h["perimeter"], std::round(100 * 3.141592653589793 / 4 * 1000) / 1000);
  EXPECT_EQ(h["solidity"], 1.0);
}

TEST(ContourShapes, TracingFollowsCornerNeighboursAndSolidityOfTheL) {
  // Two pixels touching at one corner: one object, its outline through the shared corner twice.
  const std::vector<uint8_t> grid{1, 0, 0, 1};
  EXPECT_EQ(trace_outline(grid, 2, 2),
            (std::vector<Point>{{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}));
  const auto diag = analyse_mask_shapes(Canvas(10, 10).rect(3, 3, 1, 1).rect(4, 4, 1, 1).mask(), 1.0);
  EXPECT_EQ(diag.size(), 1u);
  EXPECT_TRUE(trace_outline(std::vector<uint8_t>(4, 0), 2, 2).empty());

  const auto l = analyse_mask_shapes(Canvas(40, 40).rect(10, 10, 20, 20).rect(15, 15, 15, 15, 0).mask(), 1.0);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NEAR(l[0].solidity, 175.0 / 287.5, 1e-9);

  // A 100 x 10 bar is elongated: a rectangle, turned rectangle 100 by 10.
  const auto bar = analyse_mask_shapes(Canvas(120, 30).rect(10, 10, 100, 10).mask(), 1.0);
  EXPECT_EQ(bar[0].shape, "rectangle");
  EXPECT_EQ(bar[0].rect.length, 100.0);
  EXPECT_EQ(bar[0].rect.width, 10.0);
}

TEST(ContourShapes, ObjectsComeInRasterOrderWhateverTheThreadCount) {
  Canvas c(300, 200);
  for (int i = 0; i < 40; ++i) c.rect(5 + (i % 10) * 29, 5 + (i / 10) * 45, 10 + i % 7, 12 + i % 5);
  c.disc(150, 180, 12);
  const auto all = analyse_mask_shapes(c.mask(), 1.0);
  std::vector<ContourShape> one;
  {
    ComputeThreadLimit limit{1};
    one = analyse_mask_shapes(c.mask(), 1.0);
  }
  ASSERT_EQ(all.size(), 41u);
  ASSERT_EQ(one.size(), all.size());
  EXPECT_EQ(dump_json(contour_json(all, 1.0)), dump_json(contour_json(one, 1.0)));
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_LT(all[i - 1].blob.pixel_indexes.front(), all[i].blob.pixel_indexes.front());
}

TEST(ContourRecords, ColoursCountsLabelsAndDimmedMask) {
  const std::pair<const char*, Rgb> colours[] = {
      {"triangle", {60, 240, 112}}, {"square", {165, 60, 240}},   {"rectangle", {240, 217, 60}},
      {"quadrilateral", {60, 209, 240}}, {"pentagon", {240, 60, 157}}, {"hexagon", {104, 240, 60}},
      {"circle", {67, 60, 240}},    {"ellipse", {240, 120, 60}},  {"other", {60, 240, 172}},
      {"any", {60, 240, 172}},      {"blob", {60, 240, 172}},
  };
  for (const auto& [name, rgb] : colours) EXPECT_EQ(shape_colour(name), rgb) << name;

  EXPECT_EQ(shape_count_texts({{"square", 1}, {"circle", 2}}), (std::vector<std::string>{"2 circle", "1 square"}));
  EXPECT_TRUE(shape_count_texts({}).empty());

  const auto shapes = analyse_mask_shapes(Canvas(60, 60).rect(3, 10, 5, 3).disc(40, 40, 15).mask(), 1.0);
  ASSERT_EQ(shapes.size(), 2u);
  const auto named = shape_detections(shapes, "");
  EXPECT_EQ(box_of(named[0]), (std::array<float, 4>{3, 10, 8, 13}));
  EXPECT_EQ(*named[0].label, shapes[0].shape);
  EXPECT_EQ(*named[1].label, "circle");
  EXPECT_EQ(named[1].score, 1.0f);
  EXPECT_FALSE(named[1].track_id);
  for (const Detection& d : shape_detections(shapes, "part")) EXPECT_EQ(*d.label, "part");
  EXPECT_TRUE(shape_detections({}, "").empty());
  EXPECT_TRUE(contour_json({}, 1.0).empty());

  const PixelBytes dim = dim_mask_rgb({{1, 0}, 2, 1});
  EXPECT_EQ(dim, (std::vector<uint8_t>{90, 90, 90, 0, 0, 0}));
}

// ---- The block in a graph ----

struct ContoursRun {
  World w;
  explicit ContoursRun(Json params, bool picture = false,
                       runtime::RunOptions options = runtime::RunOptions::make()) {
    w.feed_node("m").node("c", "measure.contours", std::move(params)).collect_node("pic").collect_node("det");
    w.collect_node("ev");
    w.edge("m", "frames", "c", "mask");
    if (picture) w.feed_node("p").edge("p", "frames", "c", "picture");
    w.edge("c", "frames", "pic", "in").edge("c", "detections", "det", "in").edge("c", "events", "ev", "in");
    w.start(std::move(options));
  }
  std::vector<Frame> frames() { return w.collected().all<Frame>("pic"); }
  std::vector<SharedDetections> sets() { return w.collected().all<SharedDetections>("det"); }
  std::vector<SharedEvent> events() { return w.collected().all<SharedEvent>("ev"); }
  std::vector<std::string> logs() { return w.events().texts("c"); }
};

TEST(ContoursBlock, TheSquareDefaults) {
  ContoursRun r(Json::object());
  r.w.feed("m").frame(Canvas(100, 100).rect(10, 10, 20, 20).frame());
  ASSERT_TRUE(r.w.finish());
  ASSERT_FALSE(r.w.events().stopped()->error) << *r.w.events().stopped()->error;
  ASSERT_EQ(r.sets().size(), 1u);
  const auto& d = r.sets()[0]->detections;
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(box_of(d[0]), (std::array<float, 4>{10, 10, 30, 30}));
  EXPECT_EQ(*d[0].label, "square");
  ASSERT_EQ(r.events().size(), 1u);
  EXPECT_EQ(r.events()[0]->kind, "contours");
  const Json& data = r.events()[0]->data;
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"count", "shapes", "unit", "contours"}));
  EXPECT_EQ(data["count"], 1);
  EXPECT_EQ(dump_json(data["shapes"]), R"({"square":1})");
  EXPECT_EQ(data["unit"], "px");
  EXPECT_EQ(data["contours"][0]["perimeter"], 62.832);
  EXPECT_EQ(r.logs(), std::vector<std::string>{"1 square \u00b7 0 ignored"});

  ASSERT_EQ(r.frames().size(), 1u);
  const Frame& f = r.frames()[0];
  EXPECT_EQ(f.format, PixelFormat::Rgb8);
  EXPECT_EQ(f.width, 100u);
  EXPECT_EQ(rgb_at(f, 20, 20), (Rgb{90, 90, 90}));  // the object, dark gray
  EXPECT_EQ(rgb_at(f, 60, 60), (Rgb{0, 0, 0}));
  EXPECT_EQ(rgb_at(f, 20, 9), (Rgb{165, 60, 240}));  // its outline, 3 px wide
  EXPECT_EQ(rgb_at(f, 20, 11), (Rgb{165, 60, 240}));
  EXPECT_EQ(rgb_at(f, 20, 12), (Rgb{90, 90, 90}));
  EXPECT_EQ(rgb_at(f, 8, 8), (Rgb{255, 255, 255}));  // 5 x 5 corner mark
  EXPECT_EQ(rgb_at(f, 32, 32), (Rgb{255, 255, 255}));
  EXPECT_EQ(rgb_at(f, 33, 30), (Rgb{0, 0, 0}));
}

TEST(ContoursBlock, FiltersKeepOrIgnoreInTheirOrder) {
  struct Case {
    const char* name;
    Json params;
    std::function<void(Canvas&)> paint;
    std::vector<std::string> labels;  // kept, in order
    std::string status;
    std::vector<double> areas;
  };
  const auto holed = [](Canvas& c) { c.rect(10, 10, 20, 20).rect(17, 17, 4, 4, 0); };
  const Case cases[] = {
      {"holes none", {{"holes", "none"}}, holed, {}, "none kept \u00b7 1 ignored", {}},
      {"holes at least one", {{"holes", "at least one"}}, holed, {"square"}, "1 square \u00b7 0 ignored", {384}},
      {"keep square", {{"keep", "square"}}, [](Canvas& c) { c.rect(10, 10, 20, 20).stairs(50, 5, 40); }, {"square"},
       "1 square \u00b7 1 ignored", {400}},
      {"any keeps both, larger first", Json::object(), [](Canvas& c) { c.rect(10, 10, 20, 20).stairs(50, 5, 40); },
       {"triangle", "square"}, "1 square, 1 triangle \u00b7 0 ignored", {820, 400}},
      {"too small", Json::object(), [](Canvas& c) { c.rect(10, 10, 8, 5); }, {}, "none kept \u00b7 1 ignored", {}},
      {"scaled area", {{"pixel_size", 0.5}, {"unit", "mm"}}, [](Canvas& c) { c.rect(10, 10, 20, 20); }, {"square"},
       "1 square \u00b7 0 ignored", {100}},
      {"max area", {{"max_area", 399}}, [](Canvas& c) { c.rect(10, 10, 20, 20); }, {}, "none kept \u00b7 1 ignored",
       {}},
      {"edge kept", Json::object(), [](Canvas& c) { c.rect(0, 10, 20, 20); }, {"square"}, "1 square \u00b7 0 ignored",
       {400}},
      {"edge skipped", {{"exclude_edge", true}}, [](Canvas& c) { c.rect(0, 10, 20, 20); }, {},
       "none kept \u00b7 1 ignored", {}},
      {"label", {{"label", "part"}}, [](Canvas& c) { c.rect(60, 60, 25, 20).rect(5, 5, 20, 20); }, {"part", "part"},
       "1 rectangle, 1 square \u00b7 0 ignored", {500, 400}},
      {"equal sizes keep raster order", Json::object(),
       [](Canvas& c) { c.rect(60, 5, 10, 10).rect(5, 40, 10, 10).disc(50, 80, 15); }, {"circle", "square", "square"},
       "1 circle, 2 square \u00b7 0 ignored", {0, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContoursRun r(c.params);
    Canvas canvas(100, 100);
    c.paint(canvas);
    r.w.feed("m").frame(canvas.frame());
    ASSERT_TRUE(r.w.finish());
    ASSERT_EQ(r.sets().size(), 1u);
    std::vector<std::string> labels;
    for (const Detection& d : r.sets()[0]->detections) labels.push_back(*d.label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(r.logs(), std::vector<std::string>{c.status});
    const Json& data = r.events().at(0)->data;
    EXPECT_EQ(data["count"], c.labels.size());
    for (size_t i = 0; i < c.areas.size(); ++i)
      if (c.areas[i] > 0) {
        EXPECT_EQ(data["contours"][i]["area"], c.areas[i]) << i;
      }
  }
}

TEST(ContoursBlock, EdgeFlagAndOrderInTheRecords) {
  ContoursRun r(Json::object());
  // 300 pixels first in raster order, 500 below it.
  r.w.feed("m").frame(Canvas(100, 100).rect(5, 5, 30, 10).rect(40, 60, 50, 10).rect(0, 40, 10, 10).frame());
  ASSERT_TRUE(r.w.finish());
  const Json& list = r.events().at(0)->data["contours"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["area"], 500.0);
  EXPECT_EQ(list[1]["area"], 300.0);
  EXPECT_EQ(list[2]["area"], 100.0);
  EXPECT_EQ(list[0]["touches_edge"], false);
  EXPECT_EQ(list[2]["touches_edge"], true);
}

TEST(ContoursBlock, AnEmptyMaskStillSendsEverything) {
  ContoursRun r(Json::object());
  r.w.feed("m").frame(Canvas(20, 10).frame());
  ASSERT_TRUE(r.w.finish());
  ASSERT_EQ(r.sets().size(), 1u);
  EXPECT_TRUE(r.sets()[0]->detections.empty());
  EXPECT_EQ(dump_json(r.events().at(0)->data), R"({"count":0,"shapes":{},"unit":"px","contours":[]})");
  EXPECT_EQ(r.frames().size(), 1u);
  EXPECT_EQ(r.logs(), std::vector<std::string>{"none kept \u00b7 0 ignored"});
}

TEST(ContoursBlock, IgnoredOutlinesAreGrayOnThePairedPicture) {
  ContoursRun r({{"holes", "none"}}, true);
  std::vector<uint8_t> shade(size_t(100) * 100, 200);
  r.w.feed("p").frame(gray_frame(shade, 100, 100, 0));
  r.w.feed("m").frame(Canvas(100, 100).rect(10, 10, 20, 20).rect(17, 17, 4, 4, 0).frame());
  ASSERT_TRUE(r.w.finish());
  ASSERT_EQ(r.frames().size(), 1u);
  const Frame& f = r.frames()[0];
  EXPECT_EQ(rgb_at(f, 20, 10), (Rgb{110, 110, 110}));  // 1 px wide
  EXPECT_EQ(rgb_at(f, 20, 9), (Rgb{200, 200, 200}));
  EXPECT_EQ(rgb_at(f, 10, 10), (Rgb{110, 110, 110}));  // no corner marks on ignored objects
  EXPECT_EQ(rgb_at(f, 8, 8), (Rgb{200, 200, 200}));
}

TEST(ContoursBlock, PairingSkipsMasksWithoutAPictureAndScalesOtherSizes) {
  ContoursRun r(Json::object(), true);
  const Canvas square = Canvas(100, 100).rect(10, 10, 20, 20);
  // The picture branch dropped frame 1: mask 1 is skipped, the run goes on.
  r.w.feed("p").frame(flat_frame(40, 50, 50, 0));
  r.w.feed("p").frame(flat_frame(80, 50, 50, 2));
  for (uint64_t seq = 0; seq < 3; ++seq) r.w.feed("m").frame(square.frame(seq));
  ASSERT_TRUE(r.w.finish());
  ASSERT_FALSE(r.w.events().stopped()->error);
  const auto frames = r.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].seq, 0u);
  EXPECT_EQ(frames[1].seq, 2u);
  EXPECT_EQ(frames[1].width, 100u);
  EXPECT_EQ(rgb_at(frames[0], 60, 60), (Rgb{40, 40, 40}));  // the picture, scaled up
  EXPECT_EQ(rgb_at(frames[1], 60, 60), (Rgb{80, 80, 80}));
  EXPECT_EQ(r.sets().size(), 2u);
  EXPECT_EQ(r.events().size(), 2u);
  const auto logs = r.logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& t) { return t.find("is 50\u00d750, scaled to") != std::string::npos; }),
            1);
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "1 picture on 'mask' had no picture with the same frame number on 'picture', and was "
                      "skipped; if they come from different places, try Pairing: latest"),
            logs.end());
}

TEST(ContoursBlock, StatusLinesAtMostEveryHalfSecondAndLiveEdits) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = clock;
  ContoursRun r(Json::object(), false, options);
  const Canvas two = Canvas(100, 100).rect(10, 10, 20, 20).disc(70, 70, 15);
  auto one = [&](uint64_t seq) {
    r.w.feed("m").frame(two.frame(seq));
    ASSERT_TRUE(r.w.collected().wait_count("pic", seq + 1));
    ASSERT_TRUE(r.w.wait_idle(0));
  };
  one(0);
  clock->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(r.w.set_param("c", "keep", "circle"));
  one(1);  // its line is dropped
  clock->advance(std::chrono::milliseconds(500));
  one(2);
  ASSERT_TRUE(r.w.finish());
  EXPECT_EQ(r.logs(), (std::vector<std::string>{"1 circle, 1 square \u00b7 0 ignored", "1 circle \u00b7 1 ignored"}));
  const auto sets = r.sets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]->detections.size(), 2u);
  EXPECT_EQ(sets[1]->detections.size(), 1u);
}

}  // namespace
}  // namespace zorq::nodes
