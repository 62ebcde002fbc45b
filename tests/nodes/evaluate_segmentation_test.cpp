// Evaluate Segmentation: the boundary arithmetic on small planes, and real runs against a
// folder of expert masks (events, result picture, status lines, scores CSV, errors).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "media/picture_writer.h"
#include "nodes/logic/evaluate_segmentation.h"
#include "one_block.h"
#include "stop_midway.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using namespace line_test;
using ::testing::HasSubstr;
using zorq::test::read_file;
using zorq::test::TempDir;
using zorq::test::write_file;

// A 0/1 plane from text rows: '#' set.
Plane plane_of(const std::vector<std::string>& rows) {
  // Rows are joined from top to bottom, so pixel (x, y) is at y * width + x. All rows must have
  // the same length, as the plane does not carry its width.
  Plane p;
  for (const auto& r : rows)
    for (char c : r) p.push_back(c == '#' ? 1 : 0);
  return p;
}

// Counts cells equal to 1, so it relies on planes holding only 0 and 1; a cell set to 255 would be
// missed.
size_t set_count(const Plane& p) { return size_t(std::count(p.begin(), p.end(), 1)); }

TEST(BoundaryMatch, DiscSizesAndEdges) {
  // The number of pixels whose distance from the centre is at most the radius. Radius 1 gives the
  // pixel and its four neighbours, 5 in all; radius 2 adds the diagonals and the pixels two steps
  // away, which makes 13.
  struct Case {
    uint32_t radius;
    size_t set;
  } cases[] = {{0, 1}, {1, 5}, {2, 13}, {10, 317}};
  for (const Case& c : cases) {
    Plane one(41 * 41, 0);
    // The centre of a 41x41 plane is 20 pixels from each edge, so even the disc of radius 10 is
    // not cut off.
    one[20 * 41 + 20] = 1;
    EXPECT_EQ(set_count(dilate_by_disc(one, 41, 41, c.radius)), c.set) << c.radius;
  }
  // A corner pixel keeps only the quarter of its disc inside the picture.
  Plane corner(5 * 5, 0);
  corner[0] = 1;
  EXPECT_EQ(dilate_by_disc(corner, 5, 5, 1), plane_of({"##...", "#....", ".....", ".....", "....."}));
}

TEST(BoundaryMatch, ToleranceDecidesWhetherAShiftedLineMatches) {
  // The two lines lie on rows 1 and 3, two pixels apart. A tolerance of 2 just bridges the gap and
  // matches all 6 pixels both ways; with 1 nothing matches.
  const Plane truth = plane_of({"......", "######", "......", "......", "......"});
  const Plane shifted = plane_of({"......", "......", "......", "######", "......"});
  const Plane all(truth.size(), 1);
  struct Case {
    uint32_t tolerance;
    uint64_t matched;
  } cases[] = {{2, 6}, {1, 0}};
  for (const Case& c : cases) {
    const BoundaryCounts n = boundary_match_counts(shifted, truth, all, 6, 5, c.tolerance);
    EXPECT_EQ(n.predicted, 6u);
    EXPECT_EQ(n.truth, 6u);
    EXPECT_EQ(n.matched_predicted, c.matched);
    EXPECT_EQ(n.matched_true, c.matched);
    const Scores s = scores_of(n.matched_predicted, n.predicted, n.matched_true, n.truth);
    EXPECT_DOUBLE_EQ(s.precision, c.matched ? 1.0 : 0.0);
    EXPECT_DOUBLE_EQ(s.f1, c.matched ? 1.0 : 0.0);
  }
  // Nothing predicted: all zero, no division by zero.
  const BoundaryCounts none = boundary_match_counts(Plane(truth.size(), 0), truth, all, 6, 5, 2);
  const Scores s = scores_of(none.matched_predicted, none.predicted, none.matched_true, none.truth);
  EXPECT_EQ(s.precision, 0.0);
  EXPECT_EQ(s.recall, 0.0);
  EXPECT_EQ(s.f1, 0.0);
  // Outside the valid area nothing counts.
  const Plane left = plane_of({"###...", "###...", "###...", "###...", "###..."});
  // The line is compared with itself at tolerance 0, so only the valid area can lower the counts:
  // 3 of its 6 pixels lie in the left half.
  const BoundaryCounts half = boundary_match_counts(truth, truth, left, 6, 5, 0);
  EXPECT_EQ(half.predicted, 3u);
  EXPECT_EQ(half.truth, 3u);
}

