#include "imaging/tone.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/byte_counts.h"
#include "imaging/blur.h"
#include "imaging/lanes.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"

namespace zorq::imaging {

using detail::for_pixel_runs;
using detail::for_rows;
using detail::luma_of;
using detail::round_u8;

namespace {

void check_plane(const char* op, size_t have, size_t width, size_t height, size_t per_pixel = 1) {
  if (width != 0 && height != 0 && have / per_pixel / width < height)
    throw Bug(fmt::format("{} needs {}x{} pixels, got {} values", op, width, height, have));
}

// The tile mapping of clahe: clipped, redistributed, cumulated histogram of one tile.
// The mapping is stored as floats, the form the interpolation reads.
void tile_mapping(const uint8_t* pixels, size_t width, size_t x0, size_t x1, size_t y0, size_t y1, float clip,
                  float* map) {
  ByteCounts counts;
  for (size_t y = y0; y < y1; ++y) counts.add(pixels + y * width + x0, x1 - x0);
  std::array<uint32_t, 256> h;
  for (size_t v = 0; v < 256; ++v) h[v] = counts[v];
  const size_t n = (x1 - x0) * (y1 - y0);
  const float N = float(std::max<size_t>(n, 1));
  if (clip > 0.f) {
    const uint32_t limit = std::max<uint32_t>(saturating_cast<uint32_t>(clip * N / 256.f), 1);
    uint64_t excess = 0;
    for (uint32_t& c : h)
      if (c > limit) {
        excess += c - limit;
        c = limit;
      }
    const uint32_t each = uint32_t(excess / 256), extra = uint32_t(excess % 256);
    for (uint32_t v = 0; v < 256; ++v) h[v] += each + (v < extra ? 1 : 0);
  }
  float c = 0.f;
  for (size_t v = 0; v < 256; ++v) {
    c += float(h[v]);
    map[v] = float(round_u8(c * 255.f / N));
  }
}

// Interpolation entry of one column (or row) between the two nearest tile centres.
struct Lerp {
  uint32_t i0, i1;
  float w;
};

Lerp tile_lerp(size_t x, float tile_size, size_t tiles) {
  const float f = (float(x) + 0.5f) / tile_size - 0.5f;
  const int64_t fl = int64_t(std::floor(f));
  const uint32_t i0 = uint32_t(std::min<int64_t>(std::max<int64_t>(fl, 0), int64_t(tiles) - 1));
  const uint32_t i1 = std::min<uint32_t>(i0 + 1, uint32_t(tiles - 1));
  return {i0, i1, std::clamp(f - float(i0), 0.f, 1.f)};
}

// One output row: the four tile mappings around each pixel looked up first, then
// top = a + (b - a) wx, bottom = c + (d - c) wx, top + (bottom - top) wy, eight at a time.
ZORQ_VECTOR_LOOP void clahe_row(const uint8_t* in, size_t width, const Lerp* cols, const float* __restrict wx,
                                const float* top_maps, const float* bottom_maps, float wy, float* __restrict corners,
                                uint8_t* __restrict out) {
  float* __restrict a = corners;
  float* __restrict b = a + width;
  float* __restrict c = b + width;
  float* __restrict d = c + width;
  for (size_t x = 0; x < width; ++x) {
    const size_t v = in[x], i0 = cols[x].i0 * 256 + v, i1 = cols[x].i1 * 256 + v;
    a[x] = top_maps[i0];
    b[x] = top_maps[i1];
    c[x] = bottom_maps[i0];
    d[x] = bottom_maps[i1];
  }
  const detail::F8 wyv = detail::F8{} + wy;
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    detail::F8 va, vb, vc, vd, vw;
    detail::load8(va, a + x), detail::load8(vb, b + x), detail::load8(vc, c + x), detail::load8(vd, d + x);
    detail::load8(vw, wx + x);
    const detail::F8 top = va + (vb - va) * vw, bottom = vc + (vd - vc) * vw;
    detail::store_round_u8(top + (bottom - top) * wyv, out + x);
  }
  for (; x < width; ++x) {
    const float top = a[x] + (b[x] - a[x]) * wx[x], bottom = c[x] + (d[x] - c[x]) * wx[x];
    out[x] = round_u8(top + (bottom - top) * wy);
  }
}

// Mappings are built for a band of tile rows at a time, so a request for one tile per
// pixel of a large picture never holds more than this many bytes of tables.
constexpr size_t kMappingBudget = size_t(32) << 20;
// Row scratch floats a thread keeps between calls; wider rows get their own.
constexpr size_t kKeptCorners = size_t(1) << 16;

}  // namespace

