#include "imaging/hough.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/plane_cache.h"

namespace zorq::imaging {
namespace {

constexpr double kDegree = 0.017453292519943295;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr size_t kAngles = 180;
constexpr size_t kMaxCircleCandidates = 400;

void check_plane(size_t size, size_t width, size_t height, const char* what) {
  if (width != 0 && size / width < height)
    throw Bug(fmt::format("{} needs {}x{} values, got {}", what, width, height, size));
}

// Indexes of the bytes equal to 1, ascending.
std::vector<uint32_t> edge_points(std::span<const uint8_t> edges, size_t n) {
  if (n > UINT32_MAX) throw Error(fmt::format("an edge map of {} pixels is too large", n));
  std::vector<std::vector<uint32_t>> parts(chunk_count(n, 1 << 16));
  parallel_chunks(n, 1 << 16, [&](size_t k, size_t b, size_t e) {
    const uint8_t* px = edges.data();
    size_t i = b;
    // Edge maps are mostly empty: eight bytes without a 1 among them are passed at once.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (; i + 8 <= e; i += 8) {
      uint64_t w;
      std::memcpy(&w, px + i, 8);
      const uint64_t x = w ^ kOnes;  // a zero byte where the byte was 1
      if (((x - kOnes) & ~x & kHighs) == 0) continue;
      for (size_t j = i; j < i + 8; ++j)
        if (px[j] == 1) parts[k].push_back(uint32_t(j));
    }
    for (; i < e; ++i)
      if (px[i] == 1) parts[k].push_back(uint32_t(i));
  });
  std::vector<uint32_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Half away from zero, without a library call in the voting loop.
inline int64_t round_half_away(double v) {
  const double t = std::trunc(v);
  const double f = v - t;  // exact
  return int64_t(t) + (f >= 0.5 ? 1 : 0) - (f <= -0.5 ? 1 : 0);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define ZORQ_HOUGH_AVX2 1
// Rounded half away from zero, as round_half_away does it.
__attribute__((target("avx2"))) inline __m128i rounded_avx2(__m256d v) {
  const __m256d t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(v, t);  // exact
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d up = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
  const __m256d down = _mm256_and_pd(_mm256_cmp_pd(f, _mm256_set1_pd(-0.5), _CMP_LE_OQ), one);
  return _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(t, up), down));
}
#endif

// rho[k] = round(x[k] * c + y[k] * s), halves away from zero. |rho| is at most the
// diagonal, far below 2^31 for any picture whose accumulator (180 x twice the diagonal)
// could be allocated at all.
#ifdef ZORQ_HOUGH_AVX2
__attribute__((target("avx2"))) void rho_column_avx2(const double* xs, const double* ys, size_t n, double c,
                                                     double s, int32_t* rho) {
  const __m256d C = _mm256_set1_pd(c), S = _mm256_set1_pd(s);
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d v =
        _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(xs + k), C), _mm256_mul_pd(_mm256_loadu_pd(ys + k), S));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rho + k), rounded_avx2(v));
  }
  for (; k < n; ++k) rho[k] = int32_t(round_half_away(xs[k] * c + ys[k] * s));
}
#endif

void rho_column(const double* xs, const double* ys, size_t n, double c, double s, int32_t* rho) {
#ifdef ZORQ_HOUGH_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return rho_column_avx2(xs, ys, n, c, s, rho);
#endif
  for (size_t k = 0; k < n; ++k) rho[k] = int32_t(round_half_away(xs[k] * c + ys[k] * s));
}

// Votes as a whole number: truncated, clamped to the 32-bit range, NaN as the floor.
uint32_t vote_threshold(double wanted, double floor) {
  return saturating_cast<uint32_t>(wanted > floor ? wanted : floor);
}

size_t saturating_mul_add(size_t a, size_t mul, size_t add) {
  if (a > (SIZE_MAX - add) / mul) return SIZE_MAX;
  return a * mul + add;
}

bool float_less(double a, double b) { return std::strong_order(a, b) < 0; }

// ---- lines ----

struct LineCandidate {
  uint32_t theta;
  uint32_t j;
  uint32_t votes;
};

