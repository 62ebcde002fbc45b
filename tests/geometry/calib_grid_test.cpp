#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "geometry/calib_grid.h"

namespace zorq::geometry {
namespace {

// A lattice of cols x rows points, spacing 20, turned by `deg` about (200, 200), jittered.
std::vector<Point2d> lattice(int cols, int rows, double deg, double jitter = 0.5, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> j(-jitter, jitter);
  const double a = deg * M_PI / 180;
  std::vector<Point2d> out;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double x = c * 20.0 - cols * 10.0, y = r * 20.0 - rows * 10.0;
      out.emplace_back(200 + x * std::cos(a) - y * std::sin(a) + j(rng), 200 + x * std::sin(a) + y * std::cos(a) + j(rng));
    }
  return out;
}

TEST(BoardGrid, ReadingOrderForEveryTurn) {
  struct Case {
    double deg;
    size_t cols_out, rows_out;
  };
  for (const Case& c : {Case{0, 7, 5}, Case{90, 5, 7}, Case{180, 7, 5}, Case{270, 5, 7}, Case{12, 7, 5}}) {
    SCOPED_TRACE(c.deg);
    auto pts = lattice(7, 5, c.deg);
    std::shuffle(pts.begin(), pts.end(), std::mt19937(11));
    const auto g = assemble_board_grid(pts, 7, 5);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->cols, c.cols_out);
    EXPECT_EQ(g->rows, c.rows_out);
    // Rows run left to right and lie below one another.
    for (size_t r = 0; r < g->rows; ++r)
      for (size_t k = 0; k + 1 < g->cols; ++k)
        EXPECT_LT(g->points[r * g->cols + k].first, g->points[r * g->cols + k + 1].first);
    for (size_t r = 0; r + 1 < g->rows; ++r)
      EXPECT_LT(g->points[r * g->cols].second, g->points[(r + 1) * g->cols].second);
  }
}

TEST(BoardGrid, RefusesIncompleteOrOversizedLattices) {
  auto missing = lattice(7, 5, 5);
  missing.erase(missing.begin() + 17);
  EXPECT_FALSE(assemble_board_grid(missing, 7, 5));
  EXPECT_FALSE(assemble_board_grid(lattice(8, 6, 5), 7, 5));  // grows past the board
  EXPECT_FALSE(assemble_board_grid(lattice(7, 5, 0), 7, 1));   // a single row is never a lattice
  EXPECT_TRUE(assemble_board_grid(lattice(7, 5, 0), 5, 7));    // counts in either order
  EXPECT_FALSE(assemble_board_grid({}, 3, 3));
  EXPECT_FALSE(assemble_board_grid({{1, 1}}, 2, 2));
}

TEST(BoardGrid, AtFortyFiveDegreesNotTransposed) {
  // An exact 2 x 2 lattice turned by 45 degrees: the i direction runs as much down as across.
  const std::vector<Point2d> pts{{100, 100}, {110, 110}, {90, 110}, {100, 120}};
  const auto g = assemble_board_grid(pts, 2, 2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->points.size(), 4u);
}

TEST(BoardGrid, IndicesExcept) {
  EXPECT_EQ(indices_except(0, 4, 2), (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(indices_except(0, 1, 0), std::vector<size_t>{});
}

}  // namespace
}  // namespace zorq::geometry