PixelBytes clahe(std::span<const uint8_t> pixels, size_t width, size_t height, int64_t tiles, float clip) {
  if (width == 0 || height == 0) return {};
  check_plane("clahe", pixels.size(), width, height);
  const size_t want = tiles <= 0 ? 1 : size_t(tiles);
  const size_t TX = std::min(want, width), TY = std::min(want, height);
  const float TW = float(width) / float(TX), TH = float(height) / float(TY);

  std::vector<Lerp> cols(width);
  for (size_t x = 0; x < width; ++x) cols[x] = tile_lerp(x, TW, TX);
  std::vector<Lerp> rows(height);
  for (size_t y = 0; y < height; ++y) rows[y] = tile_lerp(y, TH, TY);

  std::vector<float> wx(width);
  for (size_t x = 0; x < width; ++x) wx[x] = cols[x].w;
  PixelBytes out(width * height);  // every row is written below
  const size_t band = std::max<size_t>(2, kMappingBudget / (TX * 256 * sizeof(float)));
  std::vector<float> maps(std::min(band, TY) * TX * 256);
  const size_t tile_pixels = (width / TX) * (height / TY);
  const size_t tiles_per_chunk = std::max<size_t>(1, 4096 / std::max<size_t>(tile_pixels, 1));
  const uint8_t* src = pixels.data();

  size_t y = 0;  // next output row
  for (size_t first = 0;; first += band - 1) {
    const size_t last = std::min(first + band - 1, TY - 1);  // tile rows held: first..last
    const size_t count = (last - first + 1) * TX;
    parallel_for(count, tiles_per_chunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const size_t ty = first + i / TX, tx = i % TX;
        tile_mapping(src, width, tx * width / TX, (tx + 1) * width / TX, ty * height / TY, (ty + 1) * height / TY,
                     clip, maps.data() + i * 256);
      }
    });
    // Rows whose two tile rows are both held.
    size_t y_end = y;
    while (y_end < height && (rows[y_end].i1 <= last)) ++y_end;
    const size_t y_begin = y;
    for_rows(width, y_end - y_begin, [&](size_t r0, size_t r1) {
      // Every value is written before it is read; kept by the thread rather than made and
      // cleared for each few rows.
      thread_local std::vector<float> kept;
      std::vector<float> own;
      std::vector<float>& corners = 4 * width <= kKeptCorners ? kept : own;
      if (corners.size() < 4 * width) corners.resize(4 * width);
      for (size_t yy = y_begin + r0; yy < y_begin + r1; ++yy) {
        const Lerp ry = rows[yy];
        clahe_row(src + yy * width, width, cols.data(), wx.data(), maps.data() + (ry.i0 - first) * TX * 256,
                  maps.data() + (ry.i1 - first) * TX * 256, ry.w, corners.data(), out.data() + yy * width);
      }
    });
    y = y_end;
    if (last == TY - 1) break;
  }
  return out;
}

PixelBytes equalize_global(std::span<const uint8_t> pixels) {
  // Counts per run of pixels, added up afterwards: whole numbers, so the order is free.
  constexpr size_t kRun = size_t(1) << 18;
  const size_t n = pixels.size();
  std::vector<std::array<uint64_t, 256>> counts(chunk_count(n, kRun));
  parallel_chunks(n, kRun, [&](size_t k, size_t b, size_t e) {
    ByteCounts h;
    h.add(pixels.data() + b, e - b);
    for (size_t v = 0; v < 256; ++v) counts[k][v] = h[v];
  });
  std::array<uint64_t, 256> cdf{};
  for (const auto& h : counts)
    for (size_t v = 0; v < 256; ++v) cdf[v] += h[v];
  for (size_t v = 1; v < 256; ++v) cdf[v] += cdf[v - 1];
  uint64_t cdf_min = 0;
  for (uint64_t c : cdf)
    if (c != 0) {
      cdf_min = c;
      break;
    }
  if (cdf_min >= n) return PixelBytes(pixels.begin(), pixels.end());
  std::array<uint8_t, 256> map{};
  for (size_t v = 0; v < 256; ++v) {
    const uint64_t above = cdf[v] > cdf_min ? cdf[v] - cdf_min : 0;
    map[v] = to_u8(double(above) * 255.0 / double(n - cdf_min));
  }
  PixelBytes out(n);
  // On the calling thread: a few instructions per 64 bytes, where the pool's hand-off and
  // the other cores' page-table flushes when the picture is freed cost more than they save.
  kernels::through_table(pixels.data(), n, map.data(), out.data());
  return out;
}

