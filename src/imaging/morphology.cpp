#include "imaging/morphology.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/row_kernels.h"
#include "imaging/simd_clones.h"
#include "imaging/thinning.h"

namespace zorq::imaging {
namespace {

ZORQ_SIMD_CLONES void min_into(uint8_t* __restrict o, const uint8_t* __restrict s, size_t n) {
  for (size_t i = 0; i < n; ++i) o[i] = s[i] < o[i] ? s[i] : o[i];
}
ZORQ_SIMD_CLONES void max_into(uint8_t* __restrict o, const uint8_t* __restrict s, size_t n) {
  for (size_t i = 0; i < n; ++i) o[i] = s[i] > o[i] ? s[i] : o[i];
}
ZORQ_SIMD_CLONES void min_of(uint8_t* __restrict o, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) o[i] = a[i] < b[i] ? a[i] : b[i];
}
ZORQ_SIMD_CLONES void max_of(uint8_t* __restrict o, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) o[i] = a[i] > b[i] ? a[i] : b[i];
}
ZORQ_SIMD_CLONES void min_of3(uint8_t* __restrict o, const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t m = a[i] < b[i] ? a[i] : b[i];
    o[i] = c[i] < m ? c[i] : m;
  }
}
ZORQ_SIMD_CLONES void max_of3(uint8_t* __restrict o, const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t m = a[i] > b[i] ? a[i] : b[i];
    o[i] = c[i] > m ? c[i] : m;
  }
}
ZORQ_SIMD_CLONES void min_into2(uint8_t* __restrict o, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t m = a[i] < b[i] ? a[i] : b[i];
    o[i] = m < o[i] ? m : o[i];
  }
}
ZORQ_SIMD_CLONES void max_into2(uint8_t* __restrict o, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t m = a[i] > b[i] ? a[i] : b[i];
    o[i] = m > o[i] ? m : o[i];
  }
}
// Per-channel a - b, 0 where b is larger, alpha 255; n pixels.
ZORQ_SIMD_CLONES void difference_row(uint8_t* __restrict o, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < 4 * n; ++i) o[i] = a[i] >= b[i] ? uint8_t(a[i] - b[i]) : 0;
  for (size_t x = 0; x < n; ++x) {
    uint32_t v;
    std::memcpy(&v, o + 4 * x, 4);
    v |= 0xFF000000u;
    std::memcpy(o + 4 * x, &v, 4);
  }
}
// Alpha is set by OR-ing the fourth byte of a little-endian 32-bit word.
static_assert(std::endian::native == std::endian::little);

ZORQ_SIMD_CLONES void rgba_opaque_row(uint8_t* __restrict o, const uint8_t* __restrict s, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    uint32_t v;
    std::memcpy(&v, s + 4 * x, 4);
    v |= 0xFF000000u;
    std::memcpy(o + 4 * x, &v, 4);
  }
}
ZORQ_SIMD_CLONES void set_opaque(uint8_t* row, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    v |= 0xFF000000u;
    std::memcpy(row + 4 * x, &v, 4);
  }
}

template <bool Erode>
struct Extreme {
  static constexpr uint8_t neutral = Erode ? 255 : 0;
  static void into(uint8_t* o, const uint8_t* s, size_t n) { Erode ? min_into(o, s, n) : max_into(o, s, n); }
  static void of(uint8_t* o, const uint8_t* a, const uint8_t* b, size_t n) {
    Erode ? min_of(o, a, b, n) : max_of(o, a, b, n);
  }
  static void into2(uint8_t* o, const uint8_t* a, const uint8_t* b, size_t n) {
    Erode ? min_into2(o, a, b, n) : max_into2(o, a, b, n);
  }
  static void of3(uint8_t* o, const uint8_t* a, const uint8_t* b, const uint8_t* c, size_t n) {
    Erode ? min_of3(o, a, b, c, n) : max_of3(o, a, b, c, n);
  }
};

// Rows of the working picture A: either packed RGBA rows in memory, or the rows of an
// Rgb8/Rgba8 frame turned into RGBA on the fly. Alpha always reads as 255: results set
// it to 255 anyway, and the extremes then never disturb it.
struct RowSource {
  const uint8_t* buffer = nullptr;
  const Frame* frame = nullptr;
  size_t width = 0;

