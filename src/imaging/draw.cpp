#include "imaging/draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"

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

// The union of square pen stamps, painted once. Small pens paint each stamp directly;
// large ones add each stamp to a difference table whose running sums give the union, so
// the cost never grows with the pen's area times the number of stamps.
class PenCanvas {
 public:
  PenCanvas(std::span<uint8_t> picture, size_t width, size_t height, uint32_t colour, int64_t half)
      : px_(picture), w_(int64_t(width)), h_(int64_t(height)), half_(half) {
    rgb_ = {uint8_t(colour & 0xFF), uint8_t((colour >> 8) & 0xFF), uint8_t((colour >> 16) & 0xFF)};
    if (half_ > 8) diff_.assign(size_t(w_ + 1) * size_t(h_ + 1), 0);
  }

  int64_t half() const { return half_; }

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
  // Every visited step lies within the picture's reach, so its coordinates fit easily
  // in an integer and round without a library call.
  auto near = [](double v) {
    const double t = std::trunc(v);
    const double f = v - t;
    return int64_t(t) + (f >= 0.5 ? 1 : 0) - (f <= -0.5 ? 1 : 0);
  };
  for (double k = k_lo; k <= k_hi; k += 1.0) {
    const double t = k / nd;
    canvas.stamp(near(a[0] + t * dx), near(a[1] + t * dy));
  }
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

std::vector<uint8_t> fill_polygon(std::span<const Pt> polygon, size_t width, size_t height) {
  std::vector<uint8_t> mask(width * height, 0);
  if (polygon.size() < 3 || width == 0) return mask;
  // Rows in chunks of at least 512 KiB of mask: a row costs little, and waking the pool
  // costs more than filling a small chunk.
  parallel_for(height, rows_per_chunk(width, size_t(1) << 19), [&](size_t y0, size_t y1) {
    std::vector<double> xs;
    const size_t n = polygon.size();
    // The edges that can cross a line of this chunk: an edge crosses the lines from its
    // lower end (included) to its upper end (excluded). Edges with a NaN end are kept,
    // since the crossing test alone decides for them.
    const double first = double(y0) + 0.5, last = double(y1 - 1) + 0.5;
    struct Edge {
      Pt p, q;
      double lo, hi;  // the lines from lo (included) to hi (excluded) cross it
    };
    std::vector<Edge> edges;
    for (size_t i = 0; i < n; ++i) {
      const Pt& p = polygon[i];
      const Pt& q = polygon[i + 1 == n ? 0 : i + 1];
      const bool nan = std::isnan(p[1]) || std::isnan(q[1]);
      const double lo = std::min(p[1], q[1]), hi = std::max(p[1], q[1]);
      if (nan)
        edges.push_back({p, q, -INFINITY, INFINITY});
      else if (lo <= last && hi > first)
        edges.push_back({p, q, lo, hi});
    }
    // Lines go down the chunk in order, so an edge joins the active ones at its lower end and
    // leaves after its upper end: each line tests only the edges that can cross it.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.lo < b.lo; });
    std::vector<const Edge*> active;
    size_t next = 0;
    for (size_t y = y0; y < y1; ++y) {
      const double line = double(y) + 0.5;
      while (next < edges.size() && edges[next].lo <= line) active.push_back(&edges[next++]);
      std::erase_if(active, [line](const Edge* e) { return e->hi <= line; });
      xs.clear();
      for (const Edge* e : active) {
        const Pt& p = e->p;
        const Pt& q = e->q;
        if ((p[1] > line) != (q[1] > line)) xs.push_back((q[0] - p[0]) * (line - p[1]) / (q[1] - p[1]) + p[0]);
      }
      if (xs.size() < 2) continue;
      std::sort(xs.begin(), xs.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
      uint8_t* row = mask.data() + y * width;
      for (size_t k = 0; k + 1 < xs.size(); k += 2) {
        if (std::isnan(xs[k]) || std::isnan(xs[k + 1])) continue;
        const int64_t from = std::max<int64_t>(saturating_cast<int64_t>(std::ceil(xs[k] - 0.5)), 0);
        const int64_t to = std::min(saturating_cast<int64_t>(std::floor(xs[k + 1] - 0.5)), int64_t(width) - 1);
        if (from <= to) std::memset(row + from, 1, size_t(to - from + 1));
      }
    }
  });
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
