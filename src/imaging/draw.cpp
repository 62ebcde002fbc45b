#include "imaging/draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/vector_loop.h"

namespace zorq::imaging {
namespace {

using Pt = std::array<double, 2>;

void check_picture(std::span<const uint8_t> picture, size_t width, size_t height, const char* op) {
  if (width != 0 && picture.size() / 3 / width < height)
    throw Bug(fmt::format("{} needs {}x{} RGB pixels, got {} bytes", op, width, height, picture.size()));
}

// Half a pen side beyond this is drawn as this: such a pen already covers any picture
// from most places, and the bound keeps the number of stamps tied to the picture's size.
constexpr int64_t kMaxHalfPen = 8192;

// Rounds half away from zero. Every visited step lies within the picture's reach, so its
// coordinates fit easily in an integer and round without a library call.
inline int64_t near(double v) {
  const double t = std::trunc(v);
  const double f = v - t;
  return int64_t(t) + (f >= 0.5 ? 1 : 0) - (f <= -0.5 ? 1 : 0);
}

// Pen steps past this distance from the origin take the plain walk (they only arise from
// pictures over a billion pixels wide).
constexpr int32_t kFar = int32_t(1) << 30;

// The steps k0 + i (i < count) of a + (k / nd)(dx, dy), rounded as near() does, each
// coordinate clamped to within 1.5 kFar.
ZORQ_VECTOR_SELECT_LOOP void pen_steps(double k0, int32_t count, double nd, double ax, double dx, double ay,
                                       double dy, int32_t* __restrict xs, int32_t* __restrict ys) {
  // Plain operators throughout: library calls would not be inlined into this build.
  constexpr double far = 1.5 * double(kFar);
  for (int32_t i = 0; i < count; ++i) {
    const double t = (k0 + double(i)) / nd;
    double x = ax + t * dx, y = ay + t * dy;
    x = x < -far ? -far : x > far ? far : x;
    y = y < -far ? -far : y > far ? far : y;
    const double tx = __builtin_trunc(x), ty = __builtin_trunc(y);
    xs[i] = int32_t(tx) + (x - tx >= 0.5 ? 1 : 0) - (x - tx <= -0.5 ? 1 : 0);
    ys[i] = int32_t(ty) + (y - ty >= 0.5 ? 1 : 0) - (y - ty <= -0.5 ? 1 : 0);
  }
}

// Pens up to this half side paint their stamps directly.
constexpr int32_t kMaxDirectHalf = 8;

// The union of square pen stamps, painted once. Small pens paint the stamps of a block of
// steps one run per row (or each stamp directly where runs cannot hold them); large ones
// add each stamp to a difference table whose running sums give the union, so the cost
// never grows with the pen's area times the number of stamps.
class PenCanvas {
 public:
  PenCanvas(std::span<uint8_t> picture, size_t width, size_t height, uint32_t colour, int64_t half)
      : px_(picture), w_(int64_t(width)), h_(int64_t(height)), half_(half) {
    rgb_ = {uint8_t(colour & 0xFF), uint8_t((colour >> 8) & 0xFF), uint8_t((colour >> 16) & 0xFF)};
    if (half_ > kMaxDirectHalf) diff_.assign(size_t(w_ + 1) * size_t(h_ + 1), 0);
  }

  int64_t half() const { return half_; }

  // Stamps the steps k_lo..k_hi of a + (k / nd)(dx, dy).
  void walk(const Pt& a, double dx, double dy, double nd, double k_lo, double k_hi) {
    // Small pens take the steps in blocks: computed together, then painted row by row.
    // Steps past 2^52 would not be whole numbers.
    if (diff_.empty() && k_hi < 0x1p52 && w_ < kFar && h_ < kFar) {
      for (double kb = k_lo; kb <= k_hi; kb += double(kBlock)) {
        const int32_t count = int32_t(std::min(k_hi - kb + 1.0, double(kBlock)));
        pen_steps(kb, count, nd, a[0], dx, a[1], dy, xs_.data(), ys_.data());
        if (!paint_rows(count))
          for (double k = kb; k < kb + double(count); k += 1.0)
            stamp(near(a[0] + k / nd * dx), near(a[1] + k / nd * dy));
      }
      return;
    }
    for (double k = k_lo; k <= k_hi; k += 1.0) {
      const double t = k / nd;
      stamp(near(a[0] + t * dx), near(a[1] + t * dy));
    }
  }

