/*
 * Checks thresholding, connected regions, mask clean-up, cell division and region measurement on
 * small drawn masks and seeded random pictures. Expected results come from three sources: values
 * worked out by hand, slow direct versions of the same definitions written here, and Python
 * scripts that call OpenCV and scikit-image. The direct clean-ups are built on
 * reference_components, so a change to that fill also moves what fill_holes and remove_specks are
 * compared with. Work that may be split over the pool is repeated with one thread and with eight,
 * and both runs must give identical output, order included.
 */
#include "imaging/segops.h"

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
#include "support/test_util.h"

namespace zorq::imaging {
namespace {

// The width comes from the first row alone, so all rows must be equally long; otherwise pixels no
// longer holds width * height values and later indexes shift. '#' becomes 1, any other character
// 0.
Mask parse_mask(const std::vector<std::string>& rows) {
  Mask m;
  m.width = rows.empty() ? 0 : rows[0].size();
  m.height = rows.size();
  for (const auto& r : rows)
    for (char c : r) m.pixels.push_back(c == '#' ? 1 : 0);
  return m;
}

// Set pixels print as '#' whatever their stored value, so 1 and 200 look alike here; a test that
// cares about the value compares pixels directly.
std::vector<std::string> show(const Mask& m) {
  std::vector<std::string> rows;
  for (size_t y = 0; y < m.height; ++y) {
    std::string r;
    for (size_t x = 0; x < m.width; ++x) r += m.at(x, y) ? '#' : '.';
    rows.push_back(r);
  }
  return rows;
}

// A picture of two grey populations with smooth blobs, like a part on a belt.
Gray blob_picture(size_t w, size_t h, uint32_t seed) {
  // One generator feeds positions, radii and noise in a fixed order, so a seed repeats its picture
  // within one standard library. The standard leaves the algorithm of normal_distribution open, so
  // tests work out their expectations from the picture instead of pinning them.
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
  // The longer side must be at least 6, or the modulus for the radius is zero. A 1x12 picture
  // gives 12 / 6 = 2, hence radii of 3 or 4.
  for (int i = 0; i < 12; ++i)
    blobs.push_back({double(rng() % w), double(rng() % h), 3.0 + double(rng() % (std::max<size_t>(w, h) / 6))});
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      bool in = false;
      for (const Blob& b : blobs) in |= std::hypot(double(x) - b.x, double(y) - b.y) < b.r;
      const double v = (in ? 170.0 : 70.0) + noise(rng);
      // Noise can push a value below 0 or above 255, and converting such a double to uint8_t is
      // undefined, so it is clamped first.
      g.pixels[y * w + x] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
  return g;
}

// A failed run is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller goes on with whatever output there is. With -c, the first entry of args
// reaches the script as sys.argv[1].
std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{test::system_python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(test::run_program(argv, &out), 0) << out;
  return out;
}

// ---- thresholds ----

TEST(OtsuLevel, PinnedCases) {
  // Ten zeros and ten 200s: each level from 0 to 199 splits them the same way, so all of those
  // levels tie.
  std::vector<uint16_t> two(20, 0);
  std::fill(two.begin() + 10, two.end(), 200);
  EXPECT_EQ(otsu_level(two, 256), 0u) << "equal maxima: the lowest level wins";
  // Empty or single-valued input cannot be split into two classes, and the level is then 0,
  // whatever the one value is.
  EXPECT_EQ(otsu_level({}, 256), 0u);
  EXPECT_EQ(otsu_level(std::vector<uint16_t>(50, 77), 256), 0u);
  EXPECT_EQ(otsu_level_u8({}), 0);
  // Values past the last bin count in it: 9 behaves like 3 with 4 bins.
  const std::vector<uint16_t> high{0, 1, 1, 2, 9, 9, 9, 3};
  const std::vector<uint16_t> clamped{0, 1, 1, 2, 3, 3, 3, 3};
  EXPECT_EQ(otsu_level(high, 4), otsu_level(clamped, 4));
  // The bins hold 1, 2, 1 and 4 values. Class sizes multiplied together, times the squared
  // distance of the class means, give about 36.6 for level 0, 68.3 for level 1 and 64 for level 2,
  // so level 1 wins.
  EXPECT_EQ(otsu_level(high, 4), 1u);
  // A clean split: the level is the top of the dark class.
  EXPECT_EQ(otsu_level(std::vector<uint16_t>{10, 10, 11, 11, 90, 90, 91}, 256), 11u);
}

TEST(OtsuLevel, ByteFormMatchesWidenedForm) {
  const Gray g = blob_picture(400, 300, 1);  // several counting runs on the pool
  const std::vector<uint16_t> wide(g.pixels.begin(), g.pixels.end());
  EXPECT_EQ(size_t(otsu_level_u8(g.pixels)), otsu_level(wide, 256));
  EXPECT_THROW(otsu_level(wide, 0), Bug);
}

TEST(OtsuLevel, AgreesWithOpenCv) {
  test::TempDir dir;
  std::vector<Gray> pictures;
  std::vector<std::string> args{dir.path().string()};
  for (uint32_t seed : {1u, 2u, 3u}) {
    // Widths 321, 322 and 323 differ on purpose: the failure message below names a picture by its
    // width.
    pictures.push_back(blob_picture(320 + seed, 200, seed));
    // The reference holds for this pass only, since the next push_back may move the pictures.
    const Gray& g = pictures.back();
    const std::string name = "p" + std::to_string(seed) + ".raw";
    test::write_file(dir / name, std::string(g.pixels.begin(), g.pixels.end()));
    // Each picture adds three arguments after the directory, which is why the script starts at
    // index 2 and steps by 3. It passes the height first to reshape, as numpy stores rows first.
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
    // If the script printed too few lines, the read at the end of the stream leaves -1, which
    // matches no level, so the comparison fails.
    int level = -1;
    in >> level;
    EXPECT_EQ(int(otsu_level_u8(g.pixels)), level) << g.width;
  }
}

// Straight from the definition: the mean of the clipped square by direct summation.
std::vector<uint8_t> adaptive_reference(const std::vector<double>& v, size_t w, size_t h, uint32_t block,
                                        double offset) {
  // Halving rounds down, so an even block acts like the next odd one: block 4 has half 2 and a
  // window 5 pixels wide, just as block 5 has.
  const size_t half = block / 2;
  std::vector<uint8_t> out(w * h);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      // The ends are exclusive. Comparing before subtracting keeps the unsigned x - half from
      // wrapping at the left edge, and min cuts the window at the right one.
      const size_t x0 = x > half ? x - half : 0, x1 = std::min(x + half + 1, w);
      const size_t y0 = y > half ? y - half : 0, y1 = std::min(y + half + 1, h);
      double sum = 0;
      for (size_t yy = y0; yy < y1; ++yy)
        for (size_t xx = x0; xx < x1; ++xx) sum += v[yy * w + xx];
      // The divisor is the number of pixels in the clipped window, not block * block, so edges are
      // not darkened by pixels outside the picture. The comparison is strict.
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
  // The sizes cover odd, even and zero blocks, windows larger than the picture, and pictures one
  // pixel wide or high. With block 5001 on 30x20 each window is the whole picture.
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
    for (size_t i = 0; i < f.size(); ++i) f[i] = float(g.pixels[i]) * 0.5f;
    const std::vector<double> fd(f.begin(), f.end());
    // The offset is halved along with the pixels, so mean and offset shrink together and the
    // threshold falls at the same place as in the byte case.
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
  const Gray noisy = blob_picture(16, 11, 4);
  // Blocks 0 and 1 both have half 0, so the window is the pixel itself and the test becomes v > v
  // - offset: true for 0.1, false for 0.
  for (uint32_t block : {0u, 1u}) {
    EXPECT_TRUE(all(adaptive_threshold(noisy, block, 0.1), 1)) << "a pixel is compared with itself";
    EXPECT_TRUE(all(adaptive_threshold(noisy, block, 0.0), 0));
  }
  EXPECT_TRUE(all(adaptive_threshold(flat, 5, 0.0), 0)) << "equal is not greater";
  EXPECT_TRUE(all(adaptive_threshold(flat, 5, 0.5), 1));
  // Block 7 at the corner averages only the 4x4 square inside the picture:
  // (15 * 100 + 95) / 16 = 99.6875, so offset 4.6 leaves 95 below and 4.7 above.
  Gray corner{std::vector<uint8_t>(100, 0), 10, 10};
  // Half of 7 is 3, so the window at (0, 0) spans columns and rows 0 to 3, exactly the square
  // filled here; the zeros outside it do not enter the mean.
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 4; ++x) corner.pixels[y * 10 + x] = 100;
  corner.pixels[0] = 95;
  EXPECT_EQ(adaptive_threshold(corner, 7, 4.6)[0], 0);
  EXPECT_EQ(adaptive_threshold(corner, 7, 4.7)[0], 1);
  EXPECT_TRUE(adaptive_threshold(Gray{{}, 0, 7}, 5, 1.0).empty());
  EXPECT_TRUE(adaptive_threshold_f32({}, 7, 0, 5, 1.0).empty());
  // A 2x3 picture needs 6 values and gets 5.
  EXPECT_THROW(adaptive_threshold_f32(std::vector<float>(5), 2, 3, 3, 0.0), Bug);
}

TEST(AdaptiveThreshold, ResultDoesNotDependOnThreadCount) {
  const Gray g = blob_picture(700, 300, 8);
  std::vector<float> f(g.pixels.size());
  // Sevenths are rounded in float, so adding them up in another order could change the last bits
  // of a mean. Equal masks below therefore mean that the split of the work does not leak into the
  // result.
  for (size_t i = 0; i < f.size(); ++i) f[i] = float(g.pixels[i]) / 7.0f;  // inexact sums
  std::vector<uint8_t> a1, a8, f1, f8;
  {
    // Each limit lives in its own block, so the eight-thread limit has ended before the one-thread
    // limit begins.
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
  // With low 4 and high 8, the 9 is the one seed and both 5s join it as touching weak pixels.
  EXPECT_EQ(hysteresis_mask(line, 5, 1, 4, 8), (std::vector<uint8_t>{0, 1, 1, 1, 0}));
  // Raising high to 10 leaves no seed, so the weak pixels go too, although they still pass the low
  // threshold.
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
  EXPECT_EQ(hysteresis_mask(grid, 5, 5, 4, 8), (std::vector<uint8_t>{
                                                   1, 0, 0, 0, 0,  //
                                                   0, 1, 0, 0, 0,  //
                                                   0, 0, 1, 0, 0,  //
                                                   0, 0, 0, 1, 0,  //
                                                   0, 0, 0, 0, 1,  //
                                               }));
  std::vector<float> nan_seed{n, 9};
  // Comparisons with NaN are false, so NaN thresholds select nothing, not even the 9.
  EXPECT_EQ(hysteresis_mask(nan_seed, 2, 1, n, n), (std::vector<uint8_t>{0, 0}));
}

// ---- region analysis ----

TEST(ConnectedComponents, DiagonalJoinsSetPixelsAndSplitsClearOnes) {
  const Mask diag = parse_mask({"#....", ".#...", "..#..", "...#.", "....#"});
  const auto set = connected_components(diag, true);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], (Component{0, 6, 12, 18, 24}));
  // Clear pixels join through edges only, so the diagonal cuts the 20 clear pixels into two
  // triangles of 10. They are listed by first pixel: 1 in the top row, then 5 at the start of the
  // second.
  const auto clear = connected_components(diag, false);
  ASSERT_EQ(clear.size(), 2u);
  EXPECT_EQ(clear[0].front(), 1u);
  EXPECT_EQ(clear[1].front(), 5u);
  EXPECT_EQ(clear[0].size(), 10u);
  EXPECT_EQ(clear[1].size(), 10u);
}

