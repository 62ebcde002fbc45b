// Align to Reference in real graphs: a reference file read when the block is built, pictures
// of a part moved by known amounts, and what the block sends and reports.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "finders_harness.h"
#include "one_block.h"
#include "geometry/align_fit.h"
#include "geometry/align_pictures.h"
#include "media/media_test_util.h"
#include "nodes/transform/align.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using geometry::Mat3;
namespace gt = geometry::test;

// What one run left behind, copied out so that it outlives the World, which run destroys on
// return. error is empty after a clean stop and holds the message when the block failed to build.
struct AlignRun {
  std::vector<SharedDetections> sets;
  std::vector<SharedEvent> events;
  std::vector<Frame> frames;
  std::vector<Frame> references;
  std::vector<std::string> logs;
  std::optional<std::string> error;
  // Throws out_of_range when the block sent fewer events, so a test that got no result fails there
  // instead of reading past the end.
  const Json& data(size_t i = 0) const { return events.at(i)->data; }
};

Frame frame_of(const imaging::Gray& g, uint64_t seq = 0) {
  return gray_frame(g.pixels, uint32_t(g.width), uint32_t(g.height), seq);
}

class AlignBlock : public testing::Test {
 protected:
  static constexpr size_t W = 240, H = 180;

  void write(const std::string& name, const imaging::Gray& g) {
    media::test::write_png(dir / name, uint32_t(g.width), uint32_t(g.height), g.pixels.data(), g.pixels.size());
  }
  // Builds a graph with block a between a feed and its collectors, pushes the pictures through,
  // ends the run and gathers the outputs. The reference output is wired up just when
  // with_reference is set; otherwise references stays empty, whatever the block does.
  AlignRun run(const std::vector<Frame>& pictures, Json params, bool with_reference = false) {
    World w;
    w.feed_node("in").node("a", "transform.align", std::move(params)).collect_node("pic").collect_node("det");
    w.collect_node("ev").edge("in", "frames", "a", "frames").edge("a", "frames", "pic", "in");
    w.edge("a", "detections", "det", "in").edge("a", "events", "ev", "in");
    if (with_reference) w.collect_node("ref").edge("a", "reference", "ref", "in");
    w.start();
    for (const Frame& f : pictures) w.feed("in").frame(f);
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
    // returns an AlignRun. The collectors are read after this point, once the run has ended.
    EXPECT_TRUE(w.finish());
    AlignRun r;
    r.error = w.events().stopped()->error;
    r.sets = w.collected().all<SharedDetections>("det");
    r.events = w.collected().all<SharedEvent>("ev");
    r.frames = w.collected().all<Frame>("pic");
    if (with_reference) r.references = w.collected().all<Frame>("ref");
    r.logs = w.events().texts("a");
    return r;
  }
  // The L-shaped part at (60, 50), turned 15 degrees.
  Mat3 part_at() const { return gt::rigid(15, 60, 50); }

  test::TempDir dir;
};

