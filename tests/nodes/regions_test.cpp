// Watershed, Superpixels and Active Contour in real graphs: the numbers of their cases, their
// status lines, live edits and the smallest pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "imaging/watershed.h"
#include "nodes/measure/regions.h"
#include "one_block.h"
#include "runtime/clock.h"
#include "stop_midway.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

// White where `inside(x, y)`, black elsewhere.
Frame drawn(uint32_t w, uint32_t h, const std::function<bool(double, double)>& inside, uint8_t on = 255,
            uint8_t off = 0) {
  // The pixels are stored row by row, so pixel (x, y) sits at y * w + x. The size_t casts keep the
  // product from wrapping in 32 bits.
  std::vector<uint8_t> v(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) v[size_t(y) * w + x] = inside(x, y) ? on : off;
  return gray_frame(v, w, h);
}

// The rim counts as inside: a pixel at exactly distance r is white, so a disc of radius 15 around
// 30 spans columns 15 to 45.
bool in_disc(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) <= r; }

// Two discs of radius 20 whose centres are 30 px apart: a neck about 13 px from the centre line.
Frame two_discs() {
  // At the centre line x = 50 each disc reaches sqrt(20² - 15²) = 13.2 px up and down, so the neck
  // covers rows 17 to 43. The tests rely on these numbers and on the width of 100.
  return drawn(100, 60, [](double x, double y) { return in_disc(x, y, 35, 30, 20) || in_disc(x, y, 65, 30, 20); });
}

// Dark ground (20) divided into three areas by bright vertical lines (200) at x = 20 and 40.
Frame three_cells(bool dark_lines) {
  return drawn(60, 40, [](double x, double) { return x == 20 || x == 40; }, dark_lines ? 55 : 200,
               dark_lines ? 235 : 20);
}