struct LineAccumulator {
  size_t v = 0;     // ceil(hypot(width, height))
  size_t cols = 0;  // 2v + 1
  std::unique_ptr<ScratchPlane<uint32_t>> plane;  // kAngles rows of cols votes
  const uint32_t* votes = nullptr;
  std::array<double, kAngles> cos{}, sin{};

  // Row theta + k, column j + l, with the theta axis wrapped and rho negated across it.
  uint32_t at(int64_t theta, int64_t j) const {
    if (theta < 0 || theta >= int64_t(kAngles)) {
      theta += theta < 0 ? int64_t(kAngles) : -int64_t(kAngles);
      j = 2 * int64_t(v) - j;
    }
    if (j < 0 || j >= int64_t(cols)) return 0;
    return votes[size_t(theta) * cols + size_t(j)];
  }

  bool is_peak(int64_t theta, int64_t j, uint32_t V) const {
    for (int64_t k = -2; k <= 2; ++k)
      for (int64_t l = -2; l <= 2; ++l) {
        if (k == 0 && l == 0) continue;
        const uint32_t o = at(theta + k, j + l);
        // Earlier cells in scan order must be lower, later ones may tie.
        const bool before = k < 0 || (k == 0 && l < 0);
        if (before ? o >= V : o > V) return false;
      }
    return true;
  }
};

LineAccumulator vote_lines(const std::vector<uint32_t>& pts, size_t width, size_t height) {
  LineAccumulator acc;
  acc.v = size_t(std::ceil(std::hypot(double(width), double(height))));
  acc.cols = 2 * acc.v + 1;
  for (size_t t = 0; t < kAngles; ++t) {
    acc.cos[t] = std::cos(double(t) * kDegree);
    acc.sin[t] = std::sin(double(t) * kDegree);
  }
  // Reused pages, each row cleared by the task that fills it.
  acc.plane = std::make_unique<ScratchPlane<uint32_t>>(kAngles * acc.cols);
  uint32_t* votes = acc.plane->data();
  acc.votes = votes;
  std::vector<double> xs(pts.size()), ys(pts.size());
  for (size_t k = 0; k < pts.size(); ++k) {
    xs[k] = double(pts[k] % width);
    ys[k] = double(pts[k] / width);
  }
  // One accumulator row per task: rows are independent, so no two tasks share a cell.
  // Neighbouring points mostly share a rho, so alternate points count in a spare copy of
  // the row, added in after: increments of one cell do not wait on each other.
  parallel_for(kAngles, 1, [&](size_t t0, size_t t1) {
    std::vector<int32_t> rho(pts.size());
    std::vector<uint32_t> spare(acc.cols);
    for (size_t t = t0; t < t1; ++t) {
      rho_column(xs.data(), ys.data(), pts.size(), acc.cos[t], acc.sin[t], rho.data());
      std::fill_n(votes + t * acc.cols, acc.cols, 0u);
      uint32_t* row = votes + t * acc.cols + acc.v;
      uint32_t* other = spare.data() + acc.v;
      std::fill(spare.begin(), spare.end(), 0u);
      size_t k = 0;
      for (; k + 2 <= rho.size(); k += 2) {
        row[rho[k]] += 1;
        other[rho[k + 1]] += 1;
      }
      if (k < rho.size()) row[rho[k]] += 1;
      uint32_t* whole = votes + t * acc.cols;
      for (size_t j = 0; j < acc.cols; ++j) whole[j] += spare[j];
    }
  });
  return acc;
}

