#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "infer/detector.h"
#include "infer_fixtures.h"

namespace zorq::infer {
namespace {
namespace fs = std::filesystem;

std::string error_of(auto&& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(DecodeDetections, ThresholdsOrderAndBoxes) {
  const auto lab = std::vector<SharedText>{share_text("a"), nullptr};
  // Query 0 passes for both classes; query 1 only for class 2, which has no name.
  const std::vector<float> boxes = {0.5f, 0.5f, 0.2f, 0.4f, 0.98f, 0.1f, 0.1f, 0.4f};
  const std::vector<float> logits = {1.0f, 2.0f, -1.0f, -5.0f, std::nanf(""), 3.0f};
  const auto d = decode_detections(boxes, logits, 2, 3, 0.5f, 1000, 500, lab, 300);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].class_id, 2u);  // highest logit first
  EXPECT_EQ(d[0].label, nullptr);
  EXPECT_FLOAT_EQ(d[0].x1, 930.0f);  // sticks out on the right: clamped
  EXPECT_FLOAT_EQ(d[0].x2, 1000.0f);
  EXPECT_FLOAT_EQ(d[0].y1, 0.0f);
  EXPECT_FLOAT_EQ(d[0].y2, 150.0f);
  EXPECT_FLOAT_EQ(d[0].score, sigmoid(3.0f));
  EXPECT_EQ(d[1].class_id, 1u);
  EXPECT_EQ(d[1].label, nullptr);  // empty class name
  EXPECT_EQ(d[2].class_id, 0u);
  EXPECT_EQ(*d[2].label, "a");
  EXPECT_EQ(d[1].x1, d[2].x1);  // one query, two classes, one box
  EXPECT_FLOAT_EQ(d[2].x1, 400.0f);
  EXPECT_FLOAT_EQ(d[2].y2, 350.0f);
  EXPECT_FALSE(d[2].track_id);