  void stamp(int64_t x, int64_t y) {
    const int64_t x0 = std::max<int64_t>(x - half_, 0), x1 = std::min(x + half_, w_ - 1);
    const int64_t y0 = std::max<int64_t>(y - half_, 0), y1 = std::min(y + half_, h_ - 1);
    if (x0 > x1 || y0 > y1) return;
    if (diff_.empty()) {
      // Steps overlap their last stamp, which is painted already: only what lies outside it
      // is painted now.
      for (int64_t yy = y0; yy <= y1; ++yy) {
        if (last_ && yy >= last_y0_ && yy <= last_y1_) {
          paint_span(yy, x0, std::min(x1, last_x0_ - 1));
          paint_span(yy, std::max(x0, last_x1_ + 1), x1);
        } else {
          paint_span(yy, x0, x1);
        }
      }
      last_ = true;
      last_x0_ = x0, last_x1_ = x1, last_y0_ = y0, last_y1_ = y1;
      return;
    }
    const size_t s = size_t(w_ + 1);
    diff_[size_t(y0) * s + size_t(x0)] += 1;
    diff_[size_t(y0) * s + size_t(x1 + 1)] -= 1;
    diff_[size_t(y1 + 1) * s + size_t(x0)] -= 1;
    diff_[size_t(y1 + 1) * s + size_t(x1 + 1)] += 1;
  }

  void finish() {
    if (diff_.empty()) return;
    const size_t s = size_t(w_ + 1);
    std::vector<int32_t> above(s, 0);
    for (int64_t y = 0; y < h_; ++y) {
      int32_t run = 0;
      for (int64_t x = 0; x < w_; ++x) {
        run += diff_[size_t(y) * s + size_t(x)];
        above[size_t(x)] += run;
        if (above[size_t(x)] > 0) paint(size_t(y * w_ + x));
      }
    }
    diff_.clear();
  }

 private:
  static constexpr int32_t kBlock = 256;

  // The union of the stamps at the first count steps of xs_, ys_, painted one run per row.
  // The walk's x and y never turn back, so a row's stamps are consecutive steps, and the
  // first and last step at each y bound the steps there. Their union is one run per row
  // whenever consecutive steps' stamps touch. Returns false, painting nothing, when that
  // does not hold or a step lies too far off.
  bool paint_rows(int32_t count) {
    const int32_t half = int32_t(half_);
    int32_t x_min = xs_[0], x_max = xs_[0], y_min = ys_[0], y_max = ys_[0];
    int64_t jump = 0;
    for (int32_t i = 1; i < count; ++i) {
      x_min = std::min(x_min, xs_[i]), x_max = std::max(x_max, xs_[i]);
      y_min = std::min(y_min, ys_[i]), y_max = std::max(y_max, ys_[i]);
      jump = std::max(jump, std::abs(int64_t(xs_[i]) - xs_[i - 1]));
    }
    if (x_min < -kFar || x_max > kFar || y_min < -kFar || y_max > kFar || jump > 2 * half + 1 ||
        y_max - y_min > 2 * count)
      return false;
    // The least and the greatest x of the steps at each y, y_min + u at 2 half + u, with
    // 2 half empty places at either end. The first and the last step at a y bound the rest.
    const size_t span = size_t(2 * half), ys = size_t(y_max - y_min + 1);
    std::fill_n(lo_x_.begin(), ys + 2 * span, INT32_MAX);
    std::fill_n(hi_x_.begin(), ys + 2 * span, INT32_MIN);
    const int32_t at = int32_t(span) - y_min;
    for (int32_t i = 0; i < count; ++i) hi_x_[size_t(ys_[i] + at)] = xs_[i];
    for (int32_t i = count; i-- > 0;) lo_x_[size_t(ys_[i] + at)] = xs_[i];
    for (size_t u = span; u < span + ys; ++u)
      if (hi_x_[u] != INT32_MIN && lo_x_[u] > hi_x_[u]) std::swap(lo_x_[u], hi_x_[u]);
    // Row y_min - half + r gathers the places r .. r + 2 half.
    const int64_t top = int64_t(y_min) - half;
    const size_t r0 = size_t(std::max<int64_t>(-top, 0));
    const size_t r1 = size_t(std::clamp<int64_t>(h_ - top, 0, int64_t(ys + span)));
    for (size_t r = r0; r < r1; ++r) {
      int32_t from = INT32_MAX, to = INT32_MIN;
      for (size_t u = r; u <= r + span; ++u) from = std::min(from, lo_x_[u]), to = std::max(to, hi_x_[u]);
      const int64_t x0 = std::max<int64_t>(int64_t(from) - half, 0), x1 = std::min<int64_t>(int64_t(to) + half, w_ - 1);
      if (x0 <= x1) paint_span(top + int64_t(r), x0, x1);
    }
    return true;
  }

