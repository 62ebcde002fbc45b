#include "geometry/calib_corners.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/blur_rows.h"
#include "imaging/lanes.h"
#include "imaging/pixel_math.h"
#include "imaging/plane_cache.h"
#include "imaging/row_kernels.h"
#include "imaging/vector_loop.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace zorq::geometry {


namespace detail {

// Columns [x, w - 1) of saddle_row.
ZORQ_VECTOR_LOOP void saddle_lanes(const float* __restrict up, const float* __restrict mid, const float* __restrict dn,
                                   float* __restrict o, size_t x, size_t w) {
  for (; x + 1 < w; ++x) {
    const float ixx = mid[x + 1] + mid[x - 1] - 2.f * mid[x];
    const float iyy = dn[x] + up[x] - 2.f * mid[x];
    const float ixy = (dn[x + 1] - dn[x - 1] - up[x + 1] + up[x - 1]) * 0.25f;
    const float v = ixy * ixy - ixx * iyy;
    o[x] = v > 0.f ? v : 0.f;
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
#define ZORQ_SADDLE_AVX512 1
// Sixteen columns at a time with saddle_lanes' operations in its order; returns where it
// stopped.
__attribute__((target("avx512f"))) size_t saddle_avx512(const float* up, const float* mid, const float* dn, float* o,
                                                        size_t w) {
  const __m512 two = _mm512_set1_ps(2.f), quarter = _mm512_set1_ps(0.25f), zero = _mm512_setzero_ps();
  size_t x = 1;
  for (; x + 17 <= w; x += 16) {
    const __m512 m2 = _mm512_mul_ps(two, _mm512_loadu_ps(mid + x));
    const __m512 ixx = _mm512_sub_ps(_mm512_add_ps(_mm512_loadu_ps(mid + x + 1), _mm512_loadu_ps(mid + x - 1)), m2);
    const __m512 iyy = _mm512_sub_ps(_mm512_add_ps(_mm512_loadu_ps(dn + x), _mm512_loadu_ps(up + x)), m2);
    const __m512 d = _mm512_sub_ps(_mm512_sub_ps(_mm512_loadu_ps(dn + x + 1), _mm512_loadu_ps(dn + x - 1)),
                                   _mm512_loadu_ps(up + x + 1));
    const __m512 ixy = _mm512_mul_ps(_mm512_add_ps(d, _mm512_loadu_ps(up + x - 1)), quarter);
    const __m512 v = _mm512_sub_ps(_mm512_mul_ps(ixy, ixy), _mm512_mul_ps(ixx, iyy));
    _mm512_storeu_ps(o + x, _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ), v));
  }
  return x;
}
#endif

// One row of the response from the smoothed rows above, at and below it; o[0] and o[w - 1]
// are left alone.
void saddle_row(const float* up, const float* mid, const float* dn, float* o, size_t w) {
  size_t x = 1;
#ifdef ZORQ_SADDLE_AVX512
  if (imaging::kernels::avx512_enabled()) x = saddle_avx512(up, mid, dn, o, w);
#endif
  saddle_lanes(up, mid, dn, o, x, w);
}

ZORQ_VECTOR_LOOP void widen_row(const uint8_t* __restrict src, size_t n, float* __restrict dst) {
  for (size_t x = 0; x < n; ++x) dst[x] = float(src[x]);
}

constexpr size_t kBlock = 64;  // columns per block of the response's row maxima

// The largest of each kBlock values of v[0..n) (all of them at least 0), block by block.
ZORQ_VECTOR_LOOP void block_maxima(const float* __restrict v, size_t n, float* __restrict out) {
  using imaging::detail::F8;
  using imaging::detail::load8;
  size_t k = 0;
  for (; (k + 1) * kBlock <= n; ++k) {
    F8 m[4], a;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
      load8(m[i], v + k * kBlock + 8 * i);
      load8(a, v + k * kBlock + 32 + 8 * i);
      m[i] = a > m[i] ? a : m[i];
    }
    m[0] = m[1] > m[0] ? m[1] : m[0];
    m[2] = m[3] > m[2] ? m[3] : m[2];
    m[0] = m[2] > m[0] ? m[2] : m[0];
    float r = 0.f;
    for (size_t i = 0; i < 8; ++i) r = std::max(r, m[0][i]);
    out[k] = r;
  }
  if (k * kBlock < n) {
    float r = 0.f;
    for (size_t x = k * kBlock; x < n; ++x) r = std::max(r, v[x]);
    out[k] = r;
  }
}

}  // namespace detail