TEST(ConnectedComponents, DepthFirstOrderFollowsTheNeighbourTable) {
  // From pixel 0 the pushes are 1, 3, 4; popping 4 pushes 2, 5, 6, 7, 8; and so on.
  const Mask full = parse_mask({"###", "###", "###"});
  // After that the stack comes off from the top: 8, 7, 6, 5, 2, and then 3 and 1, which pixel 0
  // had pushed.
  EXPECT_EQ(connected_components(full, true), (std::vector<Component>{{0, 4, 8, 7, 6, 5, 2, 3, 1}}));
  // Clear pixels use the 4 neighbours: 0 pushes 1 and 3; 3 pushes 4 and 6; ...
  const Mask empty = parse_mask({"...", "...", "..."});
  // Then 6 pushes 7, 7 pushes 8, 8 pushes 5 and 5 pushes 2, which leaves the earlier 4 and 1 for
  // last.
  EXPECT_EQ(connected_components(empty, false), (std::vector<Component>{{0, 3, 6, 7, 8, 5, 2, 4, 1}}));
  EXPECT_TRUE(connected_components(empty, true).empty());
  EXPECT_TRUE(connected_components(Mask{{}, 0, 4}, true).empty());
}

// The fill exactly as defined: one stack, visited flags, neighbours in table order.
std::vector<Component> reference_components(const Mask& m, bool value) {
  // Entries are (dx, dy), row by row from the top left. Their order decides the push order and so
  // the order of pixels inside a component, which the tests compare exactly.
  static const int eight[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  static const int four[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
  const size_t n = value ? 8 : 4;
  std::vector<char> seen(m.pixels.size(), 0);
  std::vector<Component> out;
  for (size_t i = 0; i < m.pixels.size(); ++i) {
    // Any nonzero value counts as set, so masks holding 200 group the same way as masks holding 1.
    if ((m.pixels[i] != 0) != value || seen[i]) continue;
    Component c;
    std::vector<size_t> stack{i};
    // A pixel is flagged when it is pushed, not when it is popped. Otherwise two neighbours could
    // both push it and it would appear twice in the component.
    seen[i] = 1;
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      c.push_back(p);
      for (size_t k = 0; k < n; ++k) {
        const long x = long(p % m.width) + (value ? eight[k][0] : four[k][0]);
        const long y = long(p / m.width) + (value ? eight[k][1] : four[k][1]);
        // The signed coordinates let a step left of column 0 show up as -1. The check on x also
        // stops a wrap between rows: at width 3, the pixel right of index 2 would otherwise become
        // index 3, the start of the next row.
        if (x < 0 || y < 0 || x >= long(m.width) || y >= long(m.height)) continue;
        const size_t q = size_t(y) * m.width + size_t(x);
        if ((m.pixels[q] != 0) == value && !seen[q]) {
          seen[q] = 1;
          stack.push_back(q);
        }
      }
    }
    // The outer loop scans indexes upwards, so components are ordered by their lowest pixel, which
    // is also the first entry of each.
    out.push_back(std::move(c));
  }
  return out;
}

Mask random_mask(size_t w, size_t h, unsigned percent, uint32_t seed) {
  std::mt19937 rng(seed);
  Mask m{std::vector<uint8_t>(w * h), w, h};
  // The draw lies in 0 to 99, so 0 percent clears the whole mask and 100 percent sets it all; the
  // tests use both as extreme cases.
  for (auto& p : m.pixels) p = rng() % 100 < percent ? 1 : 0;
  return m;
}

// Widths around the 64-pixel blocks of the run finder; sparse and dense masks; both
// connectivities; and one pool thread against eight.
TEST(ConnectedComponents, MatchTheDefinitionPixelForPixel) {
  struct Case {
    size_t w, h;
    unsigned percent;
  };
  for (const Case& c : std::vector<Case>{{63, 40, 45}, {64, 40, 60}, {65, 33, 30}, {640, 120, 55}, {1, 50, 50},
                                         {50, 1, 50}, {129, 70, 100}}) {
    const Mask m = random_mask(c.w, c.h, c.percent, uint32_t(c.w * 7 + c.h));
    for (bool value : {true, false}) {
      const auto want = reference_components(m, value);
      // Both results are declared outside the blocks so that they outlive the thread limits and
      // can be compared afterwards.
      std::vector<Component> many, one;
      {
        ComputeThreadLimit limit(8);
        many = connected_components(m, value);
      }
      {
        ComputeThreadLimit limit(1);
        one = connected_components(m, value);
      }
      EXPECT_EQ(many, want) << c.w << "x" << c.h << " value " << value;
      EXPECT_EQ(one, want) << c.w << "x" << c.h << " value " << value;
    }
  }
}

// scikit-image labels the same pixels: component for component the label sets must match.
TEST(ConnectedComponents, AgreesWithScikitImageLabels) {
  const size_t w = 211, h = 137;
  std::mt19937 rng(21);
  Mask m{std::vector<uint8_t>(w * h), w, h};
  // The values must be just 0 and 1, because the script gets its clear mask as 1 - m: in uint8 a
  // 200 would wrap to 57 and count as clear.
  for (auto& p : m.pixels) p = rng() % 100 < 45 ? 1 : 0;
  test::TempDir dir;
  test::write_file(dir / "in.raw", std::string(m.pixels.begin(), m.pixels.end()));
  const char* script = R"(
import sys, numpy as np
from skimage.measure import label
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
m = np.fromfile(path + '/in.raw', dtype=np.uint8).reshape(h, w)
label(m, connectivity=2, background=0).astype(np.int32).tofile(path + '/set.raw')
label(1 - m, connectivity=1, background=0).astype(np.int32).tofile(path + '/clear.raw')
)";
  run_python(script, {dir.path().string(), std::to_string(w), std::to_string(h)});
  for (bool value : {true, false}) {
    const std::string raw = test::read_file(dir / (value ? "set.raw" : "clear.raw"));
    // The labels are four-byte integers. ASSERT ends the test on a wrong size, before the copy
    // below could run past either buffer.
    ASSERT_EQ(raw.size(), w * h * 4);
    std::vector<int32_t> labels(w * h);
    std::memcpy(labels.data(), raw.data(), raw.size());
    const auto comps = connected_components(m, value);
    // Label 0 is the background, so its slot is counted but is not a component; hence the size
    // minus one in the comparison below.
    std::vector<size_t> theirs_area(size_t(*std::max_element(labels.begin(), labels.end())) + 1, 0);
    for (int32_t l : labels) ++theirs_area[size_t(l)];
    ASSERT_EQ(comps.size(), theirs_area.size() - 1) << "value " << value;
    size_t mismatched = 0;
    // The two sides may number regions differently, so the label of a component's first pixel
    // stands for the whole. Equal areas plus one shared label for all pixels mean the same pixel
    // set. Mismatches are summed to give one failure instead of thousands.
    for (const Component& c : comps) {
      const int32_t l = labels[c.front()];
      mismatched += theirs_area[size_t(l)] != c.size();
      for (size_t i : c) mismatched += labels[i] != l;
    }
    EXPECT_EQ(mismatched, 0u) << "value " << value;
  }
}

