/*
 * Runs the heatmap check end to end on small generated datasets in two folder layouts, after
 * testing its mask search, heat map scaling and thinning alone. CheckedDataset owns the temporary
 * folder, the collected progress events and the cancel flag; its model method trains and saves a
 * model, and check scans a dataset and runs the check with that model. Good pictures are plain and
 * bad ones carry a dark square whose exact place blot_mask repeats, so the metrics have a known
 * truth.
 */
#include "anomaly/heatmap_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "anomaly/product_set.h"
#include "anomaly/scoring.h"
#include "anomaly/training.h"
#include "anomaly_fixtures.h"
#include "datasets/layouts.h"
#include "media/pictures.h"

namespace zorq::anomaly {
namespace {

namespace fs = std::filesystem;
using test::part_picture;
using test::write_png;
using zorq::test::TempDir;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  zorq::test::write_file(p, "x");
}

// White where part_picture paints its blot, black elsewhere.
Frame blot_mask(uint32_t bx, uint32_t by) {
  // bx and by may be at most 48, so that the 16-pixel square ends within the 64 pixels.
  std::vector<uint8_t> px(64 * 64 * 3, 0);
  for (uint32_t y = by; y < by + 16; ++y)
    for (uint32_t x = bx; x < bx + 16; ++x)
      for (int c = 0; c < 3; ++c) px[(size_t(y) * 64 + x) * 3 + size_t(c)] = 255;
  return Frame::make("mask", 0, 64, 64, 64 * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

TEST(HeatmapCheck, FindsMasksInBothPublicLayouts) {
  TempDir dir;
  const fs::path mvtec = dir / "bottle" / "test" / "broken_large" / "000.png";
  touch(dir / "bottle" / "ground_truth" / "broken_large" / "000_mask.png");
  const fs::path visa = dir / "candle" / "Data" / "Images" / "Anomaly" / "000.JPG";
  touch(dir / "candle" / "Data" / "Masks" / "Anomaly" / "000.png");
  // Just the last ending is dropped: the stem is a.b, not a.
  const fs::path dotted = dir / "x" / "images" / "a.b.png";
  touch(dir / "x" / "masks" / "a.b.png");
  fs::create_directories(dir / "y" / "Masks" / "p.png");  // a folder is no mask
  touch(dir / "y" / "mask" / "p.bmp");
  // None of these pictures exist on disk: the search works from the path and needs the mask file
  // alone. The mask may have another ending than the picture (000.JPG finds 000.png), and folder
  // names match in any case.
  EXPECT_EQ(find_defect_mask(mvtec), dir / "bottle" / "ground_truth" / "broken_large" / "000_mask.png");
  EXPECT_EQ(find_defect_mask(visa), dir / "candle" / "Data" / "Masks" / "Anomaly" / "000.png");
  EXPECT_EQ(find_defect_mask(dotted), dir / "x" / "masks" / "a.b.png");
  EXPECT_EQ(find_defect_mask(dir / "y" / "IMAGES" / "p.png"), dir / "y" / "mask" / "p.bmp");
  EXPECT_EQ(find_defect_mask(dir / "z" / "test" / "k" / "0.png"), std::nullopt);
  EXPECT_EQ(find_defect_mask(dir / "plain" / "0.png"), std::nullopt);
}

TEST(HeatmapCheck, HeatGridAndThinning) {
  ScoreGrid one{{0.7f}, {1, 1}, 0, 0};
  for (float v : heat_grid(one)) ASSERT_FLOAT_EQ(v, 0.7f);
  ScoreGrid two{{0.0f, 1.0f}, {1, 2}, 0, 0};
  const auto h = heat_grid(two);
  EXPECT_FLOAT_EQ(h[0], 0.0f) << "edge cells keep the outer value";
  EXPECT_FLOAT_EQ(h[127], 1.0f);
  // Cell centres are mapped to the grid: (64 + 0.5) × 2 / 128 - 0.5 = 0.5078, which is 0.5 + 0.5 /
  // 64 of the way from 0 to 1.
  EXPECT_NEAR(h[64], 0.5f + 0.5f / 64.0f, 1e-6);
  std::vector<int> items(450);
  for (int i = 0; i < 450; ++i) items[size_t(i)] = i;
  const auto thin = thin_evenly(items, 200);
  ASSERT_EQ(thin.size(), 200u);
  // Pick k is the item at k × 450 / 200 rounded down: 4 gives 9 and 5 gives 11.
  EXPECT_EQ(std::vector<int>(thin.begin(), thin.begin() + 6), (std::vector<int>{0, 2, 4, 6, 9, 11}));
}

class CheckedDataset : public ::testing::Test {
 protected:
  // Must stay declared before backbone, whose initialiser writes into this folder.
  TempDir dir;
  fs::path backbone = test::backbone_folder(dir.path());
  std::vector<Json> events;
  std::atomic<bool> cancel{false};

  fs::path model(const std::string& name, uint8_t r, uint8_t g, uint8_t b) {
    infer::FeatureBackbone bb = infer::load_backbone(backbone, infer::DeviceChoice::cpu());
    std::vector<Frame> good;
    // Seeds 100 to 103 and the held-out 200 are used by no dataset picture below, so no checked
    // picture is itself in the bank.
    for (uint64_t i = 0; i < 4; ++i) good.push_back(part_picture(r, g, b, 100 + i));
    save_anomaly_model(test::train_simple(bb, good, part_picture(r, g, b, 200), backbone.string()), dir / name);
    return dir / name;
  }
  HeatmapReport check(const fs::path& root, const std::vector<std::string>& products, const fs::path& model_folder) {
    const datasets::DatasetScan scan = datasets::scan_dataset(root, datasets::default_folder_names());
    // An empty products list asks for all products of the dataset. Every call shares one cache
    // folder and adds to the same events.
    return run_heatmap_check(scan, products, model_folder, backbone, dir / "cache", infer::DeviceChoice::cpu(),
                             [&](const HeatmapProgress& p) { events.push_back(p.to_json()); }, cancel);
  }
};

// Each example's score, coverage and false area worked out again from its own picture and mask
// alone: a check that pairs a picture with another's heat map or mask gets them wrong.
void expect_own_figures(const std::vector<HeatExample>& examples, const fs::path& model_folder,
                        const fs::path& backbone) {
  AnomalyRuntime rt = load_anomaly_runtime(read_product_set(model_folder), backbone, infer::DeviceChoice::cpu());
  for (const HeatExample& e : examples) {
    const auto scored = score_anomaly_picture(rt, load_rgb_picture(e.picture));
    const ScoreGrid& grid = std::get<Scored>(scored).grid;
    const std::vector<float> heat = heat_grid(grid);
    std::vector<uint8_t> mask(kHeatCells, 0);
    if (e.truth == "bad") {
      // value() throws when a bad example has no mask, so such a picture must not be among the
      // examples.
      const media::Picture8 m = media::read_picture(find_defect_mask(e.picture).value());
      const unsigned ch = media::channel_count(m.layout);
      // Nearest sampling from the mask's first channel, where any nonzero sample is a defect. The
      // row is divided down before it is multiplied by the width; otherwise the index could land
      // inside another row. For a 64-pixel mask, cell 127 reads row 127 × 64 / 128 = 63.
      for (size_t y = 0; y < kHeatSide; ++y)
        for (size_t x = 0; x < kHeatSide; ++x)
          mask[y * kHeatSide + x] = m.samples[((y * m.height / kHeatSide) * m.width + x * m.width / kHeatSide) * ch] != 0;
    }
    // A 16×16 blot on 64 pixels covers 32 × 32 = 1024 of the 16384 cells, so covered is a share of
    // 1024 and false_area a share of the other 15360.
    size_t defect = 0, hit = 0, false_hit = 0;
    for (size_t i = 0; i < kHeatCells; ++i) {
      defect += mask[i];
      (mask[i] ? hit : false_hit) += heat[i] >= 0.5f;
    }
    SCOPED_TRACE(e.picture.string() + " as " + e.kind);
    // Compared exactly: the same picture, model and formula must give the same floats.
    EXPECT_EQ(e.score, grid.score);
    EXPECT_EQ(e.false_area, float(false_hit) / float(kHeatCells - defect));
    if (defect > 0) {
      ASSERT_TRUE(e.covered);
      EXPECT_EQ(*e.covered, float(hit) / float(defect));
    } else {
      EXPECT_FALSE(e.covered);
    }
  }
}

TEST_F(CheckedDataset, MvtecLayout) {
  const fs::path root = dir / "mvtec";
  const fs::path bottle = root / "bottle";
  for (uint64_t i = 0; i < 3; ++i) {
    write_png(bottle / "train" / "good" / (std::to_string(i) + ".png"), part_picture(128, 128, 128, 10 + i));
    write_png(bottle / "test" / "good" / (std::to_string(i) + ".png"), part_picture(128, 128, 128, 20 + i));
  }
  touch(bottle / "test" / "good" / "9.png");  // cannot be decoded: skipped
  for (uint32_t i = 0; i < 4; ++i) {
    const std::string stem = "00" + std::to_string(i);
    // The square's left edge goes 0, 16, 32 and back to 0, so each lies inside the picture.
    write_png(bottle / "test" / "blot" / (stem + ".png"), part_picture(128, 128, 128, 30 + i, true, 16 * i % 48, 32));
    write_png(bottle / "ground_truth" / "blot" / (stem + "_mask.png"), blot_mask(16 * i % 48, 32));
  }
  write_png(bottle / "test" / "blot" / "777.png", part_picture(128, 128, 128, 40, true));  // no mask
  touch(dir / "cache" / "stale.jpg");
  for (uint64_t i = 0; i < 2; ++i) {  // a second product, left out of the check
    write_png(root / "cable" / "train" / "good" / (std::to_string(i) + ".png"), part_picture(200, 60, 40, 10 + i));
    write_png(root / "cable" / "test" / "good" / (std::to_string(i) + ".png"), part_picture(200, 60, 40, 20 + i));
  }

  const HeatmapReport r = check(root, {"bottle"}, model("bottle-model", 128, 128, 128));
  ASSERT_EQ(r.products.size(), 1u);
  const ProductCheck& p = r.products[0];
  EXPECT_EQ(p.name, "bottle");
  EXPECT_EQ(p.no_mask, 1u);
  ASSERT_TRUE(p.metrics);
  EXPECT_GT(p.metrics->pixel_auroc, 0.9f);
  EXPECT_GT(p.metrics->pro, 0.5f);
  EXPECT_EQ(p.metrics->regions, 4u);
  EXPECT_EQ(p.metrics->pictures, 7u) << "4 bad with masks and 3 readable good";
  ASSERT_TRUE(r.all);
  EXPECT_EQ(r.all->pixel_auroc, p.metrics->pixel_auroc);
  EXPECT_EQ(r.backend, "features on CPU, matching on CPU");
  EXPECT_FALSE(fs::exists(dir / "cache" / "stale.jpg")) << "the cache holds only this check's examples";

  size_t missed = 0, found = 0, n = 0;
  for (const HeatExample& e : p.examples) {
    EXPECT_EQ(e.overlay, dir / "cache" / ("bottle-" + e.kind + "-" + std::to_string(n++) + ".jpg"));
    EXPECT_TRUE(fs::is_regular_file(e.overlay)) << e.overlay;
    missed += e.kind == "missed";
    found += e.kind == "found";
    if (e.truth == "bad") {
      EXPECT_TRUE(e.covered);
    }
  }
  // The same four masked bad pictures appear under both kinds, in opposite order; 777.png has no
  // mask and is in neither.
  EXPECT_EQ(missed, 4u);
  EXPECT_EQ(found, 4u);
  EXPECT_EQ(p.examples.front().picture, p.examples.back().picture) << "found is missed reversed";
  expect_own_figures(p.examples, dir / "bottle-model", backbone);

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), Json::parse(R"({"stage":"loading"})"));
  // The 9 are 4 files under test/good, with the unreadable one, and 5 under test/blot, with the
  // one lacking a mask; train pictures are not counted.
  EXPECT_EQ(events[1], Json::parse(R"({"stage":"pictures","done":0,"total":9})"));
  // Drawing is announced before the last count is sent, so 9 of 9 comes at the very end of the
  // check.
  EXPECT_EQ(events[events.size() - 2], Json::parse(R"({"stage":"drawing"})"));
  EXPECT_EQ(events.back(), Json::parse(R"({"stage":"pictures","done":9,"total":9})"));

  // The flag is already set for both calls: the first still reports the product choice, so that
  // rule is tested before the stop is noticed.
  cancel = true;
  EXPECT_EQ(error_of([&] { check(root, {}, dir / "bottle-model"); }),
            "this model covers one product, and the dataset has 2: choose the one it was trained on");
  EXPECT_EQ(error_of([&] { check(root, {"bottle"}, dir / "bottle-model"); }), "stopped");
}

TEST_F(CheckedDataset, VisaLayoutWithAProductSet) {
  const fs::path root = dir / "visa";
  std::string csv = "object,split,label,image,mask\n";
  const auto add = [&](const std::string& product, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t i = 0; i < 3; ++i) {
      const std::string n = "00" + std::to_string(i) + ".png";
      const std::string good = product + "/Data/Images/Normal/" + n, bad = product + "/Data/Images/Anomaly/" + n;
      write_png(root / good, part_picture(r, g, b, 50 + i));
      write_png(root / bad, part_picture(r, g, b, 60 + i, true, 16 * i, 16));
      write_png(root / product / "Data" / "Masks" / "Anomaly" / n, blot_mask(16 * i, 16));
      csv += product + ",test,normal," + good + ",\n";
      csv += product + ",test,anomaly," + bad + "," + product + "/Data/Masks/Anomaly/" + n + "\n";
      // The good picture is listed a second time as train, which must not raise the count of test
      // pictures.
      csv += product + ",train,normal," + good + ",\n";
    }
  };
  add("candle", 128, 128, 128);
  add("capsules", 200, 60, 40);
  // Written after both add calls, since each appends its rows to csv.
  zorq::test::write_file(root / "split_csv" / "1cls.csv", csv);