using detail::kBlock;
using detail::saddle_row;

namespace {

constexpr size_t kWorkLimit = 1000;  // the working plane's longer side stays below 2 * this

// Row y of the working plane as floats: the picture's row, or with s >= 2 the s x s box
// averages (integer sums, remainder dropped).
void working_row(const imaging::Gray& g, size_t s, size_t ws, size_t y, float* dst) {
  if (s == 1) {
    const uint8_t* row = g.pixels.data() + y * g.width;
    // The next row is read next: fetched while this one is widened and filtered.
    if (y + 1 < g.height)
      for (size_t x = 0; x < ws; x += 64) __builtin_prefetch(row + g.width + x);
    detail::widen_row(row, ws, dst);
    return;
  }
  const uint32_t area = uint32_t(s * s);
  for (size_t x = 0; x < ws; ++x) {
    uint32_t acc = 0;
    for (size_t dy = 0; dy < s; ++dy) {
      const uint8_t* row = g.pixels.data() + (y * s + dy) * g.width + x * s;
      for (size_t dx = 0; dx < s; ++dx) acc += row[dx];
    }
    dst[x] = float(acc / area);
  }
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
  const float* src = b.data();
  float* dst = out.data();
  parallel_for(h - 2, rows_per_chunk(w), [src, dst, w](size_t r0, size_t r1) {
    for (size_t y = r0 + 1; y < r1 + 1; ++y) saddle_row(src + (y - 1) * w, src + y * w, src + (y + 1) * w, dst + y * w, w);
  });
  return out;
}

namespace {

// The 7 x 7 suppression around column x of the middle row of `resp` (rows y - 3 .. y + 3):
// strictly above the pixels before it in raster order, at least equal to those after.
bool local_maximum(const float* const* resp, size_t x, float v) {
  for (size_t dy = 0; dy < 7; ++dy) {
    const float* row = resp[dy];
    for (size_t xx = x - 3; xx <= x + 3; ++xx) {
      if (dy == 3 && xx == x) continue;
      const bool before = dy < 3 || (dy == 3 && xx < x);
      if (before ? !(v > row[xx]) : !(v >= row[xx])) return false;
    }
  }
  return true;
}

// Candidates of row y among columns [x0, x1) (inside 3 .. w - 4), in order; resp[d] is row
// y + d - 3 of the response.
void scan_row(std::span<const float> b, size_t w, size_t h, const float* const* resp, size_t y, size_t x0, size_t x1,
              float floor_v, std::vector<Point2d>& out) {
  const float* row = resp[3];
  for (size_t x = x0; x < x1; ++x) {
    const float v = row[x];
    if (v >= floor_v && local_maximum(resp, x, v) && passes_ring(b, w, h, x, y))
      out.emplace_back(double(x), double(y));
  }
}

// Rows [y0, y1) of the blurred working plane into `plane`, and for the rows of the band
// that have a response its maxima per block of columns. The blurred rows just outside the
// band are made here too, since a neighbour writes them at the same time, and the response
// is taken from each blurred row while it is still in cache.
void blur_band(const imaging::Gray& g, size_t s, size_t ws, size_t hs, const std::vector<float>& w, size_t y0,
               size_t y1, float* plane, float* block_max) {
  const size_t taps = w.size(), pad = taps / 2, nb = (ws + kBlock - 1) / kBlock;
  // The source rows of two output rows lie within taps + 1 consecutive rows (reflection
  // folds the window onto itself), so slot (row mod taps + 1) never evicts a row still needed.
  const size_t slots = taps + 1;
  std::vector<float> line(ws + 2 * pad), ring(slots * ws), above(ws), below(ws), resp(ws, 0.f);
  std::vector<int64_t> held(slots, -1);
  std::vector<const float*> rows(slots);
  const size_t first = y0 > 0 ? y0 - 1 : 0, last = std::min(hs, y1 + 1);
  // Source row and ring slot of each row the band reads, from row first - pad on.
  std::vector<size_t> source_row(last - first + 2 * pad), slot_of(source_row.size());
  for (size_t i = 0; i < source_row.size(); ++i) {
    source_row[i] = imaging::detail::reflect_index(int64_t(first + i) - int64_t(pad), int64_t(hs));
    slot_of[i] = source_row[i] % slots;
  }
  const auto across = [&](size_t i) -> const float* {
    const size_t sy = source_row[i], k = slot_of[i];
    float* slot = ring.data() + k * ws;
    if (held[k] != int64_t(sy)) {
      float* src = line.data() + pad;
      working_row(g, s, ws, sy, src);
      for (size_t j = 0; j < pad; ++j) {
        line[j] = src[imaging::detail::reflect_index(int64_t(j) - int64_t(pad), int64_t(ws))];
        line[pad + ws + j] = src[imaging::detail::reflect_index(int64_t(ws + j), int64_t(ws))];
      }
      imaging::kernels::fir_row(line.data(), w.data(), taps, ws, slot);
      held[k] = int64_t(sy);
    }
    return slot;
  };
  const auto out = [&](size_t y) { return y < y0 ? above.data() : y >= y1 ? below.data() : plane + y * ws; };
  size_t next = std::max<size_t>(y0, 1);  // the next row to take the response of
  const size_t end = std::min(y1, hs - 1);
  for (size_t y = first; y < last;) {
    const size_t made = std::min<size_t>(2, last - y);
    for (size_t j = 0; j < taps + made - 1; ++j) rows[j] = across(y - first + j);
    if (made == 2)
      imaging::kernels::fir_rows2(rows.data(), w.data(), taps, ws, out(y), out(y + 1));
    else
      imaging::kernels::fir_rows(rows.data(), w.data(), taps, ws, out(y));
    y += made;
    for (; next < end && next + 1 < y; ++next) {
      saddle_row(out(next - 1), out(next), out(next + 1), resp.data(), ws);
      detail::block_maxima(resp.data(), ws, block_max + next * nb);
    }
  }
}

// The response rows of one stretch of the candidate scan, each block of columns made once
// and only when asked for: seven rows kept, a row's slot cleared when a newer row takes it.
class ResponseRows {
 public:
  ResponseRows(const float* plane, size_t ws, size_t hs)
      : plane_(plane), ws_(ws), hs_(hs), nb_((ws + kBlock - 1) / kBlock), values_(7 * ws), done_(7 * nb_) {}