TEST(CrossingNumber, CountsClearToSetSteps) {
  const Mask m = parse_mask({
      "#....",  //
      "....#",  //
      ".###.",  //
      "..#..",  //
  });
  struct Case {
    size_t x, y;
    unsigned want;
  };
  // Going round (2, 2), the right, lower and left neighbours are set with clear ones between them:
  // 3 steps. At (3, 2) the upper right is one run and the lower left with the left another: 2.
  // Neighbours outside the picture count as clear, as for (0, 0).
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {1, 2, 1}, {2, 2, 3}, {3, 2, 2}, {2, 3, 1}, {4, 1, 1}})
    EXPECT_EQ(crossing_number(m, c.x, c.y), c.want) << c.x << "," << c.y;
  // A full ring has no clear pixel to step from, so an inner pixel scores 0 just like an isolated
  // one.
  EXPECT_EQ(crossing_number(parse_mask({"###", "###", "###"}), 1, 1), 0u) << "all neighbours set";
}

TEST(FillHoles, OnlyEnclosedRegionsBelowTheArea) {
  const std::vector<std::string> ring{
      ".......",  //
      ".#####.",  //
      ".#...#.",  //
      ".#...#.",  //
      ".#...#.",  //
      ".#####.",  //
      ".......",  //
  };
  Mask m = parse_mask(ring);
  // The hole is 3x3, so its 9 pixels pass a limit of 10 but not one of 9.
  EXPECT_EQ(fill_holes(m, 9), 0u) << "9 is not fewer than 9";
  EXPECT_EQ(show(m), ring);
  EXPECT_EQ(fill_holes(m, 0), 0u);
  EXPECT_EQ(fill_holes(m, 10), 1u);
  EXPECT_EQ(show(m), (std::vector<std::string>{".......", ".#####.", ".#####.", ".#####.", ".#####.", ".#####.",
                                                "......."}));
  // A clear pocket that reaches the edge is never a hole.
  Mask open = parse_mask({"#.#", "#.#", "###"});
  EXPECT_EQ(fill_holes(open, 100), 0u);
}

