#include "imaging/outline_shapes.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <queue>
#include <tuple>

#include <emmintrin.h>

#include "imaging/plane_check.h"

namespace zorq::imaging {
namespace {

double cross(Point u, Point v) { return u.x * v.y - u.y * v.x; }
Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Finite and far above the subnormal range, where a division's relative rounding holds.
bool normal_number(double v) { return v >= 0x1p-1000 && v <= std::numeric_limits<double>::max(); }

// The length of (x, y): a plain square root where the squares cannot overflow or vanish,
// which is several times faster than hypot.
double norm(double x, double y) {
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  if (ax < 1e150 && ay < 1e150 && (ax > 1e-150 || ay > 1e-150 || (ax == 0.0 && ay == 0.0)))
    return std::sqrt(x * x + y * y);
  return std::hypot(x, y);
}

// IEEE total order: a NaN or -0 never makes a comparison undefined. The plain comparisons
// settle every other case first.
bool less(double a, double b) {
  if (a < b) return true;
  if (a > b) return false;
  return std::strong_order(a, b) < 0;
}
bool greater(double a, double b) { return less(b, a); }

// Distance of p to the line through a and b; to a when a and b (nearly) coincide.
double line_distance(Point p, Point a, Point b) {
  const Point ab = minus(b, a);
  const double len = std::hypot(ab.x, ab.y);
  if (len < 1e-12) return std::hypot(p.x - a.x, p.y - a.y);
  return std::fabs(cross(minus(p, a), ab)) / len;
}

// The point of polygon[s + 1, e) farthest from the line through a along ab (len = |ab|, not
// tiny): the later of equal distances, by the total order. e <= polygon.size().
std::pair<size_t, double> farthest_from_line(std::span<const Point> polygon, size_t s, size_t e, Point a, Point ab,
                                             double len, std::vector<double>& block_top) {
  size_t at = s + 1;
  double dmax = -1.0;
  const double* xy = &polygon[0].x;
  const __m128d ax = _mm_set1_pd(a.x), ay = _mm_set1_pd(a.y);
  const __m128d abx = _mm_set1_pd(ab.x), aby = _mm_set1_pd(ab.y);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  auto cross_pair = [&](size_t i) {  // the two points' |cross|, as cross_at gives them
    const __m128d p0 = _mm_loadu_pd(xy + 2 * i);
    const __m128d p1 = _mm_loadu_pd(xy + 2 * i + 2);
    const __m128d x = _mm_sub_pd(_mm_unpacklo_pd(p0, p1), ax);
    const __m128d y = _mm_sub_pd(_mm_unpackhi_pd(p0, p1), ay);
    return _mm_and_pd(_mm_sub_pd(_mm_mul_pd(x, aby), _mm_mul_pd(y, abx)), magnitude);
  };
  auto cross_at = [&](size_t i) { return std::fabs(cross(minus(polygon[i], a), ab)); };

  // A point whose cross product is this far below the farthest one's cannot divide to a
  // distance that reaches it, so only candidates divide. Both must be normal numbers for
  // that margin to hold; otherwise (and for NaN) every point divides.
  double below = -1.0;
  auto visit = [&](size_t i, double margin) {
    const double c = cross_at(i);
    if (c < below) return;
    const double d = c / len;
    if (!less(d, dmax)) {
      dmax = d;
      at = i;
      below = std::max(margin, normal_number(c) && normal_number(d) ? c * (1.0 - 0x1p-40) : -1.0);
    }
  };

  // First the largest cross product and each block of four points' largest: with the margin
  // of the whole range, only the blocks that reach it are visited.
  const size_t blocks = (e - s - 1) / 4;
  const size_t tail = s + 1 + 4 * blocks;
  __m128d top = _mm_setzero_pd();
  __m128d unordered = _mm_setzero_pd();
  for (size_t b = 0; b < blocks; ++b) {
    const __m128d c0 = cross_pair(s + 1 + 4 * b);
    const __m128d c1 = cross_pair(s + 3 + 4 * b);
    const __m128d m = _mm_max_pd(c0, c1);
    block_top[b] = _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
    top = _mm_max_pd(m, top);
    unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(c0, c1));
  }
  double cmax = std::max(_mm_cvtsd_f64(top), _mm_cvtsd_f64(_mm_unpackhi_pd(top, top)));
  bool nan = _mm_movemask_pd(unordered) != 0;
  for (size_t i = tail; i < e; ++i) {
    const double c = cross_at(i);
    nan |= c != c;
    cmax = std::max(cmax, c);
  }
  if (!nan && normal_number(cmax) && normal_number(cmax / len)) {
    const double margin = cmax * (1.0 - 0x1p-40);
    below = margin;
    for (size_t b = 0; b < blocks; ++b)
      if (block_top[b] >= margin)
        for (size_t i = s + 1 + 4 * b; i < s + 5 + 4 * b; ++i) visit(i, margin);
    for (size_t i = tail; i < e; ++i) visit(i, margin);
    return {at, dmax};
  }
  // Without that margin, a block of four is passed over when all four fall below the
  // margin of the farthest point so far, which leaves that margin as it is.
  for (size_t b = 0; b < blocks; ++b) {
    const size_t i = s + 1 + 4 * b;
    const __m128d under = _mm_set1_pd(below);
    const int skipped =
        _mm_movemask_pd(_mm_cmplt_pd(cross_pair(i), under)) & _mm_movemask_pd(_mm_cmplt_pd(cross_pair(i + 2), under));
    if (skipped != 3)
      for (size_t k = i; k < i + 4; ++k) visit(k, -1.0);
  }
  for (size_t i = tail; i < e; ++i) visit(i, -1.0);
  return {at, dmax};
}

}  // namespace