std::vector<LineCandidate> line_peaks(const LineAccumulator& acc, uint32_t T) {
  std::vector<std::vector<LineCandidate>> rows(kAngles);
  parallel_for(kAngles, 1, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) {
      const uint32_t* row = acc.votes + t * acc.cols;
      for (size_t j = 0; j < acc.cols; ++j)
        if (row[j] >= T && acc.is_peak(int64_t(t), int64_t(j), row[j]))
          rows[t].push_back({uint32_t(t), uint32_t(j), row[j]});
    }
  });
  std::vector<LineCandidate> out;
  for (auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

struct Gathered {
  double t;
  uint32_t index;
};

// The unused edge points within one pixel of the line x cos + y sin = rho, found by
// walking the two-pixel strip along the line instead of testing every edge point; sorted
// by position along the line, ties in index order, as a stable sort of the points in
// index order would leave them.
void gather_strip(std::span<const uint8_t> edges, const uint64_t* used, size_t width, size_t height, double c,
                  double s, double rho, std::vector<Gathered>& out) {
  out.clear();
  auto consider = [&](size_t x, size_t y) {
    const size_t i = y * width + x;
    if (edges[i] != 1 || (used[i / 64] >> (i % 64) & 1)) return;
    const double xd = double(x), yd = double(y);
    if (std::fabs(xd * c + yd * s - rho) <= 1.0) out.push_back({yd * c - xd * s, uint32_t(i)});
  };
  // Walk along the axis the line runs closer to; across it the strip is at most a few
  // pixels wide. The bounds are widened by two pixels and every pixel is tested exactly, so
  // a reciprocal and truncation (each off by less than a pixel) serve instead of a division
  // and a floor or ceiling per step. |scale| is at least 1/sqrt(2), so u and w stay small.
  auto span_of = [](double lo, double hi, double inv, size_t extent, int64_t& a, int64_t& b) {
    double u = lo * inv, w = hi * inv;
    if (u > w) std::swap(u, w);
    a = std::max<int64_t>(int64_t(u) - 2, 0);
    b = std::min<int64_t>(int64_t(w) + 2, int64_t(extent) - 1);
  };
  const double inv_s = 1.0 / s, inv_c = 1.0 / c;
  if (std::fabs(s) >= std::fabs(c)) {
    for (size_t x = 0; x < width; ++x) {
      int64_t a, b;
      span_of(rho - 1.0 - double(x) * c, rho + 1.0 - double(x) * c, inv_s, height, a, b);
      for (int64_t y = a; y <= b; ++y) consider(x, size_t(y));
    }
  } else {
    for (size_t y = 0; y < height; ++y) {
      int64_t a, b;
      span_of(rho - 1.0 - double(y) * s, rho + 1.0 - double(y) * s, inv_c, width, a, b);
      for (int64_t x = a; x <= b; ++x) consider(size_t(x), y);
    }
  }
  std::sort(out.begin(), out.end(), [](const Gathered& p, const Gathered& q) {
    const auto o = std::strong_order(p.t, q.t);
    return o != 0 ? o < 0 : p.index < q.index;
  });
}

}  // namespace

std::vector<LineSegment> hough_lines(std::span<const uint8_t> edges, size_t width, size_t height, double min_length,
                                     double max_gap, size_t max) {
  check_plane(edges.size(), width, height, "hough_lines");
  std::vector<LineSegment> segments;
  const std::vector<uint32_t> pts = edge_points(edges, width * height);
  if (pts.empty()) return segments;
  const LineAccumulator acc = vote_lines(pts, width, height);
  std::vector<LineCandidate> cands = line_peaks(acc, vote_threshold(0.8 * min_length, 5.0));
  std::stable_sort(cands.begin(), cands.end(),
                   [](const LineCandidate& a, const LineCandidate& b) { return a.votes > b.votes; });
  cands.resize(std::min(cands.size(), saturating_mul_add(max, 4, 20)));

  const size_t enough = saturating_mul_add(max, 2, 0);
  // One bit per pixel: an eighth of the pages to clear.
  const size_t words = (width * height + 63) / 64;
  const ScratchPlane<uint64_t> used_plane(words);
  uint64_t* used = used_plane.data();
  std::memset(used, 0, words * sizeof(uint64_t));
  std::vector<Gathered> line;
  for (const LineCandidate& cand : cands) {
    const double c = acc.cos[cand.theta], s = acc.sin[cand.theta];
    const double rho = double(int64_t(cand.j) - int64_t(acc.v));
    gather_strip(edges, used, width, height, c, s, rho, line);
    size_t begin = 0;
    for (size_t k = 1; k <= line.size(); ++k) {
      if (k < line.size() && !(line[k].t - line[k - 1].t > max_gap)) continue;
      // The run begin..k-1 is complete.
      const double t0 = line[begin].t, t1 = line[k - 1].t;
      if (t1 - t0 >= min_length) {
        for (size_t q = begin; q < k; ++q) used[line[q].index / 64] |= uint64_t(1) << (line[q].index % 64);
        segments.push_back({rho * c - t0 * s, rho * s + t0 * c, rho * c - t1 * s, rho * s + t1 * c, k - begin});
      }
      begin = k;
    }
    if (segments.size() >= enough) break;
  }
  std::stable_sort(segments.begin(), segments.end(), [](const LineSegment& a, const LineSegment& b) {
    return float_less(std::hypot(b.x1 - b.x0, b.y1 - b.y0), std::hypot(a.x1 - a.x0, a.y1 - a.y0));
  });
  if (segments.size() > max) segments.resize(max);
  return segments;
}