// Reads three bytes per pixel, so the frame must be Rgb8. Going through row() leaves the stride to
// the frame.
std::array<uint8_t, 3> pixel(const Frame& f, uint32_t x, uint32_t y) {
  auto row = f.row(y);
  return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

TEST(Watershed, LabelColoursFollowTheGoldenAngle) {
  // Lines are white and label 0 is black; from label 1 on, the hue is label * 137.5 degrees,
  // wrapped at 360. Label 1 is green at 137.5, label 2 violet at 275, and label 3 yellow at 412.5
  // - 360 = 52.5.
  const std::vector<uint32_t> labels{imaging::WATERSHED_LINE, 0, 1, 2, 3};
  EXPECT_EQ(label_colours(labels),
            (std::vector<uint8_t>{255, 255, 255, 0, 0, 0, 60, 240, 112, 165, 60, 240, 240, 217, 60}));
}

// One row of the table below: the block's parameters, the picture to feed, the one status line
// expected, and a check that compares the result with the input.
struct WatershedCase {
  const char* name;
  Json params;
  Frame in;
  std::string status;
  std::function<void(const Frame& in, const Frame& out)> check;
};

TEST(Watershed, SplitsObjectsAndClosesCells) {
  // Compares the white pixels and not the raw bytes, because the result is Rgb8 while the input
  // was built from a grey plane.
  const auto same_as_input = [](const Frame& in, const Frame& out) { EXPECT_EQ(white_of(out), white_of(in)); };
  const auto all_black = [](const Frame&, const Frame& out) { EXPECT_EQ(white_count(out), 0u); };
  // Written for two_discs() alone: the index y * 100 + x and the rows and columns below come from
  // that picture.
  const auto cut_at_neck = [](const Frame& in, const Frame& out) {
    const auto a = white_of(in), b = white_of(out);
    size_t lost = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_FALSE(b[i] && !a[i]) << i;  // nothing new turns white
      lost += a[i] && !b[i];
    }
    // One line across the neck (about 27 rows high), nothing cut elsewhere.
    EXPECT_GE(lost, 20u);
    // A line one pixel wide over 27 rows costs about 27 pixels and one two pixels wide about 54.
    // More than 60 would mean that the discs were eaten away elsewhere too.
    EXPECT_LE(lost, 60u);
    // Rows 20 to 40 lie well within the neck's rows 17 to 43. A single row without a black pixel
    // near x = 50 would leave the two discs joined, so the rows are checked one by one and not
    // just in total.
    for (uint32_t y = 20; y <= 40; ++y) {
      bool cut = false;
      for (uint32_t x = 47; x <= 53; ++x) cut |= a[y * 100 + x] && !b[y * 100 + x];
      EXPECT_TRUE(cut) << "row " << y;
    }
  };
  const auto lines_at_20_and_40 = [](const Frame&, const Frame& out) {
    const auto b = white_of(out);
    for (uint32_t y = 0; y < 40; ++y)
      for (uint32_t x = 0; x < 60; ++x) {
        // A line may land one pixel to either side of the drawn one; everything farther away must
        // be black.
        const bool near_line = (x >= 19 && x <= 21) || (x >= 39 && x <= 41);
        if (!near_line) {
          EXPECT_EQ(b[y * 60 + x], 0) << x << "," << y;
        }
      }
    // The other half of the check: both lines must reach through all 40 rows without a gap, since
    // a gap would join two neighbouring cells.
    for (uint32_t y = 0; y < 40; ++y) {
      EXPECT_TRUE(b[y * 60 + 19] || b[y * 60 + 20] || b[y * 60 + 21]) << "row " << y;
      EXPECT_TRUE(b[y * 60 + 39] || b[y * 60 + 40] || b[y * 60 + 41]) << "row " << y;
    }
  };
  const Frame disc = drawn(60, 60, [](double x, double y) { return in_disc(x, y, 30, 30, 15); });
  const Json cells = {{"mode", "cells between lines"}};
  // The neck is about 20 - 13 = 7 px shallower than the disc centres, so a depth_px of 10 keeps
  // the discs in one piece. The flat and 1x1 pictures cover inputs with no object, no background
  // or no neighbour, and they also pin the singular in "1 object" and "1 region".
  const std::vector<WatershedCase> cases{
      {"two discs cut at the neck", Json::object(), two_discs(), "2 objects", cut_at_neck},
      {"a neck shallower than depth_px stays", {{"depth_px", 10}}, two_discs(), "1 object", same_as_input},
      {"no smoothing still cuts", {{"smoothing", 0}}, two_discs(), "2 objects", cut_at_neck},
      {"one disc", Json::object(), disc, "1 object", same_as_input},
      {"no object pixel", Json::object(), flat_frame(0, 30, 20), "0 objects", all_black},
      {"no background pixel", Json::object(), flat_frame(255, 30, 20), "1 object", same_as_input},
      {"split 1x1 white", Json::object(), flat_frame(255, 1, 1), "1 object", same_as_input},
      {"split 1x1 black", Json::object(), flat_frame(0, 1, 1), "0 objects", all_black},
      {"cells between bright lines", cells, three_cells(false), "3 regions", lines_at_20_and_40},
      {"dark lines", {{"mode", "cells between lines"}, {"dark_lines", true}}, three_cells(true), "3 regions",
       lines_at_20_and_40},
      {"cells 1x1", cells, flat_frame(90, 1, 1), "1 region", all_black},
  };
  for (const WatershedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph per case, so the status lines read below belong to this case alone.
    OneBlock b("transform.watershed", c.params);
    const Frame out = b.one(c.in);
    // The result is Rgb8 for grey input as well, at the size of the input.
    EXPECT_EQ(out.format, PixelFormat::Rgb8);
    EXPECT_EQ(out.width, c.in.width);
    EXPECT_EQ(out.height, c.in.height);
    c.check(c.in, out);
    EXPECT_EQ(run_error(b.w), "");
    // Compares the whole list, so a second status line for the single picture would fail too.
    EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{c.status});
  }
}