std::vector<Point> convex_hull(std::span<const Point> points) {
  if (points.size() <= 1) return {points.begin(), points.end()};
  std::vector<Point> pts(points.begin(), points.end());
  std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) {
    const auto cx = std::strong_order(a.x, b.x);
    return cx != 0 ? cx < 0 : less(a.y, b.y);
  });
  pts.erase(std::unique(pts.begin(), pts.end(),
                        [](const Point& a, const Point& b) {
                          return std::strong_order(a.x, b.x) == 0 && std::strong_order(a.y, b.y) == 0;
                        }),
            pts.end());
  if (pts.size() <= 2) return pts;

  std::vector<Point> hull;
  hull.reserve(2 * pts.size());
  auto turns_wrong = [&hull](Point p) {
    const Point a = hull[hull.size() - 2];
    return cross(minus(hull.back(), a), minus(p, a)) <= 0;
  };
  for (const Point& p : pts) {
    while (hull.size() >= 2 && turns_wrong(p)) hull.pop_back();
    hull.push_back(p);
  }
  hull.pop_back();
  const size_t lower = hull.size();
  for (size_t k = pts.size(); k-- > 0;) {
    while (hull.size() >= lower + 2 && turns_wrong(pts[k])) hull.pop_back();
    hull.push_back(pts[k]);
  }
  hull.pop_back();
  return hull;
}