TEST_F(AlignBlock, OutlineFollowsAPartThatSlidAndTurned) {
  const imaging::Gray ref = gt::part_picture(W, H, part_at());
  write("ref.png", ref);
  const struct {
    const char* name;
    Mat3 move;
    double angle;
  } cases[] = {{"slid 20 px right", gt::rigid(0, 20, 0), 0.0},
               {"turned 25 degrees clockwise", gt::turn_about(25, 120, 90, 0, 0), 25.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The product places the part first and then moves it in picture coordinates, so move is the
    // motion the block has to report. The number 4 is followed through to the output frame below.
    const AlignRun r = run({frame_of(gt::part_picture(W, H, c.move * part_at()), 4)},
                           {{"reference", (dir / "ref.png").string()}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.logs.front().starts_with("Reference 240\u00d7180 \u00b7 part of ")) << r.logs.front();
    EXPECT_TRUE(r.logs.front().ends_with(" px, long axis found")) << r.logs.front();
    const Json& d = r.data();
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"found", "overlap", "dx", "dy", "angle", "scale"}));
    EXPECT_TRUE(d["found"].get<bool>());
    // A turn about a point away from the origin puts an offset into the matrix even if the middle
    // of the picture stays put, so the expected shift is worked out at the centre instead of read
    // from the matrix.
    const auto want = motion_at_centre(c.move, W, H);
    EXPECT_NEAR(d["dx"].get<double>(), want.dx, 1.0);
    EXPECT_NEAR(d["dy"].get<double>(), want.dy, 1.0);
    EXPECT_NEAR(d["angle"].get<double>(), c.angle, 0.4);
    // Exact, unlike the values above: this motion leaves the scale out, which is also why the
    // status line must not mention it.
    EXPECT_EQ(d["scale"].get<double>(), 1.0);
    EXPECT_TRUE(r.sets.at(0)->detections.empty());
    ASSERT_EQ(r.frames.size(), 1u);
    const Frame& out = r.frames[0];
    EXPECT_EQ(out.format, PixelFormat::Rgb8);
    EXPECT_EQ(out.seq, 4u);
    ASSERT_EQ(packed(out).size(), W * H * 3);
    // The aligned picture is the reference again, but for the resampled edges.
    size_t differ = 0;
    const auto px = packed(out);
    // Each comparison adds 0 or 1. Red alone is compared with the grey reference, and a gap over
    // 60 counts as different; fewer than 120 of 43200 pixels, about 0.3%, may differ.
    for (size_t i = 0; i < W * H; ++i) differ += std::abs(int(px[3 * i]) - int(ref.pixels[i])) > 60;
    EXPECT_LT(differ, 120u);
    const std::string& status = r.logs.back();
    EXPECT_TRUE(status.starts_with("Moved ")) << status;
    EXPECT_NE(status.find(" \u00b7 turned "), std::string::npos) << status;
    EXPECT_EQ(status.find(" \u00b7 scale "), std::string::npos) << status;
    // The event holds the overlap as a fraction and the status shows it as a whole percentage:
    // 0.974 becomes 97%.
    EXPECT_TRUE(status.ends_with(fmt::format("\u00b7 overlap {:.0f}%", d["overlap"].get<double>() * 100))) << status;
  }
}

TEST_F(AlignBlock, StatusShowsTurnAndScaleAsTheMotionAllows) {
  write("ref.png", gt::part_picture(W, H, part_at()));
  // The part is shifted by 6 and 3 pixels but not turned or scaled, so whether the status mentions
  // a turn or a scale depends on the motion setting and not on the picture.
  const Frame moved = frame_of(gt::part_picture(W, H, gt::rigid(0, 6, 3) * part_at()));
  const struct {
    const char* motion;
    bool turned, scale;
  } cases[] = {{"shift", false, false},
               {"shift + rotation", true, false},
               {"shift + rotation + scale", true, true},
               {"perspective", true, true}};
  for (const auto& c : cases) {
    const AlignRun r = run({moved}, {{"reference", (dir / "ref.png").string()}, {"motion", c.motion}});
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(r.data()["found"].get<bool>()) << c.motion;
    const std::string& s = r.logs.back();
    EXPECT_EQ(s.find(" \u00b7 turned ") != std::string::npos, c.turned) << c.motion << ": " << s;
    EXPECT_EQ(s.find(" \u00b7 scale ") != std::string::npos, c.scale) << c.motion << ": " << s;
  }
}

TEST_F(AlignBlock, NotFoundReportsAndSkipsOrPassesTheScaledPicture) {
  write("ref.png", gt::part_picture(W, H, part_at()));
  // At 160x100 this differs from the 240x180 reference, which tells two rules apart: the lost box
  // is in the input's size, and a picture passed on has the reference's size.
  const Frame flat = flat_frame(128, 160, 100, 2);
  for (const char* if_lost : {"skip", "pass unaligned"}) {
    SCOPED_TRACE(if_lost);
    const AlignRun r = run({flat}, {{"reference", (dir / "ref.png").string()}, {"if_lost", if_lost}}, true);
    ASSERT_FALSE(r.error) << *r.error;
    // Comparing the whole object also checks that no shift, angle or scale is reported for a part
    // that was not found.
    EXPECT_EQ(r.data(), (Json{{"found", false}, {"overlap", 0.0}}));
    ASSERT_EQ(r.sets.at(0)->detections.size(), 1u);
    const Detection& d = r.sets[0]->detections[0];
    EXPECT_EQ(box_of(d), (std::array<float, 4>{0, 0, 160, 100}));
    EXPECT_EQ(*d.label, "not aligned");
    EXPECT_EQ(d.score, 1.f);
    EXPECT_EQ(r.logs.back(), "Not found: no part stands out from the background");
    // The comparison above treats 0 and 0.0 as equal, so the number's type needs its own check.
    EXPECT_EQ(r.events.at(0)->data["overlap"].is_number_float(), true);
    // With skip neither output sends anything, while the other choice sends the picture and the
    // reference together.
    if (std::string(if_lost) == "skip") {
      EXPECT_TRUE(r.frames.empty());
      EXPECT_TRUE(r.references.empty());
    } else {
      ASSERT_EQ(r.frames.size(), 1u);
      EXPECT_EQ(r.frames[0].format, PixelFormat::Rgba8);
      EXPECT_EQ(r.frames[0].width, W);
      EXPECT_EQ(r.frames[0].height, H);
      ASSERT_EQ(r.references.size(), 1u);
      EXPECT_EQ(r.references[0].seq, 2u);
    }
  }
}

