#pragma once
// Synthetic checkerboard photos through a known camera, and the true pixel positions of their
// inner corners. The camera here is written out on its own (not taken from the code under
// test) so that the truth does not share its faults.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace zorq::test {

struct TrueCamera {
  double fx, fy, cx, cy, k1, k2;
};

struct TruePose {
  std::array<double, 9> r;  // row-major rotation
  std::array<double, 3> t;
};

// Rotation about x, then y, then z (degrees), board origin at t.
inline TruePose make_pose(double rx, double ry, double rz, std::array<double, 3> t) {
  const double a = rx * std::numbers::pi / 180, b = ry * std::numbers::pi / 180, c = rz * std::numbers::pi / 180;
  const std::array<double, 9> X{1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)};
  const std::array<double, 9> Y{std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b)};
  const std::array<double, 9> Z{std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1};
  auto mul = [](const std::array<double, 9>& p, const std::array<double, 9>& q) {
    std::array<double, 9> o{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) o[i * 3 + j] += p[i * 3 + k] * q[k * 3 + j];
    return o;
  };
  return {mul(Z, mul(Y, X)), t};
}

struct Board {
  int squares_x, squares_y;  // squares along board x and y
  double square;             // board units
  int cols() const { return squares_x - 1; }
  int rows() const { return squares_y - 1; }
};

inline std::pair<double, double> true_project(const TrueCamera& c, const TruePose& p, double x, double y) {
  const double X = p.r[0] * x + p.r[1] * y + p.t[0];
  const double Y = p.r[3] * x + p.r[4] * y + p.t[1];
  const double Z = p.r[6] * x + p.r[7] * y + p.t[2];
  const double xn = X / Z, yn = Y / Z, r2 = xn * xn + yn * yn;
  const double w = 1 + c.k1 * r2 + c.k2 * r2 * r2;
  return {c.fx * xn * w + c.cx, c.fy * yn * w + c.cy};
}

// Inner corner (i, j) of the board at board point (i * square, j * square).
inline std::vector<std::pair<double, double>> true_corners(const TrueCamera& c, const TruePose& p, const Board& b) {
  std::vector<std::pair<double, double>> out;
  for (int j = 0; j < b.rows(); ++j)
    for (int i = 0; i < b.cols(); ++i) out.push_back(true_project(c, p, i * b.square, j * b.square));
  return out;
}

// The board point a pixel position sees (undistorted by Newton steps on the radius).
inline std::pair<double, double> board_point_at(const TrueCamera& c, const TruePose& p, double u, double v) {
  const double xd = (u - c.cx) / c.fx, yd = (v - c.cy) / c.fy;
  const double rd = std::hypot(xd, yd);
  double r = rd;
  for (int i = 0; i < 8; ++i) {  // Newton: converged to rounding long before
    const double f = r * (1 + c.k1 * r * r + c.k2 * r * r * r * r) - rd;
    const double df = 1 + 3 * c.k1 * r * r + 5 * c.k2 * r * r * r * r;
    r -= f / df;
  }
  const double s = rd > 0 ? r / rd : 1;
  const double rx = xd * s, ry = yd * s;
  const std::array<double, 3> n{p.r[2], p.r[5], p.r[8]};
  const double nt = n[0] * p.t[0] + n[1] * p.t[1] + n[2] * p.t[2];
  const double k = nt / (n[0] * rx + n[1] * ry + n[2]);
  const double P[3] = {k * rx - p.t[0], k * ry - p.t[1], k - p.t[2]};
  return {p.r[0] * P[0] + p.r[3] * P[1] + p.r[6] * P[2], p.r[1] * P[0] + p.r[4] * P[1] + p.r[7] * P[2]};
}

struct RenderOptions {
  int supersample = 2;
  uint8_t dark = 30, light = 220;
  double noise = 0;  // gray levels, Gaussian
  uint32_t seed = 7;
};