TEST(RemoveSpecks, SmallSetRegionsGo) {
  Mask m = parse_mask({
      "#.....#",  //
      ".#....#",  //
      "......#",  //
      "##.....",  //
      "#......",  //
  });
  // The two pixels at the top left touch diagonally and form one region of 2. The other two
  // regions have 3 pixels, which is not fewer than 3.
  EXPECT_EQ(remove_specks(m, 3), 1u);
  EXPECT_EQ(show(m), (std::vector<std::string>{"......#", "......#", "......#", "##.....", "#......"}));
  EXPECT_EQ(remove_specks(m, 0), 0u);
}

// The clean-ups exactly as defined, on the reference components.
size_t reference_fill_holes(Mask& m, size_t max_area) {
  // Returning early saves the fill; the result is the same without it, as no area is below 0.
  if (max_area == 0) return 0;
  size_t n = 0;
  // The components are collected once, before the first write. Filling one hole cannot alter
  // another, because separate clear regions share no pixels.
  for (const Component& c : reference_components(m, false)) {
    // i % width is the column and i / width the row. One pixel in the first or last of either is
    // enough to make the region part of the outside.
    const bool border = std::any_of(c.begin(), c.end(), [&](size_t i) {
      return i % m.width == 0 || i / m.width == 0 || i % m.width + 1 == m.width || i / m.width + 1 == m.height;
    });
    if (c.size() >= max_area || border) continue;
    // Only clear pixels are written, so set pixels keep values such as 200.
    for (size_t i : c) m.pixels[i] = 1;
    ++n;
  }
  return n;
}

