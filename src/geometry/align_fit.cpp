/*
 * Fits shift, rotation, scale and perspective transforms to paired points, directly or through a
 * search that tolerates wrong pairs. The search draws small random samples, fits a model to each,
 * drops implausible ones and counts how many of all the pairs agree. The winner's inliers then go
 * through the least-squares fit twice, so the returned transform rests on many pairs and not on
 * one sample. Random choices come from the seed alone, so equal input gives the same draws.
 * Degenerate points are answered with an empty optional, which callers must test before using a
 * transform.
 */
#include "geometry/align_fit.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/vector_loop.h"

namespace zorq::geometry {

namespace {

// Needs n of at least 1, because a zero count would divide 0 by 0 and give NaN coordinates.
Point2 mean_of(std::span<const Point2> pts, size_t n) {
  Point2 m;
  for (size_t i = 0; i < n; ++i) {
    m.x += pts[i].x;
    m.y += pts[i].y;
  }
  m.x /= double(n);
  m.y /= double(n);
  return m;
}

// Centroid to the origin, mean distance to sqrt(2).
std::optional<Mat3> normaliser(std::span<const Point2> pts, size_t n) {
  const Point2 c = mean_of(pts, n);
  double dist = 0.0;
  for (size_t i = 0; i < n; ++i) dist += std::hypot(pts[i].x - c.x, pts[i].y - c.y);
  dist /= double(n);
  // Points that all coincide have no spread to scale by, and k would become enormous.
  if (dist < 1e-9) return std::nullopt;
  const double k = 1.4142135623730951 / dist;
  Mat3 t;
  // Scales after moving the centroid: with centroid (10, 20) and k = 0.1 the row offsets are -1
  // and -2, so (20, 20) maps to (1, 0).
  t.m = {k, 0, -k * c.x, 0, k, -k * c.y, 0, 0, 1};
  return t;
}

// Gaussian elimination with partial pivoting (the last of equal pivots).
std::optional<std::array<double, 8>> solve8(std::array<std::array<double, 8>, 8> a, std::array<double, 8> v) {
  for (size_t k = 0; k < 8; ++k) {
    size_t piv = k;
    double best = -1.0;
    for (size_t r = k; r < 8; ++r)
      if (std::abs(a[r][k]) >= best) {
        best = std::abs(a[r][k]);
        piv = r;
      }
    // Since best starts at -1 and NaN fails every comparison, a column holding only NaN leaves it
    // at -1 and is refused here along with a near-zero pivot.
    if (!(best >= 1e-12)) return std::nullopt;
    // The right-hand side must swap with its row, or the equations would no longer match their
    // values.
    std::swap(a[piv], a[k]);
    std::swap(v[piv], v[k]);
    for (size_t r = k + 1; r < 8; ++r) {
      const double f = a[r][k] / a[k][k];
      for (size_t j = k; j < 8; ++j) a[r][j] -= a[k][j] * f;
      v[r] -= f * v[k];
    }
  }
  std::array<double, 8> h{};
  // Back substitution runs from row 7 to row 0, since each row needs the unknowns to its right;
  // testing before the decrement keeps the unsigned index from wrapping.
  for (size_t i = 8; i-- > 0;) {
    double s = v[i];
    for (size_t j = i + 1; j < 8; ++j) s -= a[i][j] * h[j];
    h[i] = s / a[i][i];
  }
  return h;
}

// Solves for eight coefficients with the ninth fixed at 1. Both point sets are normalised first,
// because raw pixel coordinates would put numbers of very different size into one system and cost
// precision.
std::optional<Mat3> fit_perspective(std::span<const Point2> src, std::span<const Point2> dst, size_t n) {
  const auto ts = normaliser(src.first(n), n);
  const auto td = normaliser(dst.first(n), n);
  if (!ts || !td) return std::nullopt;
  // N and v collect the normal equations (A transposed times A, and A transposed times the
  // right-hand side), so the system stays 8 x 8 however many pairs there are.
  std::array<std::array<double, 8>, 8> N{};
  std::array<double, 8> v{};
  auto add = [&](const std::array<double, 8>& r, double rhs) {
    for (size_t i = 0; i < 8; ++i) {
      if (r[i] == 0.0) continue;
      for (size_t j = 0; j < 8; ++j) N[i][j] += r[i] * r[j];
      v[i] += r[i] * rhs;
    }
  };
  for (size_t i = 0; i < n; ++i) {
    const Point2 p = ts->apply(src[i]);
    const Point2 q = td->apply(dst[i]);
    // Multiplying q.x = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) by its denominator gives this
    // linear row, and the next row does the same for q.y. The error minimised is therefore that of
    // the multiplied equation, not the distance in pixels.
    add({p.x, p.y, 1, 0, 0, 0, -p.x * q.x, -p.y * q.x}, q.x);
    add({0, 0, 0, p.x, p.y, 1, -p.x * q.y, -p.y * q.y}, q.y);
  }
  const auto h = solve8(N, v);
  if (!h) return std::nullopt;
  Mat3 hn;
  hn.m = {(*h)[0], (*h)[1], (*h)[2], (*h)[3], (*h)[4], (*h)[5], (*h)[6], (*h)[7], 1.0};
  const double det = td->determinant();
  if (std::abs(det) < 1e-12) return std::nullopt;
  // Read from right to left: normalise the source point, apply the fitted map, then undo the
  // destination's normalisation.
  const Mat3 H = td->inverse() * hn * *ts;
  // The matrix is only defined up to a factor, which is fixed by making the last element 1. That
  // is impossible when it is close to zero, and the negated test refuses NaN as well.
  if (!(std::abs(H[8]) > 1e-12)) return std::nullopt;
  return H.divided(H[8]);
}

// The pairs as four columns, for counting inliers many at a time.
struct PairColumns {
  std::vector<double> sx, sy, dx, dy;
  PairColumns(std::span<const Point2> src, std::span<const Point2> dst, size_t n)
      : sx(n), sy(n), dx(n), dy(n) {
    for (size_t i = 0; i < n; ++i) {
      sx[i] = src[i].x;
      sy[i] = src[i].y;
      dx[i] = dst[i].x;
      dy[i] = dst[i].y;
    }
  }
  size_t size() const { return sx.size(); }
};

// flags[i] = 1 when pair `first + i` is an inlier of m: the same arithmetic as Mat3::apply,
// so NaN is never an inlier.
ZORQ_VECTOR_LOOP void inlier_flags(const double* __restrict sx, const double* __restrict sy,
                                   const double* __restrict dx, const double* __restrict dy, size_t n,
                                   const double* __restrict m, double tol2, uint8_t* __restrict flags) {
  const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7], m8 = m[8];
  for (size_t i = 0; i < n; ++i) {
    const double x = sx[i], y = sy[i];
    const double w = m6 * x + m7 * y + m8;
    const double qx = (m0 * x + m1 * y + m2) / w, qy = (m3 * x + m4 * y + m5) / w;
    const double ex = qx - dx[i], ey = qy - dy[i];
    // Comparing squares avoids a root per pair. A zero w yields infinity or NaN, and neither
    // passes a finite tolerance.
    flags[i] = ex * ex + ey * ey <= tol2 ? 1 : 0;
  }
}

// The inliers of m, ascending into `out` when given. With `to_beat`, stops (returning at most
// `to_beat`) once the rest cannot lift the count above it.
size_t count_inliers(const Mat3& m, const PairColumns& p, double tol2, std::vector<size_t>* out,
                     size_t to_beat = 0) {
  constexpr size_t kBlock = 32;
  const size_t n = p.size();
  uint8_t flags[kBlock];
  size_t count = 0;
  for (size_t first = 0; first < n; first += kBlock) {
    // With 100 pairs, 60 to beat and 20 found in the first 64, at most 20 + 36 = 56 are reachable,
    // so the count stops. The default of 0 never stops it, because at least one pair is left here.
    if (count + (n - first) <= to_beat) return count;
    const size_t len = std::min(kBlock, n - first);
    inlier_flags(p.sx.data() + first, p.sy.data() + first, p.dx.data() + first, p.dy.data() + first, len,
                 m.m.data(), tol2, flags);
    for (size_t i = 0; i < len; ++i) {
      count += flags[i];
      if (out && flags[i]) out->push_back(first + i);
    }
  }
  return count;
}

// The projective map taking the corners (0, 0), (1, 0), (1, 1), (0, 1) of the unit square
// to p[0..3]; false when three of them are in line.
bool square_to_quad(const Point2* p, Mat3& q) {
  // Both sums are zero for a parallelogram, which makes g and h zero and the map affine.
  const double sx = p[0].x - p[1].x + p[2].x - p[3].x, sy = p[0].y - p[1].y + p[2].y - p[3].y;
  const double dx1 = p[1].x - p[2].x, dx2 = p[3].x - p[2].x, dy1 = p[1].y - p[2].y, dy2 = p[3].y - p[2].y;
  const double den = dx1 * dy2 - dx2 * dy1;
  // This is the cross product of the two edges meeting at p[2], zero when p[1], p[2] and p[3] are
  // in line. The negated test also catches NaN.
  if (!(std::abs(den) > 0.0)) return false;
  const double g = (sx * dy2 - dx2 * sy) / den, h = (dx1 * sy - sx * dy1) / den;
  // For corner (1, 0) the x numerator is p[1].x - p[0].x + g * p[1].x + p[0].x = (1 + g) * p[1].x
  // and the denominator is 1 + g, which leaves p[1].x.
  q.m = {p[1].x - p[0].x + g * p[1].x, p[3].x - p[0].x + h * p[3].x, p[0].x,
         p[1].y - p[0].y + g * p[1].y, p[3].y - p[0].y + h * p[3].y, p[0].y,
         g, h, 1.0};
  return true;
}

// The one perspective transform through four pairs: what the least-squares fit gives for
// them, up to rounding, for a fraction of the work. None when the points do not determine it.
std::optional<Mat3> four_point_perspective(const Point2* src, const Point2* dst) {
  Mat3 qs, qd;
  if (!square_to_quad(src, qs) || !square_to_quad(dst, qd)) return std::nullopt;
  const double det = qs.determinant();
  if (!(std::abs(det) > 0.0) || !std::isfinite(det)) return std::nullopt;
  // Goes from the source quad back to the unit square and on to the destination quad. Both quads
  // list their pairs in the same order, so each corner stands for one pair.
  const Mat3 H = qd * qs.inverse();
  if (!(std::abs(H[8]) > 1e-12) || !std::isfinite(H[8])) return std::nullopt;
  return H.divided(H[8]);
}

// Source points of a sample closer than 8 px. hypot decides only near the limit, where
// the plain sum of squares could round the other way.
bool too_close(Point2 a, Point2 b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  const double d2 = dx * dx + dy * dy;
  if (d2 < 63.999) return true;
  if (d2 > 64.001) return false;
  // A distance of exactly 8 counts as too close: (0, 0) and (0, 8) give 64, which falls between
  // the two limits and is decided here.
  return std::hypot(dx, dy) <= 8.0;
}

}  // namespace

