/*
 * Moves a closed outline over a plane of edge strengths, step by step, until it settles or runs
 * out of steps. The start outline is first spaced evenly by arc length, then one normaliser is
 * taken from the strongest edge near it, so samples are relative to that edge. Each step combines
 * a push along the normal, a pull towards stronger edges and a pull towards the neighbours, then
 * merges or splits points to keep their spacing. Sampling and clamping subtract one from width and
 * height, so the refusal of an empty picture has to come first.
 */
#include "imaging/active_contour.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/numeric.h"
#include "imaging/plane_check.h"

namespace zorq::imaging {
namespace {

double length(double dx, double dy) { return std::hypot(dx, dy); }

// Clamps a coordinate into 0..limit; NaN goes to 0.
double clamp_coord(double v, size_t limit) {
  if (!(v > 0.0)) return 0.0;
  const double hi = double(limit);
  return v < hi ? v : hi;
}

// Reads the plane between pixels. The normaliser must not be zero, which box_max_magnitude ensures
// by starting its search at 1e-6.
struct Sampler {
  std::span<const float> m;
  size_t width;
  size_t height;
  double norm;

  // Bilinear sample at the point (clamped into the picture), divided by the normaliser.
  double operator()(double x, double y) const {
    x = clamp_coord(x, width - 1);
    y = clamp_coord(y, height - 1);
    const size_t x0 = size_t(x);
    const size_t y0 = size_t(y);
    // On the last column or row the second index stays on the same pixel, so nothing past the
    // plane is read; the fraction is 0 there anyway.
    const size_t x1 = std::min(x0 + 1, width - 1);
    const size_t y1 = std::min(y0 + 1, height - 1);
    const double fx = x - double(x0);
    const double fy = y - double(y0);
    auto at = [&](size_t px, size_t py) { return double(m[py * width + px]); };
    return ((at(x1, y1) * fx + at(x0, y1) * (1.0 - fx)) * fy + (at(x1, y0) * fx + at(x0, y0) * (1.0 - fx)) * (1.0 - fy)) /
           norm;
  }
};

// Spreads `count` points evenly by arc length along the closed outline from its first point.
std::vector<Point> resample(std::span<const Point> outline, double perimeter, size_t count) {
  std::vector<Point> out;
  out.reserve(count);
  const size_t n = outline.size();
  const double spacing = perimeter / double(count);
  size_t edge = 0;
  double edge_start = 0.0;  // arc length where the current edge begins
  // t only grows, so edge and edge_start carry over and the outline is walked once. A 10 x 10
  // square resampled to 13 points has a spacing of 40 / 13 = 3.08; point 4 lies at 12.31, on the
  // edge that begins at 10, so f is 0.231.
  for (size_t j = 0; j < count; ++j) {
    const double t = double(j) * spacing;
    for (;;) {
      const Point a = outline[edge];
      const Point b = outline[(edge + 1) % n];
      const double len = length(b.x - a.x, b.y - a.y);
      // The last edge is never left, so rounding in the summed lengths cannot carry the walk past
      // the outline.
      if (t < edge_start + len || edge + 1 == n) break;
      edge_start += len;
      ++edge;
    }
    const Point a = outline[edge];
    const Point b = outline[(edge + 1) % n];
    const double len = length(b.x - a.x, b.y - a.y);
    const double f = std::clamp((t - edge_start) / std::max(len, 1e-9), 0.0, 1.0);
    out.push_back({a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)});
  }
  return out;
}

}  // namespace

// Capping each side at 2^30 keeps the sum from overflowing a 64-bit size_t. A 640 x 480 picture
// allows 4 * 1120 = 4480 points. The floor of 8 matches the lower bound of the clamp in
// active_contour, which needs its bounds in order.
size_t contour_max_points(size_t width, size_t height) {
  // Points sit about 1.5 to 6 pixels apart inside the picture: twice its perimeter in
  // points is far more than any outline drawn on it holds.
  const size_t cap = 4 * (std::min(width, size_t(1) << 30) + std::min(height, size_t(1) << 30));
  return std::max<size_t>(cap, 8);
}

float box_max_magnitude(std::span<const float> plane, size_t width, size_t x0, size_t x1, size_t y0, size_t y1) {
  float best = 1e-6f;
  if (width == 0) return best;
  const size_t height = plane.size() / width;
  x1 = std::min(x1, width - 1);
  for (size_t y = y0; y <= y1 && y < height; ++y)
    for (size_t x = x0; x <= x1; ++x) {
      const float v = plane[y * width + x];
      if (v > best) best = v;  // NaN never compares greater
    }
  return best;
}

