#include "geometry/map_tiles.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/pool.h"
#include "imaging/bilinear_sample.h"
#include "imaging/row_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define ZORQ_X86_SIMD 1
#define ZORQ_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
#endif

namespace zorq::geometry {

namespace {

using Pos = std::pair<float, float>;

// The sampler's own inside test (NaN is outside).
inline bool inside(Pos p, float wl, float hl) {
  return (p.first > -0.5f) & (p.second > -0.5f) & (p.first < wl) & (p.second < hl);
}

// The grid's columns blended down to output row y, as two planes of tiles_x + 1 values with
// kEdgePad spare slots for the 8-wide loads.
constexpr size_t kEdgePad = 8;

// From the grid rows above and below row y.
void blend_edges(const MapTiles& t, size_t y, const Pos* top, const Pos* bottom, float* ex, float* ey) {
  const size_t gw = size_t(t.tiles_x) + 1;
  const float ly = t.wy[y];
  for (size_t i = 0; i < gw; ++i) {
    ex[i] = top[i].first + (bottom[i].first - top[i].first) * ly;
    ey[i] = top[i].second + (bottom[i].second - top[i].second) * ly;
  }
  std::fill_n(ex + gw, kEdgePad, 0.f);
  std::fill_n(ey + gw, kEdgePad, 0.f);
}

void row_edges(const MapTiles& t, size_t y, float* ex, float* ey) {
  const Pos* top = t.grid.data() + (y / t.step) * (size_t(t.tiles_x) + 1);
  blend_edges(t, y, top, top + t.tiles_x + 1, ex, ey);
}

// Column x of the row between the edges of its tile; the build checks exactly what the apply
// uses: both blend through this arithmetic (between8 eight columns at a time), so both paths
// give the same bits.
inline Pos between(const float* ex, const float* ey, const float* wx, size_t x, unsigned shift) {
  const size_t i = x >> shift;
  return {ex[i] + (ex[i + 1] - ex[i]) * wx[x], ey[i] + (ey[i + 1] - ey[i]) * wx[x]};
}

#ifdef ZORQ_X86_SIMD
// The x and y planes of columns x .. x + 7 between their tiles' edges: between's arithmetic.
ZORQ_AVX2 inline void between8(const float* ex, const float* ey, const float* wx, size_t x, unsigned shift, __m256& px,
                               __m256& py) {
  // The eight columns span at most eight tiles from the first one's.
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const size_t i0 = x >> shift;
  const __m256i idx =
      _mm256_sub_epi32(_mm256_srl_epi32(_mm256_add_epi32(_mm256_set1_epi32(int(x)), lane), _mm_cvtsi32_si128(int(shift))),
                       _mm256_set1_epi32(int(i0)));
  const __m256 w = _mm256_loadu_ps(wx + x);
  const __m256 lx = _mm256_permutevar8x32_ps(_mm256_loadu_ps(ex + i0), idx);
  const __m256 rx = _mm256_permutevar8x32_ps(_mm256_loadu_ps(ex + i0 + 1), idx);
  const __m256 ly = _mm256_permutevar8x32_ps(_mm256_loadu_ps(ey + i0), idx);
  const __m256 ry = _mm256_permutevar8x32_ps(_mm256_loadu_ps(ey + i0 + 1), idx);
  px = _mm256_add_ps(lx, _mm256_mul_ps(_mm256_sub_ps(rx, lx), w));
  py = _mm256_add_ps(ly, _mm256_mul_ps(_mm256_sub_ps(ry, ly), w));
}

ZORQ_AVX2 size_t interpolate_avx2(const float* ex, const float* ey, const float* wx, size_t x, size_t end,
                                  unsigned shift, Pos* out) {
  for (; x + 8 <= end; x += 8, out += 8) {
    __m256 px, py;
    between8(ex, ey, wx, x, shift, px, py);
    const __m256 lo = _mm256_unpacklo_ps(px, py), hi = _mm256_unpackhi_ps(px, py);
    float* f = reinterpret_cast<float*>(out);
    _mm256_storeu_ps(f, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(f + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  return x;
}
#endif

// Positions of the row's columns [x, end) into out[0] on.
void interpolate_run(const MapTiles& t, const float* ex, const float* ey, size_t x, size_t end, Pos* out) {
  const auto shift = unsigned(std::countr_zero(t.step));
  const float* wx = t.wx.data();
#ifdef ZORQ_X86_SIMD
  if (imaging::kernels::simd_enabled()) {
    const size_t done = interpolate_avx2(ex, ey, wx, x, end, shift, out);
    out += done - x;
    x = done;
  }
#endif
  for (; x < end; ++x) *out++ = between(ex, ey, wx, x, shift);
}

// Marks, per tile of one row, whether the map samples any entry (seen) and whether the grid's
// position misses one (fits cleared): it must fall on the same side of the border, and when
// sampled, land within the tolerance (NaN fails).
void judge_tail(const Pos* exact, const Pos* interp, size_t x, size_t end, uint32_t step, float wl, float hl,
                uint8_t* seen, uint8_t* fits) {
  for (size_t i = x / step; x < end; ++i) {
    bool any = false, off = false;
    for (const size_t stop = std::min((i + 1) * step, end); x < stop; ++x) {
      const Pos e = exact[x], p = interp[x];
      const bool in = inside(e, wl, hl);
      const float err = std::abs(p.first - e.first) + std::abs(p.second - e.second);
      any |= in;
      off |= (in != inside(p, wl, hl)) | (in & !(err <= kMapTileTolerance));
    }
    seen[i] |= uint8_t(any);
    fits[i] &= uint8_t(!off);
  }
}

#ifdef ZORQ_X86_SIMD
// The x and y planes of eight positions, in order.
ZORQ_AVX2 inline void split_positions(const Pos* p, __m256& x, __m256& y) {
  const float* f = reinterpret_cast<const float*>(p);
  const __m256 v0 = _mm256_loadu_ps(f), v1 = _mm256_loadu_ps(f + 8);
  x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0))),
                                             _MM_SHUFFLE(3, 1, 2, 0)));
  y = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1))),
                                             _MM_SHUFFLE(3, 1, 2, 0)));
}

