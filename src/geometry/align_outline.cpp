/*
 * Separates a part from its background and finds the pose that lays one part's silhouette onto
 * another's. A plane is smoothed, split by brightness and reduced to its largest blob, whose
 * centroid, long axis and area are measured. The pose search starts from those measurements and
 * then takes small steps in shift and angle for as long as the overlap grows. Every trial is
 * scored by mapping sample points both ways between the two masks.
 */
#include "geometry/align_outline.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/components.h"
#include "imaging/threshold.h"

namespace zorq::geometry {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

size_t landed(const std::vector<Point2>& points, const Mat3& m, const Silhouette& onto) {
  const double w = double(onto.width), h = double(onto.height);
  size_t count = 0;
  for (const Point2& p : points) {
    const Point2 q = m.apply(p);
    // The range is tested before the casts, since converting a negative or NaN value to size_t is
    // undefined. NaN fails the comparisons and is skipped.
    if (!(q.x >= 0.0 && q.x < w && q.y >= 0.0 && q.y < h)) continue;
    if (onto.mask[size_t(q.y) * onto.width + size_t(q.x)] == 1) ++count;
  }
  return count;
}

}  // namespace

std::optional<Silhouette> part_silhouette(const imaging::Gray& plane) {
  const size_t w = plane.width, h = plane.height, total = w * h;
  if (total == 0) return std::nullopt;
  const std::vector<float> f(plane.pixels.begin(), plane.pixels.begin() + ptrdiff_t(total));
  const std::vector<float> blurred = imaging::gaussian_blur(f, w, h, 2.0f);
  std::vector<uint8_t> smooth(total);
  for (size_t i = 0; i < total; ++i) smooth[i] = to_u8(blurred[i]);
  const uint8_t level = imaging::otsu_level_u8(smooth);
  size_t bright = 0;
  for (uint8_t v : smooth) bright += v > level;
  // The part is taken to cover less than half the picture: 30 bright pixels of 100 select the
  // bright side, while an even split selects the dark one.
  const bool bright_side = 2 * bright < total;
  Mask mask;
  mask.width = w;
  mask.height = h;
  mask.pixels.resize(total);
  for (size_t i = 0; i < total; ++i) mask.pixels[i] = uint8_t(bright_side ? smooth[i] > level : smooth[i] <= level);

  const std::vector<imaging::Component> comps = imaging::connected_components(mask, true);
  if (comps.empty()) return std::nullopt;
  size_t chosen = 0;
  for (size_t i = 1; i < comps.size(); ++i)
    if (comps[i].size() >= comps[chosen].size()) chosen = i;
  const imaging::Component& part = comps[chosen];
  const size_t n = part.size();
  // A blob filling the whole plane has no background, and one below 0.2 percent is too small: a
  // 1000 x 1000 plane needs at least 2000 pixels.
  if (n == total || double(n) < 0.002 * double(w) * double(h)) return std::nullopt;

  Silhouette s;
  s.width = w;
  s.height = h;
  s.area = double(n);
  double sx = 0.0, sy = 0.0;
  for (size_t i : part) {
    sx += double(i % w);
    sy += double(i / w);
  }
  const double cx = sx / double(n), cy = sy / double(n);
  double s20 = 0.0, s02 = 0.0, s11 = 0.0;
  for (size_t i : part) {
    const double dx = double(i % w) - cx, dy = double(i / w) - cy;
    s20 += dx * dx;
    s02 += dy * dy;
    s11 += dx * dy;
  }
  // 1/12 is the variance of a pixel one unit wide. It keeps a part one pixel thick from having
  // zero thickness, which would make the elongation explode.
  const double mu20 = s20 / double(n) + 1.0 / 12.0, mu02 = s02 / double(n) + 1.0 / 12.0, mu11 = s11 / double(n);
  s.centroid = {cx, cy};
  // The minus sign turns the angle counter-clockwise on screen, because y grows downwards.
  s.orientation = -0.5 * std::atan2(2.0 * mu11, mu20 - mu02) * kRadToDeg;
  // D + e and D - e are the eigenvalues of the moment matrix, the variances along the long and
  // short axes.
  const double D = (mu20 + mu02) / 2.0;
  const double e = std::sqrt(mu11 * mu11 + ((mu20 - mu02) / 2.0) * ((mu20 - mu02) / 2.0));
  const double major = 4.0 * std::sqrt(D + e), minor = 4.0 * std::sqrt(std::max(D - e, 0.0));
  s.elongation = major / std::max(minor, 1e-9);

  // 5999 pixels give step 1 and are all kept, while 6000 give step 2 and 3000 points.
  const size_t step = std::max<size_t>(n / 3000, 1);
  s.points.reserve((n + step - 1) / step);
  for (size_t k = 0; k < n; k += step) s.points.push_back({double(part[k] % w), double(part[k] / w)});
  s.mask.assign(total, 0);
  for (size_t i : part) s.mask[i] = 1;
  return s;
}

