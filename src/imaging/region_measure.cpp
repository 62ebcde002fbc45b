#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.h"
#include "imaging/plane_check.h"
#include "imaging/region_measure.h"

// Measures of one region of a mask: area, box, centroid, moments, outline and hull.
namespace zorq::imaging {

namespace {

// Σdx², Σdy² and Σdx·dy about (cx, cy), added in the pixels' order. A function of its
// own so the three running sums stay in registers (inlined, they went to the stack).
[[gnu::noinline]] std::array<double, 3> central_sums(const std::vector<std::array<size_t, 2>>& at, double cx,
                                                     double cy) {
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for (const auto& [x, y] : at) {
    // Coordinates are far below 2^63: the signed conversion gives the same doubles.
    const double dx = double(int64_t(x)) - cx;
    const double dy = double(int64_t(y)) - cy;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  return {sxx, syy, sxy};
}

}  // namespace

Region measure_region(std::span<const uint8_t> mask, size_t width, size_t height, std::vector<size_t> component) {
  detail::require_plane(mask.size(), width, height, "measure_region");
  if (component.empty()) throw Bug("measure_region needs a non-empty component");
  const size_t n = width * height;
  Region r;
  r.area = component.size();
  r.min_x = r.min_y = std::numeric_limits<size_t>::max();
  // Column and row of every pixel, worked out once for both passes: the row from a
  // floating-point quotient, corrected to the exact integer one.
  std::vector<std::array<size_t, 2>> at(component.size());
  const double inverse = 1.0 / double(width);
  // Sums of whole numbers below 2^53 are exact in any order, so they are kept as
  // integers and converted once; larger ones are added in doubles in pixel order.
  const bool exact = double(r.area) * double(std::max(width, height)) < 9007199254740992.0;
  uint64_t ix = 0;
  uint64_t iy = 0;
  double sx = 0.0;
  double sy = 0.0;
  for (size_t k = 0; k < component.size(); ++k) {
    const size_t i = component[k];
    if (i >= n) throw Bug(fmt::format("measure_region: pixel {} outside a {}x{} mask", i, width, height));
    size_t y = size_t(double(i) * inverse);
    if (y * width > i) --y;
    if ((y + 1) * width <= i) ++y;
    const size_t x = i - y * width;
    at[k] = {x, y};
    r.min_x = std::min(r.min_x, x);
    r.min_y = std::min(r.min_y, y);
    r.max_x = std::max(r.max_x, x);
    r.max_y = std::max(r.max_y, y);
    if (exact) {
      ix += x;
      iy += y;
    } else {
      sx += double(x);
      sy += double(y);
    }
  }
  if (exact) {
    sx = double(ix);
    sy = double(iy);
  }
  const double area = double(r.area);
  r.centroid_x = sx / area;
  r.centroid_y = sy / area;

  struct Point {
    int64_t x, y;
    bool operator<(const Point& o) const { return x != o.x ? x < o.x : y < o.y; }
    bool operator==(const Point& o) const { return x == o.x && y == o.y; }
  };
  // The hull of the boundary pixels is the hull of each row's leftmost and rightmost
  // boundary pixel, so only those are kept: the same hull from far fewer points to sort.
  const size_t rows = r.max_y - r.min_y + 1;
  std::vector<std::array<size_t, 2>> ends(rows, {std::numeric_limits<size_t>::max(), 0});
  size_t exposed = 0;
  const uint8_t* px = mask.data();
  for (size_t k = 0; k < component.size(); ++k) {
    const size_t i = component[k];
    const auto [x, y] = at[k];
    unsigned open = 0;
    open += (y == 0 || px[i - width] == 0) ? 1 : 0;
    open += (x == 0 || px[i - 1] == 0) ? 1 : 0;
    open += (x + 1 == width || px[i + 1] == 0) ? 1 : 0;
    open += (y + 1 == height || px[i + width] == 0) ? 1 : 0;
    exposed += open;
    if (open != 0) {
      std::array<size_t, 2>& e = ends[y - r.min_y];
      e[0] = std::min(e[0], x);
      e[1] = std::max(e[1], x);
    }
  }
  const auto [sxx, syy, sxy] = central_sums(at, r.centroid_x, r.centroid_y);
  std::vector<Point> boundary;
  boundary.reserve(2 * rows);
  for (size_t row = 0; row < rows; ++row) {
    const auto [lo, hi] = ends[row];
    if (lo > hi) continue;  // no boundary pixel in this row
    const int64_t y = int64_t(r.min_y + row);
    boundary.push_back({int64_t(lo), y});
    if (hi != lo) boundary.push_back({int64_t(hi), y});
  }
  const double mxx = sxx / area + 1.0 / 12.0;
  const double myy = syy / area + 1.0 / 12.0;
  const double mxy = sxy / area;
  r.angle = -0.5 * std::atan2(2.0 * mxy, mxx - myy) * 57.29577951308232;
  const double m = (mxx + myy) / 2.0;
  const double half_diff = (mxx - myy) / 2.0;
  const double q = std::sqrt(mxy * mxy + half_diff * half_diff);
  r.major_axis = 4.0 * std::sqrt(m + q);
  r.minor_axis = 4.0 * std::sqrt(std::max(m - q, 0.0));
  r.perimeter = double(exposed) * 0.7853981633974483;
  r.circularity = std::min(1.0, 12.566370614359172 * area / std::max(r.perimeter * r.perimeter, 1e-9));

  // Convex hull (monotone chain, collinear points dropped) of the boundary pixels.
  std::sort(boundary.begin(), boundary.end());
  boundary.erase(std::unique(boundary.begin(), boundary.end()), boundary.end());
  int64_t hull_area = 0;
  if (boundary.size() >= 3) {
    auto cross = [](const Point& h0, const Point& h1, const Point& p) {
      return (h1.x - h0.x) * (p.y - h0.y) - (h1.y - h0.y) * (p.x - h0.x);
    };
    std::vector<Point> hull;
    hull.reserve(2 * boundary.size());
    for (const Point& p : boundary) {
      while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
      hull.push_back(p);
    }
    const size_t lower = hull.size() + 1;
    for (size_t k = boundary.size() - 1; k-- > 0;) {
      const Point& p = boundary[k];
      while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
      hull.push_back(p);
    }
    hull.pop_back();
    if (hull.size() >= 3) {
      int64_t ylo = hull[0].y;
      int64_t yhi = hull[0].y;
      for (const Point& p : hull) {
        ylo = std::min(ylo, p.y);
        yhi = std::max(yhi, p.y);
      }
      const size_t edges = hull.size();
      for (int64_t y = ylo; y <= yhi; ++y) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (size_t e = 0; e < edges; ++e) {
          const Point& a = hull[e];
          const Point& b = hull[(e + 1) % edges];
          if (y < std::min(a.y, b.y) || y > std::max(a.y, b.y)) continue;
          if (a.y == b.y) {
            lo = std::min({lo, double(a.x), double(b.x)});
            hi = std::max({hi, double(a.x), double(b.x)});
          } else {
            const double x = double(a.x) + double(b.x - a.x) * double(y - a.y) / double(b.y - a.y);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
          }
        }
        if (hi >= lo) hull_area += int64_t(std::floor(hi + 1e-9)) - int64_t(std::ceil(lo - 1e-9)) + 1;
      }
    }
  }
  r.solidity = 1.0;
  if (hull_area > 0) {
    const double ratio = area / double(hull_area);
    if (ratio < 1.0) r.solidity = ratio;
  }
  r.touches_border = r.min_x == 0 || r.min_y == 0 || r.max_x + 1 == width || r.max_y + 1 == height;
  r.pixel_indexes = std::move(component);
  return r;
}

}  // namespace zorq::imaging