// ---- even lighting ----

namespace {

// Sliding minimum (or maximum) over [x - hw, x + hw] of a row, ends clamped: blocks of
// 2hw + 1 with running minima from each block's start and end, so every window costs
// two looks whatever its width.
template <bool Min>
class WindowFilter {
 public:
  explicit WindowFilter(size_t width) : width_(width), pad_(3 * width), fwd_(3 * width), back_(3 * width) {}

  static float pick(float a, float b) { return Min ? std::min(a, b) : std::max(a, b); }
  static constexpr float neutral() {
    return Min ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }

  // acc[x] = pick(acc[x], extreme of row over the window); NaN in `row` is ignored.
  void apply(const float* row, size_t hw, float* acc) {
    const size_t w = width_;
    if (hw >= w - 1) {  // every window spans the row
      float m = neutral();
      for (size_t x = 0; x < w; ++x)
        if (row[x] == row[x]) m = pick(m, row[x]);
      for (size_t x = 0; x < w; ++x) acc[x] = pick(acc[x], m);
      return;
    }
    const size_t k = 2 * hw + 1, len = w + 2 * hw;
    float* p = pad_.data();
    for (size_t i = 0; i < hw; ++i) p[i] = p[hw + w + i] = neutral();
    for (size_t x = 0; x < w; ++x) p[hw + x] = row[x] == row[x] ? row[x] : neutral();
    float* f = fwd_.data();
    float* b = back_.data();
    for (size_t s = 0; s < len; s += k) {
      const size_t e = std::min(s + k, len);
      f[s] = p[s];
      for (size_t i = s + 1; i < e; ++i) f[i] = pick(f[i - 1], p[i]);
      b[e - 1] = p[e - 1];
      for (size_t i = e - 1; i > s; --i) b[i - 1] = pick(b[i], p[i - 1]);
    }
    for (size_t x = 0; x < w; ++x) acc[x] = pick(acc[x], pick(b[x], f[x + k - 1]));
  }

 private:
  size_t width_;
  std::vector<float> pad_, fwd_, back_;
};

template <bool Min>
std::vector<float> disc_filter(std::span<const float> plane, size_t width, size_t height, size_t radius) {
  // A disc reaching past every corner already spans the plane at every row.
  const int64_t R = int64_t(std::min(radius, width + height));
  std::vector<int64_t> hw(size_t(2 * R + 1));
  for (int64_t dy = -R; dy <= R; ++dy)
    hw[size_t(dy + R)] = int64_t(std::floor(std::sqrt(double(R - dy) * double(R + dy))));
  std::vector<float> out(width * height);
  for_rows(width, height, [&](size_t y0, size_t y1) {
    WindowFilter<Min> filter(width);
    for (size_t y = y0; y < y1; ++y) {
      float* acc = out.data() + y * width;
      std::fill(acc, acc + width, WindowFilter<Min>::neutral());
      // Offsets beyond the top or bottom edge read the edge row with a narrower footprint
      // than the offset that reaches the edge itself, so they add nothing.
      const int64_t lo = std::max(-R, -int64_t(y)), hi = std::min(R, int64_t(height - 1 - y));
      for (int64_t dy = lo; dy <= hi; ++dy)
        filter.apply(plane.data() + size_t(int64_t(y) + dy) * width,
                     size_t(std::min<int64_t>(hw[size_t(dy + R)], int64_t(width))), acc);
    }
  });
  return out;
}

// Largest smoothing scale, in reduced cells, that the background estimate uses: a 4096-pixel
// background at the coarsest reduction, twice what Even Lighting offers; bounds the kernels.
constexpr float kMaxScale = 256.f;

}  // namespace