TEST(Watershed, LabelsPictureColoursRegionsAndLines) {
  // The third argument names further outputs to collect; "labels" is then read back under the name
  // "out_labels".
  OneBlock b("transform.watershed", Json::object(), {"labels"});
  const Frame in = two_discs();
  const Frame out = b.one(in);
  // one() returns the main result, so the second output is waited for separately. ASSERT ends the
  // test here, before at(0) could reach into an empty list.
  ASSERT_TRUE(b.w.collected().wait_count("out_labels", 1));
  const Frame labels = b.frames("out_labels").at(0);
  EXPECT_EQ(labels.format, PixelFormat::Rgb8);
  EXPECT_EQ(labels.stride, size_t(labels.width) * 3);
  // The labels picture keeps the frame number of its input, which lets later blocks pair the two.
  EXPECT_EQ(labels.seq, in.seq);
  using C = std::array<uint8_t, 3>;
  EXPECT_EQ(pixel(labels, 0, 0), (C{0, 0, 0}));         // background
  EXPECT_EQ(pixel(labels, 30, 30), (C{60, 240, 112}));   // region 1, met first
  EXPECT_EQ(pixel(labels, 70, 30), (C{165, 60, 240}));   // region 2
  // The line across the neck: black in the result, white among the regions.
  size_t line = 0;
  // Row 30 runs through both centres. The discs cover x = 15 to 55 and 45 to 85, so columns 45 to
  // 55 are white in the input and a black pixel here can come from the cut alone.
  for (uint32_t x = 45; x <= 55; ++x)
    if (pixel(out, x, 30)[0] == 0) {
      ++line;
      EXPECT_EQ(pixel(labels, x, 30), (C{255, 255, 255})) << x;
    }
  // Without this the loop above would also pass when no line was drawn at all.
  EXPECT_GE(line, 1u);
  EXPECT_EQ(run_error(b.w), "");
}

TEST(Watershed, FeedsBlobAnalysisTheSplitObjects) {
  World w;
  w.feed_node("in").node("ws", "transform.watershed").node("blobs", "measure.blobs").collect_node("ev");
  // The split picture goes in as the mask of the blob block. Its count of 2 shows that the black
  // line really separates the discs for a later block, where the uncut picture is one connected
  // shape.
  w.edge("in", "frames", "ws", "frames").edge("ws", "frames", "blobs", "mask").edge("blobs", "events", "ev", "in");
  w.start();
  w.feed("in").frame(two_discs());
  ASSERT_TRUE(w.finish());
  // finish() returning true says nothing about how the run ended, so the stop event is checked for
  // an error as well.
  EXPECT_FALSE(w.events().stopped()->error.has_value());
  const auto events = w.collected().all<SharedEvent>("ev");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->data["count"], 2);
}

// ---- Superpixels ----

std::vector<uint8_t> bytes_of(const Frame& f) { return packed(f); }

TEST(Superpixels, UniformPictureKeepsItsColourAndDrawsBorders) {
  // The 1x1 picture has no neighbouring pixel, so it can have no border between regions.
  const std::vector<std::pair<uint32_t, uint32_t>> sizes{{80, 60}, {1, 1}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(w);
    OneBlock b("transform.superpixels", Json::object(), {"regions"});
    std::vector<uint8_t> px;
    // Three different channel values, so swapped channels would show up.
    for (size_t i = 0; i < size_t(w) * h; ++i) px.insert(px.end(), {100, 150, 200});
    const Frame in = Frame::make("cam", 3, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(px));
    const Frame outlines = b.one(in);
    ASSERT_TRUE(b.w.collected().wait_count("out_regions", 1));
    const Frame regions = b.frames("out_regions").at(0);
    // A region of one colour averages to exactly that colour, so the regions picture must equal
    // the input byte for byte.
    EXPECT_EQ(bytes_of(regions), px);
    EXPECT_EQ(regions.seq, 3u);
    const auto drawn_px = bytes_of(outlines);
    size_t amber = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const std::array<uint8_t, 3> p{drawn_px[3 * i], drawn_px[3 * i + 1], drawn_px[3 * i + 2]};
      // The outlines picture may hold amber border pixels and untouched input pixels, nothing in
      // between.
      if (p == std::array<uint8_t, 3>{255, 214, 0}) {
        ++amber;
      } else {
        EXPECT_EQ(p, (std::array<uint8_t, 3>{100, 150, 200})) << i;
      }
    }
    // Borders are required in the 80x60 picture and forbidden in the 1x1 one.
    EXPECT_EQ(amber > 0, w > 1);
    EXPECT_EQ(run_error(b.w), "");
    EXPECT_EQ(b.w.events().texts("b").size(), 1u);
  }
}