  struct Case {
    float threshold;
    size_t count;
  };
  // 0 lets every finite logit through (not NaN, not -inf); 1 and values outside 0..1 let none.
  const std::vector<float> edge = {-std::numeric_limits<float>::infinity(), -80.0f, std::nanf(""), 80.0f};
  const std::vector<float> four_boxes(16, 0.5f);
  for (Case c : {Case{0.0f, 2}, Case{1.0f, 0}, Case{-0.5f, 0}, Case{1.5f, 0}, Case{0.5f, 1}})
    EXPECT_EQ(decode_detections(four_boxes, edge, 4, 1, c.threshold, 10, 10, {}, 300).size(), c.count) << c.threshold;
}

TEST(DecodeDetections, KeepsTheBest300WithStableTies) {
  // 200 queries × 2 classes, all with the same logit except one: ties keep query then class order.
  const size_t q = 200;
  std::vector<float> logits(q * 2, 1.0f), boxes(q * 4, 0.5f);
  logits[q * 2 - 1] = 2.0f;  // the last query's class 1
  const auto d = decode_detections(boxes, logits, q, 2, 0.5f, 10, 10, {}, 300);
  ASSERT_EQ(d.size(), 300u);
  EXPECT_EQ(d[0].class_id, 1u);
  EXPECT_EQ(d[1].class_id, 0u);
  EXPECT_EQ(d[2].class_id, 1u);
  EXPECT_EQ(d[299].class_id, 0u);  // candidate 298 of the ties: query 149, class 0
}

struct DetectorTest : ::testing::Test {
  zorq::test::TempDir dir;
  fs::path folder(const std::string& extra, const std::string& family = "rf-detr") {
    return test::model_folder(dir.path(), "m" + std::to_string(n++), "detector.onnx",
                              test::meta_json(family, 16, R"(["red", ""])", extra));
  }
  int n = 0;
};

TEST_F(DetectorTest, RunsBatchesFrameByFrame) {
  Detector d = load_detector(folder(R"(, "batch": "dynamic")"), DeviceChoice::cpu());
  EXPECT_EQ(d.max_batch, 16u);
  EXPECT_EQ(d.input_name, "images");
  EXPECT_EQ(d.session.provider, ExecutionProvider::Cpu);
  const Frame red = test::solid(100, 50, 255, 0, 0), blue = test::solid(40, 40, 0, 0, 255);
  const Frame* frames[] = {&red, &blue};
  const auto both = detect_batch(d, frames, {});
  ASSERT_EQ(both.size(), 2u);

  // Red: every query passes for class 0 (logits 4, 5, 6), best first; boxes in this frame's pixels.
  ASSERT_EQ(both[0].size(), 3u);
  EXPECT_EQ(*both[0][0].label, "red");
  EXPECT_NEAR(both[0][0].score, sigmoid(6.0f), 1e-5);
  EXPECT_NEAR(both[0][0].x1, 80.0f, 1e-3);  // query 2: cx 0.9, w 0.2 of 100
  EXPECT_NEAR(both[0][0].x2, 100.0f, 1e-3);
  EXPECT_NEAR(both[0][0].y1, 15.0f, 1e-3);
  EXPECT_NEAR(both[0][2].x1, 20.0f, 1e-3);  // query 0: cx 0.3
  // Blue: class 2, beyond the class names: no label, class index kept; scaled by 40×40.
  ASSERT_EQ(both[1].size(), 3u);
  EXPECT_EQ(both[1][0].class_id, 2u);
  EXPECT_EQ(both[1][0].label, nullptr);
  EXPECT_NEAR(both[1][0].x1, 28.0f, 1e-3);  // cx 0.8 of 40, w 8

  // Each frame alone gives what it got in the batch; a per-frame threshold applies to its frame.
  const Frame* just_blue[] = {&blue};
  const auto alone = detect_batch(d, just_blue, {});
  ASSERT_EQ(alone[0].size(), 3u);
  EXPECT_EQ(alone[0][1].x1, both[1][1].x1);
  EXPECT_EQ(alone[0][1].score, both[1][1].score);
  const float strict[] = {0.995f};
  const auto mixed = detect_batch(d, frames, strict);
  EXPECT_EQ(mixed[0].size(), 1u);
  EXPECT_EQ(mixed[1].size(), 3u);  // no threshold given: 0.5
  EXPECT_TRUE(detect_batch(d, {}, {}).empty());
}

TEST_F(DetectorTest, LoadAndBatchErrors) {
  Detector fixed = load_detector(folder(R"(, "batch": 16)"), DeviceChoice::automatic());
  EXPECT_EQ(fixed.max_batch, 1u);
  EXPECT_EQ(fixed.session.fallbacks.size(), 2u);  // this machine: TensorRT and CUDA given up
  const Frame a = test::solid(8, 8, 1, 2, 3);
  const Frame* two[] = {&a, &a};
  EXPECT_EQ(error_of([&] { detect_batch(fixed, two, {}); }), "batch of 2 exceeds this model's maximum of 1");
  EXPECT_EQ(detect_batch(fixed, std::span(two, 1), {}).size(), 1u);  // still usable

  EXPECT_EQ(error_of([&] { load_detector(folder("", "classifier"), DeviceChoice::cpu()); }),
            "unsupported model family `classifier` (only rf-detr for now)");
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(error_of([&] { load_detector(empty, DeviceChoice::cpu()); }).rfind("no model.json in ", 0), 0u);
  const fs::path missing = test::model_folder(dir.path(), "nofile", "", test::meta_json("rf-detr", 16, "[]"));
  EXPECT_EQ(error_of([&] { load_detector(missing, DeviceChoice::cpu()); }),
            "could not load " + (missing / "model.onnx").string() + ":\nCPU: File at `" +
                (missing / "model.onnx").string() + "` does not exist");

  // A model without the detector's outputs: an error of the batch, not a read outside them.
  const fs::path wrong = test::model_folder(dir.path(), "wrong", "classifier_logits.onnx",
                                            test::meta_json("rf-detr", 8, "[]"));
  Detector w = load_detector(wrong, DeviceChoice::cpu());
  EXPECT_EQ(error_of([&] { detect_batch(w, std::span(two, 1), {}); }), "the model has no output `dets`");
  const fs::path bad = test::model_folder(dir.path(), "bad", "detector_bad_dets.onnx",
                                          test::meta_json("rf-detr", 16, "[]", R"(, "batch": "dynamic")"));
  Detector b = load_detector(bad, DeviceChoice::cpu());
  EXPECT_EQ(error_of([&] { detect_batch(b, two, {}); }),
            "the model returned dets [2, 4, 3] and labels [2, 3, 3] for 2 pictures; expected 2×queries×4 and "
            "2×queries×classes");
}

}  // namespace
}  // namespace zorq::infer
