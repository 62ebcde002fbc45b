/*
 * Tests the way from a picture to an anomaly score, first in single steps and then as a whole.
 * Smoothing, regions, product choice and the pooled embedding are checked on small inputs worked
 * out by hand. The AnomalyNetworks tests run the backbone and the patch scorer from a fixture
 * folder against a formula, fresh runs and a brute-force search. The runtime tests check which
 * products may be loaded together and with which backbone, and the last test trains a model and
 * scores a good and a marked picture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "anomaly/scoring.h"
#include "anomaly_fixtures.h"
#include "core/pool.h"
#include "infer/infer_fixtures.h"

namespace zorq::anomaly {
namespace {

namespace fs = std::filesystem;
using test::backbone_folder;
using test::kDims;
using test::kGrid;
using zorq::test::TempDir;

// Gives back the text of the exception, or an empty string when f doesn't throw, so a missing
// refusal shows up as a wrong message.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(AnomalySmoothing, FollowsTheWeightsAndTheScale) {
  struct Case {
    std::vector<float> d;
    std::array<uint64_t, 2> grid;
    float threshold;
    std::vector<float> cells;
    float raw;
  };
  // The inputs are squared distances, so the root is taken first: 9 gives 3. A cell then counts
  // twice and each neighbour once, corners included, divided by the weights that lie inside the
  // grid. For {4, 0, 0, 0} that is 2 × 2/5 = 4/5 in the first cell and 2 × 1/5 = 2/5 in the
  // others. Negative and NaN inputs count as 0.
  const std::vector<Case> cases = {
      {{9.0f}, {1, 1}, 6.0f, {0.25f}, 3.0f},
      {{4, 0, 0, 0}, {2, 2}, 0.8f, {0.5f, 0.25f, 0.25f, 0.25f}, 0.8f},  // 4/5, 2/5, 2/5, 2/5
      {{4, 0}, {1, 2}, 1.0f, {2.0f / 3.0f, 1.0f / 3.0f}, 4.0f / 3.0f},
      {{-1, -4, NAN, -0.5f}, {2, 2}, 1.0f, {0, 0, 0, 0}, 0.0f},
      {{1e-10f, 0, 0, 0}, {2, 2}, 0.0f, {1.0f, 1.0f, 1.0f, 1.0f}, 4e-6f},  // threshold 0 counts as 1e-6
      {{}, {0, 3}, 1.0f, {}, 0.0f},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ScoreGrid g = smooth_score_grid(c.d, c.grid, c.threshold);
    ASSERT_EQ(g.cells.size(), c.cells.size()) << i;
    for (size_t k = 0; k < c.cells.size(); ++k) EXPECT_NEAR(g.cells[k], c.cells[k], 1e-6) << i << " cell " << k;
    EXPECT_NEAR(g.raw, c.raw, 1e-6f) << i;
    // The score puts the threshold at 0.5 and stops at 1. In the first case 0.5 × 3 / 6 is 0.25,
    // and in the case with threshold 0 the value 2 is cut to 1.
    EXPECT_NEAR(g.score, std::min(0.5f * c.raw / std::max(c.threshold, 1e-6f), 1.0f), 1e-6f) << i;
    EXPECT_EQ(g.grid, c.grid);
  }
}

// Sets only the cells and the grid, which is enough for finding regions; raw and score keep their
// defaults.
ScoreGrid grid_of(std::vector<float> cells, uint64_t rows, uint64_t cols) {
  ScoreGrid g;
  g.cells = std::move(cells);
  g.grid = {rows, cols};
  return g;
}

TEST(AnomalyRegions, GroupsFourConnectedCellsHighestFirst) {
  // Row-major 3 × 4: an L of 0.6/0.7 on the left, a corner-touching single cell, one at 0.5.
  const ScoreGrid g = grid_of({0.6f, 0.0f, 0.0f, 0.5f,
                               0.7f, 0.0f, 0.0f, 0.0f,
                               0.6f, 0.6f, 0.0f, 0.0f}, 3, 4);
  // A cell is 400 / 4 = 100 pixels wide and 300 / 3 = 100 high. The L covers columns 0 and 1 and
  // all three rows, so its box is 200 × 300 and its score is its highest cell, 0.7. The cell of
  // exactly 0.5 is found too, so the border itself counts as anomalous.
  auto regions = anomaly_regions(g, 0.5f, 400, 300);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(*regions[0].label, "anomaly");
  EXPECT_FLOAT_EQ(regions[0].score, 0.7f);
  EXPECT_EQ((std::array{regions[0].x1, regions[0].y1, regions[0].x2, regions[0].y2}), (std::array{0.f, 0.f, 200.f, 300.f}));
  EXPECT_EQ((std::array{regions[1].x1, regions[1].y1, regions[1].x2, regions[1].y2}), (std::array{300.f, 0.f, 400.f, 100.f}));
  EXPECT_FALSE(regions[0].track_id);

  const ScoreGrid diagonal = grid_of({0.9f, 0.0f, 0.0f, 0.9f}, 2, 2);
  regions = anomaly_regions(diagonal, 0.5f, 10, 10);
  ASSERT_EQ(regions.size(), 2u);  // corners do not join; equal scores keep raster order
  EXPECT_EQ(regions[0].x1, 0.f);
  EXPECT_EQ(regions[1].x1, 5.f);

  EXPECT_TRUE(anomaly_regions(diagonal, 1.01f, 10, 10).empty());
  // With a border of 0 every cell belongs to the one region. The cells are 10 / 3 pixels wide, so
  // the box edges needn't be whole pixels.
  regions = anomaly_regions(grid_of({0.1f, 0.3f, 0.2f}, 1, 3), 0.0f, 10, 7);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_FLOAT_EQ(regions[0].score, 0.3f);
  EXPECT_FLOAT_EQ(regions[0].x2, 3 * (10.f / 3.f));
  EXPECT_FLOAT_EQ(regions[0].y2, 7.f);
}

TEST(AnomalyProductChoice, PicksTheNearestWithinItsRadius) {
  auto product = [](std::string name, std::vector<float> prints, float radius) {
    AnomalyProduct p{std::move(name), {}};
    // The count must be taken before prints is moved from on the next line. Rows have 2 values, so
    // 3 values make one row.
    p.model.info.fingerprints = Fingerprints{prints.size() / 2, radius};
    p.model.fingerprints = std::move(prints);
    return p;
  };
  const std::vector<float> e = {1.0f, 0.0f};
  // 1 − cos: product a at 0.5 (60°), radius 0.5 → exactly 1; b the same → tie keeps a.
  std::vector<AnomalyProduct> set;
  set.push_back(product("a", {0.5f, 0.8660254f}, 0.5f));
  set.push_back(product("b", {0.5f, -0.8660254f, 0.5f}, 0.5f));  // trailing half row ignored
  // The distance is 1 − cos divided by the product's radius, so 1 means right on the edge. Here it
  // is 0.5 / 0.5 for both products.
  NoProduct n = nearest_product(set, e, 2);
  EXPECT_EQ(n.nearest, 0u);
  EXPECT_NEAR(n.distance, 1.0f, 1e-6f);
  // Now b is at 0.5 / 0.49 ≈ 1.02 and a at 0.5 / 0.48 ≈ 1.04. Both lie outside their radius, and
  // the nearer one is still reported, with a distance above 1.
  set[1].model.info.fingerprints->radius = 0.49f;
  set[0].model.info.fingerprints->radius = 0.48f;
  n = nearest_product(set, e, 2);
  EXPECT_EQ(n.nearest, 1u);
  EXPECT_GT(n.distance, 1.0f);
  set[0].model.info.fingerprints.reset();
  set[1].model.info.fingerprints.reset();
  // Without any fingerprints there is nothing to measure against: the distance stays infinite and
  // the index stays 0.
  n = nearest_product(set, e, 2);
  EXPECT_EQ(n.nearest, 0u);
  EXPECT_TRUE(std::isinf(n.distance));
}

TEST(AnomalyEmbedding, IsUnitLengthOrZero) {
  // The rows add up to (4, 4), which scaled to length 1 gives 0.7071 for each value.
  const auto e = pooled_embedding(std::vector<float>{3, 0, 1, 4, 2}, 2);  // rows (3,0),(1,4); 2 dropped
  EXPECT_NEAR(e[0], 0.70711f, 1e-4f);
  EXPECT_NEAR(e[0] * e[0] + e[1] * e[1], 1.0f, 1e-6f);
  // A zero vector has no direction, so it must stay zero instead of being divided by its length of
  // 0.
  EXPECT_EQ(pooled_embedding(std::vector<float>(6, 0.0f), 3), std::vector<float>(3, 0.0f));
}

// folder holds the networks that the backbone, the scorer and the runtime are loaded from. Its
// initialiser uses dir, so dir has to be declared first.
class AnomalyNetworks : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path folder = backbone_folder(dir.path());
};

TEST_F(AnomalyNetworks, BackboneGivesPatchMajorFeaturesOfEachCell) {
  infer::FeatureBackbone b = infer::load_backbone(folder, infer::DeviceChoice::cpu());
  EXPECT_EQ(b.dims, kDims);
  // Left half red, right half blue: patch (r, c) feature k = mean of plane k % 3 × (1 + k / 3) − 0.1 k.
  std::vector<uint8_t> px(64 * 64 * 3, 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) px[size_t(y * 64 + x) * 3 + (x < 32 ? 0 : 2)] = 255;
  const Frame f = Frame::make("t", 0, 64, 64, 64 * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
  const auto feats = infer::backbone_features(b, f);
  ASSERT_EQ(feats.size(), kDims * kGrid * kGrid);
  for (size_t p = 0; p < kGrid * kGrid; ++p)
    for (size_t k = 0; k < kDims; ++k) {
      // The values of one patch lie next to each other, and p % kGrid is the patch's column;
      // columns 0 and 1 are the red half. In the blue half feature 5 reads plane 2, and with the
      // whole-number division 5 / 3 = 1 it is 1 × 2 − 0.5 = 1.5. In the red half it is −0.5.
      const bool left = p % kGrid < 2;
      const float plane = (k % 3 == 0 && left) || (k % 3 == 2 && !left) ? 1.0f : 0.0f;
      EXPECT_NEAR(feats[p * kDims + k], plane * float(1 + k / 3) - 0.1f * float(k), 1e-4f) << p << " " << k;
    }
}

// Every run rewrites the backbone's kept buffers: each frame, at the model's own size
// (preprocessed on the calling thread) or larger, gives what a fresh backbone gives it.
TEST_F(AnomalyNetworks, BackboneGivesTheSameFeaturesOnEveryRun) {
  // A fixed pattern instead of random values, so the same size and seed give the same pixels on
  // every run.
  auto textured = [](uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 37 + i / 97 + seed * 11) % 251);
    return Frame::make("t", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
  };
  const Frame frames[] = {textured(32, 32, 1), test::part_picture(200, 40, 90, 5, true), textured(32, 32, 2),
                          textured(300, 200, 3)};
  std::vector<std::vector<float>> first;
  for (const Frame& f : frames) {
    // Each reference comes from a backbone that has run no other frame, so nothing from an earlier
    // run can be in it.
    infer::FeatureBackbone fresh = infer::load_backbone(folder, infer::DeviceChoice::cpu());
    first.push_back(infer::backbone_features(fresh, f));
  }
  for (size_t threads : {1, 8}) {
    ComputeThreadLimit limit(threads);
    infer::FeatureBackbone b = infer::load_backbone(folder, infer::DeviceChoice::cpu());
    // Frames 1 and 0 come round again after frames of other sizes, so values left over from
    // another frame would show up here.
    for (size_t k : {0, 1, 2, 3, 1, 0}) {
      // The span is only a view, so it has to be compared before the next run rewrites the
      // buffers.
      const std::span<const float> got = infer::run_backbone(b, frames[k]);
      ASSERT_EQ(got.size(), first[k].size());
      // The comparison is byte for byte, without tolerance, so the number of threads may not
      // change even the last bit.
      EXPECT_EQ(std::memcmp(got.data(), first[k].data(), got.size() * 4), 0) << "frame " << k << " threads " << threads;
    }
  }
}

TEST_F(AnomalyNetworks, RefusesFoldersThatAreNoBackboneOrDoNotMatchItsOutput) {
  // This model.json claims a grid of 4 × 3 = 12 patches while the network gives 4 × 4. Loading
  // still succeeds, because the mismatch only shows in the output of a run. The second run must
  // refuse it just like the first.
  const fs::path wrong = backbone_folder(dir.path(), "wrong", 3);
  infer::FeatureBackbone b = infer::load_backbone(wrong, infer::DeviceChoice::cpu());
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(error_of([&] { infer::backbone_features(b, test::part_picture(1, 2, 3, 0)); }),
              "backbone output [1, 8, 4, 4] does not match model.json (8 values × 12 patches)");
  zorq::test::write_file(wrong / "model.json", "{\"family\": \"classifier\", \"variant\": \"\", \"resolution\": 32, "
                                               "\"mean\": [0,0,0], \"std\": [1,1,1], \"class_names\": []}");
  EXPECT_EQ(error_of([&] { infer::load_backbone(wrong, infer::DeviceChoice::cpu()); }),
            wrong.string() + " is not a feature backbone (family `classifier`)");
  // dims is present and only grid is missing; the message names both in either case.
  zorq::test::write_file(wrong / "model.json", "{\"family\": \"anomaly-backbone\", \"variant\": \"\", \"resolution\": 32, "
                                               "\"mean\": [0,0,0], \"std\": [1,1,1], \"class_names\": [], \"dims\": 8}");
  EXPECT_EQ(error_of([&] { infer::load_backbone(wrong, infer::DeviceChoice::cpu()); }),
            (wrong / "model.json").string() + " has no `dims` or `grid`");
}

TEST_F(AnomalyNetworks, ScorerEqualsBruteForceNearestNeighbour) {
  infer::PatchScorer s = [&] {
    // A scorer asked for TensorRT is built for CUDA (which the fake lets through onto the CPU).
    infer::test::FakeProviders fake;
    fake.cuda_ok = true;
    // The seam only has to last while the scorer is loaded. It ends with the lambda, and the
    // scorer is used after that.
    infer::ScopedProviderSeam seam(fake);
    infer::PatchScorer scorer = infer::load_scorer(folder, infer::DeviceChoice::tensorrt(infer::Precision::Fp16));
    EXPECT_EQ(scorer.provider, infer::ExecutionProvider::Cuda);
    return scorer;
  }();
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  // The shapes are queries, bank rows and dims. They start with a single value and go on to sizes
  // that differ from each other, so swapped axes would give wrong results.
  for (const auto [q, b, d] : {std::array<size_t, 3>{1, 1, 1}, {5, 3, 2}, {40, 17, 8}, {64, 200, 33}}) {
    std::vector<float> queries(q * d), bank(b * d);
    for (float& v : queries) v = normal(rng);
    for (float& v : bank) v = normal(rng);
    const auto got = infer::run_patch_scorer(s, queries, bank, d);
    ASSERT_EQ(got.size(), q);
    for (size_t i = 0; i < q; ++i) {
      // The reference is the smallest squared distance, without a root, summed in double so that
      // its own rounding stays far below the tolerance. That tolerance grows with the distance,
      // because float error does too.
      double best = INFINITY;
      for (size_t r = 0; r < b; ++r) {
        double sum = 0;
        for (size_t k = 0; k < d; ++k) sum += std::pow(double(queries[i * d + k]) - bank[r * d + k], 2);
        best = std::min(best, sum);
      }
      EXPECT_NEAR(got[i], best, 1e-4 * (1 + best)) << q << "x" << b << "x" << d << " query " << i;
      EXPECT_GE(got[i], 0.0f);
    }
  }
  const std::vector<float> bank = {1, 2};
  // One value with 2 dims is less than a whole row, so it counts as no queries at all. Zero dims
  // get the same message instead of a division by 0.
  EXPECT_EQ(error_of([&] { infer::run_patch_scorer(s, std::vector<float>{1}, bank, 2); }), "empty queries or memory bank");
  EXPECT_EQ(error_of([&] { infer::run_patch_scorer(s, bank, {}, 2); }), "empty queries or memory bank");
  EXPECT_EQ(error_of([&] { infer::run_patch_scorer(s, bank, bank, 0); }), "empty queries or memory bank");
  // 5 values would be two and a half rows. Leftover values are refused here, not dropped as in the
  // pooled embedding.
  EXPECT_NE(error_of([&] { infer::run_patch_scorer(s, std::vector<float>(5, 1.0f), bank, 2); }).find("(4 elements)"),
            std::string::npos);
}

TEST_F(AnomalyNetworks, RuntimeRefusesProductsThatDoNotFit) {
  auto product = [](std::string name, uint64_t cols, bool prints) {
    AnomalyProduct p{std::move(name), {}};
    p.model.info.dims = kDims;
    p.model.info.grid = {kGrid, cols};
    // The count of 0 is enough here, since the check only asks whether a product has fingerprints.
    if (prints) p.model.info.fingerprints = Fingerprints{0, 1};
    return p;
  };
  const auto cpu = infer::DeviceChoice::cpu();
  EXPECT_EQ(error_of([&] { load_anomaly_runtime({}, folder, cpu); }), "the product set has no products");
  EXPECT_EQ(error_of([&] { load_anomaly_runtime({product("", 3, false)}, folder, cpu); }),
            "the model was trained with a different backbone than " + folder.string() + "; train it again");
  EXPECT_EQ(error_of([&] { load_anomaly_runtime({product("a", 4, true), product("b", 4, false)}, folder, cpu); }),
            "product b was trained by an older ZORQ and can't be told apart from the others; train it again");
  // A single product without fingerprints is accepted, as there is no other product to tell it
  // apart from.
  AnomalyRuntime rt = load_anomaly_runtime({product("", 4, false)}, folder, cpu);
  EXPECT_EQ(feature_summary_text(rt), "features on CPU, matching on CPU");
}

// Models trained on the backbones the studio once shipped must never be scored with the features
// of the built-in folder: the random ResNet-18 stages (384 values on a 28 × 28 grid) and the
// ImageNet-trained stages at 224 px (336 values on a 28 × 28 grid).
TEST(BuiltinAnomalyBackbone, RefusesModelsOfTheFormerBackbones) {
  const fs::path builtin = fs::path(ZORQ_BINARY_DIR) / "models" / "anomaly-resnet18";
  struct Former {
    const char* name;
    uint64_t dims;
  };
  for (const Former& f : {Former{"random stages", 384}, Former{"224 px stages", 336}}) {
    // Only dims and grid are set, because the refusal depends on them and comes before a bank is
    // needed.
    AnomalyProduct former{"", {}};
    former.model.info.dims = f.dims;
    former.model.info.grid = {28, 28};
    EXPECT_EQ(error_of([&] { load_anomaly_runtime({former}, builtin, infer::DeviceChoice::cpu()); }),
              "the model was trained with a different backbone than " + builtin.string() + "; train it again")
        << f.name;
  }
}

TEST_F(AnomalyNetworks, ScoresABlotAboveTheBorderAndGoodPartsBelow) {
  infer::FeatureBackbone b = infer::load_backbone(folder, infer::DeviceChoice::cpu());
  std::vector<Frame> good;
  // Seeds 0 to 3 and 99 go into the training, while 50 and 51 are used for scoring only, so
  // neither scored picture was seen before.
  for (uint64_t i = 0; i < 4; ++i) good.push_back(test::part_picture(128, 128, 128, i));
  AnomalyModel m = test::train_simple(b, good, test::part_picture(128, 128, 128, 99), "backbone");
  std::vector<AnomalyProduct> products;
  products.push_back({"", std::move(m)});
  AnomalyRuntime rt = load_anomaly_runtime(std::move(products), folder, infer::DeviceChoice::cpu());
  // std::get throws if the result is anything but Scored, so a picture that fits no product fails
  // the test here.
  const auto good_score = std::get<Scored>(score_anomaly_picture(rt, test::part_picture(128, 128, 128, 50)));
  EXPECT_LT(good_score.grid.score, 0.5f);
  const auto bad = std::get<Scored>(score_anomaly_picture(rt, test::part_picture(128, 128, 128, 51, true, 16, 32)));
  // An exact comparison works because scores are cut off at 1, which the blot exceeds.
  EXPECT_EQ(bad.grid.score, 1.0f);
  // Cells are 64 / 4 = 16 pixels wide, so the marked cell spans 16 to 32 across and 32 to 48 down.
  // Smoothing lifts the neighbours as well, so the region may be larger, and the checks only ask
  // that it contains that cell.
  const auto regions = anomaly_regions(bad.grid, 0.5f, 64, 64);
  ASSERT_FALSE(regions.empty());
  // The blot covers cell (row 2, column 1) of the 4 × 4 grid.
  EXPECT_LE(regions[0].x1, 16.f);
  EXPECT_GE(regions[0].x2, 32.f);
  EXPECT_LE(regions[0].y1, 32.f);
  EXPECT_GE(regions[0].y2, 48.f);
}

}  // namespace
}  // namespace zorq::anomaly
