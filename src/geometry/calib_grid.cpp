/*
 * Turns an unordered cloud of corner candidates into an ordered board grid. It takes a candidate
 * near the cloud's centroid as lattice cell (0, 0), picks two of its neighbours as the axes, and
 * spreads breadth-first, predicting each next corner from steps already found. A grown lattice
 * counts only when it is a full rectangle of the requested size; otherwise the next seed starts
 * from scratch. Accepted cells are then transposed or mirrored into reading order.
 */
#include "geometry/calib_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <numeric>

namespace zorq::geometry {

std::vector<size_t> indices_except(size_t begin, size_t end, size_t skip) {
  std::vector<size_t> out;
  for (size_t i = begin; i < end; ++i)
    if (i != skip) out.push_back(i);
  return out;
}

namespace {

using Cell = std::pair<int64_t, int64_t>;

// Total order of doubles for a stable sort (NaN after everything).
bool total_less(double a, double b) {
  // Two NaNs compare as equal and a NaN is never less than a number, which keeps the strict weak
  // ordering that std::stable_sort requires; a bare < would not.
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  return a < b;
}

std::optional<BoardGrid> grow_from_seed(const std::vector<Point2d>& p, size_t seed, size_t cols, size_t rows) {
  const size_t n = p.size();
  std::vector<size_t> others = indices_except(0, n, seed);
  if (others.empty()) return std::nullopt;
  auto d2 = [&](size_t k, double x, double y) {
    const double dx = p[k].first - x, dy = p[k].second - y;
    return dx * dx + dy * dy;
  };
  const auto [sx, sy] = p[seed];
  std::vector<double> dist(n);
  for (size_t k : others) dist[k] = d2(k, sx, sy);
  std::stable_sort(others.begin(), others.end(), [&](size_t a, size_t b) { return total_less(dist[a], dist[b]); });

  const size_t o0 = others[0];
  const double ax = p[o0].first - sx, ay = p[o0].second - sy;
  const double alen = std::hypot(ax, ay);
  std::optional<size_t> second;
  for (size_t pos = 1; pos < std::min<size_t>(8, others.size()); ++pos) {
    const size_t k = others[pos];
    const double vx = p[k].first - sx, vy = p[k].second - sy;
    const double vlen = std::hypot(vx, vy);
    // The second axis must lie more than 60 degrees off the line of the first (|cos| < 0.5) and be
    // under 1.6 times as long. On a square lattice the opposite neighbour has |cos| = 1 and is
    // passed over, while a side neighbour has 0 and is taken.
    if (std::abs(ax * vx + ay * vy) / std::max(alen * vlen, 1e-9) < 0.5 && vlen < 1.6 * alen) {
      second = k;
      break;
    }
  }
  if (!second) return std::nullopt;
  const double bx = p[*second].first - sx, by = p[*second].second - sy;

  std::map<Cell, size_t> map;
  std::vector<char> used(n, 0);
  std::deque<Cell> queue;
  // Marks the candidate as used so that no two cells share it, and queues the cell so that its own
  // neighbours are tried later.
  auto place = [&](Cell c, size_t k) {
    map.emplace(c, k);
    used[k] = 1;
    queue.push_back(c);
  };
  place({0, 0}, seed);
  place({1, 0}, o0);
  place({0, 1}, *second);

  auto point_of = [&](Cell c) -> const Point2d* {
    auto it = map.find(c);
    return it == map.end() ? nullptr : &p[it->second];
  };
  static constexpr int64_t kDirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  while (!queue.empty()) {
    const auto [i, j] = queue.front();
    queue.pop_front();
    for (const auto& d : kDirs) {
      const int64_t di = d[0], dj = d[1];
      const Cell nb{i + di, j + dj};
      if (map.count(nb)) continue;
      const Point2d cur = *point_of({i, j});
      double stx, sty;
      // The step from the cell behind is preferred because it follows the local spacing under
      // perspective. Failing that, the parallel step of an adjacent row or column is borrowed, and
      // only then the seed's own axis.
      if (const Point2d* behind = point_of({i - di, j - dj})) {
        stx = cur.first - behind->first;
        sty = cur.second - behind->second;
      } else if (const Point2d *s1 = point_of({i + dj, j + di}), *s2 = point_of({i + dj + di, j + di + dj});
                 s1 && s2) {
        stx = s2->first - s1->first;
        sty = s2->second - s1->second;
      } else if (const Point2d *t1 = point_of({i - dj, j - di}), *t2 = point_of({i - dj + di, j - di + dj});
                 t1 && t2) {
        stx = t2->first - t1->first;
        sty = t2->second - t1->second;
      } else {
        stx = di != 0 ? double(di) * ax : double(dj) * bx;
        sty = di != 0 ? double(di) * ay : double(dj) * by;
      }
      const double px = cur.first + stx, py = cur.second + sty;
      // The tolerance scales with the predicted step: a 20 pixel step accepts a candidate up to 6
      // pixels from the prediction.
      const double tol = 0.3 * std::hypot(stx, sty);
      size_t best = n;
      double best_d = std::numeric_limits<double>::infinity();
      for (size_t k = 0; k < n; ++k) {
        if (used[k]) continue;
        const double dd = d2(k, px, py);
        if (best == n || dd < best_d) {
          best = k;
          best_d = dd;
        }
      }
      // The negated <= also refuses a NaN distance. The cell stays empty but may be tried again
      // from another neighbour.
      if (best == n || !(std::sqrt(best_d) <= tol)) continue;
      place(nb, best);
    }
  }

  int64_t mini = INT64_MAX, maxi = INT64_MIN, minj = INT64_MAX, maxj = INT64_MIN;
  for (const auto& [c, k] : map) {
    mini = std::min(mini, c.first);
    maxi = std::max(maxi, c.first);
    minj = std::min(minj, c.second);
    maxj = std::max(maxj, c.second);
  }
  const auto ei = size_t(maxi - mini + 1), ej = size_t(maxj - minj + 1);
  // Map keys are unique, so a count equal to the bounding box's area proves there are no holes: a
  // 9 x 6 box needs exactly 54 cells.
  if (map.size() != ei * ej) return std::nullopt;
  if (!((ei == cols && ej == rows) || (ei == rows && ej == cols))) return std::nullopt;

  const Point2d a = *point_of({mini, minj}), b = *point_of({maxi, minj});
  // When the first lattice axis runs more down the picture than across it, i becomes the row index
  // and j the column index.
  const bool transposed = std::abs(b.second - a.second) > std::abs(b.first - a.first);
  BoardGrid g;
  g.cols = transposed ? ej : ei;
  g.rows = transposed ? ei : ej;
  g.points.resize(g.cols * g.rows);
  for (size_t r = 0; r < g.rows; ++r)
    for (size_t c = 0; c < g.cols; ++c) {
      const Cell cell = transposed ? Cell{mini + int64_t(r), minj + int64_t(c)} : Cell{mini + int64_t(c), minj + int64_t(r)};
      g.points[r * g.cols + c] = *point_of(cell);
    }
  // Mirrors each row if the first one runs right to left; the block after it likewise swaps whole
  // rows if the first column runs upwards.
  if (g.points.front().first > g.points[g.cols - 1].first)
    for (size_t r = 0; r < g.rows; ++r)
      std::reverse(g.points.begin() + r * g.cols, g.points.begin() + (r + 1) * g.cols);
  if (g.points.front().second > g.points[g.cols * (g.rows - 1)].second)
    for (size_t r = 0; r < g.rows / 2; ++r)
      std::swap_ranges(g.points.begin() + r * g.cols, g.points.begin() + (r + 1) * g.cols,
                       g.points.begin() + (g.rows - 1 - r) * g.cols);
  return g;
}

}  // namespace

// Tries up to 15 seeds, nearest the centroid first, and returns the first complete grid. Equal
// distances keep candidate order, so the result is repeatable.
std::optional<BoardGrid> assemble_board_grid(const std::vector<Point2d>& candidates, size_t cols, size_t rows) {
  const size_t n = candidates.size();
  if (n == 0) return std::nullopt;
  double sx = 0, sy = 0;
  for (const auto& [x, y] : candidates) {
    sx += x;
    sy += y;
  }
  const double cx = sx / double(n), cy = sy / double(n);
  std::vector<double> dist(n);
  for (size_t k = 0; k < n; ++k) {
    const double dx = candidates[k].first - cx, dy = candidates[k].second - cy;
    dist[k] = std::sqrt(dx * dx + dy * dy);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total_less(dist[a], dist[b]); });
  for (size_t s = 0; s < std::min<size_t>(15, n); ++s)
    if (auto g = grow_from_seed(candidates, order[s], cols, rows)) return g;
  return std::nullopt;
}

}  // namespace zorq::geometry