std::vector<float> disc_min_max_filter(std::span<const float> plane, size_t width, size_t height, size_t radius,
                                       bool take_min) {
  if (width == 0 || height == 0) return {};
  check_plane("disc_min_max_filter", plane.size(), width, height);
  return take_min ? disc_filter<true>(plane, width, height, radius) : disc_filter<false>(plane, width, height, radius);
}

namespace {

// The picture reduced by F: each cell the mean of its pixels (cells at the right and
// bottom edges hold fewer).
struct Reduced {
  size_t F = 1, SW = 0, SH = 0;
  std::vector<float> grid;
};

Reduced reduction_for(size_t width, size_t height, float size) {
  Reduced r;
  r.F = std::clamp<size_t>(saturating_cast<uint32_t>(size / 10.f), 1, 16);
  r.SW = (width + r.F - 1) / r.F;
  r.SH = (height + r.F - 1) / r.F;
  r.grid.resize(r.SW * r.SH);
  return r;
}

Reduced reduce_plane(std::span<const float> plane, size_t width, size_t height, float size) {
  Reduced red = reduction_for(width, height, size);
  const size_t F = red.F, SW = red.SW;
  parallel_for(red.SH, rows_per_chunk(SW * F * F), [&](size_t s0, size_t s1) {
    for (size_t sy = s0; sy < s1; ++sy)
      for (size_t sx = 0; sx < SW; ++sx) {
        float sum = 0.f, count = 0.f;
        for (size_t y = sy * F; y < std::min((sy + 1) * F, height); ++y)
          for (size_t x = sx * F; x < std::min((sx + 1) * F, width); ++x) {
            sum += plane[y * width + x];
            count += 1.f;
          }
        red.grid[sy * SW + sx] = sum / count;
      }
  });
  return red;
}

// reduce_plane of the luma of packed RGB bytes. A cell holds at most 256 whole values of
// at most 255, so its float sum is exact in any order and equals the integer sum.
Reduced reduce_luma(const uint8_t* rgb, size_t width, size_t height, float size) {
  Reduced red = reduction_for(width, height, size);
  const size_t F = red.F, SW = red.SW;
  parallel_for(red.SH, rows_per_chunk(SW * F * F), [&](size_t s0, size_t s1) {
    std::vector<uint8_t> luma(width);
    std::vector<uint32_t> column(width);
    for (size_t sy = s0; sy < s1; ++sy) {
      std::fill(column.begin(), column.end(), 0u);
      const size_t y1 = std::min((sy + 1) * F, height), rows = y1 - sy * F;
      for (size_t y = sy * F; y < y1; ++y) {
        kernels::luma_rgb(rgb + y * width * 3, width, luma.data());
        for (size_t x = 0; x < width; ++x) column[x] += luma[x];
      }
      for (size_t sx = 0; sx < SW; ++sx) {
        const size_t x0 = sx * F, x1 = std::min(x0 + F, width);
        uint32_t sum = 0;
        for (size_t x = x0; x < x1; ++x) sum += column[x];
        red.grid[sy * SW + sx] = float(sum) / float(rows * (x1 - x0));
      }
    }
  });
  return red;
}

ZORQ_VECTOR_LOOP void blend_rows(const float* __restrict top, const float* __restrict bottom, float w, size_t n,
                                 float* __restrict out) {
  for (size_t x = 0; x < n; ++x) out[x] = top[x] + (bottom[x] - top[x]) * w;
}

// The reduced grid smoothed, and the rows of the full-size background built from it on
// demand: each smoothed row is first interpolated across once, so a background row is a
// plain blend of two of those.
class Background {
 public:
  Background(const Reduced& red, size_t width, size_t height, FlattenMethod method, float size) : width_(width) {
    const size_t F = red.F, SW = red.SW, SH = red.SH;
    float C = size / float(F) * 0.5f;
    C = C >= 0.f ? std::min(C, kMaxScale) : 0.f;  // NaN and negative sizes: the smallest scale
    std::vector<float> smooth;
    if (method == FlattenMethod::RollingBallBright || method == FlattenMethod::RollingBallDark) {
      const size_t R = std::max<size_t>(size_t(std::round(C)), 1);
      const bool bright = method == FlattenMethod::RollingBallBright;
      const auto first = disc_min_max_filter(red.grid, SW, SH, R, bright);
      const auto second = disc_min_max_filter(first, SW, SH, R, !bright);
      smooth = gaussian_blur(second, SW, SH, std::max(float(R) * 0.5f, 0.5f));
    } else {
      smooth = gaussian_blur(red.grid, SW, SH, std::max(C, 0.5f));
    }
    auto table = [F](size_t n, size_t cells) {
      std::vector<Lerp> t(n);
      for (size_t i = 0; i < n; ++i) {
        const float s = std::max((float(i) + 0.5f) / float(F) - 0.5f, 0.f);
        const uint32_t i0 = uint32_t(std::min<size_t>(size_t(std::floor(s)), cells - 1));
        t[i] = {i0, std::min<uint32_t>(i0 + 1, uint32_t(cells - 1)), s - float(i0)};
      }
      return t;
    };
    const std::vector<Lerp> cols = table(width, SW);
    rows_ = table(height, SH);
    across_.resize(SH * width);
    for_rows(width, SH, [&](size_t s0, size_t s1) {
      for (size_t sy = s0; sy < s1; ++sy) {
        const float* r = smooth.data() + sy * SW;
        float* o = across_.data() + sy * width;
        for (size_t x = 0; x < width; ++x) {
          const Lerp c = cols[x];
          o[x] = r[c.i0] + (r[c.i1] - r[c.i0]) * c.w;
        }
      }
    });
  }