namespace {

// ---- circles ----

struct CircleCandidate {
  uint32_t index;
  uint32_t votes;
};

// The votes of every edge point along both directions of its gradient. Radii past the
// picture's diagonal land outside it whatever the direction, so they are not walked.
//
// The accumulator is split into bands of rows that stay in cache; each task owns one band
// and walks, for every point and direction, only the radii whose cells can fall in it
// (found from the band's rows and the picture's columns, widened by one and then tested
// cell by cell). Every vote lands in exactly one band, so the counts are those of one
// plain pass, with no shared writes.
struct Voter {
  double x, y, ux, uy;
};

constexpr size_t kRun = 64;

// The cells of radii r0 .. r0 + n - 1 along (dx, dy) from (x, y), rounded half away from
// zero, or UINT32_MAX outside columns 0..width-1 and rows y0..y1-1. x - ux r is computed as
// x + (-ux) r, which is the same number. Needs |coordinates| < 2^31.
inline uint32_t centre_cell(double x, double y, double dx, double dy, double r, int32_t width, int32_t y0,
                            int32_t y1) {
  const int64_t cx = round_half_away(x + dx * r), cy = round_half_away(y + dy * r);
  if (cx < 0 || cx >= width || cy < y0 || cy >= y1) return UINT32_MAX;
  return uint32_t(cy) * uint32_t(width) + uint32_t(cx);
}

#ifdef ZORQ_HOUGH_AVX2
// Four radii at a time, the same operations in the same order as centre_cell.
__attribute__((target("avx2"))) void centre_cells_avx2(double x, double y, double dx, double dy, double r0,
                                                       int32_t n, int32_t width, int32_t y0, int32_t y1,
                                                       uint32_t* cells) {
  const __m256d X = _mm256_set1_pd(x), Y = _mm256_set1_pd(y), DX = _mm256_set1_pd(dx), DY = _mm256_set1_pd(dy);
  const __m256d lanes = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
  const __m128i W = _mm_set1_epi32(width), lo_x = _mm_set1_epi32(-1), lo_y = _mm_set1_epi32(y0 - 1),
                hi_y = _mm_set1_epi32(y1);
  int32_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d r = _mm256_add_pd(_mm256_set1_pd(r0 + double(k)), lanes);
    const __m128i cx = rounded_avx2(_mm256_add_pd(X, _mm256_mul_pd(DX, r)));
    const __m128i cy = rounded_avx2(_mm256_add_pd(Y, _mm256_mul_pd(DY, r)));
    const __m128i inside = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(cx, lo_x), _mm_cmplt_epi32(cx, W)),
                                         _mm_and_si128(_mm_cmpgt_epi32(cy, lo_y), _mm_cmplt_epi32(cy, hi_y)));
    const __m128i cell = _mm_add_epi32(_mm_mullo_epi32(cy, W), cx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + k), _mm_or_si128(cell, _mm_andnot_si128(inside, lo_x)));
  }
  for (; k < n; ++k) cells[k] = centre_cell(x, y, dx, dy, r0 + double(k), width, y0, y1);
}
#endif

void centre_cells(double x, double y, double dx, double dy, double r0, int32_t n, int32_t width, int32_t y0,
                  int32_t y1, uint32_t* cells) {
#ifdef ZORQ_HOUGH_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return centre_cells_avx2(x, y, dx, dy, r0, n, width, y0, y1, cells);
#endif
  for (int32_t k = 0; k < n; ++k) cells[k] = centre_cell(x, y, dx, dy, r0 + double(k), width, y0, y1);
}