  void paint_span(int64_t y, int64_t x0, int64_t x1) {
    const uint8_t r = rgb_[0], g = rgb_[1], b = rgb_[2];
    uint8_t* p = px_.data() + 3 * size_t(y * w_ + x0);
    for (int64_t x = x0; x <= x1; ++x, p += 3) p[0] = r, p[1] = g, p[2] = b;
  }

  void paint(size_t i) {
    px_[3 * i] = rgb_[0];
    px_[3 * i + 1] = rgb_[1];
    px_[3 * i + 2] = rgb_[2];
  }

  std::span<uint8_t> px_;
  int64_t w_, h_, half_;
  std::array<uint8_t, 3> rgb_{};
  std::vector<int32_t> diff_;
  // A block of steps, and its least and greatest x at each y (a block spans at most
  // 2 kBlock + 1 of them), left unset until used.
  std::array<int32_t, kBlock> xs_, ys_;
  std::array<int32_t, 2 * kBlock + 1 + 4 * kMaxDirectHalf> lo_x_, hi_x_;
  bool last_ = false;  // the last stamp painted directly, clipped to the picture
  int64_t last_x0_ = 0, last_x1_ = 0, last_y0_ = 0, last_y1_ = 0;
};

// Rounds half away from zero into a pixel coordinate; far-off values saturate.
int64_t pixel(double v) { return round_saturate<int64_t>(v); }

// Stamps the pen at the rounded points a + (k / n)(b - a), k = 0..n, n = the larger
// coordinate difference rounded up (at least 1). Only the steps whose stamp can reach the
// picture are visited, so far-off or huge coordinates cost no more than the picture.
void stamp_edge(PenCanvas& canvas, Pt a, Pt b, size_t width, size_t height) {
  if (!std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(b[0]) || !std::isfinite(b[1])) return;
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const double nd = std::max(std::ceil(std::max(std::fabs(dx), std::fabs(dy))), 1.0);
  if (!std::isfinite(nd)) return;
  double k_lo = 0.0, k_hi = nd;
  const double slack = double(canvas.half()) + 2.0;
  auto limit = [&](double start, double delta, double extent) {
    const double lo = -slack, hi = extent - 1.0 + slack;
    if (delta == 0.0) {
      if (start < lo || start > hi) k_hi = -1.0;
      return;
    }
    double k0 = (lo - start) / delta * nd, k1 = (hi - start) / delta * nd;
    if (k0 > k1) std::swap(k0, k1);
    k_lo = std::max(k_lo, std::floor(k0) - 1.0);
    k_hi = std::min(k_hi, std::ceil(k1) + 1.0);
  };
  limit(a[0], dx, double(width));
  limit(a[1], dy, double(height));
  if (k_lo > k_hi) return;
  if (k_hi >= 0x1p52) {
    // Steps this far along are no longer whole numbers in a double, and adding 1 to one stops
    // moving: the part of the edge across the picture is walked as an edge of its own, cut
    // where the larger coordinate difference meets the picture's bounds.
    const bool along_x = std::fabs(dx) >= std::fabs(dy);
    const double s0 = along_x ? a[0] : a[1], s1 = along_x ? b[0] : b[1];
    const double extent = double(along_x ? width : height);
    auto at = [&](double v) -> Pt {
      v = std::clamp(v, std::min(s0, s1), std::max(s0, s1));
      if (v == s0) return a;
      return along_x ? Pt{v, a[1] + (v - a[0]) * (dy / dx)} : Pt{a[0] + (v - a[1]) * (dx / dy), v};
    };
    stamp_edge(canvas, at(-slack), at(extent - 1.0 + slack), width, height);
    return;
  }
  canvas.walk(a, dx, dy, nd, k_lo, k_hi);
}

}  // namespace

std::vector<double> polygon_crossings(std::span<const Pt> polygon, double y) {
  std::vector<double> xs;
  const size_t n = polygon.size();
  for (size_t i = 0; i < n; ++i) {
    const Pt& p = polygon[i];
    const Pt& q = polygon[(i + 1) % n];
    if ((p[1] > y) != (q[1] > y)) xs.push_back((q[0] - p[0]) * (y - p[1]) / (q[1] - p[1]) + p[0]);
  }
  return xs;
}

namespace {

// Sets the runs between the crossings of one line, paired in order: from the first pixel
// whose centre lies right of a pair's left crossing to the last left of its right one.
// Crossings are clamped to the row before they become pixel numbers, so ceil and floor
// reduce to truncation.
void fill_between(uint8_t* row, std::span<const double> xs, size_t width) {
  const double w = double(width);
  for (size_t k = 0; k + 1 < xs.size(); k += 2) {
    const double from_x = xs[k] - 0.5, to_x = xs[k + 1] - 0.5;
    if (std::isnan(from_x) || std::isnan(to_x) || from_x >= w || to_x < 0.0) continue;
    int64_t from = 0;
    if (from_x > 0.0) {
      from = int64_t(from_x);
      from += double(from) < from_x;
    }
    const int64_t to = to_x >= w - 1.0 ? int64_t(width) - 1 : int64_t(to_x);
    if (from <= to) std::memset(row + from, 1, size_t(to - from + 1));
  }
}

// The edges that cross the current line, one array per field so the crossings of a line
// come out of one loop the vectoriser handles; kept in the order of their last crossings,
// which changes little from one line to the next.
class ActiveEdges {
 public:
  std::vector<double> x, y, dx, dy, hi, cross;
  double first_hi = INFINITY;  // the soonest upper end

