/*
 * Checks the pixel metrics of heat maps: heat_bin places a value, PixelTally gathers pictures and
 * defect regions, and pixel_auroc_pro turns the tally into AUROC and PRO. Small hand-made pictures
 * cover the extremes, where the right answer is known beforehand. Random pictures are then tallied
 * here and also written to a file for a numpy script, and the two results must agree.
 */
#include "anomaly/heat_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace zorq::anomaly {
namespace {

struct Picture {
  std::vector<float> heat = std::vector<float>(kHeatCells, 0.0f);
  std::vector<uint8_t> mask = std::vector<uint8_t>(kHeatCells, 0);
  // Fills a half-open rectangle: x1 and y1 are the first cells left out and may be at most
  // kHeatSide.
  void box(size_t x0, size_t y0, size_t x1, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = x0; x < x1; ++x) mask[y * kHeatSide + x] = 1;
  }
};

TEST(HeatMetrics, Bins) {
  // The scale has 1000 bins of width 0.001 from 0 to 1; values at or above 1 share bin 999, and
  // negative values and NaN go to bin 0.
  const std::vector<std::pair<float, size_t>> cases = {
      {0.0f, 0}, {-3.0f, 0}, {NAN, 0}, {0.5f, 500}, {1.0f, 999}, {7.0f, 999}, {0.25f, 250}, {0.0005f, 0}};
  for (const auto& [h, bin] : cases) EXPECT_EQ(heat_bin(h), bin) << h;
}

TEST(HeatMetrics, EdgeCases) {
  PixelTally good_only;
  good_only.add_picture(Picture{}.heat, Picture{}.mask);
  EXPECT_FALSE(pixel_auroc_pro(good_only)) << "no defect cell gives no metrics";
  EXPECT_EQ(good_only.pictures, 1u);

  Picture cold;  // every heat 0, one region
  cold.box(10, 10, 20, 20);
  PixelTally t;
  t.add_picture(cold.heat, cold.mask);
  auto m = pixel_auroc_pro(t);
  ASSERT_TRUE(m);
  // All cells tie, so the curve is the straight line from (0, 0) to (1, 1): half the area for
  // AUROC. PRO takes the part up to a false positive rate of 0.3, divided by 0.3: 0.3 × 0.3 / 2 /
  // 0.3 = 0.15.
  EXPECT_FLOAT_EQ(m->pixel_auroc, 0.5f);
  EXPECT_NEAR(m->pro, 0.15f, 1e-6);
  EXPECT_EQ(m->regions, 1u);

  Picture perfect;  // defects at full heat, good area cold
  perfect.box(0, 0, 4, 4);
  perfect.box(50, 50, 51, 51);
  for (size_t i = 0; i < kHeatCells; ++i) perfect.heat[i] = perfect.mask[i] ? 1.0f : 0.0f;
  PixelTally p;
  p.add_picture(perfect.heat, perfect.mask);
  m = pixel_auroc_pro(p);
  ASSERT_TRUE(m);
  EXPECT_FLOAT_EQ(m->pixel_auroc, 1.0f);
  EXPECT_FLOAT_EQ(m->pro, 1.0f);
  EXPECT_EQ(m->regions, 2u);

  Picture corners;  // cells touching only at a corner are two regions
  corners.mask[0] = 1;
  corners.mask[kHeatSide + 1] = 1;
  PixelTally c;
  c.add_picture(corners.heat, corners.mask);
  EXPECT_EQ(c.regions.size(), 2u);

  PixelTally merged = p;
  merged.merge(PixelTally{});
  EXPECT_EQ(merged.regions.size(), p.regions.size());
  EXPECT_EQ(merged.pictures, p.pictures);
  EXPECT_EQ(merged.normal, p.normal);
}

// Random heat maps with blotches and boxes, tallied here and by a numpy reference that works
// pixel by pixel (ranks for AUROC, thresholds and flood fills for PRO).
TEST(HeatMetrics, EqualTheNumpyReference) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  zorq::test::TempDir dir;
  const auto fixture = [&](size_t pictures, bool pooled_scale) {
    std::vector<Picture> out;
    for (size_t n = 0; n < pictures; ++n) {
      Picture p;
      // Picture 0 has no box, so the one-picture fixture has no defect cell and takes the "none"
      // branch below.
      const size_t boxes = n % 3;
      for (size_t b = 0; b < boxes; ++b) {
        // A box ends at 100 + 1 + 25 = 126 at the furthest, inside the 128 cells of a side.
        const size_t x = size_t(u(rng) * 100), y = size_t(u(rng) * 100);
        p.box(x, y, x + 1 + size_t(u(rng) * 25), y + 1 + size_t(u(rng) * 25));
      }
      for (size_t i = 0; i < kHeatCells; ++i) {
        const float base = u(rng) * (pooled_scale && n % 2 ? 0.9f : 0.6f);
        p.heat[i] = p.mask[i] ? base + 0.4f * u(rng) : base;
        if (i % 97 == 0) p.heat[i] = 1.2f;  // above the scale
      }
      out.push_back(std::move(p));
    }
    return out;
  };
  for (const auto& [pictures, pooled] : std::vector<std::pair<size_t, bool>>{{1, false}, {5, false}, {8, true}}) {
    const std::vector<Picture> pics = fixture(pictures, pooled);
    PixelTally tally;
    std::string bytes;
    for (const Picture& p : pics) {
      tally.add_picture(p.heat, p.mask);
      // The script gets each picture as its floats followed by its mask bytes, in tally order.
      bytes.append(reinterpret_cast<const char*>(p.heat.data()), p.heat.size() * 4);
      bytes.append(reinterpret_cast<const char*>(p.mask.data()), p.mask.size());
    }
    const auto file = dir / ("fixture" + std::to_string(pictures));
    zorq::test::write_file(file, bytes);
    std::string out;
    const std::string script = std::string(ZORQ_SOURCE_DIR) + "/tests/anomaly/heat_metrics_reference.py";
    ASSERT_EQ(zorq::test::run_program({zorq::test::system_python(), script, file.string()}, &out), 0) << out;
    const auto m = pixel_auroc_pro(tally);
    if (out.starts_with("none")) {
      EXPECT_FALSE(m) << pictures;
      continue;
    }
    ASSERT_TRUE(m) << pictures;
    std::istringstream ref(out);
    double auroc = 0, pro = 0;
    uint64_t regions = 0;
    ref >> auroc >> pro >> regions;
    EXPECT_NEAR(m->pixel_auroc, auroc, 1e-6) << pictures;
    EXPECT_NEAR(m->pro, pro, 1e-6) << pictures;
    // Boxes may overlap and join, so the region count comes from the script, not from the boxes
    // drawn.
    EXPECT_EQ(m->regions, regions);
    EXPECT_EQ(m->pictures, pictures);
  }
}

}  // namespace
}  // namespace zorq::anomaly