  // Row r with block k's columns (and the three either side that the suppression reads).
  const float* row(size_t r, size_t k) {
    const size_t slot = r % 7;
    float* o = values_.data() + slot * ws_;
    if (held_[slot] != int64_t(r)) {
      held_[slot] = int64_t(r);
      std::fill_n(done_.begin() + ptrdiff_t(slot * nb_), nb_, uint8_t(0));
    }
    if (!done_[slot * nb_ + k]) {
      done_[slot * nb_ + k] = 1;
      const size_t lo = k * kBlock >= 3 ? k * kBlock - 3 : 0, hi = std::min(ws_, (k + 1) * kBlock + 3);
      const size_t xa = std::max<size_t>(lo, 1), xb = std::min(hi, ws_ - 1);  // inner columns
      if (r == 0 || r + 1 >= hs_ || xa >= xb) {
        std::fill(o + lo, o + hi, 0.f);
      } else {
        if (lo == 0) o[0] = 0.f;
        if (hi == ws_) o[ws_ - 1] = 0.f;
        const float* mid = plane_ + r * ws_ + xa - 1;
        saddle_row(mid - ws_, mid, mid + ws_, o + xa - 1, xb - xa + 2);
      }
    }
    return o;
  }

 private:
  const float* plane_;
  size_t ws_, hs_, nb_;
  std::vector<float> values_;
  std::vector<uint8_t> done_;
  int64_t held_[7] = {-1, -1, -1, -1, -1, -1, -1};
};

// The candidate search, blurred band by band: the response is made row by row for its
// maxima per block of columns, and again, from the blurred plane, only around the blocks
// that reach the threshold.
std::vector<Point2d> find_candidates(const imaging::Gray& g, size_t s, size_t ws, size_t hs) {
  std::vector<Point2d> out;
  const imaging::ScratchPlane<float> plane(ws * hs);
  const size_t nb = (ws + kBlock - 1) / kBlock;
  std::vector<float> block_max(hs * nb, 0.f);
  const imaging::GaussianRows blur(ws, hs, 1.5f);
  // Bands whose bounds depend on the size alone: eight, as each band blurs the rows just
  // outside it again.
  const size_t band = std::max<size_t>(64, (hs + 7) / 8);
  parallel_for(hs, band, [&](size_t y0, size_t y1) {
    blur_band(g, s, ws, hs, blur.weights(), y0, y1, plane.data(), block_max.data());
  });
  float m = 0.f;
  for (float v : block_max) m = std::max(m, v);
  if (!(m > 0.f)) return out;
  const float floor_v = 0.03f * m;

  const std::span<const float> b(plane.data(), ws * hs);
  const size_t n = hs - 6;  // rows 3 .. hs - 4
  const size_t stretch = std::max<size_t>(64, (hs + 15) / 16);  // the board may cover few rows
  std::vector<std::vector<Point2d>> found(chunk_count(n, stretch));
  parallel_chunks(n, stretch, [&](size_t chunk, size_t r0, size_t r1) {
    ResponseRows resp(plane.data(), ws, hs);
    for (size_t y = r0 + 3; y < r1 + 3; ++y) {
      for (size_t k = 0; k < nb; ++k) {
        if (!(block_max[y * nb + k] >= floor_v)) continue;
        const size_t x0 = std::max<size_t>(3, k * kBlock), x1 = std::min(ws - 3, (k + 1) * kBlock);
        if (x0 >= x1) continue;
        const float* rows[7];
        for (size_t d = 0; d < 7; ++d) rows[d] = resp.row(y + d - 3, k);
        scan_row(b, ws, hs, rows, y, x0, x1, floor_v, found[chunk]);
      }
    }
  });
  for (auto& part : found) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

std::vector<Point2d> board_candidates(const imaging::Gray& g) {
  if (g.width == 0 || g.height == 0 || g.pixels.size() < g.width * g.height) return {};
  const size_t s = std::max<size_t>(1, std::max(g.width, g.height) / kWorkLimit);
  const size_t ws = g.width / s, hs = g.height / s;
  if (ws < 7 || hs < 7) return {};
  return find_candidates(g, s, ws, hs);
}

std::vector<Point2d> saddle_candidates(std::span<const float> b, std::span<const float> resp, size_t w, size_t h) {
  std::vector<Point2d> out;
  if (w < 7 || h < 7) return out;
  float m = 0.f;
  for (float v : resp) m = std::max(m, v);
  if (!(m > 0.f)) return out;
  const float floor_v = 0.03f * m;
  for (size_t y = 3; y + 3 < h; ++y) {
    const float* rows[7];
    for (size_t d = 0; d < 7; ++d) rows[d] = resp.data() + (y + d - 3) * w;
    scan_row(b, w, h, rows, y, 3, w - 3, floor_v, out);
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

// exp(-(dx^2 + dy^2) / radius^2) for every offset of the window, row by row from (-radius, -radius).
std::vector<double> window_weights(int radius) {
  const double wr2 = double(radius) * double(radius);
  std::vector<double> w;
  w.reserve(size_t(2 * radius + 1) * size_t(2 * radius + 1));
  for (int64_t dy = -radius; dy <= radius; ++dy)
    for (int64_t dx = -radius; dx <= radius; ++dx) w.push_back(std::exp(-double(dx * dx + dy * dy) / wr2));
  return w;
}

// `weights` from window_weights(radius).
Refined refine_in(const PlaneView& f, double x0, double y0, int radius, const std::vector<double>& weights,
                  Point2d& result) {
  const int64_t side = 2 * int64_t(radius) + 1;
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
        const double wt = weights[size_t((dy + radius) * side + dx + radius)];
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

// gaussian_blur at sigma 1 of the small crops the refinement reads, on the calling thread:
// for planes this small, handing rows to the pool costs more than the work. The band blur
// gives gaussian_blur's values (taps, reflection, summing order); the crop's plane is kept.
class CropBlur {
 public:
  // The blurred crop of cw x ch picture samples from (x0, y0) on, row-major.
  const float* run(const imaging::Gray& g, size_t x0, size_t y0, size_t cw, size_t ch) {
    out_.resize(cw * ch);
    imaging::GaussianRows(cw, ch, 1.0f)
        .run(
            0, ch,
            [&](size_t y, float* row) { detail::widen_row(g.pixels.data() + (y0 + y) * g.width + x0, cw, row); },
            [&](size_t y) { return out_.data() + y * cw; });
    return out_.data();
  }

 private:
  std::vector<float> out_;
};

}  // namespace

std::optional<Point2d> refine_board_corner(std::span<const float> f, size_t w, size_t h, double x, double y,
                                           int radius) {
  const PlaneView view{f.data(), w, 0, 0, 0, 0, int64_t(w), int64_t(h), w, h};
  Point2d p;
  if (refine_in(view, x, y, radius, window_weights(radius), p) != Refined::Done) return std::nullopt;
  return p;
}

std::optional<BoardCorners> find_board_corners(const imaging::Gray& g, size_t cols, size_t rows) {
  if (g.width == 0 || g.height == 0 || g.pixels.size() < g.width * g.height) return std::nullopt;
  const size_t s = std::max<size_t>(1, std::max(g.width, g.height) / kWorkLimit);
  const size_t ws = g.width / s, hs = g.height / s;
  if (ws < 7 || hs < 7) return std::nullopt;

  const std::vector<Point2d> cands = board_candidates(g);
  if (cands.size() < cols * rows) return std::nullopt;
  auto grid = assemble_board_grid(cands, cols, rows);
  if (!grid) return std::nullopt;

  // The sigma-1 plane is needed only around the corners: each is blurred on a crop reaching
  // the blur's radius beyond what the refinement reads near its start (or to the picture's
  // edges, reflected there as for the whole picture), which gives the whole picture's values.
  // A refinement that wanders off its crop falls back to the whole blurred picture.
  const int radius = int(2 * s + 2);
  const std::vector<double> weights = window_weights(radius);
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
  CropBlur blur;
  for (const auto& [x, y] : grid->points) {
    const double sx = x * double(s) + half, sy = y * double(s) + half;
    const int64_t cx = int64_t(std::round(sx)), cy = int64_t(std::round(sy));
    int64_t x0 = std::clamp<int64_t>(cx - margin, 0, W), x1 = std::clamp<int64_t>(cx + margin + 1, 0, W);
    const int64_t y0 = std::clamp<int64_t>(cy - margin, 0, H), y1 = std::clamp<int64_t>(cy + margin + 1, 0, H);
    Point2d p;
    Refined r = Refined::LeftView;
    if (x0 < x1 && y0 < y1) {
      // Whole vector blocks across: a wider crop gives the same values where it is valid.
      const int64_t across = (x1 - x0 + 15) / 16 * 16;
      x1 = std::min(W, x0 + across);
      x0 = std::max<int64_t>(0, x1 - across);
      const auto cw = size_t(x1 - x0), ch = size_t(y1 - y0);
      const float* blurred = blur.run(g, size_t(x0), size_t(y0), cw, ch);
      const PlaneView view{blurred, cw, x0, y0, x0 > 0 ? x0 + reach : 0, y0 > 0 ? y0 + reach : 0,
                           x1 < W ? x1 - reach : W, y1 < H ? y1 - reach : H, g.width, g.height};
      r = refine_in(view, sx, sy, radius, weights, p);
    }
    if (r == Refined::LeftView) r = refine_in(whole_view(), sx, sy, radius, weights, p);
    if (r != Refined::Done) return std::nullopt;
    out.points.push_back(p);
  }
  return out;
}

}  // namespace zorq::geometry