  const uint8_t* row(size_t y, uint8_t* tmp) const {
    const uint8_t* s = stored(y);
    if (buffer) return s;
    if (frame->format == PixelFormat::Rgb8)
      kernels::rgb_to_rgba(s, width, tmp);
    else
      rgba_opaque_row(tmp, s, width);
    return tmp;
  }

  // Rows as stored, `px` bytes a pixel, for steps that treat every byte alike and widen
  // only their result. A frame's alpha is then as stored, not 255.
  size_t px() const { return frame && frame->format == PixelFormat::Rgb8 ? 3 : 4; }
  bool stored_alpha() const { return frame && frame->format == PixelFormat::Rgba8; }
  const uint8_t* stored(size_t y) const { return buffer ? buffer + y * 4 * width : frame->row(uint32_t(y)).data(); }
  // Rows are read one after another with much work between them, which the hardware's
  // stream detection misses.
  void prefetch(size_t y) const {
    const uint8_t* p = stored(y);
    for (size_t i = 0, n = px() * width; i < n; i += 64) __builtin_prefetch(p + i);
  }
};

// Scratch bytes for one chunk of work, kept per thread and reused: chunks never nest.
uint8_t* chunk_scratch(size_t n) {
  thread_local std::unique_ptr<uint8_t[]> block;
  thread_local size_t size = 0;
  if (size < n) {
    block.reset(new uint8_t[n]);
    size = n;
  }
  return block.get();
}

// Bytes a chunk needs for row_window with half-width h on rows of w pixels.
size_t window_scratch(size_t w, size_t h) { return h > 2 ? 2 * 4 * (w + 2 * h) : 0; }

// The window extreme over dx in [-h, h] of the row s (w pixels of px bytes) into `win`;
// source pixels outside the row never take part. Narrow windows use shifted copies; wider
// ones pad the row with neutral pixels and double the window length pass by pass, so a
// row costs about log2(2h + 1) passes whatever h is. Both give the exact extreme.
template <bool Erode>
void row_window(const uint8_t* s, size_t w, size_t h, uint8_t* win, uint8_t* scratch, size_t px = 4) {
  using X = Extreme<Erode>;
  const size_t rb = px * w;
  if (h == 0 || w == 1) {
    std::memcpy(win, s, rb);
    return;
  }
  if (h == 1) {
    X::of(win, s, s + px, px);
    if (w > 2) X::of3(win + px, s, s + px, s + 2 * px, rb - 2 * px);
    X::of(win + rb - px, s + rb - 2 * px, s + rb - px, px);
    return;
  }
  if (h == 2) {
    // dx = 0 and +1 in one pass, the last pixel alone, then dx = -1 and +-2.
    X::of(win, s, s + px, rb - px);
    std::memcpy(win + rb - px, s + rb - px, px);
    X::into(win + px, s, rb - px);
    if (w > 2) {
      X::into(win, s + 2 * px, rb - 2 * px);
      X::into(win + 2 * px, s, rb - 2 * px);
    }
    return;
  }
  const size_t len = w + 2 * h;
  uint8_t* a = scratch;
  uint8_t* b = scratch + px * len;
  // The first doubling straight from the row: padded pixel j is row pixel j - h.
  std::memset(a, X::neutral, px * (h - 1));
  std::memcpy(a + px * (h - 1), s, px);
  X::of(a + px * h, s, s + px, rb - px);
  std::memcpy(a + px * (h + w - 1), s + rb - px, px);
  std::memset(a + px * (h + w), X::neutral, px * (h - 1));
  const size_t n = 2 * h + 1;
  size_t k = 2;  // a[j] holds the extreme of padded pixels j .. j + k - 1
  for (; 2 * k <= n; k *= 2) {
    X::of(b, a, a + px * k, px * (len - 2 * k + 1));
    std::swap(a, b);
  }
  X::of(win, a, a + px * (n - k), rb);
}