size_t reference_remove_specks(Mask& m, size_t min_area) {
  size_t n = 0;
  // There is no exemption for the border here: a small set region at the edge goes like any other.
  for (const Component& c : reference_components(m, true)) {
    if (c.size() >= min_area) continue;
    for (size_t i : c) m.pixels[i] = 0;
    ++n;
  }
  return n;
}

TEST(FillHoles, PinnedMasks) {
  const std::vector<std::string> nested{
      ".........",  //
      ".#######.",  //
      ".#.....#.",  //
      ".#.###.#.",  //
      ".#.#.#.#.",  //
      ".#.###.#.",  //
      ".#.....#.",  //
      ".#######.",  //
      ".........",  //
  };
  struct Case {
    std::vector<std::string> rows;
    size_t max_area;
    size_t want;
    std::vector<std::string> after;  // empty: unchanged
  };
  // The limit is exclusive, so 16 still fills just the centre, while 17 takes the ring of 16 as
  // well and leaves a solid 7x7 block. In the one-column mask each pixel lies on the border, so
  // its gap stays.
  const std::vector<Case> cases{
      // The ring between the two walls holds 16 pixels, the centre 1.
      {nested, 2, 1, {".........", ".#######.", ".#.....#.", ".#.###.#.", ".#.###.#.", ".#.###.#.", ".#.....#.",
                      ".#######.", "........."}},
      {nested, 16, 1, {".........", ".#######.", ".#.....#.", ".#.###.#.", ".#.###.#.", ".#.###.#.", ".#.....#.",
                       ".#######.", "........."}},
      {nested, 17, 2, {".........", ".#######.", ".#######.", ".#######.", ".#######.", ".#######.", ".#######.",
                       ".#######.", "........."}},
      {nested, 1, 0, {}},
      // Walled-in corner and edge pockets touch the border: never holes.
      {{".#...", "##...", "....#", "...#.", "....#"}, 100, 0, {}},
      {{"#####", "#...#", "#####"}, 4, 1, {"#####", "#####", "#####"}},
      // Clear pixels meet only through edges: a diagonal pair is two holes.
      {{"####", "#.##", "##.#", "####"}, 2, 2, {"####", "####", "####", "####"}},
      {{"####", "#..#", "####"}, 2, 0, {}},
      {{"....", "....", "...."}, 1000, 0, {}},
      {{"###", "###"}, 1000, 0, {}},
      {{"#", ".", "#"}, 1000, 0, {}},
  };
  for (const Case& c : cases) {
    Mask m = parse_mask(c.rows);
    EXPECT_EQ(fill_holes(m, c.max_area), c.want) << c.rows.size() << " rows, max_area " << c.max_area;
    EXPECT_EQ(show(m), c.after.empty() ? c.rows : c.after) << "max_area " << c.max_area;
  }
  // Zero width and zero height are tried apart and together. Each mask is copied because the
  // clean-ups change their argument.
  for (const Mask& empty : {Mask{{}, 0, 0}, Mask{{}, 0, 5}, Mask{{}, 5, 0}}) {
    Mask m = empty;
    EXPECT_EQ(fill_holes(m, 10), 0u);
    EXPECT_EQ(remove_specks(m, 10), 0u);
    EXPECT_TRUE(m.pixels.empty());
  }
  // The plane claims 3x2 but holds 5 of the 6 pixels.
  Mask short_plane{std::vector<uint8_t>(5, 0), 3, 2};
  EXPECT_THROW(fill_holes(short_plane, 10), Bug);
  EXPECT_THROW(remove_specks(short_plane, 10), Bug);
}