ZORQ_AVX2 inline __m256 inside8(__m256 x, __m256 y, __m256 wl, __m256 hl) {
  const __m256 lo = _mm256_set1_ps(-0.5f);
  return _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(x, lo, _CMP_GT_OQ), _mm256_cmp_ps(y, lo, _CMP_GT_OQ)),
                       _mm256_and_ps(_mm256_cmp_ps(x, wl, _CMP_LT_OQ), _mm256_cmp_ps(y, hl, _CMP_LT_OQ)));
}

// Eight entries at a time, the same tests as judge_tail against the grid's positions made
// as interpolate_run makes them; returns where it stopped.
ZORQ_AVX2 size_t judge_avx2(const Pos* exact, const float* gx, const float* gy, const float* wx, size_t end,
                            uint32_t step, float wl_, float hl_, uint8_t* seen, uint8_t* fits) {
  const __m256 wl = _mm256_set1_ps(wl_), hl = _mm256_set1_ps(hl_), tol = _mm256_set1_ps(kMapTileTolerance);
  const __m256 sign = _mm256_set1_ps(-0.f);
  const auto shift = unsigned(std::countr_zero(step));
  const uint32_t per = std::min(step, 8u), lanes = (1u << per) - 1;
  size_t x = 0;
  for (; x + 8 <= end; x += 8) {
    // A tile seen and missed reads the map whatever its other entries hold: no more tests.
    if (per == 8 && seen[x >> shift] && !fits[x >> shift]) continue;
    __m256 ex, ey, px, py;
    split_positions(exact + x, ex, ey);
    between8(gx, gy, wx, x, shift, px, py);
    const __m256 in = inside8(ex, ey, wl, hl), ip = inside8(px, py, wl, hl);
    const __m256 err =
        _mm256_add_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(px, ex)), _mm256_andnot_ps(sign, _mm256_sub_ps(py, ey)));
    const __m256 off = _mm256_or_ps(_mm256_xor_ps(in, ip), _mm256_andnot_ps(_mm256_cmp_ps(err, tol, _CMP_LE_OQ), in));
    const auto in_bits = uint32_t(_mm256_movemask_ps(in)), off_bits = uint32_t(_mm256_movemask_ps(off));
    if (per == 8) {  // the eight entries lie in one tile
      seen[x >> shift] |= uint8_t(in_bits != 0);
      fits[x >> shift] &= uint8_t(off_bits == 0);
      continue;
    }
    for (uint32_t k = 0; k < 8; k += per) {
      const size_t i = (x + k) >> shift;
      seen[i] |= uint8_t(((in_bits >> k) & lanes) != 0);
      fits[i] &= uint8_t(((off_bits >> k) & lanes) == 0);
    }
  }
  return x;
}
#endif