std::vector<Point> active_contour(std::span<const float> magnitude, size_t width, size_t height,
                                  std::span<const Point> start, size_t iterations, double stiffness, double balloon,
                                  const StopCheck& stop) {
  if (width == 0 || height == 0) throw Bug("active_contour needs a picture of at least one pixel");
  detail::require_plane(magnitude.size(), width, height, "active_contour");
  if (start.empty()) return {};

  const size_t n0 = start.size();
  double perimeter = 0.0;
  for (size_t i = 0; i < n0; ++i) {
    const Point a = start[i];
    const Point b = start[(i + 1) % n0];
    perimeter += length(b.x - a.x, b.y - a.y);
  }
  std::vector<Point> clamped;
  if (!std::isfinite(perimeter)) {
    // Points at infinity or NaN: measure the outline as it will move, inside the picture.
    for (const Point& p : start) clamped.push_back({clamp_coord(p.x, width - 1), clamp_coord(p.y, height - 1)});
    // The span now views the local vector, which has to stay alive and unchanged while start is
    // read.
    start = clamped;
    perimeter = 0.0;
    for (size_t i = 0; i < n0; ++i) {
      const Point a = start[i];
      const Point b = start[(i + 1) % n0];
      perimeter += length(b.x - a.x, b.y - a.y);
    }
  }
  const size_t max_points = contour_max_points(width, height);
  // A perimeter of 40 gives 13 points; one of 12 would give 4 and is raised to 8.
  const size_t count = std::clamp<size_t>(round_saturate<size_t>(perimeter / 3.0), 8, max_points);
  std::vector<Point> pts = resample(start, perimeter, count);

  // Normaliser: the strongest edge in the outline's box widened by 20 pixels.
  double lo_x = std::numeric_limits<double>::infinity();
  double lo_y = lo_x;
  double hi_x = -lo_x;
  double hi_y = -lo_x;
  for (const Point& p : pts) {
    lo_x = std::min(lo_x, p.x);
    lo_y = std::min(lo_y, p.y);
    hi_x = std::max(hi_x, p.x);
    hi_y = std::max(hi_y, p.y);
  }
  auto pixel = [](double v, size_t limit) { return std::min(saturating_cast<size_t>(std::floor(v)), limit); };
  const float norm = box_max_magnitude(magnitude, width, pixel(lo_x - 20.0, width - 1), pixel(hi_x + 20.0, width - 1),
                                       pixel(lo_y - 20.0, height - 1), pixel(hi_y + 20.0, height - 1));
  const Sampler edge{magnitude, width, height, double(norm)};

  stiffness = std::clamp(stiffness, 0.0, 0.45);
  // std::clamp hands NaN back unchanged, so it is caught afterwards. With the cap of 0.45 a point
  // still keeps a positive share, 1 - 2 * 0.45 = 0.1, of its own position when pulled towards its
  // neighbours.
  if (std::isnan(stiffness)) stiffness = 0.0;
  const double push = balloon / 2.0;
  const size_t steps = std::min(iterations, kContourMaxIterations);
  size_t quiet = 0;
  std::vector<Point> old;
  std::vector<Point> next;
  for (size_t it = 0; it < steps; ++it) {
    stop.check();
    const size_t n = pts.size();
    // Twice the signed area of the outline. Its sign tells which way round the points run, and so
    // which normal points outwards.
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const Point a = pts[i];
      const Point b = pts[(i + 1) % n];
      s += a.x * b.y - b.x * a.y;
    }
    // Forces are computed from this snapshot, so a point never sees a neighbour that has already
    // moved in the same step.
    old = pts;
    double moved = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const Point o = old[i];
      const Point p = old[(i + n - 1) % n];
      const Point q = old[(i + 1) % n];
      const double tx = q.x - p.x;
      const double ty = q.y - p.y;
      const double l = std::max(length(tx, ty), 1e-9);
      // A positive balloon pushes outwards for either direction of travel. For the square (0,0),
      // (10,0), (10,10), (0,10), s is 200; at (10,0) the tangent is (10,10), so the normal is
      // (0.71, -0.71), away from the centre.
      const double nx = s > 0.0 ? ty / l : -ty / l;
      const double ny = s > 0.0 ? -tx / l : tx / l;
      const double e = edge(o.x, o.y);
      // The push fades as the edge strength nears the normaliser: in full at e = 0, a quarter at
      // 0.5, none at 1.
      const double fade = (1.0 - e) * (1.0 - e) * push;
      double fx = fade * nx + (edge(o.x + 1.0, o.y) - edge(o.x - 1.0, o.y)) + stiffness * (p.x + q.x - 2.0 * o.x);
      double fy = fade * ny + (edge(o.x, o.y + 1.0) - edge(o.x, o.y - 1.0)) + stiffness * (p.y + q.y - 2.0 * o.y);
      const double f = length(fx, fy);
      if (f > 1.0) {
        fx /= f;
        fy /= f;
      }
      moved = std::max(moved, std::min(f, 1.0));
      pts[i] = {clamp_coord(o.x + fx, width - 1), clamp_coord(o.y + fy, height - 1)};
    }

    // Re-space: merge points closer than 1.5 px (never below 8 points), add a midpoint
    // where the next point is more than 6 px away.
    next.clear();
    for (size_t i = 0; i < n; ++i) {
      const Point c = pts[i];
      // n - i counts this point and those still to come, so a drop leaves at least 8 even if no
      // more are added. The first point is kept, as next is empty then.
      if (!next.empty() && length(c.x - next.back().x, c.y - next.back().y) < 1.5 && (n - i) + next.size() > 8)
        continue;
      next.push_back(c);
      const Point d = pts[(i + 1) % n];
      // A gap gets one midpoint per step, so a 20 px gap is closed over several steps. The modulo
      // includes the closing edge.
      if (length(d.x - c.x, d.y - c.y) > 6.0 && next.size() < max_points)
        next.push_back({(c.x + d.x) / 2.0, (c.y + d.y) / 2.0});
    }
    pts.swap(next);

    // One livelier step resets the count, so a brief pause does not end the run.
    quiet = moved < 0.05 ? quiet + 1 : 0;
    if (quiet >= 5) break;
  }
  return pts;
}

}  // namespace zorq::imaging