TEST(BoundaryMatch, RoundingAndTheScoresFile) {
  EXPECT_EQ(round4(0.12345), 0.1235);
  EXPECT_EQ(round4(2.0 / 3.0), 0.6667);
  // Halves round away from zero, for negative numbers too.
  EXPECT_EQ(round4(-0.00005), -0.0001);
  // Totals from the summed counts, not the mean of the rows; names quoted as CSV fields.
  const std::vector<ScoreRow> rows = {{"image1.png", 1, 2, 3, 4}, {"cells, \"left\" 2.png", 3, 3, 1, 4}};
  // Precision is the first count over the second and recall the third over the fourth. The totals
  // are (1 + 3) / (2 + 3) = 0.8 and (3 + 1) / (4 + 4) = 0.5, while the mean of the two precisions
  // would be 0.75. The name with a comma is put in quotes and its own quotes are doubled.
  EXPECT_EQ(scores_csv(rows),
            "image,precision,recall,f1,predicted_px,true_px\n"
            "image1.png,0.5000,0.7500,0.6000,2,4\n"
            "\"cells, \"\"left\"\" 2.png\",1.0000,0.2500,0.4000,3,4\n"
            "TOTAL,0.8000,0.5000,0.6154,5,8\n");
}

void write_mask(const fs::path& path, const std::vector<std::string>& rows) {
  // The size comes from the first row, so `rows` must not be empty and its rows must be equally
  // long. Each character becomes three equal channel values, white for '#'.
  imaging::RgbImage img;
  img.height = uint32_t(rows.size());
  img.width = uint32_t(rows[0].size());
  for (const auto& r : rows)
    for (char c : r) img.pixels.insert(img.pixels.end(), 3, c == '#' ? 255 : 0);
  media::save_picture(path, img);
}

const std::vector<std::string> kTruth = {"........", "########", "........", "........", "........", "........"};

// A predicted picture named `name`: the rows' '#' at `level`, others 0.
Frame predicted(const std::string& name, const std::vector<std::string>& rows, uint64_t seq, uint8_t level = 255) {
  std::vector<uint8_t> v;
  for (const auto& r : rows)
    for (char c : r) v.push_back(c == '#' ? level : 0);
  return gray_frame(v, uint32_t(rows[0].size()), uint32_t(rows.size()), seq).with_picture_name(share_text(name));
}

// A run with its own folder of expert masks. Defaults fill in only what `params` leaves out. The
// block looks for its masks when the run starts, so a test that needs masks passes start = false,
// writes them and then starts the world itself.
struct EvalWorld {
  TempDir dir;
  World w;
  // The "out" folder is not made here, so a run that writes its scores has to create it.
  fs::path csv;
  explicit EvalWorld(Json params, bool start = true) : csv(dir / "out/scores.csv") {
    fs::create_directories(dir / "truth");
    if (!params.contains("truth")) params["truth"] = (dir / "truth").string();
    if (!params.contains("results")) params["results"] = csv.string();
    // Thinning is off unless a test asks for it, so the drawn lines are compared pixel for pixel.
    if (!params.contains("thin")) params["thin"] = false;
    w.feed_node("in").node("ev", "logic.evaluate_segmentation", params).collect_node("events").collect_node("pic");
    w.edge("in", "frames", "ev", "mask").edge("ev", "events", "events", "in").edge("ev", "result", "pic", "in");
    if (start) w.start();
  }
  std::vector<SharedEvent> events() { return w.collected().all<SharedEvent>("events"); }
};