  void row(size_t y, float* out) const {
    const Lerp ry = rows_[y];
    blend_rows(across_.data() + size_t(ry.i0) * width_, across_.data() + size_t(ry.i1) * width_, ry.w, width_, out);
  }

 private:
  size_t width_;
  std::vector<Lerp> rows_;
  std::vector<float> across_;
};

// Over the values of a row: the smallest and largest bit pattern (zeros left out of the
// smallest) and the sum in doubles. Patterns of finite non-negative floats order like the
// values; a negative, infinite or NaN value has a pattern of at least 0x7f800000.
struct RowStats {
  uint32_t low = std::numeric_limits<uint32_t>::max();
  uint32_t high = 0;
  double sum = 0.0;
};

ZORQ_VECTOR_LOOP void add_row_stats(const float* __restrict v, size_t n, RowStats& st) {
  uint32_t lo = st.low, hi = st.high;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    lo = std::min(lo, bits == 0 ? std::numeric_limits<uint32_t>::max() : bits);
    hi = std::max(hi, bits);
  }
  typedef float F4 __attribute__((vector_size(16)));
  typedef double D4 __attribute__((vector_size(32)));
  D4 a0 = {}, a1 = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    F4 x, y;
    std::memcpy(&x, v + i, sizeof x);
    std::memcpy(&y, v + i + 4, sizeof y);
    a0 += __builtin_convertvector(x, D4);
    a1 += __builtin_convertvector(y, D4);
  }
  double sum = st.sum;
  for (int k = 0; k < 4; ++k) sum += a0[k] + a1[k];
  for (; i < n; ++i) sum += double(v[i]);
  st.low = lo;
  st.high = hi;
  st.sum = sum;
}

// The mean of the background as the sum of its values in pixel order, in doubles, gives
// it. When every value is finite, not negative and a multiple of 2^p (p: the last mantissa
// place of the smallest non-zero one), and the total stays below 2^(52+p), every partial
// sum is exact in any order, so the rows are summed in parallel; otherwise the sum runs
// in order on this thread.
float background_mean(const Background& bg, size_t width, size_t height) {
  const size_t chunk = rows_per_chunk(width, 1 << 16);
  std::vector<RowStats> stats(chunk_count(height, chunk));
  parallel_chunks(height, chunk, [&](size_t k, size_t y0, size_t y1) {
    std::vector<float> row(width);
    for (size_t y = y0; y < y1; ++y) {
      bg.row(y, row.data());
      add_row_stats(row.data(), width, stats[k]);
    }
  });
  RowStats all;
  for (const RowStats& st : stats) {
    all.low = std::min(all.low, st.low);
    all.high = std::max(all.high, st.high);
    all.sum += st.sum;
  }
  double total = all.sum;
  bool exact = all.high < 0x7f800000u;
  if (exact && all.low != std::numeric_limits<uint32_t>::max()) {
    const int place = int(std::max<uint32_t>(all.low >> 23, 1)) - 150;
    exact = total < std::ldexp(1.0, 52 + place);
  }
  if (!exact) {
    total = 0.0;
    std::vector<float> row(width);
    for (size_t y = 0; y < height; ++y) {
      bg.row(y, row.data());
      for (size_t x = 0; x < width; ++x) total += double(row[x]);
    }
  }
  return float(total) / float(width * height);
}