// Reads the number from a text such as "64 superpixels". The text must be plural, so the pictures
// used with it need more than one region.
int superpixel_count(const std::string& status) {
  const size_t space = status.find(' ');
  EXPECT_EQ(status.substr(space), " superpixels");
  return std::stoi(status.substr(0, space));
}

TEST(Superpixels, DoublingTheSizeQuartersTheCountAndStatusEveryHalfSecond) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::RunOptions options = runtime::RunOptions::make();
  // The manual clock goes into the options before the graph is built, so the 500 ms limit on
  // status lines follows the steps below and not the speed of the machine.
  options.clock = clock;
  OneBlock b("transform.superpixels", Json::object(), {}, options);
  const Frame in = drawn(160, 160, [](double x, double y) { return in_disc(x, y, 70, 90, 40); }, 180, 40);
  b.one(in);
  clock->advance(std::chrono::milliseconds(100));
  // At 100 ms the first line is too recent. The edit of size stays in force, so the next picture,
  // at 600 ms, reports the count for size 40.
  b.one({{"size", 40}}, in);  // its line is dropped
  clock->advance(std::chrono::milliseconds(500));
  b.one(in);
  ASSERT_TRUE(b.w.finish());
  const auto texts = b.w.events().texts("b");
  ASSERT_EQ(texts.size(), 2u);
  // Doubling the side of a region makes its area four times as large, so the count should fall to
  // about a quarter. The range 3 to 5 leaves room for regions that are merged or cut off at the
  // borders.
  const double ratio = double(superpixel_count(texts[0])) / superpixel_count(texts[1]);
  EXPECT_GT(ratio, 3.0);
  EXPECT_LT(ratio, 5.0);
}

TEST(Superpixels, SixteenBitPicturesArriveInDisplayForm) {
  OneBlock b("transform.superpixels", Json::object());
  // 4095 is the highest 12-bit code (2^12 - 1), which shows as 255. The output can then hold just
  // white and the bytes of amber: 255, 214 and 0.
  const std::vector<uint16_t> codes(12 * 8, 4095);
  const Frame out = b.one(Frame::from_gray16(share_text("cam"), 0, 12, 8, codes, ValueScale::make(12)));
  EXPECT_EQ(out.format, PixelFormat::Rgb8);
  for (uint8_t v : bytes_of(out)) EXPECT_TRUE(v == 255 || v == 214 || v == 0);
  EXPECT_EQ(pixel(out, 11, 7), (std::array<uint8_t, 3>{255, 255, 255}));
}

// ---- Active Contour ----

struct ContourRun {
  std::vector<Frame> drawn;
  std::vector<Frame> masks;
  std::vector<Json> data;
};

// Takes what has arrived so far. A caller must first wait for the outputs it reads, as the order
// between them is not fixed.
ContourRun contour_outputs(OneBlock& b) {
  ContourRun r;
  r.drawn = b.frames("out");
  r.masks = b.frames("out_mask");
  for (const SharedEvent& e : b.w.collected().all<SharedEvent>("out_events")) {
    EXPECT_EQ(e->kind, "contour");
    r.data.push_back(e->data);
  }
  return r;
}

