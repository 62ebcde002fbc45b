/*
 * Checks fit_pixel_forest, which grows a random forest from a matrix of pixel features with one
 * label per pixel. Synthetic disc pictures supply the larger data sets: disc_pixels turns a
 * picture into feature rows, and predict_rows turns such rows back into planes so that the fitted
 * trees can score them. The tests cover refused input, tiny hand-made cases, equal results under
 * different thread limits, stopping through the progress callback, and held-back quality beside a
 * Python script fed the same data. Seeds are fixed because some tests compare whole trees for
 * equality.
 */
#include "classifiers/forest_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classifier_fixtures.h"
#include "classifiers/pixel_features.h"
#include "core/error.h"
#include "core/pool.h"
#include "support/test_util.h"

namespace zorq::classifiers {
namespace {

// Pixels of a noisy picture of discs, every `step`-th pixel of the rows [y0, y1).
struct Pixels {
  // Row-major: feature f of pixel r sits at r * features + f and labels[r] belongs to the same
  // row, so matrix.size() must equal labels.size() * features.
  std::vector<float> matrix;
  std::vector<uint8_t> labels;
  size_t features = 0;
};

Pixels disc_pixels(uint32_t seed, size_t step) {
  constexpr uint32_t w = 160, h = 120;
  std::vector<uint8_t> truth;
  const auto rgb = test::disc_picture(w, h, seed, &truth, 60.f);
  const auto stack = forest_feature_stack(std::vector<float>{0.7f, 1.6f, 3.5f}, forest_input_planes(rgb, w, h, w * 3, 3, false));
  Pixels p;
  p.features = stack.size();
  // Sampling runs over the flat pixel index: 160 x 120 gives 19200 pixels, so step 3 keeps 6400
  // rows.
  for (size_t i = 0; i < size_t(w) * h; i += step) {
    for (const auto& plane : stack) p.matrix.push_back(plane[i]);
    p.labels.push_back(truth[i]);
  }
  return p;
}

double f1_of(const std::vector<float>& prob, const std::vector<uint8_t>& truth) {
  double tp = 0, fp = 0, fn = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    const bool p = prob[i] >= 0.5f;
    tp += p && truth[i];
    fp += p && !truth[i];
    fn += !p && truth[i];
  }
  // The floor of 1 prevents 0 / 0: with no positives predicted or present the score is 0. For tp
  // 3, fp 1, fn 1 it is 6 / 8 = 0.75.
  return 2 * tp / std::max(2 * tp + fp + fn, 1.0);
}

std::vector<float> predict_rows(const ForestFit& fit, const Pixels& p) {
  std::vector<FloatPlane> planes(p.features, FloatPlane(p.labels.size()));
  for (size_t r = 0; r < p.labels.size(); ++r)
    for (size_t f = 0; f < p.features; ++f) planes[f][r] = p.matrix[r * p.features + f];
  return forest_predict_planes(fit.trees, planes, p.labels.size());
}

TEST(ForestFit, SplitMix64Draws) {
  // The generator's published first outputs from state 0.
  SplitMix64 g{0};
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFull);
  // A second draw shows that next() advances the state, which one correct value could not.
  EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ull);
}

