#include "imaging/superpixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "core/error.h"
#include "core/pool.h"

namespace zorq::imaging {
namespace {

// Smooth colour patches with noise: regions that SLIC must follow.
std::vector<uint8_t> patches(size_t w, size_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(w * h * 3);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const size_t cell = (x / 23 + 3 * (y / 17)) % 5;
      for (size_t c = 0; c < 3; ++c)
        px[3 * (y * w + x) + c] = uint8_t((cell * 53 + c * 71 + rng() % 24) % 256);
    }
  return px;
}

TEST(SlicLab, KnownColours) {
  const auto white = slic_lab(255, 255, 255);
  EXPECT_NEAR(white[0], 100.f, 1e-3);
  EXPECT_NEAR(white[1], 0.f, 1e-3);
  EXPECT_NEAR(white[2], 0.f, 1e-3);
  EXPECT_EQ(slic_lab(0, 0, 0), (std::array<float, 3>{0.f, 0.f, 0.f}));
  // Pure red with these constants (0.2126 luminance, white point 0.9505 / 1.089).
  const auto red = slic_lab(255, 0, 0);
  EXPECT_NEAR(red[0], 53.24f, 0.01f);
  EXPECT_NEAR(red[1], 80.1f, 0.1f);
  EXPECT_NEAR(red[2], 67.2f, 0.1f);
}

// A 10 x 10 picture of one colour with step 4: seeds at x, y in {2, 6, 9}; after one round
// every pixel belongs to the nearest seed (ties to the earlier), so the columns split 5/3/2.
TEST(SlicSuperpixels, UniformPictureFollowsTheSeedGrid) {
  const std::vector<uint8_t> px(10 * 10 * 3, 90);
  const auto s = slic_superpixels(px, 10, 10, 4, 10.f, 1);
  ASSERT_EQ(s.count, 9u);
  auto group = [](size_t v) { return v <= 4 ? 0u : v <= 7 ? 1u : 2u; };
  for (size_t y = 0; y < 10; ++y)
    for (size_t x = 0; x < 10; ++x) EXPECT_EQ(s.labels[y * 10 + x], 3 * group(y) + group(x)) << x << "," << y;
}

TEST(SlicSuperpixels, SmallSizesAndIterationsActAsTheirFloor) {
  const auto px = patches(40, 30, 1);
  const auto two = slic_superpixels(px, 40, 30, 2, 10.f, 3);
  for (int64_t size : {-5, 0, 1}) EXPECT_EQ(slic_superpixels(px, 40, 30, size, 10.f, 3).labels, two.labels);
  EXPECT_EQ(slic_superpixels(px, 40, 30, 8, 10.f, 0).labels, slic_superpixels(px, 40, 30, 8, 10.f, 1).labels);
}

// Labels run 0..count-1 in raster order of first pixel, each region is 4-connected, and
// every region but the first holds at least a quarter cell.
TEST(SlicSuperpixels, RegionsAreConnectedAndNumberedInOrder) {
  const size_t w = 120;
  const size_t h = 90;
  const int64_t size = 12;
  const auto px = patches(w, h, 2);
  const auto s = slic_superpixels(px, w, h, size, 5.f, 10);
  ASSERT_GT(s.count, 20u);
  std::vector<size_t> first(s.count, SIZE_MAX), area(s.count, 0);
  for (size_t i = 0; i < w * h; ++i) {
    ASSERT_LT(s.labels[i], s.count);
    first[s.labels[i]] = std::min(first[s.labels[i]], i);
    ++area[s.labels[i]];
  }
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  for (uint32_t l = 1; l < s.count; ++l) EXPECT_GE(area[l], size_t(size * size / 4)) << "label " << l;
  // 4-connected: a fill from each region's first pixel reaches all of it.
  std::vector<uint8_t> seen(w * h, 0);
  for (uint32_t l = 0; l < s.count; ++l) {
    std::vector<size_t> stack{first[l]};
    seen[first[l]] = 1;
    size_t reached = 0;
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      ++reached;
      const size_t x = p % w, y = p / w;
      for (size_t q : {y ? p - w : p, x ? p - 1 : p, x + 1 < w ? p + 1 : p, y + 1 < h ? p + w : p})
        if (!seen[q] && s.labels[q] == l) {
          seen[q] = 1;
          stack.push_back(q);
        }
    }
    EXPECT_EQ(reached, area[l]) << "label " << l;
  }
}