  size_t size() const { return x.size(); }
  void add(double x0, double y0, double dx0, double dy0, double hi0) {
    x.push_back(x0), y.push_back(y0), dx.push_back(dx0), dy.push_back(dy0), hi.push_back(hi0), cross.push_back(0.0);
    first_hi = std::min(first_hi, hi0);
  }
  // Drops the edges whose upper end the line has reached.
  void leave(double line) {
    if (first_hi > line) return;
    size_t m = 0;
    first_hi = INFINITY;
    for (size_t i = 0; i < size(); ++i) {
      if (hi[i] <= line) continue;
      put(m, slot(i));
      first_hi = std::min(first_hi, hi[m++]);
    }
    for (auto* v : {&x, &y, &dx, &dy, &hi, &cross}) v->resize(m);
  }
  // The crossings with the line into cross, in order unless one is NaN (then true).
  ZORQ_VECTOR_LOOP bool crossings(double line) {
    const size_t m = size();
    const double* __restrict px = x.data();
    const double* __restrict py = y.data();
    const double* __restrict pdx = dx.data();
    const double* __restrict pdy = dy.data();
    double* __restrict c = cross.data();
    int nans = 0;
    for (size_t i = 0; i < m; ++i) {
      const double v = pdx[i] * (line - py[i]) / pdy[i] + px[i];
      c[i] = v;
      nans += v != v;
    }
    const bool nan = nans != 0;
    for (size_t i = 1; i < m; ++i) {
      if (!(cross[i] < cross[i - 1])) continue;
      const Slot held = slot(i);
      size_t j = i;
      for (; j > 0 && held.cross < cross[j - 1]; --j) put(j, slot(j - 1));
      put(j, held);
    }
    return nan;
  }

