/*
 * Checks how classifiers and segmenters turn pictures into model input and model output into class
 * scores or probability maps, and how unsuitable models are refused. Most tests write a model
 * folder with its model.json into a temporary directory, load it and run solid or random pictures
 * through it. The results are compared with values worked out here from the same pixels.
 * `to_probabilities` and `segment_input` are also called directly, without a model. Most error
 * cases compare the full text, so a change of wording in the loaders has to be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "infer/anomaly_backbone.h"
#include "infer/classifier.h"
#include "infer/detector.h"
#include "infer/segmenter.h"
#include "infer_fixtures.h"

namespace zorq::infer {
namespace {
namespace fs = std::filesystem;

// Returns a fixed text when nothing is thrown, so one string comparison catches both a missing
// error and a wrong one.
std::string error_of(auto&& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Reference in double precision. For {2, 1, 0} the exponentials are 7.389, 2.718 and 1, their sum
// is 11.107, and the first share is 0.665. The largest value is not subtracted first, so keep the
// inputs small enough for `exp`.
std::vector<double> softmax(std::vector<double> v) {
  double s = 0;
  for (double& x : v) s += (x = std::exp(x));
  for (double& x : v) x /= s;
  return v;
}

// The size check guards the indexing below. A failed ASSERT leaves only this helper; the calling
// test goes on.
void expect_near(const std::vector<float>& got, const std::vector<double>& want, double tol = 1e-5) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

TEST(Classifier, ProbabilitiesKeptOrSoftmaxed) {
  expect_near(to_probabilities(std::vector<float>{2, 1, 0}), {0.665241, 0.244728, 0.090031});
  // Already a distribution: unchanged.
  EXPECT_EQ(to_probabilities(std::vector<float>{0.2f, 0.3f, 0.5f}), (std::vector<float>{0.2f, 0.3f, 0.5f}));
  // The sum is 1.0005 and still passes as a distribution, while the next case sums to 1.1 and is
  // softmaxed. The tolerance lies between the two.
  EXPECT_EQ(to_probabilities(std::vector<float>{0.2f, 0.3f, 0.5005f}), (std::vector<float>{0.2f, 0.3f, 0.5005f}));
  // One value above 1: logits, though the sum is 1.
  expect_near(to_probabilities(std::vector<float>{1.2f, -0.1f, -0.1f}), softmax({1.2, -0.1, -0.1}));
  expect_near(to_probabilities(std::vector<float>{0.2f, 0.3f, 0.6f}), softmax({0.2, 0.3, 0.6}));
  // NaN is passed over for the maximum and stays NaN itself.
  const auto n = to_probabilities(std::vector<float>{std::nanf(""), 0.0f, -1.0f});
  EXPECT_TRUE(std::isnan(n[0]));
  // Any comparison with NaN is false, so this also shows that the NaN did not spread to the other
  // two values.
  EXPECT_GT(n[1], n[2]);
}

struct ModelsTest : ::testing::Test {
  zorq::test::TempDir dir;
  // Numbers the folders m0, m1 and so on, so one test can create several without overwriting an
  // earlier one.
  int n = 0;
  fs::path folder(const std::string& onnx, const std::string& json) {
    return test::model_folder(dir.path(), "m" + std::to_string(n++), onnx, json);
  }
};

TEST_F(ModelsTest, ClassifiesBatchesWithAndWithoutSoftmax) {
  const std::string json = test::meta_json("classifier", 8, R"(["r", "g", "b"])", R"(, "batch": "dynamic")");
  Classifier logits = load_classifier(folder("classifier_logits.onnx", json), DeviceChoice::cpu());
  Classifier probs = load_classifier(folder("classifier_softmax.onnx", json), DeviceChoice::cpu());
  EXPECT_EQ(logits.max_batch, 16u);
  // The sizes differ on purpose, as both must be scaled to the 8×8 input to share a batch. Solid
  // colours keep their plane means through the scaling: red gives p = (1, 0, 0) and logits (4, 1,
  // 2), blue gives (0, 1, 6).
  const Frame red = test::solid(30, 20, 255, 0, 0), blue = test::solid(5, 5, 0, 0, 255);
  const Frame* both[] = {&red, &blue};
  // Logits 4p + (0, 1, 2) with p the plane means.
  const auto a = classify_batch(logits, both);
  ASSERT_EQ(a.size(), 2u);
  expect_near(a[0], softmax({4, 1, 2}));
  expect_near(a[1], softmax({0, 1, 6}));
  // The model's own softmax is kept as it is (a second softmax would flatten it).
  const auto b = classify_batch(probs, both);
  expect_near(b[0], softmax({4, 1, 2}));
  expect_near(b[1], softmax({0, 1, 6}));
  expect_near(classify_frames(logits, blue), softmax({0, 1, 6}));
  EXPECT_TRUE(classify_batch(logits, {}).empty());
}

TEST_F(ModelsTest, ClassifierErrors) {
  // Two names for a model with three scores. Loading accepts this; the mismatch shows only when a
  // picture is run.
  const fs::path two = folder("classifier_logits.onnx", test::meta_json("classifier", 8, R"(["a", "b"])"));
  Classifier c = load_classifier(two, DeviceChoice::cpu());
  const Frame f = test::solid(4, 4, 1, 2, 3);
  EXPECT_EQ(error_of([&] { classify_frames(c, f); }),
            "the model returned [1, 3] for 1 picture; expected 1×2 (one score per class in model.json)");
  const Frame* pair[] = {&f, &f};
  // This model.json has no `batch` entry, so the maximum is 1.
  EXPECT_EQ(error_of([&] { classify_batch(c, pair); }), "batch of 2 exceeds this model's maximum of 1");

  const fs::path det = folder("", test::meta_json("rf-detr", 8, "[]"));
  EXPECT_EQ(error_of([&] { load_classifier(det, DeviceChoice::cpu()); }),
            det.string() + " is not an image classifier (family `rf-detr`)");
  for (const std::string& json :
       {test::meta_json("classifier", 0, R"(["a"])"), test::meta_json("classifier", 8, "[]")}) {
    const fs::path f2 = folder("classifier_logits.onnx", json);
    EXPECT_EQ(error_of([&] { load_classifier(f2, DeviceChoice::cpu()); }),
              (f2 / "model.json").string() + " has no `resolution` or `class_names`");
  }
}

// Every model kind with a picture input refuses, when it is opened, an input too large for
// memory: the text names the folder and the size, and no frame ever asks for the buffer.
TEST_F(ModelsTest, InputsTooLargeForMemoryAreRefusedWhenOpened) {
  // The size counts three planes of 4-byte floats: 8192 × 8192 × 12 bytes are 768 MiB.
  const auto too_large = [](const fs::path& f, int side, int mib) {
    return fmt::format("{} needs a {}\u00d7{} input ({} MiB per picture), more than the 256 MiB one picture may take; "
                       "export it at a smaller resolution",
                       f.string(), side, side, mib);
  };
  struct Case {
    const char* family;
    std::string extra;
    std::function<void(const fs::path&)> open;
  };
  const Case cases[] = {
      {"rf-detr", "", [](const fs::path& f) { load_detector(f, DeviceChoice::cpu()); }},
      {"classifier", "", [](const fs::path& f) { load_classifier(f, DeviceChoice::cpu()); }},
      {"anomaly-backbone", R"(, "dims": 4, "grid": [2, 2])", [](const fs::path& f) { load_backbone(f, DeviceChoice::cpu()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    const fs::path f = folder("", test::meta_json(c.family, 8192, R"(["a"])", c.extra));
    EXPECT_EQ(error_of([&] { c.open(f); }), too_large(f, 8192, 768));
  }
  // The largest side within the limit opens; one more does not.
  EXPECT_NO_THROW(load_detector(folder("detector.onnx", test::meta_json("rf-detr", 4729, R"(["a"])")), DeviceChoice::cpu()));
  // Side 4729 needs 268,361,292 bytes, just under the limit of 268,435,456, while 4730 needs
  // 268,474,800. That is barely over 256 MiB, and the text rounds up to 257 so that it does not
  // name the limit itself as too large.
  const fs::path over = folder("detector.onnx", test::meta_json("rf-detr", 4730, R"(["a"])"));
  EXPECT_EQ(error_of([&] { load_detector(over, DeviceChoice::cpu()); }), too_large(over, 4730, 257));
}

// The standard fixes the output of `std::mt19937` for a given seed, so each run sees the same
// picture.
Frame random_frame(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (auto& v : px) v = uint8_t(rng());
  return Frame::make("cam", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

TEST(SegmentInput, MirroredPaddingAndLuma) {
  ModelMeta m;
  // Zero mean and unit deviation leave the tensor holding plain pixel values divided by 255.
  m.mean = {0, 0, 0};
  m.std = {1, 1, 1};
  m.channels = 3;
  const Frame f = random_frame(100, 50, 3);
  std::vector<float> t(3 * 128 * 64);
  segment_input(m, f, 128, 64, t);
  auto px = [&](uint32_t x, uint32_t y, size_t c) { return float(f.bytes()[(size_t(y) * 100 + x) * 3 + c]) / 255.0f; };
  // The tensor stores whole planes one after another, while the frame interleaves its channels.
  auto at = [&](size_t c, uint32_t x, uint32_t y) { return t[c * 128 * 64 + size_t(y) * 128 + x]; };
  EXPECT_FLOAT_EQ(at(0, 100, 10), px(98, 10, 0));  // the first padded column copies column W − 2
  // Beyond the right edge, column x reads column 2(W − 1) − x, so the edge column itself is not
  // repeated: 198 − 127 = 71. Rows follow the same rule, 98 − 50 = 48.
  EXPECT_FLOAT_EQ(at(1, 127, 10), px(71, 10, 1));
  EXPECT_FLOAT_EQ(at(2, 5, 50), px(5, 48, 2));
  EXPECT_FLOAT_EQ(at(2, 99, 49), px(99, 49, 2));
  // A corner place is mirrored on both axes: column 198 − 101 = 97 and row 98 − 63 = 35.
  EXPECT_FLOAT_EQ(at(0, 101, 63), px(97, 35, 0));

  // A 1×1 picture: every padded place reads the one pixel. One channel: luma.
  std::vector<uint8_t> one = {10, 200, 30, 0};
  const Frame dot = Frame::make("cam", 0, 1, 1, 4, PixelFormat::Rgba8, own_pixels(one));
  m.channels = 1;
  m.mean = {0.5f, 0, 0};
  m.std = {0.5f, 1, 1};
  // Filled with a value the input cannot produce, so a place left unwritten shows up.
  std::vector<float> g(64, -9.0f);
  segment_input(m, dot, 8, 8, g);
  // Comes to 123.81 / 255 = 0.4855, which normalises to about −0.029. The alpha byte plays no
  // part, and only the first mean and deviation are used.
  const float luma = (0.299f * 10 + 0.587f * 200 + 0.114f * 30) / 255.0f;
  for (float v : g) EXPECT_NEAR(v, (luma - 0.5f) / 0.5f, 1e-6);
}

TEST_F(ModelsTest, SegmentsAtThePicturesOwnSize) {
  const Frame f = random_frame(100, 50, 7);
  struct Case {
    std::string onnx;
    int channels;
    int multiple;
  };
  // With multiple 32 the 100×50 picture is padded to 128×64 and the map must be cut back to
  // 100×50. With multiple 1 no padding is needed.
  for (const Case& c : {Case{"segmenter3.onnx", 3, 32}, Case{"segmenter1.onnx", 1, 0}, Case{"segmenter3.onnx", 3, 1}}) {
    const std::string extra = ", \"channels\": " + std::to_string(c.channels) + ", \"multiple\": " + std::to_string(c.multiple);
    Segmenter s = load_segmenter(folder(c.onnx, test::meta_json("segmentation", 0, "[]", extra)), DeviceChoice::automatic());
    EXPECT_EQ(s.session.provider, ExecutionProvider::Cpu);
    EXPECT_EQ(s.session.fallbacks.size(), 1u);  // CUDA only: never TensorRT
    const ProbabilityMap map = segment_frame(s, f);
    ASSERT_EQ(map.classes, 2u);
    EXPECT_EQ(map.width, 100u);
    EXPECT_EQ(map.height, 50u);
    ASSERT_EQ(map.values.size(), 2u * 100 * 50);
    // Keeps the largest deviation over both planes, so a broken model reports one failure instead
    // of up to 10,000.
    double worst = 0;
    for (uint32_t y = 0; y < 50; ++y)
      for (uint32_t x = 0; x < 100; ++x) {
        const uint8_t* p = &f.bytes()[(size_t(y) * 100 + x) * 3];
        const double luma = (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0;
        const double want0 = c.channels == 3 ? p[0] / 255.0 : luma;
        // Twice the luma can exceed 1, so this also shows that the model's values are passed on
        // without clipping or a softmax.
        const double want1 = c.channels == 3 ? p[2] / 255.0 : 2 * luma;
        worst = std::max({worst, std::abs(map.plane(0)[y * 100 + x] - want0), std::abs(map.plane(1)[y * 100 + x] - want1)});
      }
    EXPECT_LT(worst, 1e-5) << c.onnx << " multiple " << c.multiple;
  }
}

TEST_F(ModelsTest, SegmenterErrors) {
  auto json = [](const std::string& extra) { return test::meta_json("segmentation", 0, "[]", extra); };
  const fs::path two = folder("segmenter3.onnx", json(R"(, "channels": 2)"));
  EXPECT_EQ(error_of([&] { load_segmenter(two, DeviceChoice::cpu()); }),
            two.string() + " takes 2 colour channels; 1 or 3 are supported");
  const fs::path cls = folder("segmenter3.onnx", test::meta_json("classifier", 0, "[]"));
  EXPECT_EQ(error_of([&] { load_segmenter(cls, DeviceChoice::cpu()); }),
            cls.string() + " is not a segmentation model (family `classifier`)");
  // The number is 2^63 + 1, too large for a signed 64-bit integer, and must meet the limit instead
  // of wrapping to a negative multiple.
  const fs::path huge = folder("segmenter3.onnx", json(R"(, "multiple": 9223372036854775809)"));
  EXPECT_NE(error_of([&] { load_segmenter(huge, DeviceChoice::cpu()); }).find("at most 4096 is supported"),
            std::string::npos);

  Segmenter flat = load_segmenter(folder("segmenter_flat.onnx", json(R"(, "multiple": 32)")), DeviceChoice::cpu());
  const Frame f = test::solid(100, 50, 1, 2, 3);
  // 24576 is 3 × 64 × 128: the number of values is a whole count of planes, so the shape has to be
  // checked and not just the size.
  EXPECT_EQ(error_of([&] { segment_frame(flat, f); }),
            "the model returned [1, 24576] for a 128×64 input; expected 1×classes×64×128");
  // Tensor shape and model disagree (3 planes fed to a 1-plane model): the runtime's error.
  Segmenter wrong = load_segmenter(folder("segmenter1.onnx", json("")), DeviceChoice::cpu());
  // The wording belongs to the runtime, so only the presence of an error is checked.
  EXPECT_NE(error_of([&] { segment_frame(wrong, f); }), "<no error>");
  ProbabilityMap empty;
  // A map without classes has no plane 0. Asking for one is a mistake of the caller, hence Bug and
  // not Error.
  EXPECT_THROW(empty.plane(0), Bug);
}

}  // namespace
}  // namespace zorq::infer