// One step over a general row list: each output row combines the window extremes of
// its source rows, entry by entry.
template <bool Erode>
void step_rows(const RowSource& src, uint8_t* out_buffer, size_t w, size_t h, const KernelRowList& rows,
               bool fix_alpha) {
  using X = Extreme<Erode>;
  const size_t rb = 4 * w;
  size_t widest = 0;
  for (const KernelRow& k : rows) widest = std::max(widest, size_t(std::max(k.half, 0)));
  parallel_for(h, rows_per_chunk(w), [&, rb, w, h, widest, fix_alpha](size_t y0, size_t y1) {
    uint8_t* tmp = chunk_scratch(2 * rb + window_scratch(w, widest));
    uint8_t* win = tmp + rb;
    uint8_t* scratch = win + rb;
    for (size_t y = y0; y < y1; ++y) {
      uint8_t* out = out_buffer + y * rb;
      bool first = true;
      for (const KernelRow& k : rows) {
        const ptrdiff_t sy = ptrdiff_t(y) + k.dy;
        if (sy < 0 || sy >= ptrdiff_t(h)) continue;
        const uint8_t* s = src.row(size_t(sy), tmp);
        const size_t half = size_t(std::max(k.half, 0));
        if (first) {
          row_window<Erode>(s, w, half, out, scratch);
          first = false;
        } else if (half == 0) {
          X::into(out, s, rb);
        } else {
          row_window<Erode>(s, w, half, win, scratch);
          X::into(out, win, rb);
        }
      }
      if (first) std::memset(out, X::neutral, rb);
      if (first || fix_alpha) set_opaque(out, w);
    }
  });
}

// Window pyramids: for a padded source row (R neutral pixels each side, R the widest
// half-width of the list), level l holds at j the extreme of padded pixels
// j .. j + 2^l - 1. The window of half-width h around x is then the extreme of two
// entries of level l = floor(log2(2h + 1)), so each list entry costs one pass per output
// row, and each source row's levels are built once per chunk.
struct PyramidShape {
  size_t span = 0;         // source rows one output row reads (dy range)
  size_t widest = 0;       // R
  size_t levels = 0;       // 0 .. levels - 1
  size_t level_bytes = 0;  // 4 * (w + 2R)
  size_t bytes() const { return span * levels * level_bytes; }
};

size_t level_of(size_t half) {
  size_t l = 0;
  while ((size_t(2) << l) <= 2 * half + 1) ++l;
  return l;
}

PyramidShape pyramid_shape(const KernelRowList& rows, size_t w) {
  PyramidShape p;
  if (rows.empty()) return p;
  ptrdiff_t lo = rows[0].dy, hi = rows[0].dy;
  for (const KernelRow& k : rows) {
    lo = std::min<ptrdiff_t>(lo, k.dy);
    hi = std::max<ptrdiff_t>(hi, k.dy);
    p.widest = std::max(p.widest, size_t(std::max(k.half, 0)));
  }
  p.span = size_t(hi - lo) + 1;
  p.levels = level_of(p.widest) + 1;
  p.level_bytes = 4 * (w + 2 * p.widest);
  return p;
}

// Above this many bytes of pyramids per worker, lists fall back to per-entry windows.
constexpr size_t kPyramidBudget = size_t(4) << 20;

bool pyramid_fits(const KernelRowList& rows, size_t w) {
  const PyramidShape p = pyramid_shape(rows, w);
  return !rows.empty() && p.bytes() <= kPyramidBudget;
}