TEST(EvaluateSegmentation, ScoresPicturesPairedByNumber) {
  EvalWorld e(Json{{"tolerance", 1}}, false);
  write_mask(e.dir / "truth/segmentation_45.png", kTruth);
  write_mask(e.dir / "truth/segmentation_7.png", kTruth);
  // The region mask for picture 45 marks columns 0 to 3 as valid. That leaves 4 of the line's 8
  // pixels to count, the 4 and 4 in its CSV row. Picture 7 has no such mask and is scored whole.
  write_mask(e.dir / "truth/gt_region45.png", {"####....", "####....", "####....", "####....", "####....", "####...."});
  e.w.start();
  // Picture 45: the true line exactly, but only its left half is valid.
  e.w.feed("in").frame(predicted("image45.png", kTruth, 1));
  e.w.feed("in").frame(predicted("image.png", kTruth, 2));  // no number: skipped
  // Picture 7: half the line at 128 (boundary), half at 127 (not), and a stray pixel.
  Frame seven = predicted("cells 7.tif", {"........", "########", "........", "........", ".......#", "........"}, 3);
  e.w.feed("in").frame(std::move(seven));
  EXPECT_EQ(run_error(e.w), "");

  const auto events = e.events();
  // Three pictures went in; the one without a number gets a warning but neither an event nor a
  // result picture.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->kind, "segmentation_score");
  EXPECT_EQ(events[0]->frame, 1u);
  EXPECT_EQ(dump_json(events[0]->data), R"({"image":"image45.png","precision":1.0,"recall":1.0,"f1":1.0,"total_f1":1.0})");
  // Picture 7: 8 of 9 predicted pixels match, all 8 true ones are found.
  EXPECT_EQ(dump_json(events[1]->data),
            R"({"image":"cells 7.tif","precision":0.8889,"recall":1.0,"f1":0.9412,"total_f1":0.96})");
  EXPECT_THAT(e.w.events().texts("ev", runtime::LogLevel::Warn),
              ::testing::Contains("no expert mask for picture 'image.png' (needs a number in its name)"));
  const auto infos = e.w.events().texts("ev", runtime::LogLevel::Info);
  EXPECT_THAT(infos, ::testing::Contains("2 expert masks \u00b7 waiting for pictures"));
  EXPECT_THAT(infos, ::testing::Contains("F1 1.000 \u00b7 precision 1.000 \u00b7 recall 1.000 \u00b7 1 image"));
  EXPECT_THAT(infos, ::testing::Contains(::testing::EndsWith(" \u00b7 2 images")));

  // The totals add the pixels of both pictures: precision (4 + 8) / (4 + 9) = 0.9231, recall 12 /
  // 12 = 1 and F1 = 24 / 25 = 0.96, the same as total_f1 in the last event.
  EXPECT_EQ(read_file(e.csv),
            "image,precision,recall,f1,predicted_px,true_px\n"
            "image45.png,1.0000,1.0000,1.0000,4,4\n"
            "cells 7.tif,0.8889,1.0000,0.9412,9,8\n"
            "TOTAL,0.9231,1.0000,0.9600,13,12\n");
  // Once the run has ended, no partial file may remain next to the finished one.
  EXPECT_FALSE(fs::exists(e.dir / "out/scores.csv.partial"));

  // The result picture of 45: matched boundary green, outside the valid area dimmed.
  const auto pics = e.w.collected().all<Frame>("pic");
  ASSERT_EQ(pics.size(), 2u);
  const auto px = pixels_of(pics[0]);
  // The pictures are 8 pixels wide, so 1 * 8 + 1 is row 1, column 1: on the line and inside the
  // valid half. Column 6 of the same row is outside it.
  EXPECT_EQ(px[1 * 8 + 1], (Rgb{40, 220, 90}));
  EXPECT_EQ(px[1 * 8 + 6], (Rgb{25, 25, 25}));  // 255 / 10, invalid
  EXPECT_EQ(px[3 * 8 + 1], (Rgb{0, 0, 0}));
  EXPECT_EQ(*pics[0].picture_name, "image45.png");
  const auto px7 = pixels_of(pics[1]);
  // The stray pixel is on row 4, three rows below the line and so beyond the tolerance of 1.
  EXPECT_EQ(px7[4 * 8 + 7], (Rgb{255, 205, 0}));  // stray: predicted, unmatched
}

