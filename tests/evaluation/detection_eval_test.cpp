/*
 * Checks the figures of detection evaluation on small pictures whose results can be worked out by
 * hand. Truth boxes and scored detections are put together into pictures, which go through
 * evaluate_detections, and the Report that comes back is compared field by field. Matching and
 * mistake counting are also called directly, because a report shows only their sums. Boxes are
 * fractions of the picture, and the pixel size given with a picture is what turns them into areas
 * for the size buckets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation/detection_eval.h"

namespace zorq::evaluation {
namespace {

Labelled truth(const std::string& cls, Rect r) { return {cls, r}; }
Predicted det(const std::string& cls, float score, Rect r) { return {cls, score, r}; }

EvalPicture picture(std::vector<Labelled> boxes, std::vector<Predicted> preds, uint32_t w = 100, uint32_t h = 100) {
  EvalPicture p;
  p.name = "p";
  p.boxes = std::move(boxes);
  p.predictions = std::move(preds);
  p.width = w;
  p.height = h;
  return p;
}

// Null when the class has no row. The pointer leads into r.classes, so it is valid only as long as
// the report is.
const ClassResult* row(const Report& r, const std::string& name) {
  for (const auto& c : r.classes)
    if (c.class_name == name) return &c;
  return nullptr;
}

TEST(DetectionMetrics, EmptyInputHasDefinedFigures) {
  // A picture with neither boxes nor detections adds nothing: it is missing from the picture count
  // and from the image list.
  const Report r = evaluate_detections({picture({}, {})}, {"a"}, 0.5f, 0.25f, "t");
  EXPECT_EQ(r.pictures, 0u);
  EXPECT_TRUE(r.classes.empty());
  EXPECT_FALSE(r.map50);
  EXPECT_FALSE(r.map);
  // With no detection there is no wrong one, so precision is 1; with no box to find, recall is 0.
  // Neither may come out as 0 / 0.
  EXPECT_EQ(r.overall.precision, 1.f);
  EXPECT_EQ(r.overall.recall, 0.f);
  // One point per hundredth, 0.01 to 0.99. All tie on f1 here, and a tie goes to the higher
  // confidence, hence 0.99 as best.
  ASSERT_EQ(r.f1_curve.size(), 99u);
  for (const auto& row : r.f1_curve) EXPECT_EQ(row.precision, 1.f);
  ASSERT_TRUE(r.best);
  EXPECT_EQ(r.best->confidence, 0.99f);
  EXPECT_FALSE(r.lowest_score);
  EXPECT_TRUE(r.images.empty());
  EXPECT_EQ(r.format, "zorq-detection-evaluation");
}

TEST(DetectionMetrics, ApAcrossThresholds) {
  const Rect box{0.f, 0.f, 0.5f, 0.5f};
  // IoU 0.62: matched at 0.50, 0.55 and 0.60 only.
  const Rect shifted{0.f, 0.f, 0.5f, 0.5f / 0.62f};
  // Both boxes start at the same corner and are equally wide, so the IoU is the ratio of heights:
  // 0.5 / (0.5 / 0.62) = 0.62.
  EXPECT_NEAR(box_iou(box, shifted), 0.62f, 1e-6);
  struct Case {
    Rect detection;
    float ap50, ap;
  } cases[] = {{box, 1.f, 1.f}, {shifted, 1.f, 0.3f}};
  // ap is the mean over ten thresholds, 0.50 to 0.95 in steps of 0.05. The shifted box earns 1 at
  // three of them and 0 at seven, so ap is 3 / 10 = 0.3 while ap50 stays 1.
  for (const auto& c : cases) {
    const Report r = evaluate_detections({picture({truth("a", box)}, {det("a", 0.9f, c.detection)})}, {}, 0.5f, 0.25f, "");
    ASSERT_EQ(r.classes.size(), 1u);
    EXPECT_FLOAT_EQ(*r.classes[0].ap50, c.ap50);
    EXPECT_FLOAT_EQ(*r.classes[0].ap, c.ap);
    EXPECT_FLOAT_EQ(*r.map, c.ap);
  }
}

TEST(DetectionMetrics, ClassRowsWithoutDetectionsOrWithoutTruth) {
  const Rect a{0.1f, 0.1f, 0.3f, 0.3f}, b{0.6f, 0.6f, 0.9f, 0.9f};
  const Report r = evaluate_detections({picture({truth("miss", a)}, {det("ghost", 0.5f, b)})},
                                       {"unused", "ghost"}, 0.5f, 0.25f, "");
  ASSERT_EQ(r.classes.size(), 2u);
  EXPECT_EQ(r.classes[0].class_name, "ghost");  // given names lead, unused ones get no row
  EXPECT_EQ(r.classes[1].class_name, "miss");
  const auto* ghost = row(r, "ghost");
  // Unset and 0 mean different things. Without truth, AP and recall have nothing to divide by and
  // stay unset, while precision is a real 0 of 1. For "miss" it is the reverse: AP and recall are
  // 0, precision is unset.
  EXPECT_FALSE(ghost->ap50);
  EXPECT_FALSE(ghost->recall);
  EXPECT_EQ(ghost->precision, 0.f);
  ASSERT_EQ(ghost->curve.size(), 1u);
  EXPECT_EQ(ghost->curve[0], (CurvePoint{0.f, 0.f, 0.5f}));
  const auto* miss = row(r, "miss");
  EXPECT_EQ(*miss->ap50, 0.f);
  EXPECT_EQ(*miss->ap, 0.f);
  EXPECT_FALSE(miss->precision);
  EXPECT_EQ(*miss->recall, 0.f);
  EXPECT_TRUE(miss->curve.empty());
  EXPECT_EQ(*r.map50, 0.f);  // only "miss" counts
}

TEST(DetectionMetrics, MatchingTiesAndScoreOrder) {
  // Two truth boxes with equal IoU to the detection: the later one is taken.
  const Rect left{0.f, 0.f, 0.2f, 0.2f}, right{0.2f, 0.f, 0.4f, 0.2f}, middle{0.1f, 0.f, 0.3f, 0.2f};
  // The detection overlaps half of each box: 0.02 / (0.04 + 0.04 - 0.02) = 1/3, just above the 0.3
  // asked for.
  auto p = picture({truth("a", left), truth("a", right)}, {det("a", 0.9f, middle)});
  std::vector<bool> matched(2, false);
  EXPECT_EQ(best_unmatched_iou_match(p.boxes, matched, p.predictions[0], 0.3f), 1u);
  // An IoU equal to the threshold matches.
  EXPECT_EQ(best_unmatched_iou_match(p.boxes, matched, p.predictions[0], box_iou(middle, right)), 1u);
  // Equal scores: the detection listed first chooses first; NaN (sign clear) goes before all.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto q = picture({truth("a", left)}, {det("a", 0.5f, right), det("a", 0.5f, left), det("a", nan, left)});
  // The NaN detection is judged first and takes the only box. Of the two at 0.5, one lies beside
  // the box with IoU 0 and the other finds it taken, so both end unmatched.
  const auto m = match_detections(q, 0.5f, std::nullopt);
  ASSERT_EQ(m.records.size(), 3u);
  EXPECT_TRUE(std::isnan(m.records[0].score));
  EXPECT_TRUE(m.records[0].matched);
  EXPECT_FALSE(m.records[1].matched);
  EXPECT_FALSE(m.records[2].matched);
  // A detection of another class never takes the box.
  auto other = picture({truth("b", left)}, {det("a", 0.9f, left)});
  EXPECT_FALSE(match_detections(other, 0.5f, std::nullopt).records[0].matched);
}

TEST(DetectionMetrics, NanScoreCountsButNeverOperates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Rect a{0.f, 0.f, 0.2f, 0.2f}, b{0.5f, 0.5f, 0.7f, 0.7f};
  const Report r = evaluate_detections({picture({truth("a", a), truth("a", b)}, {det("a", nan, a), det("a", 0.8f, b)})},
                                       {}, 0.5f, 0.25f, "");
  const auto* c = row(r, "a");
  ASSERT_EQ(c->curve.size(), 2u);
  EXPECT_EQ(c->curve[1][0], 1.f);  // the NaN record counted before it
  // Recall is read from the curve at the 0.8 point, where both boxes have been found: 2 / 2.
  EXPECT_EQ(*c->recall, 1.f);
  EXPECT_EQ(*r.lowest_score, 0.8f);
  // NaN >= 0.25 is false, so the picture's own tally leaves that detection out and finds one box,
  // although the class figures above count two.
  EXPECT_EQ(r.images[0].found, 1u);
}

TEST(DetectionMetrics, MistakesPerPicture) {
  const Rect a{0.f, 0.f, 0.4f, 0.4f};
  const Rect near{0.f, 0.f, 0.4f, 0.12f};  // IoU 0.3 with a
  const Rect far{0.8f, 0.8f, 0.9f, 0.9f};
  struct Case {
    const char* what;
    std::vector<Labelled> boxes;
    std::vector<Predicted> preds;
    Mistakes want;
  } cases[] = {
      {"wrong class on a box", {truth("b", a)}, {det("a", 0.9f, a)}, {1, 0, 1, 0}},
      {"second detection on a taken box", {truth("a", a)}, {det("a", 0.9f, a), det("a", 0.8f, a)}, {0, 1, 0, 0}},
      {"right class, poor overlap", {truth("a", a)}, {det("a", 0.9f, near)}, {1, 0, 0, 1}},
      {"nothing near", {truth("a", a)}, {det("a", 0.9f, far)}, {1, 1, 0, 0}},
      {"below confidence is not judged", {truth("a", a)}, {det("a", 0.1f, far)}, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A missed box and the detection that failed on it are counted separately, so one bad
    // detection can raise two figures. What it is called depends on the overlap: IoU 0.3 with a
    // box of its class is misplaced, no overlap is a phantom.
    const Mistakes m = count_mistakes(picture(c.boxes, c.preds), 0.5f, 0.25f);
    EXPECT_EQ(m.missed, c.want.missed);
    EXPECT_EQ(m.phantom, c.want.phantom);
    EXPECT_EQ(m.wrong_class, c.want.wrong_class);
    EXPECT_EQ(m.misplaced, c.want.misplaced);
  }
}

TEST(DetectionMetrics, CurveThinning) {
  for (const auto& [n, first_kept] : std::vector<std::pair<int, int>>{{120, 120}, {121, 121}, {240, 121}}) {
    EvalPicture p = picture({}, {}, 1000, 1000);
    for (int i = 0; i < n; ++i) {
      // Boxes are 0.0005 wide and 0.001 apart, so none overlap and each detection can match only
      // its own. Scores fall with i, which makes curve position i belong to detection i before
      // thinning.
      const float x = static_cast<float>(i) / 1000.f;
      p.boxes.push_back(truth("a", {x, 0.f, x + 0.0005f, 0.01f}));
      p.predictions.push_back(det("a", 1.f - static_cast<float>(i) / 1000.f, {x, 0.f, x + 0.0005f, 0.01f}));
    }
    const Report r = evaluate_detections({p}, {}, 0.5f, 0.25f, "");
    const auto& curve = r.classes[0].curve;
    ASSERT_EQ(static_cast<int>(curve.size()), first_kept) << n;
    // 240 points are thinned to every second one, 0, 2, ... 238, which makes 120; the last point,
    // 239, is added so that the curve still ends at the lowest score.
    if (n == 240) {
      EXPECT_EQ(curve[1][2], 1.f - 2.f / 1000.f);
      EXPECT_EQ(curve[119][2], 1.f - 238.f / 1000.f);
      EXPECT_EQ(curve[120][2], 1.f - 239.f / 1000.f);
    }
  }
}

TEST(DetectionMetrics, SizeBucketsAndKeptPredictions) {
  // 100x100 pictures: 32x32 = 1024 is medium, 96x96 = 9216 large, zero width small.
  auto p = picture({truth("a", {0.f, 0.f, 0.32f, 0.32f}), truth("a", {0.f, 0.f, 0.96f, 0.96f}),
                    truth("a", {0.5f, 0.5f, 0.5f, 0.9f}), truth("a", {0.f, 0.f, 0.1f, 0.1f})},
                   {det("a", 0.9f, {0.f, 0.f, 0.32f, 0.32f}), det("a", 0.04f, {0.f, 0.f, 0.1f, 0.1f}),
                    det("a", 0.03f, {0.9f, 0.9f, 1.f, 1.f})});
  for (const auto& [confidence, kept] : std::vector<std::pair<float, size_t>>{{0.5f, 1}, {0.02f, 3}, {0.25f, 1}}) {
    const Report r = evaluate_detections({p}, {}, 0.5f, confidence, "");
    EXPECT_EQ(r.images[0].predictions.size(), kept) << confidence;
    // Two boxes are small: the 10x10 one, found by the 0.04 detection only when the confidence
    // lets it in, and the zero width one, which counts in the total but is not found.
    EXPECT_EQ(r.sizes.small, (FoundOf{confidence < 0.04f ? 1u : 0u, 2}));
    EXPECT_EQ(r.sizes.medium, (FoundOf{1, 1}));
    EXPECT_EQ(r.sizes.large, (FoundOf{0, 1}));
  }
}

TEST(DetectionMetrics, OverallRowsAndSummaryLine) {
  const Rect a{0.f, 0.f, 0.4f, 0.4f}, b{0.5f, 0.5f, 0.9f, 0.9f};
  const Report r = evaluate_detections({picture({truth("a", a), truth("a", b)}, {det("a", 0.25f, a), det("a", 0.6f, {0.f, 0.6f, 0.1f, 0.7f})})},
                                       {}, 0.5f, 0.25f, "");
  EXPECT_EQ(r.overall.precision, 0.5f);  // a score equal to the confidence reaches it
  EXPECT_EQ(r.overall.recall, 0.5f);
  // Index i stands for confidence (i + 1) / 100. At 0.26 the correct detection has dropped out and
  // only the wrong one at 0.6 is left.
  EXPECT_EQ(r.f1_curve[25].confidence, 0.26f);
  EXPECT_EQ(r.f1_curve[25].precision, 0.f);
  EXPECT_EQ(r.best->confidence, 0.25f);  // highest f1, the higher confidence on ties
  // AP averages precision at 101 recall levels. The correct detection ranks second, so precision
  // is 0.5 up to recall 0.5, which covers 51 levels: 51 * 0.5 / 101 = 25.2%. Its box is exact, so
  // stricter thresholds give the same.
  EXPECT_EQ(report_summary_line(r),
            "1 picture \u00b7 mAP50 25.2% \u00b7 mAP50-95 25.2% \u00b7 at 0.25: precision 50.0%, recall 50.0%");
  // Unset averages are printed as a dash, not as 0%, which would read as a detector that found
  // nothing.
  const Report none = evaluate_detections({}, {}, 0.5f, 0.25f, "");
  EXPECT_EQ(report_summary_line(none),
            "0 pictures \u00b7 mAP50 \u2013 \u00b7 mAP50-95 \u2013 \u00b7 at 0.25: precision 100.0%, recall 0.0%");
}

}  // namespace
}  // namespace zorq::evaluation