template <bool Erode>
void step_rows_pyramid(const RowSource& src, uint8_t* out_buffer, size_t w, size_t h, const KernelRowList& rows,
                       bool fix_alpha) {
  using X = Extreme<Erode>;
  const size_t rb = 4 * w;
  const PyramidShape shape = pyramid_shape(rows, w);
  const size_t chunk = std::max(rows_per_chunk(w), 2 * shape.span);
  parallel_for(h, chunk, [&, rb, w, h, fix_alpha](size_t y0, size_t y1) {
    const size_t span = shape.span;
    const size_t R = shape.widest;
    const size_t lb = shape.level_bytes;
    const size_t len = w + 2 * R;
    uint8_t* ring = chunk_scratch(shape.bytes() + rb);
    uint8_t* tmp = ring + shape.bytes();
    // Per ring slot: the source row it holds and how many of its levels are built.
    std::vector<size_t> slot_row(span, SIZE_MAX);
    std::vector<size_t> slot_levels(span, 0);
    auto level = [&](size_t sy, size_t l) -> const uint8_t* {
      const size_t slot = sy % span;
      uint8_t* base = ring + slot * shape.levels * lb;
      if (slot_row[slot] != sy) {
        slot_row[slot] = sy;
        std::memset(base, X::neutral, 4 * R);
        std::memcpy(base + 4 * R, src.row(sy, tmp), rb);
        std::memset(base + 4 * (R + w), X::neutral, 4 * R);
        slot_levels[slot] = 1;
      }
      for (size_t& built = slot_levels[slot]; built <= l; ++built) {
        const size_t k = size_t(1) << (built - 1);  // previous level's window length
        X::of(base + built * lb, base + (built - 1) * lb, base + (built - 1) * lb + 4 * k, 4 * (len - 2 * k + 1));
      }
      return base + l * lb;
    };
    for (size_t y = y0; y < y1; ++y) {
      uint8_t* out = out_buffer + y * rb;
      bool first = true;
      for (const KernelRow& k : rows) {
        const ptrdiff_t sy = ptrdiff_t(y) + k.dy;
        if (sy < 0 || sy >= ptrdiff_t(h)) continue;
        const size_t half = size_t(std::max(k.half, 0));
        const size_t l = level_of(half);
        const size_t P = size_t(1) << l;
        const uint8_t* lv = level(size_t(sy), l);
        const uint8_t* a = lv + 4 * (R - half);
        const uint8_t* b = lv + 4 * (R + half + 1 - P);
        if (first) {
          X::of(out, a, b, rb);
          first = false;
        } else {
          X::into2(out, a, b, rb);
        }
      }
      if (first) std::memset(out, X::neutral, rb);
      if (first || fix_alpha) set_opaque(out, w);
    }
  });
}

// One step of the square of radius r: the horizontal segment then the vertical one,
// fused per chunk of rows. The chunk's source rows (with r rows of margin, neutral
// outside the picture) get their horizontal extremes; the vertical window is then
// formed by doubling over those rows. Every byte is treated alike, so the work runs on
// the rows as stored and only the result is widened to RGBA.
template <bool Erode>
void step_square(const RowSource& src, uint8_t* out_buffer, size_t w, size_t h, size_t r, bool fix_alpha) {
  using X = Extreme<Erode>;
  const size_t px = src.px();
  const size_t sb = px * w;  // bytes of a working row
  const size_t rb = 4 * w;
  const bool opaque = fix_alpha || src.stored_alpha();
  const size_t n = 2 * r + 1;
  size_t top = 1;
  while (2 * top <= n) top *= 2;
  // At least 16 rows a chunk, and 4r, so the 2r margin rows stay a small share.
  const size_t chunk = std::max({rows_per_chunk(w), 4 * r, size_t(16)});
  // Columns a strip: whole pixels of 3 and of 4 bytes.
  constexpr size_t kStrip = 1020;
  parallel_for(h, chunk, [&, sb, rb, px, w, h, r, n, top, opaque](size_t y0, size_t y1) {
    const size_t count = (y1 - y0) + 2 * r;
    // Radius 1 keeps a ring of three rows; wider radii hold all the chunk's rows.
    const size_t held = n == 3 ? 3 : count;
    uint8_t* rows = chunk_scratch(held * sb + sb + window_scratch(w, r));
    uint8_t* line = rows + held * sb;
    uint8_t* scratch = line + sb;
    auto source_row = [&](size_t j, uint8_t* dst) {
      const ptrdiff_t sy = ptrdiff_t(y0 + j) - ptrdiff_t(r);
      if (sy < 0 || sy >= ptrdiff_t(h)) {
        std::memset(dst, X::neutral, sb);
        return;
      }
      if (sy + 1 < ptrdiff_t(h)) src.prefetch(size_t(sy) + 1);
      row_window<Erode>(src.stored(size_t(sy)), w, r, dst, scratch, px);
    };
    // Bytes b0 .. b0 + len of output row y: `extreme` writes them, widened after from RGB.
    auto emit = [&](size_t y, size_t b0, size_t len, auto&& extreme) {
      extreme(px == 4 ? out_buffer + y * rb + b0 : line);
      if (px == 3) kernels::rgb_to_rgba(line, len / 3, out_buffer + y * rb + b0 / 3 * 4);
    };
    if (n == 3) {
      // Each output row as soon as its last source row is in: all of it stays in L1.
      for (size_t j = 0; j < count; ++j) {
        source_row(j, rows + (j % 3) * sb);
        if (j < 2) continue;
        emit(y0 + j - 2, 0, sb, [&](uint8_t* o) {
          X::of3(o, rows + ((j - 2) % 3) * sb, rows + ((j - 1) % 3) * sb, rows + (j % 3) * sb, sb);
        });
      }
    } else {
      for (size_t j = 0; j < count; ++j) source_row(j, rows + j * sb);
      // Vertical doubling, one strip of columns at a time so that a strip of all the
      // chunk's rows stays in the fast caches. Row j ascending: row j + k still holds the
      // shorter window when row j reads it.
      for (size_t b0 = 0; b0 < sb; b0 += kStrip) {
        const size_t len = std::min(kStrip, sb - b0);
        for (size_t k = 1; 2 * k <= n; k *= 2)
          for (size_t j = 0; j + 2 * k <= count; ++j) X::into(rows + j * sb + b0, rows + (j + k) * sb + b0, len);
        for (size_t y = y0; y < y1; ++y) {
          const uint8_t* a = rows + (y - y0) * sb + b0;
          emit(y, b0, len, [&](uint8_t* o) { X::of(o, a, a + (n - top) * sb, len); });
        }
      }
    }
    if (opaque && px == 4)
      for (size_t y = y0; y < y1; ++y) set_opaque(out_buffer + y * rb, w);
  });
}

