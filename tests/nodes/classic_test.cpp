// Blob Analysis in real graphs: what it measures, keeps, reports and paints.
#include <gtest/gtest.h>

#include <cmath>

#include "inspect_line_harness.h"
#include "nodes/measure/classic.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

// Holds what one run of the block left behind. `painted` stays empty unless the painted output was
// asked for, and `data` stays a null value if no event arrived, so tests read it after `blobs_of`
// has checked that exactly one did.
struct BlobRun {
  std::vector<Detection> detections;
  SharedDetections set;
  Json data;
  std::optional<Frame> painted;
  std::vector<std::string> logs;
};

// One picture through Blob Analysis, with its painted output subscribed when asked.
BlobRun blobs_of(const Frame& picture, Json params = Json::object(), bool paint = false) {
  World w;
  w.feed_node("in").node("b", "measure.blobs", std::move(params)).collect_node("det").collect_node("ev");
  w.edge("in", "frames", "b", "mask").edge("b", "detections", "det", "in").edge("b", "events", "ev", "in");
  // The painted output gets a collector only on request, so runs without `paint` also cover the
  // block working with nothing connected to `blobs`.
  if (paint) w.collect_node("pic").edge("b", "blobs", "pic", "in");
  w.start();
  w.feed("in").frame(picture);
  // The run has to be finished before anything is read from the collectors. EXPECT is used
  // throughout, because gtest's ASSERT macros return without a value and so can't be used in a
  // function that returns a BlobRun.
  EXPECT_TRUE(w.finish());
  EXPECT_FALSE(w.events().stopped()->error.has_value());
  BlobRun r;
  auto sets = w.collected().all<SharedDetections>("det");
  auto events = w.collected().all<SharedEvent>("ev");
  EXPECT_EQ(sets.size(), 1u);
  EXPECT_EQ(events.size(), 1u);
  // EXPECT_EQ doesn't stop the function, so each result is guarded here; without this a run that
  // delivered nothing would index into an empty vector.
  if (!sets.empty()) {
    r.set = sets[0];
    r.detections = sets[0]->detections;
  }
  if (!events.empty()) {
    EXPECT_EQ(events[0]->kind, "blobs");
    r.data = events[0]->data;
  }
  if (paint) {
    auto pics = w.collected().all<Frame>("pic");
    EXPECT_EQ(pics.size(), 1u);
    if (!pics.empty()) r.painted = pics[0];
  }
  // Tests compare the block's texts as a whole vector, so one extra or missing line fails them.
  r.logs = w.events().texts("b");
  return r;
}

// A black picture with filled rectangles (x, y, w, h) in white.
Frame rects(uint32_t W, uint32_t H, std::initializer_list<std::array<uint32_t, 4>> boxes, uint64_t seq = 0) {
  // Widening W before the multiplication keeps the pixel count from wrapping in 32 bits.
  std::vector<uint8_t> v(size_t(W) * H, 0);
  // Boxes must lie inside the picture, since the index isn't checked: one that runs past the right
  // side would continue on the next row. Boxes that touch, even at a corner, count as one object
  // in the analysis.
  for (const auto& b : boxes)
    for (uint32_t y = b[1]; y < b[1] + b[3]; ++y)
      for (uint32_t x = b[0]; x < b[0] + b[2]; ++x) v[size_t(y) * W + x] = 255;
  return gray_frame(v, W, H, seq);
}

