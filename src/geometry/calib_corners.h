#pragma once
// Checkerboard inner-corner detection: saddle-point candidates on a working plane of at most
// 1999 pixels a side, grid assembly, then sub-pixel refinement at full resolution.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "geometry/calib_grid.h"
#include "imaging/planes.h"

namespace zorq::geometry {

struct BoardCorners {
  std::vector<Point2d> points;  // cols * rows, row-major, full-resolution pixels
  size_t cols = 0;              // as the board lies in the picture
  size_t rows = 0;
};

// All cols x rows inner corners (either way round) or nothing.
std::optional<BoardCorners> find_board_corners(const imaging::Gray& picture, size_t cols, size_t rows);

// The candidate corners (whole working-plane positions, raster order) of a picture reduced
// by max(1, longer side / 1000): what saddle_candidates gives on its blurred working plane,
// found band by band.
std::vector<Point2d> board_candidates(const imaging::Gray& picture);

// max(0, Ixy^2 - Ixx Iyy) per pixel of a smoothed plane; the outermost ring stays 0.
std::vector<float> saddle_response(std::span<const float> plane, size_t width, size_t height);

// Candidate corners of the working plane (whole positions, raster order) from its smoothed
// plane and response.
std::vector<Point2d> saddle_candidates(std::span<const float> plane, std::span<const float> response, size_t width,
                                       size_t height);

// Moves (x, y) to where the window's gradients are perpendicular to their offsets; nothing
// when the window is flat or the result strays more than `radius` from the start.
std::optional<Point2d> refine_board_corner(std::span<const float> plane, size_t width, size_t height, double x,
                                           double y, int radius);

}  // namespace zorq::geometry
