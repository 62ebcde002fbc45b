#include "geometry/calib_corners.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "core/pool.h"
#include "imaging/imgops.h"

namespace zorq::geometry {

namespace {

constexpr size_t kWorkLimit = 1000;  // the working plane's longer side stays below 2 * this

// The picture as floats, box-averaged by s x s when s >= 2.
std::vector<float> working_plane(const imaging::Gray& g, size_t s, size_t ws, size_t hs) {
  std::vector<float> out(ws * hs);
  if (s == 1) {
    std::transform(g.pixels.begin(), g.pixels.begin() + ptrdiff_t(ws * hs), out.begin(),
                   [](uint8_t v) { return float(v); });
    return out;
  }
  const uint32_t area = uint32_t(s * s);
  parallel_for(hs, rows_per_chunk(ws), [&](size_t y0, size_t y1) {
    std::vector<uint32_t> sums(ws);
    for (size_t y = y0; y < y1; ++y) {
      std::fill(sums.begin(), sums.end(), 0u);
      for (size_t dy = 0; dy < s; ++dy) {
        const uint8_t* row = g.pixels.data() + (y * s + dy) * g.width;
        for (size_t x = 0; x < ws; ++x) {
          uint32_t acc = 0;
          for (size_t dx = 0; dx < s; ++dx) acc += row[x * s + dx];
          sums[x] += acc;
        }
      }
      for (size_t x = 0; x < ws; ++x) out[y * ws + x] = float(sums[x] / area);
    }
  });
  return out;
}

float bilinear(std::span<const float> b, size_t w, size_t h, double x, double y) {
  x = std::clamp(x, 0.0, double(w) - 1.001);
  y = std::clamp(y, 0.0, double(h) - 1.001);
  const double xf = std::floor(x), yf = std::floor(y);
  const auto x0 = size_t(xf), y0 = size_t(yf);
  const float fx = float(x - xf), fy = float(y - yf);
  const float* r0 = b.data() + y0 * w;
  const float* r1 = r0 + w;
  return fy * (fx * r1[x0 + 1] + (1 - fx) * r1[x0]) + (1 - fy) * (fx * r0[x0 + 1] + (1 - fx) * r0[x0]);
}

struct Ring {
  double dx[32], dy[32];
  Ring() {
    for (int k = 0; k < 32; ++k) {
      const double t = double(k) * (1.0 / 32.0) * 2.0 * std::numbers::pi;
      dx[k] = 4.5 * std::cos(t);
      dy[k] = 4.5 * std::sin(t);
    }
  }
};

bool passes_ring(std::span<const float> b, size_t w, size_t h, size_t x, size_t y) {
  static const Ring ring;
  float v[32];
  float lo = 0, hi = 0;
  for (int k = 0; k < 32; ++k) {
    v[k] = bilinear(b, w, h, double(x) + ring.dx[k], double(y) + ring.dy[k]);
    lo = k == 0 ? v[k] : std::min(lo, v[k]);
    hi = k == 0 ? v[k] : std::max(hi, v[k]);
  }
  if (hi - lo < 25.f) return false;
  const float mid = (hi + lo) * 0.5f;
  bool light[32];
  for (int k = 0; k < 32; ++k) light[k] = v[k] > mid;
  int changes = 0;
  for (int k = 1; k <= 32; ++k) changes += light[k % 32] != light[k - 1];
  if (changes != 4) return false;
  int same = 0;
  for (int i = 0; i < 16; ++i) same += light[i] == light[i + 16];
  return same >= 12;
}

}  // namespace

namespace {

// One row of the response, four pixels at a time (the same single-precision steps as the
// scalar tail, so the result does not depend on the lane a pixel falls in).
void saddle_row(const float* up, const float* mid, const float* dn, float* o, size_t w) {
  using V = float __attribute__((vector_size(16)));
  auto load = [](const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const V two = {2, 2, 2, 2}, quarter = {0.25f, 0.25f, 0.25f, 0.25f}, zero = {0, 0, 0, 0};
  size_t x = 1;
  for (; x + 4 < w; x += 4) {
    const V m = load(mid + x), ml = load(mid + x - 1), mr = load(mid + x + 1);
    const V ixx = mr + ml - two * m;
    const V iyy = load(dn + x) + load(up + x) - two * m;
    const V ixy = (load(dn + x + 1) - load(dn + x - 1) - load(up + x + 1) + load(up + x - 1)) * quarter;
    const V v = ixy * ixy - ixx * iyy;
    const V r = v > zero ? v : zero;
    std::memcpy(o + x, &r, sizeof r);
  }
  for (; x + 1 < w; ++x) {
    const float ixx = mid[x + 1] + mid[x - 1] - 2 * mid[x];
    const float iyy = dn[x] + up[x] - 2 * mid[x];
    const float ixy = (dn[x + 1] - dn[x - 1] - up[x + 1] + up[x - 1]) * 0.25f;
    const float v = ixy * ixy - ixx * iyy;
    o[x] = v > 0.f ? v : 0.f;
  }
}

}  // namespace

std::vector<float> saddle_response(std::span<const float> b, size_t w, size_t h) {
  std::vector<float> out(w * h, 0.f);
  if (w < 3 || h < 3) return out;
  const float* src = b.data();
  float* dst = out.data();
  parallel_for(h - 2, rows_per_chunk(w), [src, dst, w](size_t r0, size_t r1) {
    for (size_t y = r0 + 1; y < r1 + 1; ++y) saddle_row(src + (y - 1) * w, src + y * w, src + (y + 1) * w, dst + y * w, w);
  });
  return out;
}

std::vector<Point2d> saddle_candidates(std::span<const float> b, std::span<const float> resp, size_t w, size_t h) {
  std::vector<Point2d> out;
  if (w < 7 || h < 7) return out;
  float m = 0.f;
  for (float v : resp) m = std::max(m, v);
  if (!(m > 0.f)) return out;
  const float floor_v = 0.03f * m;
  for (size_t y = 3; y + 3 < h; ++y) {
    for (size_t x = 3; x + 3 < w; ++x) {
      const float v = resp[y * w + x];
      if (!(v >= floor_v)) continue;
      bool keep = true;
      for (size_t yy = y - 3; yy <= y + 3 && keep; ++yy) {
        const float* row = resp.data() + yy * w;
        for (size_t xx = x - 3; xx <= x + 3; ++xx) {
          if (yy == y && xx == x) continue;
          const bool before = yy < y || (yy == y && xx < x);
          if (before ? !(v > row[xx]) : !(v >= row[xx])) {
            keep = false;
            break;
          }
        }
      }
      if (keep && passes_ring(b, w, h, x, y)) out.emplace_back(double(x), double(y));
    }
  }
  return out;
}

namespace {

// A blurred plane, or a crop of one: pixel (X, Y) of the picture is at
// data[(Y - oy) * stride + (X - ox)] while it lies in the valid box [x0, x1) x [y0, y1).
struct PlaneView {
  const float* data;
  size_t stride;
  int64_t ox, oy, x0, y0, x1, y1;
  size_t width, height;  // of the whole picture
  float at(int64_t x, int64_t y) const { return data[size_t(y - oy) * stride + size_t(x - ox)]; }
};

enum class Refined { Done, Failed, LeftView };

Refined refine_in(const PlaneView& f, double x0, double y0, int radius, Point2d& result) {
  const double wr2 = double(radius) * double(radius);
  const auto w = int64_t(f.width), h = int64_t(f.height);
  double px = x0, py = y0, nx = x0, ny = y0;
  for (int solve = 0; solve < 8; ++solve) {
    const auto cx = int64_t(std::round(px)), cy = int64_t(std::round(py));
    const int64_t lo_x = std::max<int64_t>(cx - radius, 1), hi_x = std::min<int64_t>(cx + radius, w - 2);
    const int64_t lo_y = std::max<int64_t>(cy - radius, 1), hi_y = std::min<int64_t>(cy + radius, h - 2);
    if (lo_x <= hi_x && lo_y <= hi_y &&
        (lo_x - 1 < f.x0 || hi_x + 1 >= f.x1 || lo_y - 1 < f.y0 || hi_y + 1 >= f.y1))
      return Refined::LeftView;
    double gxx = 0, gyy = 0, gxy = 0, bx = 0, by = 0;
    for (int64_t Y = lo_y; Y <= hi_y; ++Y) {
      const int64_t dy = Y - cy;
      for (int64_t X = lo_x; X <= hi_x; ++X) {
        const int64_t dx = X - cx;
        const float gxf = (f.at(X + 1, Y) - f.at(X - 1, Y)) * 0.5f;
        const float gyf = (f.at(X, Y + 1) - f.at(X, Y - 1)) * 0.5f;
        const double gx = gxf, gy = gyf;
        const double wt = std::exp(-double(dx * dx + dy * dy) / wr2);
        gxx += wt * gx * gx;
        gyy += wt * gy * gy;
        gxy += wt * gx * gy;
        bx += wt * (gx * gx * double(X) + gx * gy * double(Y));
        by += wt * (gx * gy * double(X) + gy * gy * double(Y));
      }
    }
    const double det = gxx * gyy - gxy * gxy;
    if (!(std::abs(det) >= 1e-9)) return Refined::Failed;
    nx = (gyy * bx - gxy * by) / det;
    ny = (gxx * by - gxy * bx) / det;
    if (std::hypot(nx - px, ny - py) < 0.01) break;
    px = nx;
    py = ny;
  }
  if (!(std::hypot(nx - x0, ny - y0) <= double(radius))) return Refined::Failed;
  result = {nx, ny};
  return Refined::Done;
}

}  // namespace

std::optional<Point2d> refine_board_corner(std::span<const float> f, size_t w, size_t h, double x, double y,
                                           int radius) {
  const PlaneView view{f.data(), w, 0, 0, 0, 0, int64_t(w), int64_t(h), w, h};
  Point2d p;
  return refine_in(view, x, y, radius, p) == Refined::Done ? std::optional<Point2d>(p) : std::nullopt;
}

std::optional<BoardCorners> find_board_corners(const imaging::Gray& g, size_t cols, size_t rows) {
  if (g.width == 0 || g.height == 0 || g.pixels.size() < g.width * g.height) return std::nullopt;
  const size_t s = std::max<size_t>(1, std::max(g.width, g.height) / kWorkLimit);
  const size_t ws = g.width / s, hs = g.height / s;
  if (ws < 7 || hs < 7) return std::nullopt;

  std::vector<Point2d> cands;
  {
    const std::vector<float> plane = working_plane(g, s, ws, hs);
    const std::vector<float> b = imaging::gaussian_blur(plane, ws, hs, 1.5f);
    const std::vector<float> resp = saddle_response(b, ws, hs);
    cands = saddle_candidates(b, resp, ws, hs);
  }
  if (cands.size() < cols * rows) return std::nullopt;
  auto grid = assemble_board_grid(cands, cols, rows);
  if (!grid) return std::nullopt;

  // The sigma-1 plane is needed only around the corners: each is blurred on a crop reaching
  // the blur's radius beyond what the refinement reads near its start (or to the picture's
  // edges, reflected there as for the whole picture), which gives the whole picture's values.
  // A refinement that wanders off its crop falls back to the whole blurred picture.
  const int radius = int(2 * s + 2);
  const int64_t reach = 3;  // ceil(3 sigma) taps of gaussian_blur at sigma 1
  const int64_t margin = 2 * radius + 2 + reach;
  const auto W = int64_t(g.width), H = int64_t(g.height);
  std::vector<float> whole;
  auto whole_view = [&]() -> PlaneView {
    if (whole.empty()) {
      std::vector<float> f(g.width * g.height);
      std::transform(g.pixels.begin(), g.pixels.begin() + ptrdiff_t(f.size()), f.begin(),
                     [](uint8_t v) { return float(v); });
      whole = imaging::gaussian_blur(f, g.width, g.height, 1.0f);
    }
    return {whole.data(), g.width, 0, 0, 0, 0, W, H, g.width, g.height};
  };
  const double half = (double(s) - 1.0) / 2.0;
  BoardCorners out;
  out.cols = grid->cols;
  out.rows = grid->rows;
  out.points.reserve(grid->points.size());
  std::vector<float> crop, blurred;
  for (const auto& [x, y] : grid->points) {
    const double sx = x * double(s) + half, sy = y * double(s) + half;
    const int64_t cx = int64_t(std::round(sx)), cy = int64_t(std::round(sy));
    const int64_t x0 = std::clamp<int64_t>(cx - margin, 0, W), x1 = std::clamp<int64_t>(cx + margin + 1, 0, W);
    const int64_t y0 = std::clamp<int64_t>(cy - margin, 0, H), y1 = std::clamp<int64_t>(cy + margin + 1, 0, H);
    Point2d p;
    Refined r = Refined::LeftView;
    if (x0 < x1 && y0 < y1) {
      const auto cw = size_t(x1 - x0), ch = size_t(y1 - y0);
      crop.resize(cw * ch);
      for (size_t yy = 0; yy < ch; ++yy)
        for (size_t xx = 0; xx < cw; ++xx)
          crop[yy * cw + xx] = float(g.pixels[(size_t(y0) + yy) * g.width + size_t(x0) + xx]);
      {
        SerialLoops serial;  // a crop is too small to share out
        blurred = imaging::gaussian_blur(crop, cw, ch, 1.0f);
      }
      const PlaneView view{blurred.data(), cw, x0, y0, x0 > 0 ? x0 + reach : 0, y0 > 0 ? y0 + reach : 0,
                           x1 < W ? x1 - reach : W, y1 < H ? y1 - reach : H, g.width, g.height};
      r = refine_in(view, sx, sy, radius, p);
    }
    if (r == Refined::LeftView) r = refine_in(whole_view(), sx, sy, radius, p);
    if (r != Refined::Done) return std::nullopt;
    out.points.push_back(p);
  }
  return out;
}

}  // namespace zorq::geometry