TEST(ForestFit, RefusesEmptyOrWrongSizedMatrices) {
  const std::vector<float> m{1, 2, 3};
  const std::vector<uint8_t> one{1};
  struct Case {
    std::span<const float> matrix;
    std::span<const uint8_t> labels;
    size_t features;
    std::string error;
  };
  const std::vector<float> wide(65535, 0.f);
  // Three values cannot fill one row of two features, and this shares the message for empty input.
  // The wide row has a matching size, so its feature count is what gets refused.
  for (const Case& c : {Case{{}, {}, 3, "no training pixels"}, Case{m, one, 2, "no training pixels"},
                        Case{wide, one, 65535, "too many features"}}) {
    try {
      fit_pixel_forest(c.matrix, c.labels, c.features, {}, {});
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(ForestFit, SmallCasesFollowTheRules) {
  // One feature, labels split at 5: a depth-1 tree splits once at a cut value, equal values left.
  std::vector<float> x;
  std::vector<uint8_t> y;
  for (int i = 0; i < 10; ++i) {
    x.push_back(float(i));
    y.push_back(i >= 5);
  }
  // The parameters are trees, depth, min_leaf and seed, in that order.
  const ForestFit fit = fit_pixel_forest(x, y, 1, {1, 1, 1, 3}, {});
  ASSERT_EQ(fit.trees.size(), 1u);
  const ForestTree& t = fit.trees[0];
  ASSERT_LE(t.size(), 3u);
  // With one feature, any split gives it the whole importance; a lone root has no split, and the
  // result must be 0 rather than 0 / 0.
  EXPECT_EQ(fit.importance, std::vector<double>{t.size() == 3 ? 1.0 : 0.0});
  for (const ForestNode& n : t) {
    if (n.is_leaf()) {
      EXPECT_TRUE(n.value >= 0.f && n.value <= 1.f);
    }
  }

  // A constant feature never splits; min_leaf 5 on 9 samples tries nothing.
  const std::vector<float> flat(9, 2.f);
  const std::vector<uint8_t> mixed{0, 1, 0, 1, 0, 1, 0, 1, 1};
  const ForestFit none = fit_pixel_forest(flat, mixed, 1, {4, 5, 1, 0}, {});
  for (const auto& tree : none.trees) EXPECT_EQ(tree.size(), 1u);
  EXPECT_EQ(none.importance, std::vector<double>{0.0});
  const std::vector<float> ramp{0, 1, 2, 3, 4, 5, 6, 7, 8};
  // With 9 samples any cut leaves a side of at most 4, below the 5 required. Reading the member
  // straight off the returned temporary keeps the whole result alive for the loop.
  for (const auto& tree : fit_pixel_forest(ramp, mixed, 1, {4, 5, 5, 0}, {}).trees) EXPECT_EQ(tree.size(), 1u);
}

TEST(ForestFit, SameForestFromOneOrManyThreads) {
  const Pixels p = disc_pixels(11, 3);
  const ForestParams params{10, 8, 2, 42};
  size_t calls_many = 0, calls_one = 0;
  const ForestFit many = fit_pixel_forest(p.matrix, p.labels, p.features, params, [&](size_t) { return ++calls_many > 0; });
  ComputeThreadLimit limit(1);
  const ForestFit one = fit_pixel_forest(p.matrix, p.labels, p.features, params, [&](size_t) { return ++calls_one > 0; });
  EXPECT_EQ(one.trees, many.trees);
  EXPECT_EQ(one.importance, many.importance);
  // With a limit of one thread the callback runs once per tree. calls_many is not checked, as
  // batch size follows the thread limit.
  EXPECT_EQ(calls_one, 10u);
  double total = 0;
  for (double v : one.importance) total += v;
  EXPECT_NEAR(total, 1.0, 1e-12);
}

TEST(ForestFit, StopKeepsTheFinishedBatch) {
  const Pixels p = disc_pixels(5, 7);
  ComputeThreadLimit limit(2);  // batches of two trees
  std::vector<size_t> seen;
  const ForestFit fit = fit_pixel_forest(p.matrix, p.labels, p.features, {7, 6, 1, 1}, [&](size_t grown) {
    seen.push_back(grown);
    // Returning false ends growth after the batch just reported: 2 < 4 goes on, 4 < 4 stops,
    // leaving 4 of 7 trees.
    return grown < 4;
  });
  EXPECT_EQ(seen, (std::vector<size_t>{2, 4}));
  ASSERT_EQ(fit.trees.size(), 4u);
  const ForestFit full = fit_pixel_forest(p.matrix, p.labels, p.features, {7, 6, 1, 1}, {});
  ASSERT_EQ(full.trees.size(), 7u);
  // Stopping early must yield a prefix of the full forest, so a tree may depend on the seed and
  // its index but not on how many follow.
  for (size_t t = 0; t < 4; ++t) EXPECT_EQ(fit.trees[t], full.trees[t]);
}

// Held-back F1 beside scikit-learn's random forest with the same depth, leaf size and number
// of features tried per split.
TEST(ForestFit, HeldBackF1LikeScikitLearn) {
  const Pixels train = disc_pixels(21, 2);
  const Pixels test_px = disc_pixels(22, 2);
  const ForestParams params{40, 10, 3, 7};
  const ForestFit fit = fit_pixel_forest(train.matrix, train.labels, train.features, params, {});
  const double ours = f1_of(predict_rows(fit, test_px), test_px.labels);

  test::TempDir dir;
  test::dump_values<float>(dir / "train.f32", train.matrix);
  test::dump_values<uint8_t>(dir / "train.u8", train.labels);
  test::dump_values<float>(dir / "test.f32", test_px.matrix);
  test::dump_values<uint8_t>(dir / "test.u8", test_px.labels);
  // Trees, depth and min_leaf repeat `params` by hand; change both together or the comparison
  // stops being like for like.
  test::write_file(dir / "meta.json", "{\"features\": " + std::to_string(train.features) +
                                          ", \"trees\": 40, \"depth\": 10, \"min_leaf\": 3, \"max_features\": 4}");
  std::string out;
  const std::string script = std::string(ZORQ_SOURCE_DIR) + "/tests/classifiers/forest_oracle.py";
  ASSERT_EQ(test::run_program({test::system_python(), script, "forest", dir.path().string()}, &out), 0) << out;
  ASSERT_EQ(out.rfind("f1 ", 0), 0u) << out;
  const double theirs = std::stod(out.substr(3));
  EXPECT_GT(theirs, 0.5) << "the fixture should be learnable";
  // The two forests draw different random numbers, so their scores can only be close, not equal.
  EXPECT_NEAR(ours, theirs, 0.03) << "ours " << ours << ", scikit-learn " << theirs;
}

}  // namespace
}  // namespace zorq::classifiers
