/*
 * Small hand-drawn masks pin exact results for component search, crossing numbers, hole filling,
 * speck removal and spur pruning, and random masks check the first, third and fourth against slow
 * models written here. The model flood fill fixes the order of components and of the pixels inside
 * them, so whole vectors are compared, not just groupings. The model clean-ups are built on that
 * fill, so a change to its rules shifts their expected results too. Pixels are indexed as y *
 * width + x and a nonzero byte is set; set pixels join through 8 neighbours, clear ones through 4.
 * One further check writes a mask to a temporary directory, lets a Python script label it and
 * reads the labels back.
 */
#include "imaging/components.h"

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
#include "imaging/mask_text.h"
#include "opencv_peer.h"
#include "support/test_util.h"

namespace zorq::imaging {
namespace {

using test::parse_mask;
using test::show;

using test::run_python;

// Stepping diagonally, the five set pixels form one component, while for clear pixels that same
// line is a wall: 25 - 5 = 20 of them split into 10 above it and 10 below.
TEST(ConnectedComponents, DiagonalJoinsSetPixelsAndSplitsClearOnes) {
  const Mask diag = parse_mask({"#....", ".#...", "..#..", "...#.", "....#"});
  const auto set = connected_components(diag, true);
  // The size is asserted, not merely expected, because the next line indexes into the result and
  // would read past the end of an empty one.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0], (Component{0, 6, 12, 18, 24}));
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
  // Popping 4 leaves 1, 3, 2, 5, 6, 7, 8 on the stack with nothing unseen left, so the rest is
  // that stack read backwards: 8, 7, 6, 5, 2, 3, 1.
  EXPECT_EQ(connected_components(full, true), (std::vector<Component>{{0, 4, 8, 7, 6, 5, 2, 3, 1}}));
  // Clear pixels use the 4 neighbours: 0 pushes 1 and 3; 3 pushes 4 and 6; ...
  const Mask empty = parse_mask({"...", "...", "..."});
  // Pixel 4 waits on the stack from the moment 3 pushes it. The walk runs 6, 7, 8, 5, 2 around the
  // edge first, and 7 and 5 cannot push 4 again because it is already marked.
  EXPECT_EQ(connected_components(empty, false), (std::vector<Component>{{0, 3, 6, 7, 8, 5, 2, 4, 1}}));
  EXPECT_TRUE(connected_components(empty, true).empty());
  EXPECT_TRUE(connected_components(Mask{{}, 0, 4}, true).empty());
}

// The fill exactly as defined: one stack, visited flags, neighbours in table order.
std::vector<Component> reference_components(const Mask& m, bool value) {
  // Entries are {dx, dy} in raster order. The order is part of the expected result: the neighbour
  // pushed last is popped first, so reordering a table changes the pixel order within components.
  static const int eight[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  static const int four[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
  const size_t n = value ? 8 : 4;
  std::vector<char> seen(m.pixels.size(), 0);
  std::vector<Component> out;
  // Scanning by rising index puts components in the order of their lowest pixel, which is also the
  // first element of each.
  for (size_t i = 0; i < m.pixels.size(); ++i) {
    if ((m.pixels[i] != 0) != value || seen[i]) continue;
    Component c;
    std::vector<size_t> stack{i};
    // A pixel is marked when pushed, not when popped. Otherwise one with several neighbours in the
    // region could enter the stack more than once and be listed twice.
    seen[i] = 1;
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      c.push_back(p);
      for (size_t k = 0; k < n; ++k) {
        // Signed arithmetic lets a step left from column 0 become -1 and be rejected below.
        // Checking x apart from y also stops the last pixel of a row from joining the first pixel
        // of the next.
        const long x = long(p % m.width) + (value ? eight[k][0] : four[k][0]);
        const long y = long(p / m.width) + (value ? eight[k][1] : four[k][1]);
        if (x < 0 || y < 0 || x >= long(m.width) || y >= long(m.height)) continue;
        const size_t q = size_t(y) * m.width + size_t(x);
        if ((m.pixels[q] != 0) == value && !seen[q]) {
          seen[q] = 1;
          stack.push_back(q);
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A percent of 0 gives a fully clear mask and 100 a fully set one, since the draw lies in 0..99.
// The same seed gives the same mask, so a failing case can be repeated.
Mask random_mask(size_t w, size_t h, unsigned percent, uint32_t seed) {
  std::mt19937 rng(seed);
  Mask m{std::vector<uint8_t>(w * h), w, h};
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
  // The last case is fully set: one component of 129 x 70 = 9030 pixels for set, and none for
  // clear. The masks one pixel wide or high have neighbours along a single axis only.
  for (const Case& c : std::vector<Case>{{63, 40, 45}, {64, 40, 60}, {65, 33, 30}, {640, 120, 55}, {1, 50, 50},
                                         {50, 1, 50}, {129, 70, 100}}) {
    const Mask m = random_mask(c.w, c.h, c.percent, uint32_t(c.w * 7 + c.h));
    for (bool value : {true, false}) {
      const auto want = reference_components(m, value);
      std::vector<Component> many, one;
      {
        // The inner braces end this limit's lifetime before the next one is created.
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
  // Values must be exactly 0 or 1 because the script inverts the mask with 1 - m: a set byte of
  // 200 would wrap to 57 and still count as foreground.
  for (auto& p : m.pixels) p = rng() % 100 < 45 ? 1 : 0;
  test::TempDir dir;
  test::write_file(dir / "in.raw", std::string(m.pixels.begin(), m.pixels.end()));
  // In two dimensions connectivity=2 joins diagonals and connectivity=1 joins edges only, the same
  // pairing as for set and clear pixels here.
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
    // The labels come back as 4-byte integers. The size has to hold before the copy below, which
    // writes as many bytes as the file had.
    ASSERT_EQ(raw.size(), w * h * 4);
    std::vector<int32_t> labels(w * h);
    std::memcpy(labels.data(), raw.data(), raw.size());
    const auto comps = connected_components(m, value);
    // Label 0 is the background, so the table needs the highest label plus one entries, and the
    // number of regions is its size less one.
    std::vector<size_t> theirs_area(size_t(*std::max_element(labels.begin(), labels.end())) + 1, 0);
    for (int32_t l : labels) ++theirs_area[size_t(l)];
    ASSERT_EQ(comps.size(), theirs_area.size() - 1) << "value " << value;
    // The order of regions is not compared. If a component's pixels share one label and their
    // number equals that label's area, the two sets are identical.
    size_t mismatched = 0;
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
  // Around (2, 2) the right, lower and left neighbours are set with clear ones between them,
  // giving 3. Neighbours outside the mask read as clear: (4, 1) has only its lower left one set
  // and gives 1, where a set outside would give 2.
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {1, 2, 1}, {2, 2, 3}, {3, 2, 2}, {2, 3, 1}, {4, 1, 1}})
    EXPECT_EQ(crossing_number(m, c.x, c.y), c.want) << c.x << "," << c.y;
  // A full ring has no clear-to-set step, so 0 does not by itself mean an isolated pixel.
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
  EXPECT_EQ(fill_holes(m, 9), 0u) << "9 is not fewer than 9";
  EXPECT_EQ(show(m), ring);
  EXPECT_EQ(fill_holes(m, 0), 0u);
  // The hole is 3 x 3 = 9 pixels and the limit is exclusive, so 10 is the smallest that fills it.
  // The calls before this one must have left the mask as it was.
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
  // The two diagonal pixels at the top left count as one region of 2, hence a result of 1. The
  // right column and the corner piece have 3 pixels and stay, as 3 is not below the limit.
  EXPECT_EQ(remove_specks(m, 3), 1u);
  EXPECT_EQ(show(m), (std::vector<std::string>{"......#", "......#", "......#", "##.....", "#......"}));
  EXPECT_EQ(remove_specks(m, 0), 0u);
}

// The clean-ups exactly as defined, on the reference components.
size_t reference_fill_holes(Mask& m, size_t max_area) {
  if (max_area == 0) return 0;
  size_t n = 0;
  // The components are collected once, before any pixel is written, so filling one hole cannot
  // alter the others.
  for (const Component& c : reference_components(m, false)) {
    // One pixel in the first or last row or column is enough to disqualify the whole region.
    const bool border = std::any_of(c.begin(), c.end(), [&](size_t i) {
      return i % m.width == 0 || i / m.width == 0 || i % m.width + 1 == m.width || i / m.width + 1 == m.height;
    });
    if (c.size() >= max_area || border) continue;
    for (size_t i : c) m.pixels[i] = 1;
    ++n;
  }
  return n;
}

// Unlike holes, set regions that touch the border get no exemption.
size_t reference_remove_specks(Mask& m, size_t min_area) {
  size_t n = 0;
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
  // The limit sweep on the nested mask shows that regions are judged separately: 2 and 16 both
  // fill only the centre, and 17 takes the ring as well.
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
  for (const Mask& empty : {Mask{{}, 0, 0}, Mask{{}, 0, 5}, Mask{{}, 5, 0}}) {
    Mask m = empty;
    EXPECT_EQ(fill_holes(m, 10), 0u);
    EXPECT_EQ(remove_specks(m, 10), 0u);
    EXPECT_TRUE(m.pixels.empty());
  }
  // Five bytes cannot cover 3 x 2 = 6 pixels, and both clean-ups must refuse the mismatch.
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
  // The limit serves as the largest hole and the smallest speck alike. At 1000000 it exceeds the
  // 65 x 33 = 2145 pixels, so every set region goes and only the border saves a clear one.
  const std::vector<Case> cases{{63, 40, 55, 5},   {64, 40, 60, 30},  {65, 33, 70, 1000000}, {640, 120, 55, 12},
                                {1, 50, 50, 3},    {50, 1, 50, 3},    {129, 70, 100, 10},    {129, 70, 0, 10},
                                {200, 90, 65, 2},  {200, 90, 45, 400}};
  for (const Case& c : cases) {
    Mask m = random_mask(c.w, c.h, c.percent, uint32_t(c.w * 5 + c.limit));
    // Every seventh pixel turns from 1 into 200 or stays 0, so the regions do not change.
    // Comparing bytes later then exposes a clean-up that rewrites 200 as 1.
    for (size_t i = 0; i < m.pixels.size(); i += 7) m.pixels[i] *= 200;
    Mask want_holes = m, want_specks = m;
    const size_t holes = reference_fill_holes(want_holes, c.limit);
    const size_t specks = reference_remove_specks(want_specks, c.limit);
    for (size_t threads : {1u, 8u}) {
      ComputeThreadLimit limit(threads);
      // Two copies are needed: removing specks from an already filled mask would work on different
      // regions than the model did.
      Mask a = m, b = m;
      EXPECT_EQ(fill_holes(a, c.limit), holes) << c.w << "x" << c.h << " threads " << threads;
      EXPECT_EQ(a.pixels, want_holes.pixels) << c.w << "x" << c.h << " threads " << threads;
      EXPECT_EQ(remove_specks(b, c.limit), specks) << c.w << "x" << c.h << " threads " << threads;
      EXPECT_EQ(b.pixels, want_specks.pixels) << c.w << "x" << c.h << " threads " << threads;
    }
  }
}

TEST(PruneSpurs, RemovesTheShortStemOfATee) {
  // The bar is 21 pixels long in row 1 and the stem hangs 4 pixels below its middle. With a limit
  // of 5 the stem is short enough to go, while the 10-pixel arms on either side stay.
  Mask m{std::vector<uint8_t>(23 * 7, 0), 23, 7};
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
  // A spur goes only if it is shorter than the limit: the 3-pixel segment goes at 4 and stays at
  // 3, and an isolated pixel counts as length 1. In the last case the remaining V has 5 pixels,
  // which is not below its limit of 5.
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

}  // namespace
}  // namespace zorq::imaging