void vote_centres(const std::vector<uint32_t>& pts, std::span<const float> gx, std::span<const float> gy,
                  size_t width, size_t height, size_t r_min, size_t r_last, uint32_t* acc) {
  std::vector<Voter> voters(pts.size());
  std::vector<uint8_t> votes(pts.size());
  parallel_for(pts.size(), 4096, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) {
      const uint32_t p = pts[k];
      const float fx = gx[p], fy = gy[p];
      const float m = float(std::sqrt(double(fx) * double(fx) + double(fy) * double(fy)));  // hypot in f32
      votes[k] = double(m) > 1e-6;
      voters[k] = {double(p % width), double(p / width), double(fx) / double(m), double(fy) / double(m)};
    }
  });
  size_t kept = 0;
  for (size_t k = 0; k < pts.size(); ++k)
    if (votes[k]) voters[kept++] = voters[k];
  voters.resize(kept);

  // Each band costs a pass over the voters, so with few threads the bands are made as large
  // as needed to give each thread one.
  const size_t band = std::max({size_t(1), (size_t(1) << 18) / std::max<size_t>(width, 1),
                                chunk_count(height, std::max<size_t>(compute_threads(), 1))});
  const double lo_r = double(r_min), hi_r = double(r_last);
  // Narrows [a, b] to the radii r where start + dir * r can round into [first, last] (whole
  // numbers), widened by one radius on each side; `inv` is 1 / dir. The reciprocal is off
  // by far less than the widening, so the range still holds every such radius.
  auto radii = [](double start, double dir, double inv, double first, double last, double& a, double& b) {
    if (dir == 0.0) {
      if (start < first || start > last) a = 1.0, b = 0.0;
      return;
    }
    double u = (first - 0.5 - start) * inv, v = (last + 0.5 - start) * inv;
    if (u > v) std::swap(u, v);
    a = std::max(a, std::floor(u) - 1.0);
    b = std::min(b, std::ceil(v) + 1.0);
  };
  // Per voter and direction (sign -1 then +1): the radii that stay within the columns,
  // the same for every band, and in ylo..yhi every row those votes can land on, so a band
  // outside it is passed at once (y + dy r is monotone in r, rounding included).
  struct Reach {
    double a, b, inv_y, ylo, yhi;
  };
  std::vector<Reach> reach(2 * voters.size());
  parallel_for(voters.size(), 4096, [&](size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; ++k)
      for (int side = 0; side < 2; ++side) {
        const Voter& v = voters[k];
        const double sign = side == 0 ? -1.0 : 1.0;
        Reach& r = reach[2 * k + size_t(side)];
        r.a = lo_r, r.b = hi_r;
        radii(v.x, sign * v.ux, 1.0 / (sign * v.ux), 0.0, double(width) - 1.0, r.a, r.b);
        r.inv_y = 1.0 / (sign * v.uy);
        const double dy = sign < 0 ? -v.uy : v.uy;
        const double ya = v.y + dy * r.a, yb = v.y + dy * r.b;
        r.ylo = std::min(ya, yb) - 2.0, r.yhi = std::max(ya, yb) + 2.0;
      }
  });
  // The narrowed ranges keep every rounded centre within a few cells of the picture, so
  // 32-bit cell arithmetic holds for any picture of fewer than 2^30 rows and columns.
  const bool narrow = width < (size_t(1) << 30) && height < (size_t(1) << 30);
  parallel_for(height, band, [&](size_t y0, size_t y1) {
    uint32_t cells[kRun];
    std::fill(acc + y0 * width, acc + y1 * width, 0u);  // the band's own rows
    const double top = double(y0), bottom = double(y1 - 1);
    for (size_t k = 0; k < voters.size(); ++k) {
      const Voter& v = voters[k];
      for (int side = 0; side < 2; ++side) {
        const int sign = side == 0 ? -1 : 1;
        const Reach& re = reach[2 * k + size_t(side)];
        double a = re.a, b = re.b;
        if (a > b || re.yhi < top || re.ylo > bottom) continue;
        radii(v.y, sign * v.uy, re.inv_y, top, bottom, a, b);
        if (narrow) {
          const double dx = sign < 0 ? -v.ux : v.ux, dy = sign < 0 ? -v.uy : v.uy;
          for (double r = a; r <= b; r += double(kRun)) {
            const auto n = int32_t(std::min(b - r + 1.0, double(kRun)));
            centre_cells(v.x, v.y, dx, dy, r, n, int32_t(width), int32_t(y0), int32_t(y1), cells);
            for (int32_t q = 0; q < n; ++q)
              if (cells[q] != UINT32_MAX) ++acc[cells[q]];
          }
          continue;
        }
        for (double r = a; r <= b; r += 1.0) {
          const int64_t cx = round_half_away(sign < 0 ? v.x - v.ux * r : v.x + v.ux * r);
          const int64_t cy = round_half_away(sign < 0 ? v.y - v.uy * r : v.y + v.uy * r);
          if (cx < 0 || cx >= int64_t(width) || cy < int64_t(y0) || cy >= int64_t(y1)) continue;
          ++acc[size_t(cy) * width + size_t(cx)];
        }
      }
    }
  });
}