// Judges one row of t against its map row, the grid blended down to it in ex and ey; `row`
// holds the grid's positions where the vector loop leaves off.
void judge_row(const MapTiles& t, const float* ex, const float* ey, const Pos* exact, float wl, float hl, Pos* row,
               uint8_t* seen, uint8_t* fits) {
  const size_t width = t.width;
  size_t x = 0;
#ifdef ZORQ_X86_SIMD
  if (imaging::kernels::simd_enabled()) x = judge_avx2(exact, ex, ey, t.wx.data(), width, t.step, wl, hl, seen, fits);
#endif
  interpolate_run(t, ex, ey, x, width, row + x);
  judge_tail(exact, row, x, width, t.step, wl, hl, seen, fits);
}

// Weight of each position between the corners of its tile; the last tile may be shorter and
// its far corner is the last position itself.
std::vector<float> tile_weights(uint32_t n, uint32_t step) {
  std::vector<float> w(n);
  for (uint32_t x = 0; x < n; ++x) {
    const uint32_t g0 = x / step * step, g1 = std::min(g0 + step, n - 1);
    w[x] = g1 > g0 ? float(x - g0) / float(g1 - g0) : 0.f;
  }
  return w;
}

bool usable(const MapTiles& t, const SourceMap& map, uint32_t width, uint32_t height) {
  return t.step > 0 && t.width > 0 && size_t(t.width) * t.height == map.size() && t.in_width == width &&
         t.in_height == height && t.kinds.size() == size_t(t.tiles_x) * t.tiles_y;
}

}  // namespace

size_t MapTiles::count(TileKind k) const { return size_t(std::count(kinds.begin(), kinds.end(), k)); }

size_t MapTiles::bytes_read() const {
  size_t exact = 0;
  for (uint32_t j = 0; j < tiles_y; ++j)
    for (uint32_t i = 0; i < tiles_x; ++i)
      if (kinds[size_t(j) * tiles_x + i] == TileKind::exact)
        exact += size_t(std::min(step, width - i * step)) * std::min(step, height - j * step);
  return exact * sizeof(Pos) + grid.size() * sizeof(Pos) + (wx.size() + wy.size()) * sizeof(float) + kinds.size();
}