TEST_F(AlignBlock, LowOverlapIsNotFound) {
  write("ref.png", gt::part_picture(W, H, part_at()));
  // A part of another shape: a plain bar.
  imaging::Gray bar = gt::blank(W, H, 30);
  // A bright bar of 140 by 40 pixels: it stands out from the background, so an overlap can be
  // measured, but it cannot match the L shape fully.
  for (size_t y = 60; y < 100; ++y)
    for (size_t x = 50; x < 190; ++x) bar.pixels[y * W + x] = 210;
  const AlignRun r = run({frame_of(bar)}, {{"reference", (dir / "ref.png").string()}, {"min_overlap", 1.0}});
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.data()["found"].get<bool>());
  const double overlap = r.data()["overlap"].get<double>();
  EXPECT_LT(overlap, 1.0);
  EXPECT_EQ(r.logs.back(), fmt::format("Not found: overlap {:.0f}% (need 100%)", overlap * 100));
}

// Runs the same graph with the features method on a generated board instead of the part. Each test
// gets a fresh fixture, so SetUp writes board.png into a folder of its own.
class AlignFeatures : public AlignBlock {
 protected:
  static constexpr size_t BW = 320, BH = 240;
  void SetUp() override {
    board = gt::board(BW, BH, 31, 220);
    write("board.png", board);
  }
  // The board seen through `truth` (reference to picture) in a picture of w x h.
  Frame seen(const Mat3& truth, size_t w, size_t h, uint64_t seq) {
    // The inverse leads from a pixel of the new picture back to its place on the board, the
    // direction needed to fill an output of any size w by h.
    const auto rgb = geometry::warp_image(gt::to_rgb(board), BW, BH, truth.inverse(), w, h);
    return Frame::make("cam", seq, uint32_t(w), uint32_t(h), w * 3, PixelFormat::Rgb8,
                       own_pixels(std::vector<uint8_t>(rgb.begin(), rgb.end())));
  }
  Json params(Json more = Json::object()) {
    Json p{{"reference", (dir / "board.png").string()}, {"method", "features"}, {"tolerance", 1.5}};
    // update overwrites existing keys, so a test can add a setting or replace one of these
    // defaults.
    p.update(more);
    return p;
  }
  imaging::Gray board;
};

TEST_F(AlignFeatures, RecoversATurnAndShiftInAPictureOfAnotherSize) {
  const Mat3 truth = gt::turn_about(-21, 160, 120, 12.5, -7.25);
  const Frame pic = seen(truth, 300, 260, 17);
  const AlignRun r = run({pic, pic}, params(), true);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(r.logs.front().starts_with("Reference 320\u00d7240 \u00b7 ")) << r.logs.front();
  const Json& d = r.data();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"found", "matches", "agree", "dx", "dy", "angle", "scale"}));
  ASSERT_TRUE(d["found"].get<bool>()) << d.dump();
  const auto want = motion_at_centre(truth, BW, BH);
  EXPECT_NEAR(d["dx"].get<double>(), want.dx, 0.5);
  EXPECT_NEAR(d["dy"].get<double>(), want.dy, 0.5);
  EXPECT_NEAR(d["angle"].get<double>(), -21.0, 0.2);
  // The same frame number aligns the same way.
  EXPECT_EQ(r.data(1), d);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].width, BW);
  EXPECT_EQ(r.frames[0].height, BH);
  // The reference goes out beside each aligned picture, sharing one buffer.
  ASSERT_EQ(r.references.size(), 2u);
  EXPECT_EQ(r.references[0].pixels.get(), r.references[1].pixels.get());
  EXPECT_EQ(r.references[0].seq, 17u);
  EXPECT_TRUE(r.logs.back().ends_with(fmt::format("\u00b7 {} of {} matches agree", d["agree"].get<size_t>(),
                                                  d["matches"].get<size_t>())))
      << r.logs.back();
}

