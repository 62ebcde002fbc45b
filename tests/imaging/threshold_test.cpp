/*
 * Checks the three ways of turning a picture into a level or mask: Otsu's global level, the
 * local-mean threshold and the two-level hysteresis mask. Small inputs with hand-worked answers
 * pin ties, empty input and NaN. Larger synthetic pictures are compared with an independent
 * result, which is OpenCV for Otsu and a direct summation for the local mean. The byte and
 * wider-typed entry points are run on the same data, and the local-mean results are repeated under
 * different thread limits.
 */
#include "imaging/threshold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "opencv_peer.h"
#include "support/test_util.h"

namespace zorq::imaging {
namespace {

// A picture of two grey populations with smooth blobs, like a part on a belt.
Gray blob_picture(size_t w, size_t h, uint32_t seed) {
  // The larger side must be at least 6, since the radius is drawn modulo a sixth of it. Braced
  // initialisers are evaluated left to right, so each blob takes x, y and radius from the
  // generator in a fixed order.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 18.0);
  Gray g;
  g.width = w;
  g.height = h;
  g.pixels.resize(w * h);
  struct Blob {
    double x, y, r;
  };
  std::vector<Blob> blobs;
  for (int i = 0; i < 12; ++i)
    blobs.push_back({double(rng() % w), double(rng() % h), 3.0 + double(rng() % (std::max<size_t>(w, h) / 6))});
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      bool in = false;
      for (const Blob& b : blobs) in |= std::hypot(double(x) - b.x, double(y) - b.y) < b.r;
      // The two means lie 100 apart with a deviation of 18, so the populations are distinct but
      // their tails still put some pixels on the wrong side.
      const double v = (in ? 170.0 : 70.0) + noise(rng);
      g.pixels[y * w + x] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
  return g;
}

using test::run_python;

TEST(OtsuLevel, PinnedCases) {
  // Ten zeros and ten 200s are split identically by every level from 0 to 199, so all of those
  // tie.
  std::vector<uint16_t> two(20, 0);
  std::fill(two.begin() + 10, two.end(), 200);
  EXPECT_EQ(otsu_level(two, 256), 0u) << "equal maxima: the lowest level wins";
  EXPECT_EQ(otsu_level({}, 256), 0u);
  // With a single value one class is empty at every level, and the result is 0, not the value 77.
  EXPECT_EQ(otsu_level(std::vector<uint16_t>(50, 77), 256), 0u);
  EXPECT_EQ(otsu_level_u8({}), 0);
  // Values past the last bin count in it: 9 behaves like 3 with 4 bins.
  const std::vector<uint16_t> high{0, 1, 1, 2, 9, 9, 9, 3};
  const std::vector<uint16_t> clamped{0, 1, 1, 2, 3, 3, 3, 3};
  EXPECT_EQ(otsu_level(high, 4), otsu_level(clamped, 4));
  // The bins hold 1, 2, 1 and 4 values. Level 1 separates means 2/3 and 2.8 with weights 3 and 5,
  // giving 15 * 2.133^2, about 68.3. Level 2 gives 16 * 2^2 = 64 and level 0 about 36.6, so level
  // 1 wins.
  EXPECT_EQ(otsu_level(high, 4), 1u);
  // A clean split: the level is the top of the dark class.
  EXPECT_EQ(otsu_level(std::vector<uint16_t>{10, 10, 11, 11, 90, 90, 91}, 256), 11u);
}

TEST(OtsuLevel, ByteFormMatchesWidenedForm) {
  const Gray g = blob_picture(400, 300, 1);  // several counting runs on the pool
  const std::vector<uint16_t> wide(g.pixels.begin(), g.pixels.end());
  EXPECT_EQ(size_t(otsu_level_u8(g.pixels)), otsu_level(wide, 256));
  // Zero bins leave no level to return, which counts as a caller's mistake, unlike empty data,
  // which gives 0.
  EXPECT_THROW(otsu_level(wide, 0), Bug);
}

TEST(OtsuLevel, AgreesWithOpenCv) {
  test::TempDir dir;
  std::vector<Gray> pictures;
  // The script reads the directory as its first argument and then triples of name, width and
  // height. The raw files carry no header, so the sizes must travel this way.
  std::vector<std::string> args{dir.path().string()};
  for (uint32_t seed : {1u, 2u, 3u}) {
    pictures.push_back(blob_picture(320 + seed, 200, seed));
    const Gray& g = pictures.back();
    const std::string name = "p" + std::to_string(seed) + ".raw";
    test::write_file(dir / name, std::string(g.pixels.begin(), g.pixels.end()));
    args.insert(args.end(), {name, std::to_string(g.width), std::to_string(g.height)});
  }
  const std::string out = run_python(R"(
import sys, numpy as np, cv2
a = sys.argv
for i in range(2, len(a), 3):
    img = np.fromfile(a[1] + '/' + a[i], dtype=np.uint8).reshape(int(a[i + 2]), int(a[i + 1]))
    print(int(cv2.threshold(img, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)[0]))
)",
                                     args);
  std::istringstream in(out);
  for (const Gray& g : pictures) {
    // If the script printed too few lines, level keeps -1, which no byte level can equal, and the
    // comparison fails.
    int level = -1;
    in >> level;
    EXPECT_EQ(int(otsu_level_u8(g.pixels)), level) << g.width;
  }
}

// Straight from the definition: the mean of the clipped square by direct summation.
std::vector<uint8_t> adaptive_reference(const std::vector<double>& v, size_t w, size_t h, uint32_t block,
                                        double offset) {
  // An even block acts as the next odd one: block 4 gives half 2 and a square 5 wide. Blocks 0 and
  // 1 both shrink to the pixel itself.
  const size_t half = block / 2;
  std::vector<uint8_t> out(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // The test against half comes before the subtraction because size_t would wrap below zero.
      // The upper ends are exclusive.
      const size_t x0 = x > half ? x - half : 0, x1 = std::min(x + half + 1, w);
      const size_t y0 = y > half ? y - half : 0, y1 = std::min(y + half + 1, h);
      double sum = 0;
      for (size_t yy = y0; yy < y1; ++yy)
        for (size_t xx = x0; xx < x1; ++xx) sum += v[yy * w + xx];
      // The divisor is the clipped area, so border pixels are averaged over real pixels only. The
      // comparison is strict.
      out[y * w + x] = v[y * w + x] > sum / double((x1 - x0) * (y1 - y0)) - offset ? 1 : 0;
    }
  return out;
}

TEST(AdaptiveThreshold, MatchesDirectWindowMeans) {
  struct Case {
    size_t w, h;
    uint32_t block;
    double offset;
  };
  // The cases include even and zero blocks, one-pixel-wide and one-pixel-high pictures, negative
  // offsets, and blocks 31 and 5001, whose squares cover the whole picture from any pixel.
  const std::vector<Case> cases{{57, 33, 7, 0.0}, {57, 33, 4, 3.5}, {40, 25, 0, 0.0},  {13, 9, 31, -2.0},
                                {300, 40, 15, 5.0}, {1, 12, 5, 1.0}, {12, 1, 3, 0.25},
                                {30, 20, 5001, 1.0}};  // 64-bit window sums
  for (const auto& c : cases) {
    const Gray g = blob_picture(c.w, c.h, uint32_t(c.w + c.block));
    const std::vector<double> v(g.pixels.begin(), g.pixels.end());
    const auto want = adaptive_reference(v, c.w, c.h, c.block, c.offset);
    EXPECT_EQ(adaptive_threshold(g, c.block, c.offset), want) << c.w << "x" << c.h << " block " << c.block;
    // Halves and integers: float sums stay exact, so the direct sums must agree too.
    std::vector<float> f(g.pixels.size());
    // Pixels and offset are halved together, which scales both sides of the comparison and leaves
    // the expected mask unchanged.
    for (size_t i = 0; i < f.size(); ++i) f[i] = float(g.pixels[i]) * 0.5f;
    const std::vector<double> fd(f.begin(), f.end());
    EXPECT_EQ(adaptive_threshold_f32(f, c.w, c.h, c.block, c.offset / 2),
              adaptive_reference(fd, c.w, c.h, c.block, c.offset / 2))
        << "f32 " << c.w << "x" << c.h << " block " << c.block;
  }
}

TEST(AdaptiveThreshold, PinnedCases) {
  Gray flat{std::vector<uint8_t>(30, 90), 6, 5};
  auto all = [](const std::vector<uint8_t>& v, uint8_t b) {
    return std::all_of(v.begin(), v.end(), [&](uint8_t x) { return x == b; });
  };
  // A noisy picture is used because in a flat one any block size would give these same uniform
  // masks.
  const Gray noisy = blob_picture(16, 11, 4);
  for (uint32_t block : {0u, 1u}) {
    EXPECT_TRUE(all(adaptive_threshold(noisy, block, 0.1), 1)) << "a pixel is compared with itself";
    EXPECT_TRUE(all(adaptive_threshold(noisy, block, 0.0), 0));
  }
  EXPECT_TRUE(all(adaptive_threshold(flat, 5, 0.0), 0)) << "equal is not greater";
  EXPECT_TRUE(all(adaptive_threshold(flat, 5, 0.5), 1));
  // Block 7 at the corner averages only the 4x4 square inside the picture:
  // (15 * 100 + 95) / 16 = 99.6875, so offset 4.6 leaves 95 below and 4.7 above.
  Gray corner{std::vector<uint8_t>(100, 0), 10, 10};
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 4; ++x) corner.pixels[y * 10 + x] = 100;
  corner.pixels[0] = 95;
  EXPECT_EQ(adaptive_threshold(corner, 7, 4.6)[0], 0);
  EXPECT_EQ(adaptive_threshold(corner, 7, 4.7)[0], 1);
  // A zero width or height gives an empty mask. Five values for a 2 x 3 picture contradict the
  // stated size and throw.
  EXPECT_TRUE(adaptive_threshold(Gray{{}, 0, 7}, 5, 1.0).empty());
  EXPECT_TRUE(adaptive_threshold_f32({}, 7, 0, 5, 1.0).empty());
  EXPECT_THROW(adaptive_threshold_f32(std::vector<float>(5), 2, 3, 3, 0.0), Bug);
}