// Reads three bytes per pixel from the row, so it only fits Rgb8 frames; the colour test checks
// the format before it calls this.
std::array<uint8_t, 3> pixel(const Frame& f, uint32_t x, uint32_t y) {
  auto row = f.row(y);
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

TEST(BlobSpec, RegistryJsonMatchesTheDescriptorTable) {
  const World w;
  // The raw string needs its own delimiter J, because the help and label texts contain a closing
  // bracket followed by a quote, which would end a plain raw string early.
  const Json want = Json::parse(R"J({"kind":"measure.blobs","category":"measure","title":"Blob Analysis",
    "description":"Find the white objects in a mask, measure them and keep those of the right size and shape",
    "inputs":[{"name":"mask","type":"frame","required":true}],
    "outputs":[{"name":"detections","type":"detections","required":false},{"name":"blobs","type":"frame","required":false},{"name":"events","type":"event","required":false}],
    "params":[
     {"key":"min_area","label":"Smallest area","type":"number","min":0.0,"max":1e12,"step":1.0,"default":20.0,"help":"In your unit² (pixels when Pixel size is 1); smaller objects are ignored","hot":true},
     {"key":"max_area","label":"Largest area (0 = any)","type":"number","min":0.0,"max":1e12,"step":1.0,"default":0.0,"hot":true},
     {"key":"min_circularity","label":"Least round","type":"number","min":0.0,"max":1.0,"step":0.05,"default":0.0,"help":"Circularity 4π·area/perimeter²: 1 = circle, ~0.8 = square, near 0 = thin scratch","hot":true},
     {"key":"max_circularity","label":"Most round","type":"number","min":0.0,"max":1.0,"step":0.05,"default":1.0,"help":"Set below 0.5 to keep only long, thin things (scratches, cracks)","hot":true},
     {"key":"exclude_edge","label":"Skip objects cut by the picture's edge","type":"bool","default":false,"help":"Their size can't be measured","hot":true},
     {"key":"label","label":"Label","type":"text","default":"blob","help":"The class name the detections get","hot":true},
     {"key":"pixel_size","label":"Pixel size","type":"number","min":0.000001,"max":1000000.0,"step":0.001,"default":1.0,"help":"How long one pixel is in your unit (e.g. 0.05 mm). Left at 1 px, pictures from Calibrate Camera report in its unit; otherwise in pixels","hot":true},
     {"key":"unit","label":"Unit","type":"text","default":"px","help":"Shown next to lengths and areas, e.g. mm or µm","hot":true}],
    "keywords":["connected components","blob","objects","count","measure","area","size","defect","particles","regionprops","shape","circularity"]})J");
  // Comparing dumped text is stricter than comparing values: 20.0 and 20 print differently, so a
  // default that changes from a float to an integer is caught.
  EXPECT_EQ(dump_json(kind_json(w.library(), "measure.blobs")), dump_json(want));
  // The block lists no input that wants raw 16-bit values, which goes with the later test where a
  // 16-bit mask is split on its display levels.
  EXPECT_TRUE(w.library().get("measure.blobs")->raw16_inputs.empty());
}

TEST(BlobRecords, RoundingColoursAndBoxes) {
  // Halves round away from zero on both sides, and a whole number keeps its ".0". NaN and infinity
  // become null, since JSON has no number for them.
  EXPECT_EQ(dump_json(round3(0.0005)), "0.001");
  EXPECT_EQ(dump_json(round3(-0.0005)), "-0.001");
  EXPECT_EQ(dump_json(round3(2.0)), "2.0");
  EXPECT_TRUE(round3(std::nan("")).is_null());
  EXPECT_TRUE(round3(INFINITY).is_null());
  // Colour numbers start at 1 and follow the order of the kept objects: these three values come
  // back in the painted picture for the largest, second and third object.
  EXPECT_EQ(blob_colour(1), (std::array<uint8_t, 3>{60, 240, 112}));
  EXPECT_EQ(blob_colour(2), (std::array<uint8_t, 3>{165, 60, 240}));
  EXPECT_EQ(blob_colour(3), (std::array<uint8_t, 3>{240, 217, 60}));

  BlobMeasure b;
  // The measured bounds name the last pixel inside the object, while a detection box ends one past
  // it: columns 3 to 7 give x1 = 3 and x2 = 8, rows 10 to 12 give y1 = 10 and y2 = 13.
  b.min_x = 3;
  b.max_x = 7;
  b.min_y = 10;
  b.max_y = 12;
  const auto d = blob_detections(std::span(&b, 1), "");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ((std::array<float, 4>{d[0].x1, d[0].y1, d[0].x2, d[0].y2}), (std::array<float, 4>{3, 10, 8, 13}));
  ASSERT_TRUE(d[0].label);
  EXPECT_EQ(*d[0].label, "");
  EXPECT_EQ(d[0].score, 1.0f);
  EXPECT_FALSE(d[0].track_id);

  // A tiny negative angle must not print as "-0.0": -0.0004 rounds to zero and loses its sign,
  // while -0.0005 rounds away to -0.001 and keeps it.
  const std::pair<double, const char*> angles[] = {{-0.0, "0.0"}, {-0.0004, "0.0"}, {-0.0005, "-0.001"}, {45.0, "45.0"}};
  for (const auto& [angle, want] : angles) {
    b.angle = angle;
    // The check is on text because -0.0 == 0.0 holds for numbers, so comparing values would miss a
    // wrong sign.
    EXPECT_EQ(dump_json(blob_records(std::span(&b, 1), 1.0)[0]["angle"]), want) << angle;
  }
}