// Gray picture, rows packed. White paper around the board; squares alternate from a dark one
// at the board's top-left.
inline std::vector<uint8_t> render_board(const TrueCamera& c, const TruePose& p, const Board& b, uint32_t w, uint32_t h,
                                         RenderOptions o = {}) {
  // Board points at the pixel corners, interpolated inside each pixel.
  const size_t gw = w + 1;
  std::vector<std::pair<double, double>> grid(gw * (h + 1));
  for (uint32_t y = 0; y <= h; ++y)
    for (uint32_t x = 0; x <= w; ++x) grid[y * gw + x] = board_point_at(c, p, x - 0.5, y - 0.5);
  // Each square wave is a ramp one pixel wide across its edges (the box-filtered edge), so
  // that the corners stay where they are for any sampling; outside the board is paper white.
  const double mid = (double(o.dark) + o.light) / 2, amp = (double(o.light) - o.dark) / 2;
  auto wave = [&](double t, double px_per_unit) {
    const double f = std::floor(t / b.square), frac = t / b.square - f;
    const double d = std::min(frac, 1 - frac) * b.square * px_per_unit;  // pixels to the edge
    return (int64_t(f) % 2 == 0 ? 1.0 : -1.0) * std::min(1.0, d / 0.5);
  };
  auto shade = [&](double X, double Y, double gx, double gy) {
    if (X < -b.square || Y < -b.square || X >= (b.squares_x - 1) * b.square || Y >= (b.squares_y - 1) * b.square)
      return double(o.light);
    return mid - amp * wave(X, gx) * wave(Y, gy);
  };
  std::mt19937 rng(o.seed);
  std::normal_distribution<double> noise(0, o.noise > 0 ? o.noise : 1);
  std::vector<uint8_t> out(size_t(w) * h);
  const int n = o.supersample;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const auto a = grid[y * gw + x], bq = grid[y * gw + x + 1], cq = grid[(y + 1) * gw + x],
                 d = grid[(y + 1) * gw + x + 1];
      // Pixels per board unit across lines of constant X and of constant Y.
      const double gx = 1 / std::max(std::hypot(bq.first - a.first, cq.first - a.first), 1e-12);
      const double gy = 1 / std::max(std::hypot(bq.second - a.second, cq.second - a.second), 1e-12);
      double sum = 0;
      for (int sy = 0; sy < n; ++sy)
        for (int sx = 0; sx < n; ++sx) {
          const double tx = (sx + 0.5) / n, ty = (sy + 0.5) / n;
          const double X = (a.first * (1 - tx) + bq.first * tx) * (1 - ty) + (cq.first * (1 - tx) + d.first * tx) * ty;
          const double Y =
              (a.second * (1 - tx) + bq.second * tx) * (1 - ty) + (cq.second * (1 - tx) + d.second * tx) * ty;
          sum += shade(X, Y, gx, gy);
        }
      double v = sum / (n * n);
      if (o.noise > 0) v += noise(rng);
      out[size_t(y) * w + x] = uint8_t(std::clamp(std::round(v), 0.0, 255.0));
    }
  return out;
}

// Gray picture of a white rectangle [x0, x1] x [y0, y1] of the board's plane on black.
inline std::vector<uint8_t> render_patch(const TrueCamera& c, const TruePose& p, uint32_t w, uint32_t h, double x0,
                                         double y0, double x1, double y1) {
  std::vector<uint8_t> out(size_t(w) * h);
  const int n = 2;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      int inside = 0;
      for (int sy = 0; sy < n; ++sy)
        for (int sx = 0; sx < n; ++sx) {
          const auto [X, Y] = board_point_at(c, p, x - 0.5 + (sx + 0.5) / n, y - 0.5 + (sy + 0.5) / n);
          inside += X >= x0 && X < x1 && Y >= y0 && Y < y1;
        }
      out[size_t(y) * w + x] = uint8_t(std::lround(255.0 * inside / (n * n)));
    }
  return out;
}

// The RMS distance from each found point to its nearest true corner.
inline double nearest_rms(const std::vector<std::pair<double, double>>& found,
                          const std::vector<std::pair<double, double>>& truth) {
  double s = 0;
  for (const auto& f : found) {
    double best = 1e300;
    for (const auto& t : truth) best = std::min(best, std::hypot(f.first - t.first, f.second - t.second));
    s += best * best;
  }
  return std::sqrt(s / double(found.size()));
}

}  // namespace zorq::test