TEST(AdaptiveThreshold, ResultDoesNotDependOnThreadCount) {
  const Gray g = blob_picture(700, 300, 8);
  std::vector<float> f(g.pixels.size());
  // Dividing by 7 makes rounding depend on the order of addition. Sums whose grouping followed the
  // thread count could differ in their last bits and flip pixels close to the threshold.
  for (size_t i = 0; i < f.size(); ++i) f[i] = float(g.pixels[i]) / 7.0f;  // inexact sums
  std::vector<uint8_t> a1, a8, f1, f8;
  {
    ComputeThreadLimit limit(8);
    a8 = adaptive_threshold(g, 25, 2.0);
    f8 = adaptive_threshold_f32(f, g.width, g.height, 25, 0.3);
  }
  {
    ComputeThreadLimit limit(1);
    a1 = adaptive_threshold(g, 25, 2.0);
    f1 = adaptive_threshold_f32(f, g.width, g.height, 25, 0.3);
  }
  EXPECT_EQ(a1, a8);
  EXPECT_EQ(f1, f8);
}

TEST(HysteresisMask, PinnedCases) {
  const std::vector<float> line{0, 5, 9, 5, 0};
  // The arguments after the data are width, height, low and high. The 9 passes the high level and
  // pulls in both 5s, which pass only the low one. Raising high to 10 leaves no seed, so the weak
  // pixels vanish too.
  EXPECT_EQ(hysteresis_mask(line, 5, 1, 4, 8), (std::vector<uint8_t>{0, 1, 1, 1, 0}));
  EXPECT_EQ(hysteresis_mask(line, 5, 1, 4, 10), (std::vector<uint8_t>(5, 0)));
  // Two strong spots joined only diagonally by weak pixels form one set; a weak pixel
  // touching nothing strong stays out, and NaN neither seeds nor joins.
  const float n = std::nanf("");
  const std::vector<float> grid{
      9, 0, 0, 0, 0,  //
      0, 5, 0, 0, 5,  //
      0, 0, 5, 0, 0,  //
      0, 0, 0, 9, n,  //
      0, 0, 0, n, 9,  //
  };
  // The chain runs down the diagonal from the 9 at the top left, so it needs 8-connectivity. The 5
  // in the last column has only zeros around it and is dropped. Both NaNs touch strong pixels and
  // still stay 0.
  EXPECT_EQ(hysteresis_mask(grid, 5, 5, 4, 8), (std::vector<uint8_t>{
                                                   1, 0, 0, 0, 0,  //
                                                   0, 1, 0, 0, 0,  //
                                                   0, 0, 1, 0, 0,  //
                                                   0, 0, 0, 1, 0,  //
                                                   0, 0, 0, 0, 1,  //
                                               }));
  std::vector<float> nan_seed{n, 9};
  // Here the thresholds are NaN as well. Every ordered comparison with NaN is false, so even the 9
  // is not a seed. Testing for "not below" instead of "above" would let it through.
  EXPECT_EQ(hysteresis_mask(nan_seed, 2, 1, n, n), (std::vector<uint8_t>{0, 0}));
}

// ---- region analysis ----

}  // namespace
}  // namespace zorq::imaging