  const fs::path single = model("set/candle", 128, 128, 128);
  EXPECT_EQ(error_of([&] { check(root, {}, single); }),
            "this model covers one product, and the dataset has 2: choose the one it was trained on");
  const HeatmapReport one = check(root, {"candle"}, single);
  ASSERT_EQ(one.products.size(), 1u);
  ASSERT_TRUE(one.products[0].metrics);
  EXPECT_EQ(one.products[0].metrics->pictures, 6u) << "test pictures only";
  EXPECT_GT(one.products[0].metrics->pixel_auroc, 0.9f);

  // The set/capsules model is saved while the argument list is built, so both folders exist before
  // they are combined.
  combine_product_set(dir / "set", {{"candle", single}, {"capsules", model("set/capsules", 200, 60, 40)}});
  const HeatmapReport both = check(root, {}, dir / "set");
  ASSERT_EQ(both.products.size(), 2u);
  EXPECT_EQ(both.products[1].name, "capsules");
  ASSERT_TRUE(both.all);
  EXPECT_EQ(both.all->regions, 6u);
  EXPECT_EQ(both.all->pictures, 12u);
  EXPECT_EQ(error_of([&] { check(root, {"cable"}, dir / "set"); }),
            "the product set has no product cable (it has candle, capsules)");
  // A single model is not tied to a product name, so the refusal comes from the dataset having no
  // such pictures.
  EXPECT_EQ(error_of([&] { check(root, {"nothing"}, single); }), "no test pictures with good/bad labels for nothing");
}

}  // namespace
}  // namespace zorq::anomaly