std::optional<Mat3> fit_transform(MotionKind kind, std::span<const Point2> source,
                                  std::span<const Point2> destination) {
  if (source.size() < min_samples(kind)) return std::nullopt;
  const size_t n = std::min(source.size(), destination.size());
  if (n == 0) return std::nullopt;
  if (kind == MotionKind::Perspective) return fit_perspective(source, destination, n);
  const Point2 ms = mean_of(source, n), md = mean_of(destination, n);
  Mat3 r;
  if (kind == MotionKind::Shift) {
    // The mean of the differences minimises the squared error of a pure shift, and it equals the
    // difference of the means.
    r.m = {1, 0, md.x - ms.x, 0, 1, md.y - ms.y, 0, 0, 1};
    return r;
  }
  // S sums the squared source offsets, sa the dot products and sb the cross products with the
  // destination offsets. Offsets (1, 0), (-1, 0) going to (0, 2), (0, -2) give S = 2, sa = 0, sb =
  // 4, so a = 0 and b = 2: a quarter turn at twice the size.
  double S = 0.0, sa = 0.0, sb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double ux = source[i].x - ms.x, uy = source[i].y - ms.y;
    const double wx = destination[i].x - md.x, wy = destination[i].y - md.y;
    S += ux * ux + uy * uy;
    sa += ux * wx + uy * wy;
    sb += ux * wy - uy * wx;
  }
  if (!(S >= 1e-9)) return std::nullopt;
  double a = sa / S, b = sb / S;
  if (kind == MotionKind::ShiftRotation) {
    // Scaling (a, b) to length 1 keeps the angle and drops the size. A length near zero has no
    // direction to keep.
    const double h = std::hypot(a, b);
    if (!(h >= 1e-12)) return std::nullopt;
    a /= h;
    b /= h;
  }
  // The shift is chosen last, so that the turned and scaled source mean lands on the destination
  // mean.
  r.m = {a, -b, md.x - (a * ms.x - b * ms.y), b, a, md.y - (b * ms.x + a * ms.y), 0, 0, 1};
  return r;
}

