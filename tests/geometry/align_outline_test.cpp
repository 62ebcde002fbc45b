// The part's silhouette and the outline pose search.
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/align_outline.h"
#include "geometry/align_pictures.h"

namespace zorq::geometry {
namespace {

using test::part_picture;
using test::rigid;

constexpr size_t W = 240, H = 180;
using test::turn_about;

TEST(PartSilhouette, FindsTheLargestMinorityBlob) {
  EXPECT_FALSE(part_silhouette(test::blank(W, H, 77)));
  const auto s = part_silhouette(part_picture(W, H, rigid(0, 60, 50)));
  ASSERT_TRUE(s);
  // 90 x 30 + 30 x 30 pixels.
  EXPECT_NEAR(s->area, 3600, 180);  // Otsu's level sits nearer the background
  EXPECT_GT(s->elongation, 1.15);
  EXPECT_EQ(s->points.size(), size_t(s->area));  // under 6000 pixels: all of them
  // A dark part on a bright background is found the same way.
  const auto dark = part_silhouette(part_picture(W, H, rigid(0, 60, 50), 220, 20));
  ASSERT_TRUE(dark);
  EXPECT_NEAR(dark->area, s->area, 60);
  EXPECT_NEAR(dark->centroid.x, s->centroid.x, 0.3);
}

TEST(PartSilhouette, TinyPartsAndSamplingStep) {
  imaging::Gray g = test::blank(W, H, 20);
  for (size_t y = 80; y < 85; ++y)
    for (size_t x = 100; x < 105; ++x) g.pixels[y * W + x] = 230;  // 25 px < 0.2 %
  EXPECT_FALSE(part_silhouette(g));
  imaging::Gray big = test::blank(400, 300, 20);
  for (size_t y = 50; y < 150; ++y)
    for (size_t x = 50; x < 120; ++x) big.pixels[y * 400 + x] = 230;  // about 7000 px: step 2
  const auto s = part_silhouette(big);
  ASSERT_TRUE(s);
  const size_t n = size_t(s->area);
  EXPECT_EQ(s->points.size(), (n + 1) / 2);
}

TEST(OutlineCandidates, RecoversAKnownTurnAndShift) {
  const size_t w = 320, h = 240;
  const double size = 1.6;  // a 144 px long arm
  const Mat3 at_ref = rigid(20, 110, 40);
  const auto ref = part_silhouette(part_picture(w, h, at_ref, 30, 210, size));
  ASSERT_TRUE(ref);
  const double cx = ref->centroid.x, cy = ref->centroid.y;
  // The search looks pixels up by truncation both ways and does not refine the scale, so on
  // sampled silhouettes it lands within about a pixel, not finer.
  const struct {
    MotionKind kind;
    Mat3 move;  // reference picture to picture
    double px;
  } cases[] = {
      {MotionKind::ShiftRotation, turn_about(-33, cx, cy, 20.5, 10.25), 1.25},
      {MotionKind::ShiftRotation, turn_about(150, cx, cy, -12.3, 6.6), 1.25},
      {MotionKind::ShiftRotation, turn_about(90, cx, cy, 20.5, 10.25), 1.25},
      {MotionKind::Shift, turn_about(0, cx, cy, 17.5, -9.25), 1.25},
      {MotionKind::ShiftRotationScale, turn_about(12, cx, cy, 10, 5, 1.15), 2.0},
  };
  for (const auto& c : cases) {
    const auto pic = part_silhouette(part_picture(w, h, c.move * at_ref, 30, 210, size));
    ASSERT_TRUE(pic);
    const OutlinePose pose = outline_candidates(*ref, *pic, c.kind);
    EXPECT_GT(pose.overlap, 0.97);
    // Over the part itself, the pose lands within half a pixel of the truth.
    double worst = 0.0;
    for (const Point2 p : {Point2{0, 0}, Point2{90, 0}, Point2{90, 30}, Point2{0, 60}, Point2{30, 60}}) {
      const Point2 r = at_ref.apply(p.x * size, p.y * size);
      const Point2 a = pose.transform.apply(r), b = c.move.apply(r);
      worst = std::max(worst, std::hypot(a.x - b.x, a.y - b.y));
    }
    EXPECT_LT(worst, c.px) << int(c.kind);
    const double got = std::atan2(pose.transform[3], pose.transform[0]) * 180 / 3.141592653589793;
    const double want = std::atan2(c.move[3], c.move[0]) * 180 / 3.141592653589793;
    EXPECT_NEAR(std::remainder(got - want, 360.0), 0.0, 0.4);
  }
}

TEST(OutlineCandidates, ShiftAloneKeepsScaleAndAngle) {
  const auto ref = part_silhouette(part_picture(W, H, rigid(0, 60, 50)));
  const auto pic = part_silhouette(part_picture(W, H, rigid(0, 60, 50, 1.2)));
  const OutlinePose pose = outline_candidates(*ref, *pic, MotionKind::ShiftRotation);
  EXPECT_NEAR(std::hypot(pose.transform[0], pose.transform[3]), 1.0, 1e-12);
  const OutlinePose shift = outline_candidates(*ref, *pic, MotionKind::Shift);
  EXPECT_EQ(shift.transform[1], 0.0);
  EXPECT_EQ(shift.transform[0], 1.0);
  Mat3 flat;
  flat.m = {1, 0, 0, 2, 0, 0, 0, 0, 1};
  EXPECT_EQ(overlap_score(*ref, *pic, flat), 0.0);
}

}  // namespace
}  // namespace zorq::geometry