TEST(BlobAnalysis, MeasuresOfAPixelASquareAndAnEdgeSquare) {
  struct Case {
    const char* name;
    Frame picture;
    double area, perimeter, circularity, length, width, solidity, x, y;
    bool touches;
  };
  // The 10 x 10 square shows where the numbers come from. Length and width are 4·√(10²/12) =
  // 11.547, the axes of an ellipse with the same spread. The perimeter is 10π = 31.416, which
  // would make 4π·100/31.416² about 1.27, so circularity is held at 1. The centre is the mean
  // pixel index: columns 5 to 14 give 9.5, and columns 0 to 9 give 4.5.
  const Case cases[] = {
      {"single pixel", rects(9, 9, {{4, 4, 1, 1}}), 1, 3.142, 1, 1.155, 1.155, 1, 4, 4, false},
      {"10 x 10 square", rects(20, 20, {{5, 5, 10, 10}}), 100, 31.416, 1, 11.547, 11.547, 1, 9.5, 9.5, false},
      {"square on the left border", rects(20, 20, {{0, 5, 10, 10}}), 100, 31.416, 1, 11.547, 11.547, 1, 4.5, 9.5,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default smallest area of 20 would drop the single pixel, so the limit is set to 0.
    const BlobRun r = blobs_of(c.picture, {{"min_area", 0}});
    ASSERT_EQ(r.data["count"], 1);
    const Json& b = r.data["blobs"][0];
    // Keys are collected in the order they are stored, so the test also pins the order of fields
    // in a record.
    std::vector<std::string> keys;
    for (const auto& [k, v] : b.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "area", "perimeter", "length", "width", "angle",
                                              "circularity", "solidity", "touches_edge", "pixels"}));
    EXPECT_DOUBLE_EQ(b["area"].get<double>(), c.area);
    // The area must stay a float even when it is whole, while `pixels` below is an unsigned
    // integer; readers of the JSON can rely on the type of each.
    EXPECT_TRUE(b["area"].is_number_float());
    EXPECT_DOUBLE_EQ(b["perimeter"].get<double>(), c.perimeter);
    EXPECT_DOUBLE_EQ(b["circularity"].get<double>(), c.circularity);
    EXPECT_DOUBLE_EQ(b["length"].get<double>(), c.length);
    EXPECT_DOUBLE_EQ(b["width"].get<double>(), c.width);
    EXPECT_DOUBLE_EQ(b["solidity"].get<double>(), c.solidity);
    EXPECT_DOUBLE_EQ(b["x"].get<double>(), c.x);
    EXPECT_DOUBLE_EQ(b["y"].get<double>(), c.y);
    EXPECT_EQ(b["touches_edge"], c.touches);
    EXPECT_TRUE(b["pixels"].is_number_unsigned());
    // With a pixel size of 1 the area equals the pixel count, which is why the expected area can
    // stand in for it.
    EXPECT_EQ(b["pixels"], uint64_t(c.area));
  }
}

