#include "imaging/cell_regions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "imaging/mask_text.h"

namespace zorq::imaging {
namespace {

using test::parse_mask;

TEST(CellRegions, OneBoundaryLineMakesTwoBorderCells) {
  std::vector<std::string> rows(9, std::string(11, '.'));
  for (auto& r : rows) r[5] = '#';
  const Mask m = parse_mask(rows);
  const CellRegions cr = cell_regions(m, 1, 9);
  ASSERT_EQ(cr.cells.size(), 2u);
  size_t total = 0;
  for (const CellRegion& c : cr.cells) {
    EXPECT_EQ(c.sides, 1u);
    EXPECT_FALSE(c.complete);
    EXPECT_FALSE(c.counted);
    total += c.area;
  }
  EXPECT_EQ(total, 99u) << "the boundary is shared out";
  EXPECT_DOUBLE_EQ(cr.cells[0].centroid_x, 2.0);
  EXPECT_DOUBLE_EQ(cr.cells[1].centroid_x, 8.0);
  EXPECT_DOUBLE_EQ(cr.cells[0].centroid_y, 4.0);
  // The line is 9 contacts long: a longer minimum side drops the contact.
  const CellRegions strict = cell_regions(m, 1, 10);
  EXPECT_EQ(strict.cells[0].sides, 0u);
  EXPECT_TRUE(std::all_of(cr.labels.begin(), cr.labels.end(), [](uint32_t l) { return l == 1 || l == 2; }));
}

TEST(CellRegions, GridCentreIsCompleteAndSmallCellsAreAbsorbed) {
  // Lines every 6 pixels make a 5 x 5 grid of cells; the centre cell's neighbours do not
  // reach the border, so it is complete. A tiny pocket sits in the top-left cell.
  const size_t n = 31;
  Mask m{std::vector<uint8_t>(n * n, 0), n, n};
  for (size_t y = 0; y < n; ++y)
    for (size_t x = 0; x < n; ++x)
      if ((x % 6 == 0 && x > 0 && x < 30) || (y % 6 == 0 && y > 0 && y < 30)) m.pixels[y * n + x] = 1;
  // A 1-pixel pocket at (2, 2) walled in by set pixels.
  for (size_t y = 1; y <= 3; ++y)
    for (size_t x = 1; x <= 3; ++x) m.pixels[y * n + x] = (x == 2 && y == 2) ? 0 : 1;
  const CellRegions cr = cell_regions(m, 2, 3);
  ASSERT_EQ(cr.cells.size(), 25u) << "the pocket is below min_cell";
  const CellRegion& centre = cr.cells[12];
  EXPECT_DOUBLE_EQ(centre.centroid_x, 15.0);
  EXPECT_DOUBLE_EQ(centre.centroid_y, 15.0);
  EXPECT_TRUE(centre.complete);
  EXPECT_TRUE(centre.counted);
  EXPECT_EQ(centre.sides, 4u);
  EXPECT_FALSE(cr.cells[6].complete) << "a neighbour touches the border";
  EXPECT_TRUE(cr.cells[6].counted);
  size_t total = 0;
  for (const auto& c : cr.cells) total += c.area;
  EXPECT_EQ(total, n * n);
  EXPECT_NE(cr.labels[2 * n + 2], 0u) << "the pocket was absorbed";

  // valid_area: the centroid decides `counted`, the 90 % share decides `complete`.
  std::vector<uint8_t> valid(n * n, 1);
  valid[15 * n + 15] = 0;
  CellRegions v = cell_regions(m, 2, 3, valid);
  EXPECT_FALSE(v.cells[12].counted);
  EXPECT_TRUE(v.cells[12].complete);
  for (size_t y = 13; y <= 17; ++y)
    for (size_t x = 13; x <= 14; ++x) valid[y * n + x] = 0;  // 10 of 25 own pixels outside
  v = cell_regions(m, 2, 3, valid);
  EXPECT_FALSE(v.cells[12].complete);
  EXPECT_THROW(cell_regions(m, 2, 3, std::span<const uint8_t>(valid).first(10)), Bug);
}

TEST(CellRegions, NoClearPixelsNoCells) {
  const CellRegions cr = cell_regions(parse_mask({"###", "###"}), 1, 1);
  EXPECT_TRUE(cr.cells.empty());
  EXPECT_EQ(cr.labels, std::vector<uint32_t>(6, 0));
}

// ---- region measurements ----

}  // namespace
}  // namespace zorq::imaging