namespace {

// A companion of `step` with its weights made, its grid and kinds still to fill; not usable
// (no kinds) when the map's size does not fit out_width.
MapTiles tiles_frame(const SourceMap& map, uint32_t out_width, uint32_t in_width, uint32_t in_height, uint32_t step) {
  MapTiles t;
  t.width = out_width;
  t.in_width = in_width;
  t.in_height = in_height;
  if (out_width == 0 || step == 0 || map.empty() || map.size() % out_width != 0) return t;  // not usable
  t.height = uint32_t(map.size() / out_width);
  t.step = step = std::bit_floor(step);  // a tile's column is found by a shift
  t.tiles_x = (t.width + step - 1) / step;
  t.tiles_y = (t.height + step - 1) / step;
  t.grid.resize((size_t(t.tiles_x) + 1) * (size_t(t.tiles_y) + 1));  // filled as the tiles are judged
  t.wx = tile_weights(t.width, step);
  t.wy = tile_weights(t.height, step);
  t.kinds.resize(size_t(t.tiles_x) * t.tiles_y);
  return t;
}

// One thread's rows for judging tiles, grown to the largest companion it judges; kept per
// thread (judging never waits on another loop, so no other chunk runs in between) rather
// than made per band, where eight threads would take turns at the allocator's two heaps.
struct JudgeRows {
  std::vector<Pos> row, top, bottom;
  std::vector<float> ex, ey;
  std::vector<uint8_t> seen, fits;
  void fit(const MapTiles& t) {
    if (row.size() < t.width) row.resize(t.width);
    if (seen.size() < t.tiles_x) {
      top.resize(t.tiles_x + 1);
      bottom.resize(top.size());
      ex.resize(t.tiles_x + 1 + kEdgePad);
      ey.resize(ex.size());
      seen.resize(t.tiles_x);
      fits.resize(t.tiles_x);
    }
  }
};

// Grid row r of t, taken from the map.
void grid_row(const MapTiles& t, const SourceMap& map, size_t r, Pos* out) {
  const Pos* row = map.data() + std::min<size_t>(r * t.step, t.height - 1) * t.width;
  for (size_t i = 0; i <= t.tiles_x; ++i) out[i] = row[std::min<size_t>(i * t.step, t.width - 1)];
}

// The kinds of tile rows [j0, j1) of t and their top grid rows (the last one's bottom row
// too); true when one of them reads the map. The corners come from the map, so bands judged
// at the same time never read a grid row another one writes.
bool judge_tile_rows(MapTiles& t, const SourceMap& map, size_t j0, size_t j1, JudgeRows& b) {
  b.fit(t);
  const size_t W = t.width, step = t.step, gw = size_t(t.tiles_x) + 1;
  const float wl = float(t.in_width) - 0.5f, hl = float(t.in_height) - 0.5f;
  bool exact = false;
  for (size_t j = j0; j < j1; ++j) {
    grid_row(t, map, j, b.top.data());
    grid_row(t, map, j + 1, b.bottom.data());
    std::copy_n(b.top.begin(), gw, t.grid.begin() + ptrdiff_t(j * gw));
    if (j + 1 == t.tiles_y) std::copy_n(b.bottom.begin(), gw, t.grid.begin() + ptrdiff_t((j + 1) * gw));
    std::fill_n(b.seen.begin(), t.tiles_x, 0);
    std::fill_n(b.fits.begin(), t.tiles_x, 1);
    for (size_t y = j * step; y < std::min<size_t>((j + 1) * step, t.height); ++y) {
      blend_edges(t, y, b.top.data(), b.bottom.data(), b.ex.data(), b.ey.data());
      judge_row(t, b.ex.data(), b.ey.data(), map.data() + y * W, wl, hl, b.row.data(), b.seen.data(), b.fits.data());
    }
    for (size_t i = 0; i < t.tiles_x; ++i) {
      const TileKind k = !b.seen[i] ? TileKind::black : b.fits[i] ? TileKind::interpolated : TileKind::exact;
      t.kinds[j * t.tiles_x + i] = k;
      exact |= k == TileKind::exact;
    }
  }
  return exact;
}

MapTiles tiles_of_step(const SourceMap& map, uint32_t out_width, uint32_t in_width, uint32_t in_height, uint32_t step) {
  MapTiles t = tiles_frame(map, out_width, in_width, in_height, step);
  if (t.kinds.empty()) return t;
  parallel_for(t.tiles_y, 1, [&](size_t j0, size_t j1) {
    thread_local JudgeRows rows;
    judge_tile_rows(t, map, j0, j1, rows);
  });
  return t;
}

}  // namespace