// Random masks around the 64-pixel blocks of the run finder, with set values other than 1
// (which must stay as they are), against the definition, with one pool thread and eight.
TEST(FillHoles, CleanUpsMatchTheDefinition) {
  struct Case {
    size_t w, h;
    unsigned percent;
    size_t limit;
  };
  // The last number serves both as the upper bound for holes and as the lower bound for specks.
  // 1000000 exceeds the whole picture, so it takes each speck and each hole off the border; 100
  // and 0 percent leave no clear or no set pixels.
  const std::vector<Case> cases{{63, 40, 55, 5},   {64, 40, 60, 30},  {65, 33, 70, 1000000}, {640, 120, 55, 12},
                                {1, 50, 50, 3},    {50, 1, 50, 3},    {129, 70, 100, 10},    {129, 70, 0, 10},
                                {200, 90, 65, 2},  {200, 90, 45, 400}};
  for (const Case& c : cases) {
    Mask m = random_mask(c.w, c.h, c.percent, uint32_t(c.w * 5 + c.limit));
    // Every seventh pixel is scaled, so a set one becomes 200 and a clear one stays 0: the shape
    // is unchanged and only the stored values differ.
    for (size_t i = 0; i < m.pixels.size(); i += 7) m.pixels[i] *= 200;
    Mask want_holes = m, want_specks = m;
    const size_t holes = reference_fill_holes(want_holes, c.limit);
    const size_t specks = reference_remove_specks(want_specks, c.limit);
    for (size_t threads : {1u, 8u}) {
      ComputeThreadLimit limit(threads);
      // Both functions work in place, so each run needs fresh copies. The pixels are compared
      // directly because show() would hide a changed set value.
      Mask a = m, b = m;
      EXPECT_EQ(fill_holes(a, c.limit), holes) << c.w << "x" << c.h << " threads " << threads;
      EXPECT_EQ(a.pixels, want_holes.pixels) << c.w << "x" << c.h << " threads " << threads;
      EXPECT_EQ(remove_specks(b, c.limit), specks) << c.w << "x" << c.h << " threads " << threads;
      EXPECT_EQ(b.pixels, want_specks.pixels) << c.w << "x" << c.h << " threads " << threads;
    }
  }
}

TEST(PruneSpurs, RemovesTheShortStemOfATee) {
  Mask m{std::vector<uint8_t>(23 * 7, 0), 23, 7};
  // The bar has 21 pixels and the stem 4, joined under the middle of the bar. With a limit of 5
  // the stem is short enough to go, while the arms of 10 on either side are not.
  for (size_t x = 1; x <= 21; ++x) m.pixels[1 * 23 + x] = 1;
  for (size_t y = 2; y <= 5; ++y) m.pixels[y * 23 + 11] = 1;
  Mask want = m;
  for (size_t y = 2; y <= 5; ++y) want.pixels[y * 23 + 11] = 0;
  EXPECT_EQ(prune_spurs(m, 5), 1u);
  EXPECT_EQ(show(m), show(want));
}

TEST(PruneSpurs, PinnedCases) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    size_t max_length;
    size_t removed;
    std::vector<std::string> after;
  };
  // A branch goes if it has fewer pixels than the limit: a lone pixel goes at 2 and stays at 1, a
  // segment of 3 goes at 4 and stays at 3. In the last case 5 pixels remain once the stem is gone,
  // which is not fewer than 5.
  const std::vector<Case> cases{
      {"isolated pixel", {".....", "..#..", "....."}, 2, 1, {".....", ".....", "....."}},
      {"length 1 keeps it", {".....", "..#..", "....."}, 1, 0, {".....", "..#..", "....."}},
      {"length 0 keeps it", {".....", "..#..", "....."}, 0, 0, {".....", "..#..", "....."}},
      {"short segment", {"......", ".###..", "......"}, 4, 1, {"......", "......", "......"}},
      {"segment as long as the limit", {"......", ".###..", "......"}, 3, 0, {"......", ".###..", "......"}},
      // The stem meets the fork (crossing number 3) and goes; without it the fork is a
      // plain V long enough to stay.
      {"y",
       {"..#..", "..#..", "..#..", ".#.#.", "#...#"},
       5,
       1,
       {".....", ".....", "..#..", ".#.#.", "#...#"}},
  };
  for (const auto& c : cases) {
    Mask m = parse_mask(c.before);
    EXPECT_EQ(prune_spurs(m, c.max_length), c.removed) << c.name;
    EXPECT_EQ(show(m), c.after) << c.name;
  }
}

TEST(CellRegions, OneBoundaryLineMakesTwoBorderCells) {
  std::vector<std::string> rows(9, std::string(11, '.'));
  for (auto& r : rows) r[5] = '#';
  const Mask m = parse_mask(rows);
  const CellRegions cr = cell_regions(m, 1, 9);
  ASSERT_EQ(cr.cells.size(), 2u);
  size_t total = 0;
  for (const CellRegion& c : cr.cells) {
    // The cells face each other across the line and have one side each. Both reach the edge of the
    // picture, so neither is complete or counted.
    EXPECT_EQ(c.sides, 1u);
    EXPECT_FALSE(c.complete);
    EXPECT_FALSE(c.counted);
    total += c.area;
  }
  // Two cells of 5 x 9 = 45 clear pixels plus the 9 of the line make 99.
  EXPECT_EQ(total, 99u) << "the boundary is shared out";
  // The centroid comes from the cell's own clear columns 0 to 4; adding the whole line to the cell
  // would move it to 2.5. Area includes shared-out boundary pixels, the centroid does not.
  EXPECT_DOUBLE_EQ(cr.cells[0].centroid_x, 2.0);
  EXPECT_DOUBLE_EQ(cr.cells[1].centroid_x, 8.0);
  EXPECT_DOUBLE_EQ(cr.cells[0].centroid_y, 4.0);
  // The line is 9 contacts long: a longer minimum side drops the contact.
  const CellRegions strict = cell_regions(m, 1, 10);
  EXPECT_EQ(strict.cells[0].sides, 0u);
  // Dropping the contact changes the side count but not the sharing out: each pixel still belongs
  // to cell 1 or 2.
  EXPECT_TRUE(std::all_of(cr.labels.begin(), cr.labels.end(), [](uint32_t l) { return l == 1 || l == 2; }));
}

