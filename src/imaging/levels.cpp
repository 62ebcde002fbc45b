/*
 * Reads pictures row by row as 8-bit colour to count luma, remap bytes through a table or mark the
 * pixels inside an HSV range. Gray16 input is first turned into display RGB, so the row loops need
 * only tell Rgba8 from packed RGB. Rows run in parallel: tasks share the source read-only, write
 * to separate rows or histograms, and take temporary rows from a buffer owned by their thread. A
 * levels correction can chain the results: histogram, end points, table, then the table applied to
 * the frame.
 */
#include "imaging/levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/pool.h"
#include "imaging/pixel_math.h"
#include "imaging/row_kernels.h"
#include "imaging/simd_clones.h"

#if defined(__GNUC__) && !defined(__clang__)
#define ZORQ_TONE_LOOP ZORQ_SIMD_CLONES __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define ZORQ_TONE_LOOP
#endif

namespace zorq::imaging {
namespace {

using detail::for_rows;
using detail::round_u8;

Frame eight_bit(const Frame& f) { return f.format == PixelFormat::Gray16 ? f.to_display_rgb8() : f; }

// The block belongs to the thread and only grows. A later call on the same thread returns the same
// memory or moves it, so hold one pointer at a time; bytes from earlier use remain.
uint8_t* scratch(size_t n) {
  thread_local std::vector<uint8_t> block;
  if (block.size() < n) block.resize(n);
  return block.data();
}

// Packed RGB row y of an 8-bit frame (Rgba8 rows repacked into `tmp`).
const uint8_t* rgb_row(const Frame& f, size_t y, uint8_t* tmp) {
  const uint8_t* s = f.row(uint32_t(y)).data();
  // Rgb8 rows are returned in place and tmp stays untouched, so callers must read through the
  // returned pointer. Otherwise tmp needs 3 * width bytes.
  if (f.format == PixelFormat::Rgb8) return s;
  kernels::rgba_to_rgb(s, f.width, tmp);
  return tmp;
}

// rgb_to_hsv of n packed pixels tested against the range, without branches so that the
// loop vectorises; every float step is the one rgb_to_hsv takes.
ZORQ_TONE_LOOP void hsv_in_range(const uint8_t* __restrict p, size_t n, HsvRange q, bool wraps, uint8_t flip,
                                 uint8_t* __restrict o) {
  for (size_t i = 0; i < n; ++i) {
    const float r = float(p[3 * i]) / 255.f, g = float(p[3 * i + 1]) / 255.f, b = float(p[3 * i + 2]) / 255.f;
    const float mx = std::max(std::max(r, g), b), mn = std::min(std::min(r, g), b);
    const float d = mx - mn;
    // A grey pixel has d = 0; dividing by 1 keeps its unused hues finite, and h is then set to 0.
    const float dd = d > 0.f ? d : 1.f;
    // (g - b) / d lies in -1..1, where fmod by 6 leaves it as it is.
    float m = (g - b) / dd;
    // Reds leaning to blue come out negative: (255, 0, 51) gives -0.2, then 5.8, a hue of 348
    // degrees.
    m = m < 0.f ? m + 6.f : m;
    const float hr = 60.f * m;
    const float hg = 60.f * ((b - r) / dd + 2.f);
    const float hb = 60.f * ((r - g) / dd + 4.f);
    const float h = d > 0.f ? (r == mx ? hr : (g == mx ? hg : hb)) : 0.f;
    const float s = mx > 0.f ? d / (mx > 0.f ? mx : 1.f) : 0.f;
    // For 350 to 10, hue 355 passes the first wrapped test and 5 the second.
    const bool hue_ok = wraps ? (h >= q.hue_from || h <= q.hue_to) : (h >= q.hue_from && h <= q.hue_to);
    const bool in = hue_ok & (s >= q.sat_min) & (s <= q.sat_max) & (mx >= q.val_min) & (mx <= q.val_max);
    o[i] = uint8_t(uint8_t(in) ^ flip);
  }
}

}  // namespace

Histogram256 luma_histogram(const Frame& frame) {
  const Frame f = eight_bit(frame);
  const size_t w = f.width, h = f.height;
  const size_t rows = rows_per_chunk(w, 1 << 16);
  // A histogram per chunk lets tasks count without locks; the integer sums below do not depend on
  // how the rows were split.
  std::vector<std::array<uint32_t, 256>> parts(chunk_count(h, rows));
  if (w > 0) {
    parallel_chunks(h, rows, [&](size_t k, size_t y0, size_t y1) {
      auto& hist = parts[k];
      hist.fill(0);
      uint8_t* luma = scratch(w);
      for (size_t y = y0; y < y1; ++y) {
        const uint8_t* s = f.row(uint32_t(y)).data();
        if (f.format == PixelFormat::Rgba8)
          kernels::luma_rgba(s, w, luma);
        else
          kernels::luma_rgb(s, w, luma);
        for (size_t x = 0; x < w; ++x) ++hist[luma[x]];
      }
    });
  }
  Histogram256 total{};
  for (const auto& p : parts)
    for (size_t v = 0; v < 256; ++v) total[v] += p[v];
  return total;
}

// One pass over the running count finds both points. Four pixels at levels 10, 20, 30 and 40 with
// 25% clipped give c * n = 1, so black is 20 (count 2), and white is 30, where the count reaches
// 3.
LevelPoints auto_levels(const Histogram256& histogram, double clip_percent) {
  uint64_t count = 0;
  for (uint64_t c : histogram) count += c;
  const double c = clip_percent / 100.0;
  const double n = count == 0 ? 1.0 : double(count);
  LevelPoints p;
  bool black = false, white = false;
  uint64_t running = 0;
  for (size_t v = 0; v < 256; ++v) {
    running += histogram[v];
    const double s = double(running);
    if (!black && s > c * n) {
      p.black = uint8_t(v);
      black = true;
    }
    // With nothing clipped the count can equal n but not exceed it, so the equality case is what
    // finds the last occupied level.
    if (!white && (s > (1.0 - c) * n || (s >= (1.0 - c) * n && histogram[v] != 0))) {
      p.white = uint8_t(v);
      white = true;
    }
  }
  return p;
}

ByteTable levels_table(uint8_t black, uint8_t white, float gamma, bool invert) {
  // At least 1, so white at or below black gives a hard step: levels up to black map to 0 and
  // those above to 255.
  const int range = std::max(std::max<int>(white, black) - black, 1);
  const float e = 1.f / std::max(gamma, 0.01f);
  ByteTable t{};
  for (int v = 0; v < 256; ++v) {
    const float x = float(v - int(black)) / float(range);
    const float p = std::pow(std::clamp(x, 0.f, 1.f), e);
    t[size_t(v)] = round_u8(invert ? (1.f - p) * 255.f : p * 255.f);
  }
  return t;
}

Frame apply_table(const Frame& frame, const ByteTable& table) {
  const Frame f = eight_bit(frame);
  const size_t w = f.width, h = f.height, row = w * 3;
  // At least one byte is allocated even for an empty picture. Output rows are packed, 3 * width
  // bytes each.
  PixelBytes px(std::max<size_t>(row * h, 1));
  uint8_t* out = px.data();
  if (w > 0) {
    for_rows(w, h, [&](size_t y0, size_t y1) {
      uint8_t* tmp = scratch(row);
      for (size_t y = y0; y < y1; ++y) kernels::through_table(rgb_row(f, y, tmp), row, table.data(), out + y * row);
    });
  }
  return Frame::derive(frame, f.width, f.height, row, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

std::vector<uint8_t> hsv_range_mask(const Frame& frame, const HsvRange& range, bool invert) {
  const Frame f = eight_bit(frame);
  const size_t w = f.width, h = f.height;
  std::vector<uint8_t> mask(w * h);
  if (w == 0) return mask;
  const bool wraps = range.hue_from > range.hue_to;
  for_rows(w, h, [&](size_t y0, size_t y1) {
    uint8_t* tmp = scratch(w * 3);
    for (size_t y = y0; y < y1; ++y)
      hsv_in_range(rgb_row(f, y, tmp), w, range, wraps, invert ? 1 : 0, mask.data() + y * w);
  });
  return mask;
}

}  // namespace zorq::imaging
