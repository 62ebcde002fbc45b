#include "geometry/calib_corners.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

std::vector<float> saddle_response(std::span<const float> b, size_t w, size_t h) {
  std::vector<float> out(w * h, 0.f);
  if (w < 3 || h < 3) return out;
  parallel_for(h - 2, rows_per_chunk(w), [&](size_t r0, size_t r1) {
    for (size_t y = r0 + 1; y < r1 + 1; ++y) {
      const float* up = b.data() + (y - 1) * w;
      const float* mid = up + w;
      const float* dn = mid + w;
      float* o = out.data() + y * w;
      for (size_t x = 1; x + 1 < w; ++x) {
        const float ixx = mid[x + 1] + mid[x - 1] - 2 * mid[x];
        const float iyy = dn[x] + up[x] - 2 * mid[x];
        const float ixy = (dn[x + 1] - dn[x - 1] - up[x + 1] + up[x - 1]) * 0.25f;
        o[x] = std::max(0.f, ixy * ixy - ixx * iyy);
      }
    }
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

std::optional<Point2d> refine_board_corner(std::span<const float> f, size_t w, size_t h, double x0, double y0,
                                           int radius) {
  const double wr2 = double(radius) * double(radius);
  double px = x0, py = y0, nx = x0, ny = y0;
  for (int solve = 0; solve < 8; ++solve) {
    const auto cx = int64_t(std::round(px)), cy = int64_t(std::round(py));
    double gxx = 0, gyy = 0, gxy = 0, bx = 0, by = 0;
    for (int dy = -radius; dy <= radius; ++dy) {
      const int64_t Y = cy + dy;
      if (Y < 1 || Y > int64_t(h) - 2) continue;
      const float* row = f.data() + size_t(Y) * w;
      for (int dx = -radius; dx <= radius; ++dx) {
        const int64_t X = cx + dx;
        if (X < 1 || X > int64_t(w) - 2) continue;
        const float gxf = (row[X + 1] - row[X - 1]) * 0.5f;
        const float gyf = (row[X + int64_t(w)] - row[X - int64_t(w)]) * 0.5f;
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
    if (!(std::abs(det) >= 1e-9)) return std::nullopt;
    nx = (gyy * bx - gxy * by) / det;
    ny = (gxx * by - gxy * bx) / det;
    const bool settled = std::hypot(nx - px, ny - py) < 0.01;
    if (settled) break;
    px = nx;
    py = ny;
  }
  if (!(std::hypot(nx - x0, ny - y0) <= double(radius))) return std::nullopt;
  return Point2d{nx, ny};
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

  std::vector<float> full(g.width * g.height);
  std::transform(g.pixels.begin(), g.pixels.begin() + ptrdiff_t(full.size()), full.begin(),
                 [](uint8_t v) { return float(v); });
  const std::vector<float> f = imaging::gaussian_blur(full, g.width, g.height, 1.0f);
  full = {};
  const int radius = int(2 * s + 2);
  const double half = (double(s) - 1.0) / 2.0;
  BoardCorners out;
  out.cols = grid->cols;
  out.rows = grid->rows;
  out.points.reserve(grid->points.size());
  for (const auto& [x, y] : grid->points) {
    auto p = refine_board_corner(f, g.width, g.height, x * double(s) + half, y * double(s) + half, radius);
    if (!p) return std::nullopt;
    out.points.push_back(*p);
  }
  return out;
}

}  // namespace zorq::geometry