// No value exceeds the bitwise or of all, so an or below T clears the eight cells (and
// the or needs no compare per cell).
inline bool below8(const uint32_t* v, uint32_t T) {
  uint32_t m = 0;
  for (int k = 0; k < 8; ++k) m |= v[k];
  return m < T;
}

// Cells with at least T votes that win against their 5 x 5 neighbourhood (cells outside
// the picture ignored): earlier cells in row-major order must be lower, later ones may
// tie. Rows are tested in parallel and collected in row order.
std::vector<CircleCandidate> centre_peaks(const uint32_t* acc, size_t width, size_t height, uint32_t T) {
  const size_t per = rows_per_chunk(width);
  std::vector<std::vector<CircleCandidate>> parts(chunk_count(height, per));
  parallel_chunks(height, per, [&](size_t k, size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y)
      for (size_t x = 0; x < width; ++x) {
        // Most cells are under the threshold: eight of them are passed at once.
        if (x + 8 <= width && (x & 7) == 0 && below8(acc + y * width + x, T)) {
          x += 7;
          continue;
        }
        const uint32_t V = acc[y * width + x];
        if (V < T) continue;
        bool peak = true;
        for (int64_t dy = -2; dy <= 2 && peak; ++dy) {
          const int64_t yy = int64_t(y) + dy;
          if (yy < 0 || yy >= int64_t(height)) continue;
          for (int64_t dx = -2; dx <= 2; ++dx) {
            const int64_t xx = int64_t(x) + dx;
            if ((dx == 0 && dy == 0) || xx < 0 || xx >= int64_t(width)) continue;
            const uint32_t o = acc[size_t(yy) * width + size_t(xx)];
            const bool before = dy < 0 || (dy == 0 && dx < 0);
            if (before ? o >= V : o > V) {
              peak = false;
              break;
            }
          }
        }
        if (peak) parts[k].push_back({uint32_t(y * width + x), V});
      }
  });
  std::vector<CircleCandidate> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The best radius of one centre from the histogram of rounded distances to every edge
// point. Only points within reach of the largest radius, across and down, are visited (the
// points are in row-major order, `row_start` gives where each row begins).
struct RadiusChoice {
  double r;
  double score;
};