constexpr size_t kFusedSquareLimit = 32;

// The radius when the lists are the square's two segments (as kernel_rows builds them)
// and narrow enough to fuse them, else -1.
int64_t fused_square_radius(std::span<const KernelRowList> kernel) {
  if (kernel.size() != 2 || kernel[0].size() != 1 || kernel[0][0].dy != 0 || kernel[0][0].half < 0) return -1;
  const int64_t r = kernel[0][0].half;
  // A wide square would need too many margin rows per chunk: its two segments then run
  // as separate steps.
  if (r > int64_t(kFusedSquareLimit)) return -1;
  const KernelRowList& v = kernel[1];
  if (v.size() != size_t(2 * r + 1)) return -1;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].dy != int64_t(i) - r || v[i].half != 0) return -1;
  return r;
}

// `count` steps over the kernel from `source`; the last step writes `out`. `stop` is asked
// before each step.
template <bool Erode>
void run_steps(RowSource source, bool fix_alpha, size_t w, size_t h, std::span<const KernelRowList> kernel,
               uint32_t count, uint8_t* out, const StopCheck& stop) {
  const int64_t square = fused_square_radius(kernel);
  const size_t per_count = square >= 0 ? 1 : kernel.size();
  const size_t total = size_t(count) * per_count;
  std::array<std::unique_ptr<uint8_t[]>, 2> work;
  size_t done = 0;
  for (uint32_t c = 0; c < count; ++c)
    for (size_t l = 0; l < per_count; ++l) {
      stop.check();
      uint8_t* dst = out;
      if (done + 1 < total) {
        auto& b = work[done % 2];
        if (!b) b.reset(new uint8_t[4 * w * h]);
        dst = b.get();
      }
      if (square >= 0)
        step_square<Erode>(source, dst, w, h, size_t(square), fix_alpha);
      else if (pyramid_fits(kernel[l], w))
        step_rows_pyramid<Erode>(source, dst, w, h, kernel[l], fix_alpha);
      else
        step_rows<Erode>(source, dst, w, h, kernel[l], fix_alpha);
      source = RowSource{dst, nullptr, w};
      fix_alpha = false;
      ++done;
    }
}