bool plausible_transform(const Mat3& m) noexcept {
  // Only the upper-left 2 x 2 part is measured, which presumes m8 is 1, as the fits return it.
  // Doubling the size gives 4 and passes, six times gives 36 and fails, a mirror image is
  // negative, and NaN fails too.
  const double det = m[0] * m[4] - m[1] * m[3];
  return det > 0.04 && det < 25.0 && std::abs(m[6]) < 0.01 && std::abs(m[7]) < 0.01;
}

std::optional<RansacFit> ransac_transform(MotionKind kind, std::span<const Point2> source,
                                          std::span<const Point2> destination, double tolerance,
                                          size_t iterations, uint64_t seed) {
  const size_t m = min_samples(kind);
  const size_t n = source.size();
  if (n < m || destination.size() < n) return std::nullopt;
  const double tol2 = tolerance * tolerance;
  SplitMix64 g(seed);
  const PairColumns pairs(source, destination, n);
  std::vector<size_t> best;
  Mat3 best_model;
  std::array<size_t, 4> pick{};
  std::array<Point2, 4> ps{}, pd{};
  for (size_t it = 0; it < iterations; ++it) {
    for (size_t k = 0; k < m;) {
      const size_t idx = size_t(g.next_u64() % n);
      // A repeated index is drawn again, as a sample needs m different pairs; n >= m guarantees
      // that enough exist.
      if (std::find(pick.begin(), pick.begin() + ptrdiff_t(k), idx) != pick.begin() + ptrdiff_t(k)) continue;
      pick[k++] = idx;
    }
    bool spread = true;
    for (size_t a = 0; a < m && spread; ++a)
      for (size_t b = a + 1; b < m; ++b)
        if (too_close(source[pick[a]], source[pick[b]])) {
          spread = false;
          break;
        }
    // A rejected sample still uses up one of the iterations, which bounds the work when many
    // points lie close together.
    if (!spread) continue;
    for (size_t k = 0; k < m; ++k) {
      ps[k] = source[pick[k]];
      pd[k] = destination[pick[k]];
    }
    const auto H = kind == MotionKind::Perspective ? four_point_perspective(ps.data(), pd.data())
                                                   : fit_transform(kind, std::span(ps).first(m), std::span(pd).first(m));
    if (!H || !plausible_transform(*H)) continue;
    // Counting first keeps the common losing model from allocating; a count that can no
    // longer beat the best stops early, which changes nothing since only more wins.
    const size_t count = count_inliers(*H, pairs, tol2, nullptr, best.size());
    // Strictly more is required, so the earliest of equally good models stays.
    if (count > best.size()) {
      // The list must be emptied first, because count_inliers appends to it.
      best.clear();
      count_inliers(*H, pairs, tol2, &best);
      best_model = *H;
      // A model that fits every pair cannot be beaten.
      if (count == n) break;
    }
  }
  if (best.size() < m) return std::nullopt;
  std::vector<Point2> s, d;
  // Each round fits all current inliers and then recounts against the new model, so pairs can join
  // or leave. The returned list therefore always belongs to the returned transform.
  for (int round = 0; round < 2; ++round) {
    s.clear();
    d.clear();
    for (size_t i : best) {
      s.push_back(source[i]);
      d.push_back(destination[i]);
    }
    const auto H = fit_transform(kind, s, d);
    if (!H || !plausible_transform(*H)) return std::nullopt;
    best.clear();
    count_inliers(*H, pairs, tol2, &best);
    if (best.size() < m) return std::nullopt;
    best_model = *H;
  }
  return RansacFit{std::move(best), best_model};
}

}  // namespace zorq::geometry