TEST_F(AlignFeatures, TooFewAgreeingMatchesIsNotFound) {
  const Frame pic = seen(gt::rigid(0, 5, 3), BW, BH, 1);
  const AlignRun r = run({pic}, params({{"min_matches", 1000}}));
  ASSERT_FALSE(r.error) << *r.error;
  const Json& d = r.data();
  EXPECT_FALSE(d["found"].get<bool>());
  EXPECT_EQ(r.logs.back(), fmt::format("Not found: {} of {} matches agree (need 1000)", d["agree"].get<size_t>(),
                                       d["matches"].get<size_t>()));
  EXPECT_TRUE(r.frames.empty());
  // Another picture altogether: few matches, none agreeing on a perspective.
  const AlignRun other = run({frame_of(gt::board(BW, BH, 99, 220))}, params({{"motion", "perspective"}}));
  EXPECT_FALSE(other.data()["found"].get<bool>());
}

TEST_F(AlignBlock, BuildFailsWithAClearMessage) {
  // One grey level throughout: the outline method finds no part in it and the features method
  // finds no corners, so the same file serves two cases with different messages.
  write("flat.png", gt::blank(W, H, 90));
  test::write_file(dir / "notes.png", "not a picture");
  const struct {
    std::string reference;
    std::string method;
    std::string error_start;
  } cases[] = {
      {"", "outline", "a: choose a reference picture: a photo of a good part from this camera"},
      {"   ", "features", "a: choose a reference picture: a photo of a good part from this camera"},
      {(dir / "missing.png").string(), "outline", "a: cannot read " + (dir / "missing.png").string() + ": "},
      {(dir / "notes.png").string(), "outline", "a: cannot read " + (dir / "notes.png").string() + ": "},
      {(dir / "flat.png").string(), "outline",
       "a: no clear part in the reference picture: it must stand out from a plain background (or use Method: "
       "features)"},
      {(dir / "flat.png").string(), "features",
       "a: the reference has only 0 corner points; use a sharper picture or lower Corner contrast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference + " " + c.method);
    const AlignRun r = run({flat_frame(1, 64, 64)}, {{"reference", c.reference}, {"method", c.method}});
    ASSERT_TRUE(r.error);
    // Compared from the start on, because the messages for unreadable files go on after the last
    // colon with a reason that is not pinned here.
    EXPECT_TRUE(r.error->starts_with(c.error_start)) << *r.error;
    EXPECT_TRUE(r.frames.empty());
  }
}

TEST(AlignPoints, MatchedPointsFollowThePairsAndRefuseBadIndexes) {
  std::vector<geometry::Keypoint> a(2), b(3);
  a[1].x = 4.5f;
  a[1].y = 2.f;
  b[2].x = 7.f;
  // Each pair holds an index into a and an index into b, so {1, 2} picks a[1] and b[2] and gives
  // 4.5, 2 and 7. The results keep the order of the pairs.
  const std::vector<geometry::FeatureMatch> m{{1, 2}, {0, 0}};
  const auto pa = matched_points_a(m, a), pb = matched_points_b(m, b);
  ASSERT_EQ(pa.size(), 2u);
  EXPECT_EQ(pa[0].x, 4.5);
  EXPECT_EQ(pa[0].y, 2.0);
  EXPECT_EQ(pb[0].x, 7.0);
  // b has three points, so index 3 is the first one past the end.
  EXPECT_THROW(matched_points_b({{0, 3}}, b), Bug);
}

}  // namespace
}  // namespace zorq::nodes