double area_of(const Json& data) { return data.at("area_px").get<double>(); }

TEST(ActiveContour, OutlineNumbersOnUniformPictures) {
  struct Case {
    const char* name;
    Json params;
    uint32_t w, h;
    std::function<void(const Json&)> check;
  };
  // With neither balloon nor stiffness, a flat picture gives the outline no reason to move, so the
  // numbers are those of the drawn shape.
  const Json still = {{"balloon", 0}, {"stiffness", 0}, {"iterations", 10}};
  const std::vector<Case> cases{
      {"default outline at the corners, 80 points", still, 100, 100,
       [](const Json& d) {
         // The default outline is a square from 20 to 80, so 60 * 60 = 3600 and 4 * 60 = 240; 80
         // points make a spacing of 3 px. Comparing the dumped text also pins the key names and
         // the number format.
         EXPECT_EQ(d.dump(), R"({"area_px":3600.0,"perimeter_px":240.0,"points":80})");
       }},
      {"a small triangle gets 8 points", {{"start", "0.1,0.1; 0.15,0.1; 0.1,0.15"}, {"balloon", 0},
                                          {"stiffness", 0}, {"iterations", 10}},
       100, 100,
       [](const Json& d) {
         // The legs are 5 px, the perimeter about 17 px. A spacing of 3 px would give fewer than 6
         // points, so 8 acts as a lower bound; the full triangle has 5 * 5 / 2 = 12.5 px.
         EXPECT_EQ(d["points"], 8);
         EXPECT_LE(area_of(d), 12.5);  // the corners are cut by the spacing
       }},
      {"shrinks by at most a pixel a step", {{"balloon", -1}, {"iterations", 10}}, 100, 100,
       [](const Json& d) {
         EXPECT_LT(area_of(d), 3600.0);
         // Ten steps of at most one pixel move each side of the square in by at most 10, from 60
         // to 40 px.
         EXPECT_GE(area_of(d), 40.0 * 40.0);
       }},
      {"grows by at most a pixel a step", {{"balloon", 1}, {"iterations", 10}}, 100, 100,
       [](const Json& d) {
         EXPECT_GT(area_of(d), 3600.0);
         // The same bound outwards: 60 + 2 * 10 = 80 px a side. In the border case the limit is
         // 99, since the pixel centres of a 100 px picture run from 0 to 99.
         EXPECT_LE(area_of(d), 80.0 * 80.0);
       }},
      {"grows to the border, not beyond", {{"balloon", 1}, {"iterations", 3000}}, 100, 100,
       [](const Json& d) { EXPECT_LE(area_of(d), 99.0 * 99.0 + 1e-6); }},
      {"1x1 picture", Json::object(), 1, 1, [](const Json& d) { EXPECT_EQ(area_of(d), 0.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("transform.active_contour", c.params, {"mask", "events"});
    const Frame out = b.one(flat_frame(128, c.w, c.h));
    EXPECT_EQ(out.format, PixelFormat::Rgb8);
    ASSERT_TRUE(b.w.collected().wait_count("out_events", 1));
    ASSERT_TRUE(b.w.collected().wait_count("out_mask", 1));
    const ContourRun r = contour_outputs(b);
    c.check(r.data.at(0));
    // The 5 px added to the 10 % below matter for the 1x1 picture, whose area is 0 and would
    // otherwise allow no difference.
    const Frame& mask = r.masks.at(0);
    EXPECT_EQ(mask.width, c.w);
    // The mask holds the pixel centres inside the outline: about its area.
    EXPECT_NEAR(double(white_count(mask)), area_of(r.data[0]), 0.1 * area_of(r.data[0]) + 5);
    EXPECT_EQ(run_error(b.w), "");
  }
}

TEST(ActiveContour, ShrinksOntoABrightDisc) {
  OneBlock b("transform.active_contour", Json::object(), {"mask", "events"});
  const Frame in = drawn(100, 100, [](double x, double y) { return in_disc(x, y, 50, 50, 25); }, 200, 20);
  const Frame out = b.one(in);
  ASSERT_TRUE(b.w.collected().wait_count("out_events", 1));
  const ContourRun r = contour_outputs(b);
  // The disc has about 1963 px and the starting square 3600. An outline that had not moved would
  // miss the 20 % margin, whose upper end is about 2356.
  const double disc = M_PI * 25 * 25;
  EXPECT_NEAR(area_of(r.data[0]), disc, 0.2 * disc);
  EXPECT_NEAR(r.data[0]["perimeter_px"].get<double>(), 2 * M_PI * 25, 0.2 * 2 * M_PI * 25);
  // Drawn in amber on a copy of the picture.
  EXPECT_EQ(pixel(out, 50, 50), (std::array<uint8_t, 3>{200, 200, 200}));
  size_t amber = 0;
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 100; ++x) amber += pixel(out, x, y) == std::array<uint8_t, 3>{255, 214, 0};
  // The circumference is about 157 px, so even a thin closed outline colours more than 100 pixels.
  EXPECT_GT(amber, 100u);
  EXPECT_EQ(run_error(b.w), "");
  const auto texts = b.w.events().texts("b");
  ASSERT_EQ(texts.size(), 1u);
  // rfind with position 0 can match at the start alone, so this tests the beginning of the text.
  EXPECT_EQ(texts[0].rfind("Area ", 0), 0u);
  EXPECT_NE(texts[0].find(" px \u00b7 perimeter "), std::string::npos);
}

TEST(ActiveContour, FollowsTheLastOutlineUntilTheDrawingChanges) {
  const std::string square = "0.2,0.2; 0.8,0.2; 0.8,0.8; 0.2,0.8";
  const std::string same_square = "0.2,0.2;0.8,0.2;0.8,0.8;0.2,0.8";  // other text, same shape
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = clock;
  OneBlock b("transform.active_contour", {{"iterations", 10}, {"follow", true}}, {"mask", "events"}, options);
  const Frame in = flat_frame(128, 100, 100);
  // Counts the pictures that were measured. Pictures passed through unmeasured do not raise it, so
  // the totals at the end show that they sent nothing.
  size_t measured = 0;
  // Feeds one picture and returns its area. The wait is for the running total, which makes back()
  // the event of this picture and not of an earlier one.
  auto one = [&](const Json& edits) {
    b.one(edits, in);
    EXPECT_TRUE(b.w.collected().wait_count("out_events", ++measured));
    return area_of(b.w.collected().all<SharedEvent>("out_events").back()->data);
  };
  const double first = one(Json::object());
  const double second = one(Json::object());
  EXPECT_LT(second, first);  // went on shrinking from where it stopped
  const double redrawn = one({{"start", same_square}});
  EXPECT_DOUBLE_EQ(redrawn, first);  // a new text starts over

  // An unreadable drawing passes the pictures through. Every picture meets it again, so its
  // warning comes at most every 500 ms (run clock): a camera at 30 fps does not fill the log.
  clock->advance(std::chrono::milliseconds(500));
  const Frame passed = b.one({{"start", "0.2,0.2; 0.8,0.8"}}, in);
  EXPECT_EQ(passed.pixels, in.pixels);
  for (int i = 0; i < 5; ++i) b.one(in);  // the same instant: no more
  // The first warning came at 500 ms. At 999 ms the next one is still held back; one more
  // millisecond completes the 500 and lets the second through.
  clock->advance(std::chrono::milliseconds(499));
  b.one(in);
  clock->advance(std::chrono::milliseconds(1));
  b.one(in);

  // Back to the text of the last good outline: it is followed again. The pictures passed
  // through sent no event and no mask in between.
  const double resumed = one({{"start", same_square}});
  // The redrawn outline had taken 10 steps before the unreadable text came. Ten more bring it to
  // 20, the state in which `second` was measured, so the outline survived the interruption.
  EXPECT_DOUBLE_EQ(resumed, second);

  // Without follow every picture starts from the drawing.
  EXPECT_DOUBLE_EQ(one({{"follow", false}, {"start", square}}), first);
  EXPECT_EQ(run_error(b.w), "");
  // Eight pictures were passed through above (1 + 5 + 1 + 1), and none of them may appear in these
  // two totals.
  EXPECT_EQ(b.w.collected().all<SharedEvent>("out_events").size(), measured);
  EXPECT_EQ(b.w.collected().all<Frame>("out_mask").size(), measured);
  const auto warnings = b.w.events().texts("b", runtime::LogLevel::Warn);
  EXPECT_EQ(warnings, std::vector<std::string>(2, "Start outline: need at least 3 points, got 2"));
}

// An outline pushed against the border of a flat 1080p picture never settles and takes all
// its 3000 steps; a stop during them ends the block's work on the frame at once.
TEST(ActiveContour, StopEndsTheStepsOnALargeFrame) {
  OneBlock b("transform.active_contour", {{"balloon", 1}, {"iterations", 3000}}, {"mask", "events"});
  ASSERT_TRUE(stop_while_working(b.w, flat_frame(128, 1920, 1080)));
  // A stopped frame leaves nothing behind: no status line, picture, mask or event from a
  // half-finished outline.
  EXPECT_TRUE(b.w.events().texts("b").empty());
  EXPECT_TRUE(b.frames().empty());
  EXPECT_TRUE(b.frames("out_mask").empty());
  EXPECT_TRUE(b.w.collected().of("out_events").empty());
}

TEST(ActiveContour, AnUnreadableDrawingStopsTheStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.1,0.1; 0.2,0.2", "b: Start outline: need at least 3 points, got 2"},
      {"0.1,0.1; 1.2,0.2; 0.3,0.3", "b: Start outline: point 1.2,0.2 is outside 0..1 (use fractions of the frame)"},
  };
  for (const auto& [start, error] : cases) {
    SCOPED_TRACE(start);
    OneBlock b("transform.active_contour", {{"start", start}});
    // The same text as a live edit merely warns; as a starting parameter it ends the run before
    // any picture is fed, with the block's name in front of the message.
    EXPECT_EQ(run_error(b.w), error);
    EXPECT_TRUE(b.frames().empty());
  }
}

TEST(ActiveContour, SixteenBitAndCalibratedPicturesReportPixels) {
  OneBlock b("transform.active_contour", {{"balloon", 0}, {"stiffness", 0}, {"iterations", 10}},
             {"mask", "events"});
  std::vector<uint16_t> codes(50 * 50, 1000);
  Frame in = Frame::from_gray16(share_text("cam"), 0, 50, 50, codes, ValueScale::make(12));
  in.calibration = PixelCalibration{0.5, share_text("mm")};
  const Frame out = b.one(in);
  EXPECT_EQ(out.format, PixelFormat::Rgb8);
  ASSERT_TRUE(b.w.collected().wait_count("out_events", 1));
  ASSERT_TRUE(b.w.collected().wait_count("out_mask", 1));
  EXPECT_EQ(b.frames("out_mask").at(0).format, PixelFormat::Rgb8);
  const ContourRun r = contour_outputs(b);
  // The outline spans 0.6 * 50 = 30 px a side, so 900 px. The calibration in mm must not change
  // this number, because area_px is given in pixels.
  EXPECT_NEAR(area_of(r.data[0]), 30.0 * 30.0, 1e-3);
  EXPECT_EQ(run_error(b.w), "");
}

}  // namespace
}  // namespace zorq::nodes