TEST(CellRegions, GridCentreIsCompleteAndSmallCellsAreAbsorbed) {
  // Lines every 6 pixels make a 5 x 5 grid of cells; the centre cell's neighbours do not
  // reach the border, so it is complete. A tiny pocket sits in the top-left cell.
  const size_t n = 31;
  // Lines at 6, 12, 18 and 24 leave inner cells 5 pixels wide and outer ones 6 wide, which run to
  // the edge of the picture.
  Mask m{std::vector<uint8_t>(n * n, 0), n, n};
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x)
      if ((x % 6 == 0 && x > 0 && x < 30) || (y % 6 == 0 && y > 0 && y < 30)) m.pixels[y * n + x] = 1;
  // A 1-pixel pocket at (2, 2) walled in by set pixels.
  for (size_t y = 1; y <= 3; ++y)
    for (size_t x = 1; x <= 3; ++x) m.pixels[y * n + x] = (x == 2 && y == 2) ? 0 : 1;
  const CellRegions cr = cell_regions(m, 2, 3);
  ASSERT_EQ(cr.cells.size(), 25u) << "the pocket is below min_cell";
  // Cells come row by row, so index 12 is the third cell of the third row, covering 13 to 17 both
  // ways with its middle at 15. A separate entry for the pocket would have shifted this index.
  const CellRegion& centre = cr.cells[12];
  EXPECT_DOUBLE_EQ(centre.centroid_x, 15.0);
  EXPECT_DOUBLE_EQ(centre.centroid_y, 15.0);
  EXPECT_TRUE(centre.complete);
  EXPECT_TRUE(centre.counted);
  // Cells that meet the centre only across a crossing of lines are not sides.
  EXPECT_EQ(centre.sides, 4u);
  // Cell 6 lies in the second row and column. It is off the border itself, so it is counted, but
  // its upper and left neighbours are not.
  EXPECT_FALSE(cr.cells[6].complete) << "a neighbour touches the border";
  EXPECT_TRUE(cr.cells[6].counted);
  size_t total = 0;
  for (const auto& c : cr.cells) total += c.area;
  EXPECT_EQ(total, n * n);
  EXPECT_NE(cr.labels[2 * n + 2], 0u) << "the pocket was absorbed";

  // valid_area: the centroid decides `counted`, the 90 % share decides `complete`.
  std::vector<uint8_t> valid(n * n, 1);
  // Just the pixel under the centroid becomes invalid. 24 of 25 own pixels, or 96 %, are still
  // valid, so the two flags come apart.
  valid[15 * n + 15] = 0;
  CellRegions v = cell_regions(m, 2, 3, valid);
  EXPECT_FALSE(v.cells[12].counted);
  EXPECT_TRUE(v.cells[12].complete);
  for (size_t y = 13; y <= 17; ++y)
    for (size_t x = 13; x <= 14; ++x) valid[y * n + x] = 0;  // 10 of 25 own pixels outside
  // The centre pixel is still cleared from before, so 14 of the 25 own pixels remain valid, 56 %
  // and well under the share needed.
  v = cell_regions(m, 2, 3, valid);
  EXPECT_FALSE(v.cells[12].complete);
  EXPECT_THROW(cell_regions(m, 2, 3, std::span<const uint8_t>(valid).first(10)), Bug);
}

TEST(CellRegions, NoClearPixelsNoCells) {
  const CellRegions cr = cell_regions(parse_mask({"###", "###"}), 1, 1);
  EXPECT_TRUE(cr.cells.empty());
  // Label 0 means no cell, and it stays where there is no cell to share the set pixels out to.
  EXPECT_EQ(cr.labels, std::vector<uint32_t>(6, 0));
}

// ---- region measurements ----

Region measure(const Mask& m) {
  auto comps = connected_components(m, true);
  EXPECT_EQ(comps.size(), 1u);
  // at() throws on an empty list, where plain indexing would be undefined; the EXPECT above
  // reports a wrong count but does not stop.
  return measure_region(m.pixels, m.width, m.height, comps.at(0));
}

// The rectangle must fit the mask: nothing is checked, and a row that is too wide would run on
// into the next one.
Mask rect_mask(size_t w, size_t h, size_t x0, size_t y0, size_t rw, size_t rh) {
  Mask m{std::vector<uint8_t>(w * h, 0), w, h};
  for (size_t y = y0; y < y0 + rh; ++y)
    for (size_t x = x0; x < x0 + rw; ++x) m.pixels[y * w + x] = 1;
  return m;
}