TEST(EvaluateSegmentation, ThresholdAndMissedTruth) {
  EvalWorld e(Json{{"tolerance", 0}}, false);
  write_mask(e.dir / "truth/segmentation_3.png", kTruth);
  e.w.start();
  std::vector<uint8_t> v(8 * 6, 0);
  // Index 8 + x is row 1, where the expert line runs. A value of 128 is enough to count as
  // predicted and 127 is not, so 4 of the 8 true pixels are found: precision 4 / 4, recall 4 / 8.
  for (int x = 0; x < 4; ++x) v[8 + x] = 128;  // boundary
  for (int x = 4; x < 8; ++x) v[8 + x] = 127;  // not
  e.w.feed("in").frame(gray_frame(v, 8, 6, 0).with_picture_name(share_text("p3.png")));
  EXPECT_EQ(run_error(e.w), "");
  const auto events = e.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->data["precision"], 1.0);
  EXPECT_EQ(events[0]->data["recall"], 0.5);
  // at(0) throws if no result picture came, where [0] would read outside the vector.
  const auto px = pixels_of(e.w.collected().all<Frame>("pic").at(0));
  EXPECT_EQ(px[8 + 6], (Rgb{240, 50, 50}));  // true, missed
  EXPECT_EQ(px[0], (Rgb{0, 0, 0}));
}

// Thinning a filled 1080p prediction takes seconds; a stop during it ends the block's work
// on the picture at once: it goes unscored, and no scores file is written for it.
TEST(EvaluateSegmentation, StopEndsTheThinningOfALargePicture) {
  EvalWorld e(Json{{"thin", true}}, false);
  // An empty mask of the same size as the picture, since a different size would end the run with
  // an error before the thinning is tested.
  media::save_picture(e.dir / "truth/segmentation_1.png",
                      imaging::RgbImage{std::vector<uint8_t>(size_t(1920) * 1080 * 3, 0), 1920, 1080});
  e.w.start();
  const Frame filled = flat_frame(255, 1920, 1080).with_picture_name(share_text("image1.png"));
  // A completely white frame gives the thinning the most to remove, which leaves time for the stop
  // to fall within it.
  ASSERT_TRUE(stop_while_working(e.w, filled));
  EXPECT_TRUE(e.events().empty());
  EXPECT_TRUE(e.w.collected().of("pic").empty());
  // The opening status line is the only one: the stop adds no score, warning or error.
  EXPECT_EQ(e.w.events().texts("ev"), std::vector<std::string>{"1 expert mask \u00b7 waiting for pictures"});
  EXPECT_FALSE(fs::exists(e.csv));
}

TEST(EvaluateSegmentation, NothingScoredLeavesAnOlderFile) {
  EvalWorld e(Json::object(), false);
  write_mask(e.dir / "truth/segmentation_1.png", kTruth);
  fs::create_directories(e.csv.parent_path());
  write_file(e.csv, "older\n");
  e.w.start();
  // A name without a number pairs with no mask, so the picture is skipped. A run in which nothing
  // was scored still ends without an error and must not replace the earlier scores with an empty
  // table.
  e.w.feed("in").frame(predicted("no-number.png", kTruth, 0));
  EXPECT_EQ(run_error(e.w), "");
  EXPECT_EQ(read_file(e.csv), "older\n");
}

TEST(EvaluateSegmentation, Errors) {
  {
    EvalWorld e(Json{{"truth", "  "}});
    EXPECT_EQ(run_error(e.w), "ev: choose the folder with the expert masks");
  }
  {
    // Started at once, while the truth folder exists but holds no masks; the message names the
    // pattern and the folder that was searched.
    EvalWorld e(Json::object());  // empty folder
    EXPECT_EQ(run_error(e.w), "ev: no files matching 'segmentation_*.png' in " + (e.dir / "truth").string());
  }
  {
    EvalWorld e(Json::object(), false);
    // The name pairs with image5.png, so only the size is wrong: 4 wide and 2 high against 8 by 6.
    // The block refuses rather than scaling the mask, and writes no scores file.
    write_mask(e.dir / "truth/segmentation_5.png", {"####", "...."});
    e.w.start();
    e.w.feed("in").frame(predicted("image5.png", kTruth, 0));
    EXPECT_EQ(run_error(e.w),
              "ev: " + (e.dir / "truth/segmentation_5.png").string() + " is 4\u00d72, but the picture is 8\u00d76");
    EXPECT_FALSE(fs::exists(e.csv));
  }
}

}  // namespace
}  // namespace zorq::nodes