TEST(BlobAnalysis, ATurnedSquareIsLessRoundAndCornerNeighboursJoin) {
  // A diamond (a square turned by 45 degrees) of radius 6.
  std::vector<uint8_t> v(20 * 20, 0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      if (std::abs(x - 10) + std::abs(y - 10) <= 6) v[size_t(y) * 20 + x] = 255;
  const BlobRun diamond = blobs_of(gray_frame(v, 20, 20), {{"min_area", 0}});
  EXPECT_LT(diamond.data["blobs"][0]["circularity"].get<double>(), 0.8);

  // The two pixels meet only at a corner. One object of 2 pixels shows that diagonal neighbours
  // are joined; joining only sideways and up or down would give two objects of 1.
  const BlobRun pair = blobs_of(mask_frame({"....", ".#..", "..#.", "...."}), {{"min_area", 0}});
  ASSERT_EQ(pair.data["count"], 1);
  EXPECT_EQ(pair.data["blobs"][0]["pixels"], 2);
}

TEST(BlobAnalysis, AreaLimitsAreInclusiveAndMaxZeroMeansAny) {
  // Bars of 19, 20, 50 and 51 pixels.
  const Frame f = rects(60, 12, {{0, 0, 19, 1}, {0, 3, 20, 1}, {0, 6, 50, 1}, {0, 9, 51, 1}});
  // Both limits equal the size of a bar, so the 20 and 50 bars stay while 19 and 51 fall just
  // outside.
  const BlobRun both = blobs_of(f, {{"min_area", 20}, {"max_area", 50}});
  ASSERT_EQ(both.data["count"], 2);
  // The 50 bar comes first although the 20 bar lies higher in the picture: objects are listed by
  // size. The total of 70 counts kept objects only.
  EXPECT_EQ(both.data["blobs"][0]["pixels"], 50);
  EXPECT_EQ(both.data["blobs"][1]["pixels"], 20);
  EXPECT_DOUBLE_EQ(both.data["total_area"].get<double>(), 70.0);
  const BlobRun any = blobs_of(f, {{"min_area", 20}, {"max_area", 0}});
  EXPECT_EQ(any.data["count"], 3);
  // A bar is anything but round.
  const BlobRun round = blobs_of(f, {{"min_area", 0}, {"min_circularity", 0.5}});
  EXPECT_EQ(round.data["count"], 0);
  // With nothing kept, the status leaves out the part about the largest object and still counts
  // all four as ignored.
  EXPECT_EQ(round.logs, std::vector<std::string>{"0 kept \u00b7 4 ignored"});
}

TEST(BlobAnalysis, PixelSizeAndTheFramesCalibration) {
  const Frame square = rects(30, 30, {{10, 10, 10, 10}});
  // Area scales with the square of the pixel size: 100 pixels × 0.1² = 1 mm². The limits are
  // compared in that unit, not in pixels.
  const BlobRun mm = blobs_of(square, {{"pixel_size", 0.1}, {"unit", "mm"}});
  EXPECT_EQ(mm.data["count"], 0);  // 1 mm² is below the default 20
  EXPECT_EQ(mm.data["unit"], "mm");
  const BlobRun kept = blobs_of(square, {{"pixel_size", 0.1}, {"unit", "mm"}, {"min_area", 0}});
  EXPECT_DOUBLE_EQ(kept.data["blobs"][0]["area"].get<double>(), 1.0);
  // Positions scale by the pixel size once: columns 10 to 19 have their centre at 14.5, and 14.5 ×
  // 0.1 = 1.45. The `pixels` field isn't scaled.
  EXPECT_DOUBLE_EQ(kept.data["blobs"][0]["x"].get<double>(), 1.45);
  EXPECT_EQ(kept.data["blobs"][0]["pixels"], 100);
  // Detections stay in picture pixels.
  EXPECT_EQ(kept.detections[0].x1, 10.f);
  EXPECT_EQ(kept.detections[0].x2, 20.f);

  Frame calibrated = square;
  calibrated.calibration = PixelCalibration{0.05, share_text("mm")};
  struct Case {
    Json params;
    double area;
    const char* unit;
  };
  // The calibration applies only while the block's own settings are at 1 px, and spaces around the
  // unit don't matter: 100 × 0.05² = 0.25 mm². Naming another unit or another pixel size overrides
  // it, giving 100 × 1² = 100 mm² and 100 × 0.5² = 25 px².
  const Case cases[] = {
      {{{"unit", " px "}}, 0.25, "mm"},  // left at 1 px: the calibration holds
      {{{"unit", "mm"}}, 100, "mm"},
      {{{"pixel_size", 0.5}, {"unit", "px"}}, 25, "px"},
  };
  for (const Case& c : cases) {
    Json p = c.params;
    p["min_area"] = 0;
    const BlobRun r = blobs_of(calibrated, p);
    EXPECT_DOUBLE_EQ(r.data["blobs"][0]["area"].get<double>(), c.area) << c.params.dump();
    EXPECT_EQ(r.data["unit"], c.unit) << c.params.dump();
  }
}

TEST(BlobAnalysis, OrderColoursStatusAndEdgeObjects) {
  // Largest 8 x 19 = 152 pixels, two of 25 (the upper one met first by the scan), twelve
  // specks, and a 30-pixel object on the edge that exclude_edge ignores.
  std::vector<std::array<uint32_t, 4>> boxes = {{40, 20, 8, 19}, {10, 2, 5, 5}, {2, 10, 5, 5}, {0, 45, 3, 10}};
  // A step of 3 leaves two black columns between the specks, so they remain twelve separate
  // objects.
  for (uint32_t i = 0; i < 12; ++i) boxes.push_back({20 + 3 * i, 50, 1, 1});
  std::vector<uint8_t> v(60 * 60, 0);
  for (const auto& b : boxes)
    for (uint32_t y = b[1]; y < b[1] + b[3]; ++y)
      for (uint32_t x = b[0]; x < b[0] + b[2]; ++x) v[size_t(y) * 60 + x] = 255;
  const Frame f = gray_frame(v, 60, 60, 7);
  const BlobRun r = blobs_of(f, {{"exclude_edge", true}, {"label", "defect"}}, true);

  // The 13 ignored are the twelve specks below the default 20 and the edge object, whose 30 pixels
  // would pass the area limit but not `exclude_edge`.
  EXPECT_EQ(r.logs, std::vector<std::string>{"3 kept \u00b7 largest 152 px\u00b2 \u00b7 13 ignored"});
  ASSERT_EQ(r.data["count"], 3);
  EXPECT_EQ(r.data["blobs"][0]["pixels"], 152);
  // Two objects have 25 pixels, and the tie goes to the one the row scan meets first: row 2 before
  // row 10. Columns 10 to 14 have their centre at 12.
  EXPECT_DOUBLE_EQ(r.data["blobs"][1]["x"].get<double>(), 12.0);  // the one at (10, 2)
  EXPECT_DOUBLE_EQ(r.data["blobs"][2]["x"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(r.data["total_area"].get<double>(), 202.0);
  ASSERT_EQ(r.detections.size(), 3u);
  EXPECT_EQ(*r.detections[1].label, "defect");
  EXPECT_EQ((std::array<float, 4>{r.detections[1].x1, r.detections[1].y1, r.detections[1].x2, r.detections[1].y2}),
            (std::array<float, 4>{10, 2, 15, 7}));
  EXPECT_EQ(r.set->seq, 7u);
  EXPECT_EQ(r.set->width, 60u);

  ASSERT_TRUE(r.painted);
  const Frame& p = *r.painted;
  EXPECT_EQ(p.format, PixelFormat::Rgb8);
  EXPECT_EQ(p.seq, 7u);
  // Each probe lies inside its object. Kept objects carry the colour of their rank, ignored ones
  // are grey whatever the reason, and the background stays black.
  EXPECT_EQ(pixel(p, 41, 21), (std::array<uint8_t, 3>{60, 240, 112}));
  EXPECT_EQ(pixel(p, 11, 3), (std::array<uint8_t, 3>{165, 60, 240}));
  EXPECT_EQ(pixel(p, 3, 11), (std::array<uint8_t, 3>{240, 217, 60}));
  EXPECT_EQ(pixel(p, 1, 50), (std::array<uint8_t, 3>{70, 70, 70}));   // edge object
  EXPECT_EQ(pixel(p, 20, 50), (std::array<uint8_t, 3>{70, 70, 70}));  // speck
  EXPECT_EQ(pixel(p, 30, 30), (std::array<uint8_t, 3>{0, 0, 0}));
}

TEST(BlobAnalysis, AnEmptyMaskStillReportsEverything) {
  const BlobRun r = blobs_of(flat_frame(0, 8, 6), Json::object(), true);
  EXPECT_TRUE(r.detections.empty());
  // An empty result keeps its full shape: the total is the float 0.0 and `blobs` is an empty list,
  // not null.
  EXPECT_EQ(dump_json(r.data), R"({"count":0,"total_area":0.0,"unit":"px","blobs":[]})");
  ASSERT_TRUE(r.painted);
  EXPECT_EQ(white_count(*r.painted), 0u);
  EXPECT_EQ(r.logs, std::vector<std::string>{"0 kept \u00b7 0 ignored"});

  // A picture without columns has no pixels at all, yet the run must end without an error and
  // still send its set, event and painted frame.
  const Frame no_columns = Frame::make("cam", 0, 0, 5, 0, PixelFormat::Rgb8, own_pixels({}));
  const BlobRun none = blobs_of(no_columns, Json::object(), true);
  EXPECT_EQ(none.data["count"], 0);
  ASSERT_TRUE(none.painted);
  EXPECT_EQ(none.painted->width, 0u);
}

TEST(BlobAnalysis, SixteenBitMasksAreSplitOnTheirDisplayLevels) {
  // 8 significant bits: 200 shows white, 100 dark.
  std::vector<uint16_t> v(10 * 10, 100);
  for (int y = 2; y < 7; ++y)
    for (int x = 2; x < 7; ++x) v[size_t(y) * 10 + x] = 200;
  const Frame f = Frame::from_gray16(share_text("cam"), 0, 10, 10, v, ValueScale::make(8));
  const BlobRun r = blobs_of(f, {{"min_area", 0}});
  ASSERT_EQ(r.data["count"], 1);
  // Only the 5 x 5 square counts. If the level 100 background were also taken as white, the whole
  // picture would be one object of 100 pixels.
  EXPECT_EQ(r.data["blobs"][0]["pixels"], 25);
}

TEST(BlobAnalysis, LiveEditsApplyFromTheNextPicture) {
  World w;
  w.feed_node("in").node("b", "measure.blobs").collect_node("ev");
  w.edge("in", "frames", "b", "mask").edge("b", "events", "ev", "in");
  w.start();
  const Frame f = rects(30, 30, {{2, 2, 4, 4}, {10, 10, 8, 8}});
  w.feed("in").frame(f);
  // Waiting for the first event makes sure the first picture was measured under the old limit;
  // otherwise the edit could overtake it.
  ASSERT_TRUE(w.collected().wait_count("ev", 1));
  ASSERT_TRUE(w.set_param("b", "min_area", 10));
  w.feed("in").frame(f);
  ASSERT_TRUE(w.finish());
  const auto events = w.collected().all<SharedEvent>("ev");
  ASSERT_EQ(events.size(), 2u);
  // The objects have 16 and 64 pixels. The default limit of 20 keeps only the larger, and after
  // the edit to 10 both pass.
  EXPECT_EQ(events[0]->data["count"], 1);
  EXPECT_EQ(events[1]->data["count"], 2);
}

}  // namespace
}  // namespace zorq::nodes