TEST(MeasureRegion, SinglePixel) {
  const Region r = measure(rect_mask(5, 5, 2, 3, 1, 1));
  EXPECT_EQ(r.area, 1u);
  // Row 3, column 2 in a picture 5 wide is 3 * 5 + 2 = 17.
  EXPECT_EQ(r.pixel_indexes, std::vector<size_t>{17});
  EXPECT_EQ(r.min_x, 2u);
  EXPECT_EQ(r.max_y, 3u);
  EXPECT_DOUBLE_EQ(r.centroid_x, 2.0);
  EXPECT_DOUBLE_EQ(r.centroid_y, 3.0);
  // The perimeter is the number of exposed pixel edges times pi / 4, here 4 edges. Circularity
  // would then be 4 pi / pi^2, about 1.27, and is clamped to 1.
  EXPECT_DOUBLE_EQ(r.perimeter, M_PI);
  EXPECT_DOUBLE_EQ(r.circularity, 1.0);
  // A pixel counts as a unit square with variance 1 / 12, not as a point, so even a single one has
  // axes above zero.
  EXPECT_NEAR(r.major_axis, 4 * std::sqrt(1.0 / 12), 1e-12);
  EXPECT_NEAR(r.minor_axis, 4 * std::sqrt(1.0 / 12), 1e-12);
  EXPECT_DOUBLE_EQ(r.angle, 0.0);
  EXPECT_DOUBLE_EQ(r.solidity, 1.0);
  EXPECT_FALSE(r.touches_border);
}

TEST(MeasureRegion, SquareAndBars) {
  const Region sq = measure(rect_mask(20, 20, 5, 5, 10, 10));
  EXPECT_NEAR(sq.perimeter, 40 * M_PI / 4, 1e-9);
  EXPECT_DOUBLE_EQ(sq.circularity, 1.0) << "4 pi 100 / (10 pi)^2 > 1 is clamped";
  // Ten consecutive positions have variance (100 - 1) / 12, and the pixel's own 1 / 12 is added to
  // it. The axis is 4 times the root, about 11.55.
  EXPECT_NEAR(sq.major_axis, 4 * std::sqrt(99.0 / 12 + 1.0 / 12), 1e-9);
  EXPECT_NEAR(sq.minor_axis, sq.major_axis, 1e-9);
  EXPECT_DOUBLE_EQ(sq.solidity, 1.0);
  EXPECT_DOUBLE_EQ(sq.centroid_x, 9.5);

  const Region bar = measure(rect_mask(30, 10, 3, 4, 20, 2));
  // The comparison treats 0.0 and -0.0 as equal, so the sign of a zero angle does not matter.
  EXPECT_DOUBLE_EQ(bar.angle, -0.0);
  EXPECT_NEAR(bar.major_axis, 4 * std::sqrt(399.0 / 12 + 1.0 / 12), 1e-9);  // about 23.1
  EXPECT_NEAR(bar.minor_axis, 4 * std::sqrt(0.25 + 1.0 / 12), 1e-9);        // about 2.31
  EXPECT_NEAR(bar.perimeter, 44 * M_PI / 4, 1e-9);
  // The area is 40 and the perimeter 11 pi, so 4 pi 40 / (11 pi)^2 is about 0.42, clear of the
  // clamp.
  EXPECT_LT(bar.circularity, 1.0);

  // Rising to the right on screen (y falls as x grows): counter-clockwise, about +45.
  Mask diag{std::vector<uint8_t>(30 * 30, 0), 30, 30};
  for (size_t i = 0; i < 20; ++i)
    for (size_t t = 0; t < 2; ++t) diag.pixels[(24 - i) * 30 + 3 + i + t] = 1;
  const Region d = measure(diag);
  // The band is two pixels wide along x, so the variance is 33.5 in x but 33.25 in y. That tips
  // the axis to about 44.9 degrees, hence the tolerance.
  EXPECT_NEAR(d.angle, 45.0, 0.5);
  EXPECT_GT(d.major_axis, 5 * d.minor_axis);
}

TEST(MeasureRegion, HullSolidityAndBorder) {
  // An L of 5 pixels: its hull is the triangle (0,0) (0,2) (2,2) holding 6 pixel centres.
  const Region l = measure(parse_mask({
      ".......",  //
      ".......",  //
      "..#....",  //
      "..#....",  //
      "..###..",  //
      ".......",  //
  }));
  // The sixth centre, (1, 1), lies on the slanted side of the triangle, so points on the edge of
  // the hull count as inside.
  EXPECT_DOUBLE_EQ(l.solidity, 5.0 / 6.0);
  EXPECT_FALSE(l.touches_border);
  // A plus: hull is the diamond of 4 vertices holding 5 centres, the area: solidity 1.
  const Region plus = measure(parse_mask({".....", "..#..", ".###.", "..#..", "....."}));
  EXPECT_DOUBLE_EQ(plus.solidity, 1.0);
  // A ring leaves its hole inside the hull.
  const Region ring =
      measure(parse_mask({".......", ".#####.", ".#...#.", ".#...#.", ".#...#.", ".#####.", "......."}));
  EXPECT_DOUBLE_EQ(ring.solidity, 16.0 / 25.0);
  // Two opposite corners, then one pixel on the top edge alone and one on the right edge alone:
  // touching a single edge is enough.
  for (const auto& rows : std::vector<std::vector<std::string>>{
           {"#..", "...", "..."}, {"...", "...", "..#"}, {".#.", "...", "..."}, {"...", "..#", "..."}}) {
    EXPECT_TRUE(measure(parse_mask(rows)).touches_border) << rows[0] << rows[1] << rows[2];
  }
  // An empty component has nothing to measure, and index 4 lies just past the four pixels of a 2x2
  // plane; both are refused.
  EXPECT_THROW(measure_region(std::vector<uint8_t>(4, 0), 2, 2, {}), Bug);
  EXPECT_THROW(measure_region(std::vector<uint8_t>(4, 0), 2, 2, {4}), Bug);
}

}  // namespace
}  // namespace zorq::imaging