 private:
  struct Slot {
    double x, y, dx, dy, hi, cross;
  };
  Slot slot(size_t i) const { return {x[i], y[i], dx[i], dy[i], hi[i], cross[i]}; }
  void put(size_t i, const Slot& s) {
    x[i] = s.x, y[i] = s.y, dx[i] = s.dx, dy[i] = s.dy, hi[i] = s.hi, cross[i] = s.cross;
  }
};

// One chunk of rows of fill_polygon's mask.
void fill_rows(std::span<const Pt> polygon, uint8_t* mask, size_t width, size_t y0, size_t y1) {
  // The edges that can cross a line of this chunk: an edge crosses the lines from its
  // lower end (included) to its upper end (excluded). Edges with a NaN end go apart, since
  // the crossing test alone decides for them.
  const double first = double(y0) + 0.5, last = double(y1 - 1) + 0.5;
  struct Edge {
    const Pt *p, *q;
    double lo, hi;  // the lines from lo (included) to hi (excluded) cross it
  };
  std::vector<Edge> edges, odd;
  const size_t n = polygon.size();
  for (size_t i = 0; i < n; ++i) {
    const Pt& p = polygon[i];
    const Pt& q = polygon[i + 1 == n ? 0 : i + 1];
    const double lo = std::min(p[1], q[1]), hi = std::max(p[1], q[1]);
    if (std::isnan(p[1]) || std::isnan(q[1]))
      odd.push_back({&p, &q, lo, hi});
    else if (lo <= last && hi > first)
      edges.push_back({&p, &q, lo, hi});
  }
  // Lines go down the chunk in order, so an edge joins the active ones at its lower end and
  // leaves after its upper end: each line tests only the edges that can cross it.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.lo < b.lo; });
  ActiveEdges active;
  std::vector<double> xs;
  size_t next = 0;
  for (size_t y = y0; y < y1; ++y) {
    const double line = double(y) + 0.5;
    for (; next < edges.size() && edges[next].lo <= line; ++next) {
      const Pt &p = *edges[next].p, &q = *edges[next].q;
      active.add(p[0], p[1], q[0] - p[0], q[1] - p[1], edges[next].hi);
    }
    // After the joins: an edge may lie wholly between two lines.
    active.leave(line);
    // Every active edge crosses the line: its ends are numbers on either side of it.
    bool nan = active.crossings(line);
    std::span<const double> row_xs = active.cross;
    if (nan || !odd.empty()) {
      xs.assign(active.cross.begin(), active.cross.end());
      for (const Edge& e : odd) {
        const Pt &p = *e.p, &q = *e.q;
        if ((p[1] > line) != (q[1] > line)) {
          xs.push_back((q[0] - p[0]) * (line - p[1]) / (q[1] - p[1]) + p[0]);
          nan = true;
        }
      }
      // NaN crossings have no place in the order of numbers: such lines take the total order.
      if (nan) std::sort(xs.begin(), xs.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
      row_xs = xs;
    }
    if (row_xs.size() >= 2) fill_between(mask + y * width, row_xs, width);
  }
}

}  // namespace

std::vector<uint8_t> fill_polygon(std::span<const Pt> polygon, size_t width, size_t height) {
  std::vector<uint8_t> mask(width * height, 0);
  if (polygon.size() < 3 || width == 0) return mask;
  // Rows in chunks of at least 2 MiB of mask: a row costs little (a 1080p star of 40 corners
  // fills in some 30 us past zeroing the mask), and waking the pool costs more than
  // filling a small chunk.
  parallel_for(height, rows_per_chunk(width, size_t(1) << 21),
               [&](size_t y0, size_t y1) { fill_rows(polygon, mask.data(), width, y0, y1); });
  return mask;
}

void draw_polygon(std::span<uint8_t> picture, size_t width, size_t height, std::span<const Pt> polygon,
                  uint32_t colour, int64_t thickness) {
  check_picture(picture, width, height, "draw_polygon");
  const int64_t half = thickness / 2;
  if (polygon.empty() || half < 0 || width == 0 || height == 0) return;
  PenCanvas canvas(picture, width, height, colour, std::min(half, kMaxHalfPen));
  for (size_t i = 0; i < polygon.size(); ++i)
    stamp_edge(canvas, polygon[i], polygon[(i + 1) % polygon.size()], width, height);
  canvas.finish();
}

void draw_segment(std::span<uint8_t> picture, size_t width, size_t height, const Pt& a, const Pt& b, uint32_t colour,
                  int64_t thickness) {
  check_picture(picture, width, height, "draw_segment");
  const int64_t half = thickness / 2;
  if (half < 0 || width == 0 || height == 0) return;
  PenCanvas canvas(picture, width, height, colour, std::min(half, kMaxHalfPen));
  stamp_edge(canvas, a, b, width, height);
  canvas.finish();
}

void draw_circle(std::span<uint8_t> picture, size_t width, size_t height, const Circle& circle, uint32_t colour,
                 int64_t thickness) {
  constexpr double kPi = 3.141592653589793;
  // Radii past a million pixels get no more points than that, so a wild radius cannot
  // ask for billions of them.
  constexpr double kMaxPoints = 4194304.0;
  const double r = circle.r;
  if (!std::isfinite(r) || !std::isfinite(circle.cx) || !std::isfinite(circle.cy)) return;
  const size_t n = size_t(std::max(12.0, std::min(std::ceil(kPi * r), kMaxPoints)));
  std::vector<Pt> pts(n);
  for (size_t i = 0; i < n; ++i) {
    const double a = 2.0 * kPi * double(i) / double(n);
    pts[i] = {circle.cx + r * std::cos(a), circle.cy + r * std::sin(a)};
  }
  draw_polygon(picture, width, height, pts, colour, thickness);
}

RgbImage profile_chart(std::span<const double> values, double min, double max) {
  constexpr int64_t W = 640, H = 240;
  RgbImage img;
  img.width = W;
  img.height = H;
  img.pixels.assign(size_t(W * H * 3), 18);
  const double span = std::max(max - min, 1e-9);
  auto row_of = [&](double v) { return (1.0 - std::clamp((v - min) / span, 0.0, 1.0)) * 224.0 + 8.0; };
  auto set = [&](int64_t x, int64_t y, std::array<uint8_t, 3> c) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    std::copy(c.begin(), c.end(), img.pixels.begin() + (y * W + x) * 3);
  };
  for (double f : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    const int64_t y = pixel(row_of(min + f * span));
    for (int64_t x = 0; x < W; ++x) set(x, y, {55, 55, 55});
  }
  if (values.size() < 2) return img;
  const double last = double(values.size() - 1);
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    const double ax = double(i) / last * 639.0, ay = row_of(values[i]);
    const double bx = double(i + 1) / last * 639.0, by = row_of(values[i + 1]);
    const double dx = bx - ax, dy = by - ay;
    const double n = std::max(std::ceil(std::max(std::fabs(dx), std::fabs(dy))), 1.0);
    for (double k = 0.0; k <= n; k += 1.0) {
      const double t = k / n;
      const int64_t cx = pixel(ax + t * dx), cy = pixel(ay + t * dy);
      for (int64_t oy = -1; oy <= 1; ++oy)
        for (int64_t ox = -1; ox <= 1; ++ox) set(cx + ox, cy + oy, {255, 214, 0});
    }
  }
  return img;
}

}  // namespace zorq::imaging