namespace {

struct Extents {
  double amin, amax, cmin, cmax;
};

// p's coordinates along the unit direction u and across it (the vector scan's same operations).
double along(Point u, Point p) { return u.x * p.x + u.y * p.y; }
double across(Point u, Point p) { return u.x * p.y - u.y * p.x; }

// The polygon's extents along u and across it, point by point: a zero extent keeps the sign
// of the first point that reaches it.
Extents extents_in_order(std::span<const Point> polygon, Point u) {
  const double inf = std::numeric_limits<double>::infinity();
  Extents e{inf, -inf, inf, -inf};
  for (const Point& p : polygon) {
    e.amin = std::min(e.amin, along(u, p));
    e.amax = std::max(e.amax, along(u, p));
    e.cmin = std::min(e.cmin, across(u, p));
    e.cmax = std::max(e.cmax, across(u, p));
  }
  return e;
}

// The same extents over four interleaved runs of points, so the four min/max chains do not
// wait on each other. _mm_min_pd(v, m) is std::min(m, v) lane by lane (NaN and equal keep m),
// so each run's extent is the one the point-by-point scan gives; runs can disagree only on
// the sign of a zero.
Extents extents(std::span<const Point> polygon, Point u) {
  const size_t n = polygon.size();
  if (n < 8) return extents_in_order(polygon, u);
  static_assert(sizeof(Point) == 2 * sizeof(double));
  const double* xy = &polygon[0].x;
  const __m128d ux = _mm_set1_pd(u.x);
  const __m128d uy = _mm_set1_pd(u.y);
  const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
  const __m128d ninf = _mm_set1_pd(-std::numeric_limits<double>::infinity());
  __m128d amin[2] = {inf, inf}, amax[2] = {ninf, ninf}, cmin[2] = {inf, inf}, cmax[2] = {ninf, ninf};
  // The last group ends at the last point and may repeat points of the one before it, which
  // changes no extent.
  for (size_t i = 0;; i += 4) {
    if (i + 4 > n) i = n - 4;
    for (size_t h = 0; h < 2; ++h) {
      const __m128d p0 = _mm_loadu_pd(xy + 2 * (i + 2 * h));
      const __m128d p1 = _mm_loadu_pd(xy + 2 * (i + 2 * h + 1));
      const __m128d x = _mm_unpacklo_pd(p0, p1);
      const __m128d y = _mm_unpackhi_pd(p0, p1);
      const __m128d along = _mm_add_pd(_mm_mul_pd(ux, x), _mm_mul_pd(uy, y));
      const __m128d across = _mm_sub_pd(_mm_mul_pd(ux, y), _mm_mul_pd(uy, x));
      amin[h] = _mm_min_pd(along, amin[h]);
      amax[h] = _mm_max_pd(along, amax[h]);
      cmin[h] = _mm_min_pd(across, cmin[h]);
      cmax[h] = _mm_max_pd(across, cmax[h]);
    }
    if (i + 4 == n) break;
  }
  amin[0] = _mm_min_pd(amin[1], amin[0]);
  amax[0] = _mm_max_pd(amax[1], amax[0]);
  cmin[0] = _mm_min_pd(cmin[1], cmin[0]);
  cmax[0] = _mm_max_pd(cmax[1], cmax[0]);
  Extents e;
  e.amin = std::min(_mm_cvtsd_f64(amin[0]), _mm_cvtsd_f64(_mm_unpackhi_pd(amin[0], amin[0])));
  e.amax = std::max(_mm_cvtsd_f64(amax[0]), _mm_cvtsd_f64(_mm_unpackhi_pd(amax[0], amax[0])));
  e.cmin = std::min(_mm_cvtsd_f64(cmin[0]), _mm_cvtsd_f64(_mm_unpackhi_pd(cmin[0], cmin[0])));
  e.cmax = std::max(_mm_cvtsd_f64(cmax[0]), _mm_cvtsd_f64(_mm_unpackhi_pd(cmax[0], cmax[0])));
  // A zero extent is the first zero in point order: no point before it reached below (or
  // above) zero, and no later zero compares less.
  auto first_zero = [&](double (*value)(Point, Point)) {
    for (const Point& p : polygon)
      if (const double v = value(u, p); v == 0.0) return v;
    return 0.0;
  };
  if (e.amin == 0.0) e.amin = first_zero(along);
  if (e.amax == 0.0) e.amax = first_zero(along);
  if (e.cmin == 0.0) e.cmin = first_zero(across);
  if (e.cmax == 0.0) e.cmax = first_zero(across);
  return e;
}

}  // namespace

RotatedRect min_area_rect(std::span<const Point> polygon) {
  RotatedRect best;
  if (!polygon.empty()) best.centre = polygon[0];
  double best_area = std::numeric_limits<double>::max();
  Point best_u;
  bool along_is_longer = true;
  const size_t n = polygon.size();
  for (size_t i = 0; i < n; ++i) {
    const Point d = minus(polygon[(i + 1) % n], polygon[i]);
    const double len = norm(d.x, d.y);
    const Point u = len < 1e-12 ? Point{1.0, 0.0} : Point{d.x / len, d.y / len};
    const auto [amin, amax, cmin, cmax] = extents(polygon, u);
    const double la = amax - amin;
    const double lc = cmax - cmin;
    const double area = la * lc;
    if (!(best_area - 1e-9 > area)) continue;
    best_area = area;
    const double a_mid = (amin + amax) / 2.0;
    const double c_mid = (cmin + cmax) / 2.0;
    best.centre = {a_mid * u.x + c_mid * -u.y, a_mid * u.y + c_mid * u.x};
    best.length = std::max(la, lc);
    best.width = std::min(la, lc);
    best_u = u;
    along_is_longer = la >= lc;
  }
  if (best_area == std::numeric_limits<double>::max()) return best;
  double angle = (along_is_longer ? std::atan2(-best_u.y, best_u.x) : std::atan2(-best_u.x, -best_u.y)) * 57.29577951308232;
  if (angle <= -90.0) angle += 180.0;
  if (angle > 90.0) angle -= 180.0;
  best.angle = angle;
  return best;
}