TEST(SlicSuperpixels, ResultDoesNotDependOnThreadCount) {
  const auto px = patches(640, 360, 3);
  Superpixels one, eight;
  {
    ComputeThreadLimit limit(1);
    one = slic_superpixels(px, 640, 360, 15, 10.f, 10);
  }
  {
    ComputeThreadLimit limit(8);
    eight = slic_superpixels(px, 640, 360, 15, 10.f, 10);
  }
  EXPECT_EQ(one.count, eight.count);
  EXPECT_EQ(one.labels, eight.labels);
}

TEST(SlicSuperpixels, HugeParametersStayBounded) {
  const auto px = patches(50, 40, 4);
  const auto capped = slic_superpixels(px, 50, 40, 6, 10.f, kSlicMaxIterations);
  EXPECT_EQ(slic_superpixels(px, 50, 40, 6, 10.f, std::numeric_limits<size_t>::max()).labels, capped.labels);
  const auto one = slic_superpixels(px, 50, 40, std::numeric_limits<int64_t>::max(), 10.f, 10);
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.labels, std::vector<uint32_t>(50 * 40, 0));
  const auto empty = slic_superpixels({}, 0, 7, 10, 10.f, 10);
  EXPECT_TRUE(empty.labels.empty());
  EXPECT_EQ(empty.count, 1u);
  EXPECT_THROW(slic_superpixels(std::vector<uint8_t>(10), 2, 2, 10, 10.f, 1), Bug);
}

TEST(SuperpixelColours, MeansAndOutlines) {
  // 3 x 2: labels 0 0 1 / 2 2 1.
  const std::vector<uint8_t> px{10, 20, 30, 20, 31, 40, 200, 200, 200,  //
                                0,  0,  0,  6,  6,  7,  100, 50,  0};
  const std::vector<uint32_t> labels{0, 0, 1, 2, 2, 1};
  const auto pics = superpixel_colours(px, labels, 3, 3, 2);
  EXPECT_EQ(pics.regions, (std::vector<uint8_t>{15, 25, 35, 15, 25, 35, 150, 125, 100,  //
                                                3,  3,  3,  3,  3,  3,  150, 125, 100}));
  // Marked: the pixel left of or above a border; in the last column only the lower neighbour
  // counts, in the last row only the right one; the bottom-right pixel never.
  const uint8_t A[3] = {255, 214, 0};
  std::vector<uint8_t> want = px;
  for (size_t i : {0u, 1u, 4u}) std::copy(A, A + 3, want.begin() + 3 * i);
  EXPECT_EQ(pics.outlines, want);
}

// A label at or above the count is coloured as bin `count`; the bins hold count + 1 entries.
TEST(SuperpixelColours, LabelsAboveTheCountShareTheLastBin) {
  const std::vector<uint8_t> px{0, 0, 0, 10, 10, 10, 20, 20, 20, 90, 90, 90};
  const std::vector<uint32_t> labels{0, 1, 5, 4000000000u};
  const auto pics = superpixel_colours(px, labels, 1, 4, 1);
  EXPECT_EQ(pics.regions, (std::vector<uint8_t>{0, 0, 0, 40, 40, 40, 40, 40, 40, 40, 40, 40}));
  // A count far above the pixels: each label keeps its own mean, and no table outgrows the picture.
  const auto wide = superpixel_colours(px, labels, 4294967295u, 4, 1);
  EXPECT_EQ(wide.regions, px);
  EXPECT_THROW(superpixel_colours(px, std::vector<uint32_t>(3), 1, 4, 1), Bug);
}

}  // namespace
}  // namespace zorq::imaging