RadiusChoice best_radius(const std::vector<uint32_t>& pts, const std::vector<size_t>& row_start, size_t width,
                         size_t height, size_t cx, size_t cy, size_t r_min, size_t r_max, size_t r_hist) {
  // Bins 0..r_hist + 1; every distance in the picture is at most r_hist.
  std::vector<uint64_t> hist(r_hist + 2, 0);
  const int64_t reach = int64_t(r_hist) + 1;
  const size_t y0 = size_t(std::max<int64_t>(int64_t(cy) - reach, 0));
  const size_t y1 = size_t(std::min<int64_t>(int64_t(cy) + reach, int64_t(height) - 1));
  const uint64_t limit = uint64_t(r_max) + 1;
  // Within a row the points are in column order, so only the columns within reach are read.
  const size_t x0 = size_t(std::max<int64_t>(int64_t(cx) - reach, 0));
  const size_t x1 = size_t(std::min<int64_t>(int64_t(cx) + reach, int64_t(width) - 1));
  for (size_t y = y0; y <= y1; ++y) {
    const auto row_begin = pts.begin() + ptrdiff_t(row_start[y]), row_end = pts.begin() + ptrdiff_t(row_start[y + 1]);
    if (row_begin == row_end) continue;
    const uint32_t first = uint32_t(y * width + x0), last = uint32_t(y * width + x1);
    const int64_t dy = int64_t(y) - int64_t(cy);
    for (auto it = std::lower_bound(row_begin, row_end, first); it != row_end && *it <= last; ++it) {
      const int64_t dx = int64_t(*it - y * width) - int64_t(cx);
      // The square root of a whole number is never within rounding of a half (for these
      // sizes, never within 1e-4 of one), so adding a half and truncating rounds like the
      // rounded hypot, without a library call.
      const uint64_t d = uint64_t(std::sqrt(double(dx * dx + dy * dy)) + 0.5);
      if (d <= limit && d < hist.size()) ++hist[d];
    }
  }
  RadiusChoice best{double(r_min), -1.0};
  const size_t r_last = std::min(r_max, r_hist);
  for (size_t r = r_min; r <= r_last; ++r) {
    const uint64_t a = hist[r], b = hist[r + 1];
    const double score = std::min(1.0, double(a + std::min(a, b) / 2) / (kTwoPi * double(r)));
    if (score >= best.score) best = {double(r), score};  // equal scores: the larger radius
  }
  // Radii past every distance score 0; of equal zeros the largest radius is the answer.
  if (r_max > r_last && best.score <= 0.0) best = {double(r_max), 0.0};
  return best;
}

}  // namespace

std::vector<Circle> hough_circles(std::span<const uint8_t> edges, std::span<const float> gx,
                                  std::span<const float> gy, size_t width, size_t height, size_t min_radius,
                                  size_t max_radius, double sensitivity, double min_distance) {
  check_plane(edges.size(), width, height, "hough_circles edge map");
  check_plane(gx.size(), width, height, "hough_circles gx");
  check_plane(gy.size(), width, height, "hough_circles gy");
  std::vector<Circle> circles;
  const size_t r_min = min_radius >= 3 ? min_radius : 2;
  const size_t r_max = std::max(max_radius, r_min);
  const std::vector<uint32_t> pts = edge_points(edges, width * height);
  if (pts.empty()) return circles;
  // No two pixels are further apart than the diagonal; larger radii neither vote nor score.
  const size_t diag = size_t(std::ceil(std::hypot(double(width), double(height)))) + 1;
  const ScratchPlane<uint32_t> acc(width * height);
  vote_centres(pts, gx, gy, width, height, r_min, std::min(r_max, diag + 1), acc.data());
  std::vector<CircleCandidate> cands =
      centre_peaks(acc.data(), width, height, vote_threshold(double(r_min) * kPi * sensitivity * 0.5, 3.0));
  std::stable_sort(cands.begin(), cands.end(),
                   [](const CircleCandidate& a, const CircleCandidate& b) { return a.votes > b.votes; });
  cands.resize(std::min(cands.size(), kMaxCircleCandidates));

  std::vector<size_t> row_start(height + 1, pts.size());
  for (size_t k = pts.size(); k-- > 0;) row_start[pts[k] / width] = k;
  for (size_t y = height; y-- > 0;) row_start[y] = std::min(row_start[y], row_start[y + 1]);

  std::vector<RadiusChoice> choice(cands.size());
  parallel_for(cands.size(), 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k)
      choice[k] = best_radius(pts, row_start, width, height, cands[k].index % width, cands[k].index / width, r_min,
                              r_max, std::min(r_max, diag));
  });
  for (size_t k = 0; k < cands.size(); ++k)
    if (choice[k].score >= sensitivity)
      circles.push_back({double(cands[k].index % width), double(cands[k].index / width), choice[k].r,
                         choice[k].score});
  std::stable_sort(circles.begin(), circles.end(),
                   [](const Circle& a, const Circle& b) { return float_less(b.score, a.score); });
  std::vector<Circle> kept;
  for (const Circle& c : circles) {
    bool apart = true;
    for (const Circle& k : kept) apart = apart && std::hypot(c.cx - k.cx, c.cy - k.cy) >= min_distance;
    if (apart) kept.push_back(c);
  }
  return kept;
}

}  // namespace zorq::imaging