void run_mode(MorphMode mode, const RowSource& source, bool fix_alpha, size_t w, size_t h,
              std::span<const KernelRowList> kernel, uint32_t count, uint8_t* out, const StopCheck& stop = {}) {
  if (mode == MorphMode::Erode)
    run_steps<true>(source, fix_alpha, w, h, kernel, count, out, stop);
  else
    run_steps<false>(source, fix_alpha, w, h, kernel, count, out, stop);
}

void difference(const RowSource& x, const RowSource& y, size_t w, size_t h, uint8_t* out) {
  const size_t rb = 4 * w;
  parallel_for(h, rows_per_chunk(w), [&, rb, w](size_t y0, size_t y1) {
    std::vector<uint8_t> tx(rb), ty(rb);
    for (size_t row = y0; row < y1; ++row)
      difference_row(out + row * rb, x.row(row, tx.data()), y.row(row, ty.data()), w);
  });
}

}  // namespace

int32_t kernel_row_extents(KernelShape shape, int32_t r, int32_t dy) {
  switch (shape) {
    case KernelShape::Ellipse: {
      const int64_t product = (int64_t(r) - dy) * (int64_t(r) + dy);
      return round_saturate<int32_t>(std::sqrt(double(product)));
    }
    case KernelShape::Square:
      return r;
    case KernelShape::Cross:
      return dy == 0 ? r : 0;
  }
  return 0;
}

std::vector<KernelRowList> kernel_rows(KernelShape shape, int32_t r) {
  r = std::max(r, 0);
  std::vector<KernelRowList> lists;
  if (shape == KernelShape::Square) {
    lists.push_back({KernelRow{0, r}});
    KernelRowList vertical;
    vertical.reserve(size_t(2 * int64_t(r) + 1));
    for (int32_t dy = -r; dy <= r; ++dy) vertical.push_back({dy, 0});
    lists.push_back(std::move(vertical));
    return lists;
  }
  KernelRowList rows;
  rows.reserve(size_t(2 * int64_t(r) + 1));
  for (int32_t dy = -r; dy <= r; ++dy) rows.push_back({dy, kernel_row_extents(shape, r, dy)});
  lists.push_back(std::move(rows));
  return lists;
}

RgbaBuffer morphology_pass(const RgbaBuffer& buffer, std::span<const KernelRowList> kernel, MorphMode mode,
                           uint32_t count) {
  const size_t w = buffer.width;
  const size_t h = buffer.height;
  if (buffer.pixels.size() != w * h * 4)
    throw Bug(fmt::format("morphology_pass: {} bytes for a {}x{} RGBA buffer", buffer.pixels.size(), w, h));
  if (count == 0 || kernel.empty() || w == 0 || h == 0) return buffer;
  RgbaBuffer out;
  out.width = buffer.width;
  out.height = buffer.height;
  out.pixels.resize(buffer.pixels.size());
  // The caller's alpha may be anything; the first step makes it 255.
  run_mode(mode, RowSource{buffer.pixels.data(), nullptr, w}, true, w, h, kernel, count, out.pixels.data());
  return out;
}