// r = the rule of Method for channel value v over background b (floats or eight lanes;
// references, as the lanes' by-value passing differs between builds).
[[gnu::always_inline]] inline void at_least_one(const float& b, float& r) { r = std::max(b, 1.f); }
[[gnu::always_inline]] inline void at_least_one(const detail::F8& b, detail::F8& r) {
  const detail::F8 one = detail::F8{} + 1.f;
  r = b < one ? one : b;  // std::max's rule, NaN kept
}

template <FlattenMethod Method, class T>
[[gnu::always_inline]] inline void flatten_rule(const T& v, const T& b, float M, T& r) {
  if constexpr (Method == FlattenMethod::Divide) {
    T d;
    at_least_one(b, d);
    r = v * M / d;
  } else if constexpr (Method == FlattenMethod::Subtract) {
    r = v - b + M;
  } else if constexpr (Method == FlattenMethod::RollingBallBright) {
    r = v - b;
  } else {
    r = v - b + 255.f;
  }
}

// One row of flatten_lighting: every channel value against the background of its pixel.
template <FlattenMethod Method>
ZORQ_VECTOR_LOOP void flatten_row(const uint8_t* __restrict src, const float* __restrict bg, size_t width, float M,
                                  float* __restrict spread, uint8_t* __restrict dst) {
  for (size_t x = 0; x < width; ++x) spread[3 * x] = spread[3 * x + 1] = spread[3 * x + 2] = bg[x];
  const size_t n = 3 * width;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    detail::F8 v, b, r;
    detail::load8_u8(v, src + i);
    detail::load8(b, spread + i);
    flatten_rule<Method>(v, b, M, r);
    detail::store_round_u8(r, dst + i);
  }
  for (; i < n; ++i) {
    float r;
    flatten_rule<Method>(float(src[i]), spread[i], M, r);
    dst[i] = round_u8(r);
  }
}

}  // namespace

std::vector<float> estimate_background(std::span<const float> plane, size_t width, size_t height,
                                       FlattenMethod method, float size) {
  if (width == 0 || height == 0) return {};
  check_plane("estimate_background", plane.size(), width, height);
  const Background bg(reduce_plane(plane, width, height, size), width, height, method, size);
  std::vector<float> out(width * height);
  for_rows(width, height, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) bg.row(y, out.data() + y * width);
  });
  return out;
}

void flatten_lighting(std::span<const uint8_t> rgb, size_t width, size_t height, FlattenMethod method, float size,
                      uint8_t* out) {
  if (width == 0 || height == 0) return;
  check_plane("flatten_lighting", rgb.size(), width, height, 3);
  const uint8_t* s = rgb.data();
  const Background bg(reduce_luma(s, width, height, size), width, height, method, size);
  const float M = background_mean(bg, width, height);
  auto apply = [&](auto row_fn) {
    for_rows(width, height, [&](size_t y0, size_t y1) {
      std::vector<float> b(width), spread(3 * width);
      for (size_t y = y0; y < y1; ++y) {
        bg.row(y, b.data());
        row_fn(s + y * width * 3, b.data(), width, M, spread.data(), out + y * width * 3);
      }
    });
  };
  switch (method) {
    case FlattenMethod::Divide: apply(flatten_row<FlattenMethod::Divide>); break;
    case FlattenMethod::Subtract: apply(flatten_row<FlattenMethod::Subtract>); break;
    case FlattenMethod::RollingBallBright: apply(flatten_row<FlattenMethod::RollingBallBright>); break;
    case FlattenMethod::RollingBallDark: apply(flatten_row<FlattenMethod::RollingBallDark>); break;
  }
}

std::vector<uint8_t> flatten_lighting(std::span<const uint8_t> rgb, size_t width, size_t height, FlattenMethod method,
                                      float size) {
  if (width == 0 || height == 0) return {};
  check_plane("flatten_lighting", rgb.size(), width, height, 3);
  std::vector<uint8_t> out(rgb.size());
  flatten_lighting(rgb, width, height, method, size, out.data());
  return out;
}

}  // namespace zorq::imaging
