#pragma once
// Checkerboard grid assembly: grows a lattice of inner corners from a seed candidate and
// accepts it only as a complete cols x rows (or rows x cols) rectangle, in reading order.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zorq::geometry {

using Point2d = std::pair<double, double>;

struct BoardGrid {
  std::vector<Point2d> points;  // row-major, rows from the top, each row from the left
  size_t cols = 0;              // points per row as the board lies in the picture
  size_t rows = 0;
};

// The indices begin..end-1 without `skip`, ascending.
std::vector<size_t> indices_except(size_t begin, size_t end, size_t skip);

std::optional<BoardGrid> assemble_board_grid(const std::vector<Point2d>& candidates, size_t cols, size_t rows);

}  // namespace zorq::geometry