double overlap_score(const Silhouette& reference, const Silhouette& picture, const Mat3& m) {
  const double det = m.determinant();
  if (!(std::abs(det) >= 1e-12)) return 0.0;
  // Scoring both ways matters: a small silhouette lying inside a large one would score fully in
  // one direction alone.
  const double a = double(landed(reference.points, m, picture));
  const double b = double(landed(picture.points, m.inverse(), reference));
  return (a / double(std::max<size_t>(reference.points.size(), 1)) +
          b / double(std::max<size_t>(picture.points.size(), 1))) /
         2.0;
}

OutlinePose outline_candidates(const Silhouette& reference, const Silhouette& picture, MotionKind kind) {
  const bool scaled = kind == MotionKind::ShiftRotationScale || kind == MotionKind::Perspective;
  // Area grows with the square of the size, so four times the area means a scale of 2. The scale
  // stays fixed during the search.
  const double c = scaled ? std::sqrt(picture.area / reference.area) : 1.0;
  // A nearly round part has no reliable long axis, so its angle is left at zero and never
  // searched.
  const bool rotate = kind != MotionKind::Shift && reference.elongation >= 1.15;
  const Point2 rc = reference.centroid, pc = picture.centroid;
  auto pose = [&](double alpha_deg, double dx, double dy) {
    const double a = alpha_deg * kDegToRad;
    const double ca = c * std::cos(a), sa = c * std::sin(a);
    // The shift places the turned and scaled reference centroid on the picture's centroid; dx and
    // dy move it from there.
    const double tx = pc.x - (ca * rc.x - sa * rc.y), ty = pc.y - (sa * rc.x + ca * rc.y);
    Mat3 m;
    m.m = {ca, -sa, tx + dx, sa, ca, ty + dy, 0, 0, 1};
    return m;
  };
  auto score = [&](double alpha, double dx, double dy) { return overlap_score(reference, picture, pose(alpha, dx, dy)); };

  std::vector<double> starts;
  if (rotate) {
    const double theta = reference.orientation - picture.orientation;
    // An axis looks the same after half a turn, so both directions are tried and the better
    // overlap decides.
    starts = {theta, theta + 180.0};
  } else {
    starts = {0.0};
  }
  double alpha0 = starts[0], best = score(starts[0], 0, 0);
  for (size_t i = 1; i < starts.size(); ++i) {
    const double s = score(starts[i], 0, 0);
    if (s >= best) {
      best = s;
      alpha0 = starts[i];
    }
  }

  double phi = 0.0, dx = 0.0, dy = 0.0;
  // Each stage pairs a shift in pixels with a turn in degrees, from coarse to fine.
  static constexpr double kStages[4][2] = {{2.0, 0.5}, {1.0, 0.25}, {0.5, 0.1}, {0.25, 0.05}};
  for (const auto& stage : kStages) {
    const double s = stage[0], a = stage[1];
    // Sweeps repeat at this step size until none of the attempts helps. An accepted move takes
    // effect at once, so later attempts in the same sweep start from it.
    for (bool moved = true; moved;) {
      moved = false;
      auto attempt = [&](double nphi, double ndx, double ndy) {
        const double e = score(alpha0 + nphi, ndx, ndy);
        // The margin keeps gains of mere rounding size from counting as progress and prolonging
        // the loop.
        if (e > best + 1e-9) {
          best = e;
          phi = nphi;
          dx = ndx;
          dy = ndy;
          moved = true;
        }
      };
      attempt(phi, dx + s, dy);
      attempt(phi, dx - s, dy);
      attempt(phi, dx, dy + s);
      attempt(phi, dx, dy - s);
      if (rotate) {
        attempt(phi + a, dx, dy);
        attempt(phi - a, dx, dy);
      }
    }
  }
  return OutlinePose{pose(alpha0 + phi, dx, dy), best};
}

}  // namespace zorq::geometry