MapTiles map_tiles(const SourceMap& map, uint32_t out_width, uint32_t in_width, uint32_t in_height, uint32_t step) {
  if (step != 0) return tiles_of_step(map, out_width, in_width, in_height, step);
  // Finer grids fit curved maps (strong lenses, tilted flat views) where coarse ones fail but
  // cost more grid bytes; the step that reads least wins. Once no tile needs the map, a finer
  // grid cannot read less, so a step is judged only when every coarser one has a tile that
  // reads the map. The steps are judged in one pass over bands of the coarsest tiles' rows,
  // a finer step while the band's map rows are still in cache, as soon as a coarser step
  // has shown such a tile anywhere; bands passed before that are judged afterwards.
  constexpr uint32_t kSteps[] = {16, 8, 4, 2};
  constexpr size_t kCount = std::size(kSteps), kBand = kSteps[0];
  MapTiles ts[kCount];
  ts[0] = tiles_frame(map, out_width, in_width, in_height, kSteps[0]);
  if (ts[0].kinds.empty()) return std::move(ts[0]);
  std::once_flag made[kCount];  // a finer step's frame is made by the first band that judges it
  const size_t bands = (size_t(ts[0].height) + kBand - 1) / kBand;
  std::vector<std::atomic<uint8_t>> judged(kCount * bands);
  std::atomic<uint8_t> needs_map[kCount] = {};
  auto judge = [&](size_t k, size_t band, JudgeRows& rows) {
    if (k > 0) std::call_once(made[k], [&] { ts[k] = tiles_frame(map, out_width, in_width, in_height, kSteps[k]); });
    MapTiles& t = ts[k];
    const size_t per = kBand / t.step;
    if (judge_tile_rows(t, map, band * per, std::min<size_t>((band + 1) * per, t.tiles_y), rows))
      needs_map[k].store(1, std::memory_order_relaxed);
    judged[k * bands + band].store(1, std::memory_order_relaxed);
  };
  parallel_for(bands, 1, [&](size_t b0, size_t b1) {
    thread_local JudgeRows rows;
    for (size_t band = b0; band < b1; ++band)
      for (size_t k = 0; k < kCount && (k == 0 || needs_map[k - 1].load(std::memory_order_relaxed)); ++k)
        judge(k, band, rows);
  });
  size_t judged_steps = 1;
  for (size_t k = 1; k < kCount && needs_map[k - 1].load(); ++k, ++judged_steps)
    parallel_for(bands, 1, [&](size_t b0, size_t b1) {
      thread_local JudgeRows rows;
      for (size_t band = b0; band < b1; ++band)
        if (!judged[k * bands + band].load(std::memory_order_relaxed)) judge(k, band, rows);
    });
  size_t best = 0;
  for (size_t k = 1; k < judged_steps; ++k)
    if (ts[k].bytes_read() < ts[best].bytes_read()) best = k;
  return std::move(ts[best]);
}

PixelBytes undistort_image(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, const SourceMap& map,
                           const MapTiles& t) {
  if (!usable(t, map, width, height)) return undistort_image(rgb, width, height, map, t.width);
  PixelBytes out(map.size() * 3);
  const size_t W = t.width, step = t.step;
  parallel_for(t.height, rows_per_chunk(W), [&](size_t r0, size_t r1) {
    // Kept per thread: buffers made per call would come and go around the output's block,
    // and the allocator would hand that back to the system and fault it in again every frame.
    thread_local std::vector<Pos> row_buf;
    thread_local std::vector<float> ex_buf, ey_buf;
    const size_t gw = size_t(t.tiles_x) + 1;
    if (row_buf.size() < W) row_buf.resize(W);
    if (ex_buf.size() < gw + kEdgePad) {
      ex_buf.resize(gw + kEdgePad);
      ey_buf.resize(gw + kEdgePad);
    }
    Pos* const row = row_buf.data();
    float* const ex = ex_buf.data();
    float* const ey = ey_buf.data();
    for (size_t y = r0; y < r1; ++y) {
      row_edges(t, y, ex, ey);
      const TileKind* kinds = t.kinds.data() + (y / step) * t.tiles_x;
      uint8_t* orow = out.data() + y * W * 3;
      const Pos* exact = map.data() + y * W;
      // Runs of black tiles are cleared; the tiles between them gather their positions in
      // `row` and are sampled in one pass.
      for (uint32_t i = 0; i < t.tiles_x;) {
        const bool black = kinds[i] == TileKind::black;
        uint32_t e = i + 1;
        while (e < t.tiles_x && (kinds[e] == TileKind::black) == black) ++e;
        const size_t x0 = i * step, x1 = std::min(e * step, W);
        if (black) {
          std::memset(orow + 3 * x0, 0, 3 * (x1 - x0));
        } else {
          for (uint32_t k = i; k < e;) {
            const bool interp = kinds[k] == TileKind::interpolated;
            uint32_t ke = k + 1;
            while (ke < e && (kinds[ke] == TileKind::interpolated) == interp) ++ke;
            if (interp)
              interpolate_run(t, ex, ey, k * step, std::min(ke * step, W), row + k * step);
            else
              std::copy(exact + k * step, exact + std::min(ke * step, W), row + k * step);
            k = ke;
          }
          imaging::kernels::bilinear_rgb_run(rgb.data(), width, height, row + x0, x1 - x0, orow + 3 * x0);
        }
        i = e;
      }
    }
  });
  return out;
}

}  // namespace zorq::geometry