Frame morphology(const Frame& frame, MorphOp op, KernelShape shape, uint32_t size, uint32_t iterations,
                 const StopCheck& stop) {
  // 8-bit frames are read row by row as they are; other frames go through to_rgba.
  RgbaBuffer converted;
  RowSource a;
  bool fix_alpha = false;
  size_t w = frame.width;
  size_t h = frame.height;
  if ((frame.format == PixelFormat::Rgb8 || frame.format == PixelFormat::Rgba8) && w > 0 && h > 0) {
    a = RowSource{nullptr, &frame, w};
  } else {
    converted = to_rgba(frame);
    w = converted.width;
    h = converted.height;
    a = RowSource{converted.pixels.data(), nullptr, w};
    fix_alpha = true;
  }
  const size_t bytes = 4 * w * h;
  PixelBytes result(bytes);
  uint8_t* out = result.data();

  if (op == MorphOp::Thin) {
    std::vector<uint8_t> mask(w * h);
    parallel_for(h, rows_per_chunk(w), [&, w](size_t y0, size_t y1) {
      const size_t n = w;  // a local: the byte stores below cannot change it
      std::vector<uint8_t> tmp(4 * n);
      for (size_t y = y0; y < y1; ++y) {
        const uint8_t* p = a.row(y, tmp.data());
        uint8_t* m = mask.data() + y * n;
        for (size_t x = 0; x < n; ++x)
          m[x] = (299u * p[4 * x] + 587u * p[4 * x + 1] + 114u * p[4 * x + 2] + 500u) / 1000u >= 128u ? 1 : 0;
      }
    });
    thin_mask(mask, w, h, stop);
    const uint8_t* flags = mask.data();
    parallel_for(h, rows_per_chunk(w), [flags, out, w](size_t y0, size_t y1) {
      const uint8_t* m = flags;
      uint8_t* o = out;
      const size_t end = y1 * w;
      for (size_t i = y0 * w; i < end; ++i) {
        const uint8_t v = m[i] ? 255 : 0;
        o[4 * i] = o[4 * i + 1] = o[4 * i + 2] = v;
        o[4 * i + 3] = 255;
      }
    });
  } else {
    // Pixels outside the picture never take part, so any radius past the picture's
    // diagonal gives the same result as the diagonal: cap it to keep the lists small.
    const size_t r = std::min<size_t>(size / 2, w + h);
    const uint32_t k = std::max<uint32_t>(iterations, 1);
    const std::vector<KernelRowList> kernel = kernel_rows(shape, int32_t(r));
    // The per-entry fallback reads each source row many times: convert the frame once.
    std::unique_ptr<uint8_t[]> a_rows;
    if (shape != KernelShape::Square && !a.buffer && !pyramid_fits(kernel[0], w)) {
      a_rows.reset(new uint8_t[bytes]);
      parallel_for(h, rows_per_chunk(w), [&, w](size_t y0, size_t y1) {
        for (size_t y = y0; y < y1; ++y) {
          uint8_t* dst = a_rows.get() + 4 * w * y;
          const uint8_t* s = a.row(y, dst);
          if (s != dst) std::memcpy(dst, s, 4 * w);
        }
      });
      a = RowSource{a_rows.get(), nullptr, w};
    }
    auto run = [&](MorphMode mode, const RowSource& from, bool fix, uint8_t* to) {
      run_mode(mode, from, fix, w, h, kernel, k, to, stop);
    };
    auto scratch = [&] { return std::unique_ptr<uint8_t[]>(new uint8_t[bytes]); };
    auto rows_of = [&](const std::unique_ptr<uint8_t[]>& b) { return RowSource{b.get(), nullptr, w}; };
    // Opening (erode, dilate) or closing (dilate, erode) of the picture into `to`.
    auto twice = [&](MorphMode first, MorphMode second, uint8_t* to) {
      auto t = scratch();
      run(first, a, fix_alpha, t.get());
      run(second, rows_of(t), false, to);
    };
    switch (op) {
      case MorphOp::Erode: run(MorphMode::Erode, a, fix_alpha, out); break;
      case MorphOp::Dilate: run(MorphMode::Dilate, a, fix_alpha, out); break;
      case MorphOp::Open: twice(MorphMode::Erode, MorphMode::Dilate, out); break;
      case MorphOp::Close: twice(MorphMode::Dilate, MorphMode::Erode, out); break;
      case MorphOp::Gradient: {
        auto d = scratch();
        auto e = scratch();
        run(MorphMode::Dilate, a, fix_alpha, d.get());
        run(MorphMode::Erode, a, fix_alpha, e.get());
        difference(rows_of(d), rows_of(e), w, h, out);
        break;
      }
      case MorphOp::TopHat: {
        auto o = scratch();
        twice(MorphMode::Erode, MorphMode::Dilate, o.get());
        difference(a, rows_of(o), w, h, out);
        break;
      }
      case MorphOp::BlackHat: {
        auto c = scratch();
        twice(MorphMode::Dilate, MorphMode::Erode, c.get());
        difference(rows_of(c), a, w, h, out);
        break;
      }
      case MorphOp::Thin: break;
    }
  }
  return Frame::derive(frame, uint32_t(w), uint32_t(h), 4 * w, PixelFormat::Rgba8, own_pixels(std::move(result)));
}

}  // namespace zorq::imaging