std::vector<Point> simplify_polygon(std::span<const Point> polygon, double tolerance) {
  const size_t n = polygon.size();
  if (n <= 3) return {polygon.begin(), polygon.end()};

  // Split point: the farthest from point 0, the later of equal distances. Squared
  // distances find the candidates; hypot decides among those within rounding of the top.
  double top = -1.0;
  for (size_t k = 1; k < n; ++k) {
    const double dx = polygon[k].x - polygon[0].x;
    const double dy = polygon[k].y - polygon[0].y;
    top = std::max(top, dx * dx + dy * dy);
  }
  size_t split = 1;
  double far = -1.0;
  for (size_t k = 1; k < n; ++k) {
    const double dx = polygon[k].x - polygon[0].x;
    const double dy = polygon[k].y - polygon[0].y;
    if (top == top && dx * dx + dy * dy < top * (1.0 - 1e-9)) continue;  // (NaN: look at all)
    const double d = std::hypot(dx, dy);
    if (!less(d, far)) {
      far = d;
      split = k;
    }
  }
  // The closed sequence: the points, then the first point again at index n.
  auto q = [&](size_t i) { return polygon[i == n ? 0 : i]; };
  std::vector<uint8_t> keep(n + 1, 0);
  keep[0] = 1;
  keep[split] = 1;
  std::vector<std::pair<size_t, size_t>> stack{{0, split}, {split, n}};
  std::vector<double> block_top(n / 4 + 1);
  while (!stack.empty()) {
    const auto [s, e] = stack.back();
    stack.pop_back();
    if (e - s < 2) continue;
    // line_distance with the line's length computed once per range.
    const Point a = q(s);
    const Point ab = minus(q(e), a);
    const double len = std::hypot(ab.x, ab.y);
    size_t at = s + 1;
    double dmax = -1.0;
    if (len < 1e-12) {
      for (size_t i = s + 1; i < e; ++i) {
        const Point ap = minus(q(i), a);
        const double d = std::hypot(ap.x, ap.y);
        if (!less(d, dmax)) {
          dmax = d;
          at = i;
        }
      }
    } else {
      std::tie(at, dmax) = farthest_from_line(polygon, s, e, a, ab, len, block_top);
    }
    if (greater(dmax, tolerance)) {
      keep[at] = 1;
      stack.push_back({at, e});
      stack.push_back({s, at});
    }
  }
  std::vector<Point> kept;
  for (size_t i = 0; i < n; ++i)
    if (keep[i]) kept.push_back(polygon[i]);

  // Clean-up: repeatedly drop the point closest to the line through its neighbours while it
  // lies within the tolerance. A heap with lazy entries finds the same point a full scan
  // would (smallest distance, then earliest position) without rescanning the polygon.
  const size_t m = kept.size();
  if (m <= 3) return kept;
  std::vector<size_t> prev(m), next(m), version(m, 0);
  for (size_t i = 0; i < m; ++i) {
    prev[i] = (i + m - 1) % m;
    next[i] = (i + 1) % m;
  }
  using Entry = std::tuple<double, size_t, size_t>;  // distance, position, version
  auto later = [](const Entry& a, const Entry& b) {
    const auto c = std::strong_order(std::get<0>(a), std::get<0>(b));
    return c != 0 ? c > 0 : std::get<1>(a) > std::get<1>(b);
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> heap(later);
  auto score = [&](size_t i) { heap.emplace(line_distance(kept[i], kept[prev[i]], kept[next[i]]), i, version[i]); };
  for (size_t i = 0; i < m; ++i) score(i);
  std::vector<uint8_t> gone(m, 0);
  size_t left = m;
  while (left > 3 && !heap.empty()) {
    const auto [d, i, v] = heap.top();
    heap.pop();
    if (gone[i] || v != version[i]) continue;
    if (greater(d, tolerance)) break;
    gone[i] = 1;
    --left;
    const size_t a = prev[i];
    const size_t b = next[i];
    next[a] = b;
    prev[b] = a;
    ++version[a];
    ++version[b];
    score(a);
    score(b);
  }
  std::vector<Point> out;
  out.reserve(left);
  for (size_t i = 0; i < m; ++i)
    if (!gone[i]) out.push_back(kept[i]);
  return out;
}

size_t count_holes(std::span<const uint8_t> mask, size_t width, size_t height) {
  detail::require_plane(mask.size(), width, height, "count_holes");
  const size_t w = width + 2;
  const size_t h = height + 2;
  // 1 = background not reached yet, 0 = region or already flooded.
  std::vector<uint8_t> open(w * h, 1);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) open[(y + 1) * w + x + 1] = mask[y * width + x] == 1 ? 0 : 1;
  std::vector<size_t> stack;
  auto flood = [&](size_t start) {
    open[start] = 0;
    stack.push_back(start);
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const size_t x = i % w;
      const size_t y = i / w;
      const size_t around[4] = {y > 0 ? i - w : i, x > 0 ? i - 1 : i, x + 1 < w ? i + 1 : i, y + 1 < h ? i + w : i};
      for (size_t j : around)
        if (open[j]) {
          open[j] = 0;
          stack.push_back(j);
        }
    }
  };
  flood(0);
  size_t holes = 0;
  for (size_t i = 0; i < open.size(); ++i)
    if (open[i]) {
      flood(i);
      ++holes;
    }
  return holes;
}

}  // namespace zorq::imaging
