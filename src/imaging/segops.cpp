#include "imaging/segops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/error.h"
#include "core/frame.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/clones.h"
#include "imaging/plane_check.h"

namespace zorq::imaging {
namespace {

// (dx, dy) in the fixed visiting order.
constexpr std::array<std::array<int, 2>, 8> kNeighbours8{
    {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
constexpr std::array<std::array<int, 2>, 4> kNeighbours4{{{0, -1}, {-1, 0}, {1, 0}, {0, 1}}};

using detail::require_plane;

size_t otsu_from_histogram(std::span<const uint64_t> hist, uint64_t n) {
  double total = 0.0;
  for (size_t t = 0; t < hist.size(); ++t) total += double(t) * double(hist[t]);
  const double nd = double(n);
  double best = -1.0;
  size_t level = 0;
  uint64_t w0 = 0;
  double s0 = 0.0;
  for (size_t t = 0; t < hist.size(); ++t) {
    w0 += hist[t];
    s0 += double(t) * double(hist[t]);
    if (w0 == 0 || n - w0 == 0) continue;
    const double w1 = nd - double(w0);
    const double d = s0 / double(w0) - (total - s0) / w1;
    const double measure = d * d * w1 * double(w0);
    if (measure > best) {
      best = measure;
      level = t;
    }
  }
  return level;
}

// Integral image with a row stride of width + 1 (float planes, whose sums depend on the
// order of the additions): row running sums on the pool, then the entry above added
// column strip by column strip. Each entry is (running sum of its row) + (entry above),
// the same additions in the same order as a plain row-by-row build.
template <class Sum, class Value>
std::vector<Sum> integral_image(const Value* values, size_t width, size_t height) {
  const size_t stride = width + 1;
  std::vector<Sum> table(stride * (height + 1), Sum{0});
  Sum* out = table.data();
  parallel_for(height, rows_per_chunk(width), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const Value* row = values + y * width;
      Sum* dst = out + (y + 1) * stride + 1;
      Sum run{0};
      for (size_t x = 0; x < width; ++x) {
        run += Sum(row[x]);
        dst[x] = run;
      }
    }
  });
  // Columns are independent top to bottom; strips of columns go to the pool.
  constexpr size_t kStrip = 512;
  parallel_for(width, kStrip, [&](size_t x0, size_t x1) {
    for (size_t y = 1; y < height; ++y) {
      const Sum* above = out + y * stride + 1;
      Sum* dst = out + (y + 1) * stride + 1;
      for (size_t x = x0; x < x1; ++x) dst[x] = dst[x] + above[x];
    }
  });
  return table;
}

template <class Sum, class Value>
std::vector<uint8_t> adaptive_integral(const Value* values, size_t width, size_t height, uint32_t block,
                                       double offset) {
  if (width == 0 || height == 0) return {};
  const std::vector<Sum> table = integral_image<Sum>(values, width, height);
  const Sum* integral = table.data();
  const size_t stride = width + 1;
  const size_t half = block / 2;
  std::vector<uint8_t> result(width * height);
  uint8_t* out = result.data();
  parallel_for(height, rows_per_chunk(width), [&](size_t ya, size_t yb) {
    for (size_t y = ya; y < yb; ++y) {
      const size_t y0 = y > half ? y - half : 0;
      const size_t y1 = std::min(y + half + 1, height);
      const Sum* top = integral + y0 * stride;
      const Sum* bottom = integral + y1 * stride;
      const Value* row = values + y * width;
      uint8_t* dst = out + y * width;
      const size_t rows = y1 - y0;
      auto pixel = [&](size_t x, size_t x0, size_t x1) {
        const Sum sum = bottom[x1] + top[x0] - top[x1] - bottom[x0];
        const double mean = double(sum) / double((x1 - x0) * rows);
        dst[x] = double(row[x]) > mean - offset ? 1 : 0;
      };
      // Border columns have clipped windows; the interior has the full width 2*half+1.
      const size_t left = std::min(half, width);
      const size_t right_start = width > half ? std::max(width - half, left) : width;
      for (size_t x = 0; x < left; ++x) pixel(x, 0, std::min(x + half + 1, width));
      if (left < right_start) {
        const double area = double((2 * half + 1) * rows);
        for (size_t x = left; x < right_start; ++x) {
          const size_t x0 = x - half;
          const size_t x1 = x + half + 1;
          const Sum sum = bottom[x1] + top[x0] - top[x1] - bottom[x0];
          const double mean = double(sum) / area;
          dst[x] = double(row[x]) > mean - offset ? 1 : 0;
        }
      }
      for (size_t x = right_start; x < width; ++x) pixel(x, x - half, width);
    }
  });
  return result;
}

// out[x] = v[x] > (hi[x] - lo[x]) / area - offset, for windows of one area.
ZORQ_SIMD_CLONES void threshold_span(const uint8_t* __restrict v, const int32_t* hi, const int32_t* lo,
                                     uint8_t* __restrict out, size_t n, double area, double offset) {
  for (size_t x = 0; x < n; ++x) out[x] = double(v[x]) > double(hi[x] - lo[x]) / area - offset ? 1 : 0;
}
void threshold_span(const uint8_t* v, const int64_t* hi, const int64_t* lo, uint8_t* out, size_t n, double area,
                    double offset) {
  for (size_t x = 0; x < n; ++x) out[x] = double(v[x]) > double(hi[x] - lo[x]) / area - offset ? 1 : 0;
}

// The 8-bit adaptive threshold with exact integer window sums kept by sliding: per chunk
// of rows, column sums over the window rows move down one row at a time, and each row's
// prefix sums give the window sums. The sums equal the integral image's differences
// exactly, so the means and results are the same, with a few bytes per column of memory
// instead of an 8-byte table entry per pixel. Sum is a signed type wide enough for
// 255 * window area, which lets the conversions to double vectorise.
template <class Sum>
std::vector<uint8_t> adaptive_sliding(const uint8_t* values, size_t width, size_t height, uint32_t block,
                                      double offset) {
  if (width == 0 || height == 0) return {};
  const size_t half = block / 2;
  const size_t side = 2 * half + 1;
  std::vector<uint8_t> result(width * height);
  uint8_t* out = result.data();
  // Chunks of at least twice the window height keep the start-up sums a small share.
  const size_t chunk = std::max(rows_per_chunk(width), 2 * side);
  parallel_for(height, chunk, [&, width, height, half, offset](size_t ya, size_t yb) {
    const size_t w = width;
    std::vector<Sum> column(w, 0);
    std::vector<Sum> prefix(width + 1, 0);
    size_t r0 = ya > half ? ya - half : 0;
    size_t r1 = std::min(ya + half + 1, height);
    for (size_t r = r0; r < r1; ++r) {
      const uint8_t* row = values + r * width;
      for (size_t x = 0; x < width; ++x) column[x] += Sum(row[x]);
    }
    for (size_t y = ya; y < yb; ++y) {
      if (y > ya) {
        if (y + half < height) {
          const uint8_t* add = values + (y + half) * width;
          for (size_t x = 0; x < width; ++x) column[x] += Sum(add[x]);
          r1 = y + half + 1;
        }
        if (y > half) {
          const uint8_t* drop = values + (y - half - 1) * width;
          for (size_t x = 0; x < width; ++x) column[x] -= Sum(drop[x]);
          r0 = y - half;
        }
      }
      const Sum rows = Sum(r1 - r0);
      Sum run = 0;
      for (size_t x = 0; x < width; ++x) {
        run += column[x];
        prefix[x + 1] = run;
      }
      const uint8_t* row = values + y * width;
      uint8_t* dst = out + y * width;
      auto pixel = [&](size_t x, size_t x0, size_t x1) {
        const double mean = double(prefix[x1] - prefix[x0]) / double(Sum(x1 - x0) * rows);
        dst[x] = double(row[x]) > mean - offset ? 1 : 0;
      };
      const size_t left = std::min(half, width);
      const size_t right_start = width > half ? std::max(width - half, left) : width;
      for (size_t x = 0; x < left; ++x) pixel(x, 0, std::min(x + half + 1, width));
      if (left < right_start) {
        // x runs over left .. right_start - 1; the window is x - half .. x + half.
        const double area = double(Sum(2 * half + 1) * rows);
        threshold_span(row + left, prefix.data() + left + half + 1, prefix.data() + left - half, dst + left,
                       right_start - left, area, offset);
      }
      for (size_t x = right_start; x < width; ++x) pixel(x, x - half, width);
    }
  });
  return result;
}

}  // namespace

// ---- Thresholds ----

size_t otsu_level(std::span<const uint16_t> values, size_t bins) {
  if (values.empty()) return 0;
  if (bins == 0) throw Bug("otsu_level needs at least one bin");
  std::vector<uint64_t> hist(bins, 0);
  const size_t last = bins - 1;
  for (uint16_t v : values) ++hist[std::min<size_t>(v, last)];
  return otsu_from_histogram(hist, values.size());
}

uint8_t otsu_level_u8(std::span<const uint8_t> values) {
  if (values.empty()) return 0;
  // Counting is exact, so runs of the values are counted on the pool and added up.
  constexpr size_t kRun = size_t(1) << 16;
  const size_t n = values.size();
  std::vector<std::array<uint32_t, 256>> parts(chunk_count(n, kRun));
  const uint8_t* p = values.data();
  parallel_chunks(n, kRun, [&parts, p](size_t k, size_t b, size_t e) {
    // Four interleaved tables keep repeated values from stalling on one counter.
    std::array<std::array<uint32_t, 256>, 4> t{};
    size_t i = b;
    for (; i + 4 <= e; i += 4) {
      ++t[0][p[i]];
      ++t[1][p[i + 1]];
      ++t[2][p[i + 2]];
      ++t[3][p[i + 3]];
    }
    for (; i < e; ++i) ++t[0][p[i]];
    for (size_t v = 0; v < 256; ++v) parts[k][v] = t[0][v] + t[1][v] + t[2][v] + t[3][v];
  });
  std::array<uint64_t, 256> hist{};
  for (const auto& part : parts)
    for (size_t v = 0; v < 256; ++v) hist[v] += part[v];
  return static_cast<uint8_t>(otsu_from_histogram(hist, n));
}

std::vector<uint8_t> adaptive_threshold(const Gray& plane, uint32_t block, double offset) {
  require_plane(plane.pixels.size(), plane.width, plane.height, "adaptive_threshold");
  // 32-bit sums whenever 255 * window area fits; 64-bit ones for giant windows.
  const uint64_t side = uint64_t(block / 2) * 2 + 1;
  if (side <= 2048) return adaptive_sliding<int32_t>(plane.pixels.data(), plane.width, plane.height, block, offset);
  return adaptive_sliding<int64_t>(plane.pixels.data(), plane.width, plane.height, block, offset);
}

std::vector<uint8_t> adaptive_threshold_f32(std::span<const float> values, size_t width, size_t height,
                                            uint32_t block, double offset) {
  require_plane(values.size(), width, height, "adaptive_threshold_f32");
  return adaptive_integral<double>(values.data(), width, height, block, offset);
}

std::vector<uint8_t> hysteresis_mask(std::span<const float> values, size_t width, size_t height, float low,
                                     float high) {
  require_plane(values.size(), width, height, "hysteresis_mask");
  const size_t n = width * height;
  std::vector<uint8_t> out(n, 0);
  std::vector<size_t> stack;
  for (size_t i = 0; i < n; ++i) {
    if (!(values[i] >= high)) continue;
    out[i] = 1;
    stack.push_back(i);
    // Seeds are taken in pixel order; each one's fill finishes before the next seed.
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      const size_t px = p % width;
      const size_t py = p / width;
      for (const auto& [dx, dy] : kNeighbours8) {
        if ((dx < 0 && px == 0) || (dx > 0 && px + 1 == width) || (dy < 0 && py == 0) ||
            (dy > 0 && py + 1 == height))
          continue;
        const size_t q = (py + dy) * width + (px + dx);
        if (out[q] == 0 && values[q] >= low) {
          out[q] = 1;
          stack.push_back(q);
        }
      }
    }
  }
  return out;
}

// ---- Region analysis ----

namespace {

// Connected components in two stages with the same result as one depth-first fill after
// another in scan order:
// 1. Runs of the pixels equal to `value` are found row by row on the pool and joined
//    across rows (union-find, each set keeping its earliest run), which gives every
//    component, its first pixel and its size, in the order of first pixels.
// 2. Each component is then filled depth-first from its first pixel, exactly as the
//    sequential fill would: a fill only ever meets pixels of its own component, so the
//    fills of different components are independent and run on the pool, each writing
//    its own list.

struct Run {
  size_t y, x0, x1;  // pixels x0 .. x1 - 1 of row y
};

// Bit i of the result: byte i of p (i < n <= 64) is nonzero (`value` true) or zero (false).
// With `marks`, byte i there becomes that bit too.
uint64_t value_bits(const uint8_t* p, size_t n, bool value, uint8_t* marks) {
  uint64_t bits = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (; i + 16 <= n; i += 16) {
    const __m128i is_zero = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero);
    const unsigned zeros = unsigned(_mm_movemask_epi8(is_zero));
    bits |= uint64_t(value ? ~zeros & 0xFFFFu : zeros) << i;
    if (marks) {
      const __m128i m = value ? _mm_andnot_si128(is_zero, one) : _mm_and_si128(is_zero, one);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(marks + i), m);
    }
  }
#endif
  for (; i < n; ++i) {
    const bool b = (p[i] != 0) == value;
    bits |= uint64_t(b) << i;
    if (marks) marks[i] = uint8_t(b);
  }
  return bits;
}

// Row stride of the framed plane: a power of two of at least w + 2 bytes, so that a
// position's row and column are a shift and a mask away.
unsigned framed_shift(size_t w) {
  unsigned shift = 0;
  while ((size_t(1) << shift) < w + 2) ++shift;
  return shift;
}

// Lists the runs of the pixels equal to `value` in scan order. With `todo`, also marks those
// pixels with 1 in it (framed: pixel (x, y) at row y + 1, column x + 1, clear bytes around
// the picture).
std::vector<Run> find_runs(const Mask& mask, bool value, PixelBytes* todo) {
  const size_t w = mask.width;
  const size_t h = mask.height;
  const size_t pw = size_t(1) << framed_shift(w);
  if (todo) {
    // Left uninitialised: the rows write every byte of theirs, frame included, on the
    // pool; only the rows above and below the picture are cleared here.
    todo->resize(pw * (h + 2));
    std::memset(todo->data(), 0, pw);
    std::memset(todo->data() + (h + 1) * pw, 0, pw);
  }
  uint8_t* marks = todo ? todo->data() : nullptr;
  const size_t rows = rows_per_chunk(w);
  std::vector<std::vector<Run>> parts(chunk_count(h, rows));
  parallel_chunks(h, rows, [&, w, pw, value, marks](size_t k, size_t y0, size_t y1) {
    std::vector<Run>& runs = parts[k];
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* src = mask.pixels.data() + y * w;
      if (marks) {
        uint8_t* framed = marks + (y + 1) * pw;
        framed[0] = 0;
        std::memset(framed + 1 + w, 0, pw - 1 - w);
      }
      bool open = false;
      size_t start = 0;
      for (size_t x0 = 0; x0 < w; x0 += 64) {
        const size_t n = std::min<size_t>(64, w - x0);
        const uint64_t bits = value_bits(src + x0, n, value, marks ? marks + (y + 1) * pw + 1 + x0 : nullptr);
        // Run edges: where a bit differs from the one before it.
        uint64_t edges = bits ^ ((bits << 1) | (open ? 1 : 0));
        while (edges) {
          const size_t i = size_t(__builtin_ctzll(edges));
          edges &= edges - 1;
          if (!open)
            start = x0 + i;
          else
            runs.push_back({y, start, x0 + i});
          open = !open;
        }
        if (n < 64 && open) {  // a run reaching the end of the row
          runs.push_back({y, start, w});
          open = false;
        }
      }
      if (open) runs.push_back({y, start, w});
    }
  });
  std::vector<Run> runs;
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  runs.reserve(total);
  for (const auto& part : parts) runs.insert(runs.end(), part.begin(), part.end());
  return runs;
}

struct ComponentStart {
  size_t first;  // index of the first pixel
  size_t size;
};

// The component of every run, numbered in the order of the components' first pixels.
struct RunLabels {
  std::vector<size_t> of_run;
  size_t count = 0;
};

// Joins runs of neighbouring rows that touch (8-connected: also diagonally).
RunLabels label_runs(const std::vector<Run>& runs, bool eight) {
  std::vector<size_t> parent(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) parent[i] = i;
  auto find = [&](size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  // Each set's root is its earliest run, so the root holds the component's first pixel.
  auto join = [&](size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b)
      parent[b] = a;
    else
      parent[a] = b;
  };
  const ptrdiff_t reach = eight ? 1 : 0;  // how far a run reaches sideways into the next row
  size_t prev = 0;                       // first run of the previous row
  size_t cur = 0;                        // first run of the current row
  while (cur < runs.size()) {
    const size_t y = runs[cur].y;
    size_t next = cur;
    while (next < runs.size() && runs[next].y == y) ++next;
    if (prev < cur && runs[prev].y + 1 == y) {
      size_t i = prev;
      size_t j = cur;
      while (i < cur && j < next) {
        const Run& a = runs[i];
        const Run& b = runs[j];
        if (ptrdiff_t(a.x0) < ptrdiff_t(b.x1) + reach && ptrdiff_t(b.x0) < ptrdiff_t(a.x1) + reach) join(i, j);
        if (a.x1 < b.x1)
          ++i;
        else
          ++j;
      }
    }
    prev = cur;
    cur = next;
  }
  // Roots come before the runs they hold, so one pass numbers them in order.
  RunLabels labels;
  labels.of_run.resize(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const size_t root = find(i);
    labels.of_run[i] = root == i ? labels.count++ : labels.of_run[root];
  }
  return labels;
}

// The components in the order of their first pixels.
std::vector<ComponentStart> join_runs(const std::vector<Run>& runs, size_t w, bool eight) {
  const RunLabels labels = label_runs(runs, eight);
  std::vector<ComponentStart> starts(labels.count, ComponentStart{0, 0});
  for (size_t i = 0; i < runs.size(); ++i) {
    ComponentStart& s = starts[labels.of_run[i]];
    if (s.size == 0) s.first = runs[i].y * w + runs[i].x0;
    s.size += runs[i].x1 - runs[i].x0;
  }
  return starts;
}

// Sets every run of the components `pick` chooses (by size and border contact) to `to`;
// returns how many components were chosen. Sizes and contacts come from the runs alone,
// so no component is ever listed pixel by pixel.
template <class Pick>
size_t rewrite_components(Mask& mask, bool value, uint8_t to, Pick&& pick) {
  const size_t w = mask.width;
  const size_t h = mask.height;
  if (w == 0 || h == 0) return 0;
  const std::vector<Run> runs = find_runs(mask, value, nullptr);
  const RunLabels labels = label_runs(runs, value);
  std::vector<size_t> area(labels.count, 0);
  std::vector<uint8_t> border(labels.count, 0);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    const size_t c = labels.of_run[i];
    area[c] += r.x1 - r.x0;
    if (r.y == 0 || r.y + 1 == h || r.x0 == 0 || r.x1 == w) border[c] = 1;
  }
  std::vector<uint8_t> chosen(labels.count, 0);
  size_t count = 0;
  for (size_t c = 0; c < labels.count; ++c) {
    chosen[c] = pick(area[c], border[c] != 0) ? 1 : 0;
    count += chosen[c];
  }
  if (count == 0) return 0;
  // Runs are in row order, so rows split into chunks write disjoint runs.
  std::vector<size_t> row_start(h + 1, runs.size());
  for (size_t i = runs.size(); i-- > 0;) row_start[runs[i].y] = i;
  for (size_t y = h; y-- > 0;) row_start[y] = std::min(row_start[y], row_start[y + 1]);
  parallel_for(h, rows_per_chunk(w), [&, w, to](size_t y0, size_t y1) {
    for (size_t i = row_start[y0]; i < row_start[y1]; ++i) {
      const Run& r = runs[i];
      if (chosen[labels.of_run[i]]) std::memset(mask.pixels.data() + r.y * w + r.x0, to, r.x1 - r.x0);
    }
  });
  return count;
}

constexpr const std::array<std::array<int, 2>, 8>& neighbour_table(std::integral_constant<size_t, 8>) {
  return kNeighbours8;
}
constexpr const std::array<std::array<int, 2>, 4>& neighbour_table(std::integral_constant<size_t, 4>) {
  return kNeighbours4;
}

// The depth-first fill of one component into `out` (sized to the component), clearing
// its pixels in `todo`. Index holds any framed position.
template <size_t N, class Index>
void fill_component(uint8_t* todo, size_t w, size_t first, std::vector<Index>& stack, Component& out) {
  constexpr const auto& table = neighbour_table(std::integral_constant<size_t, N>{});
  const unsigned shift = framed_shift(w);
  const ptrdiff_t pw = ptrdiff_t(1) << shift;
  size_t f = ((first / w + 1) << shift) + first % w + 1;
  todo[f] = 0;
  size_t filled = 0;
  size_t top = 0;
  // Every neighbour is written to the top of the stack and the top moves past the ones
  // still to visit, in table order; the last of those is popped at once.
  // Positions are framed ones until the fill ends.
  for (;;) {
    if (filled == out.size()) throw Bug("connected_components: a fill outgrew its component");
    out[filled++] = f;
    if (stack.size() - top < N) stack.resize(std::max<size_t>(2 * stack.size(), 64));
    Index* slots = stack.data() + top;
    size_t pushed = 0;
    Index last = 0;
    // A pushed pixel is cleared at once, without a branch. For a closed neighbour the
    // store goes to `spare`: that byte may border another component that a fill on
    // another thread is reading.
    uint8_t spare = 0;
#pragma GCC unroll 8
    for (size_t k = 0; k < N; ++k) {
      const Index q = Index(ptrdiff_t(f) + table[k][1] * pw + table[k][0]);
      const uint8_t open = todo[q];
      slots[pushed] = q;
      pushed += open;
      last = open ? q : last;
      *(open ? todo + q : &spare) = 0;
    }
    if (pushed != 0) {
      top += pushed - 1;
      f = last;
    } else if (top != 0) {
      f = stack[--top];
    } else {
      break;
    }
  }
  if (filled != out.size()) throw Bug("connected_components: a fill fell short of its component");
  const size_t mask = size_t(pw) - 1;
  for (size_t& q : out) q = ((q >> shift) - 1) * w + (q & mask) - 1;
}

template <size_t N, class Index>
void fill_all(uint8_t* todo, size_t w, const std::vector<ComponentStart>& starts,
              std::vector<Component>& components) {
  // Groups of consecutive components holding at least 4096 pixels (or one large one)
  // are the pool's tasks.
  std::vector<size_t> group_start{0};
  size_t pixels = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    pixels += starts[i].size;
    if (pixels >= 4096) {
      group_start.push_back(i + 1);
      pixels = 0;
    }
  }
  if (group_start.back() != starts.size()) group_start.push_back(starts.size());
  parallel_for(group_start.size() - 1, 1, [&, w](size_t g0, size_t g1) {
    std::vector<Index> stack(64);
    for (size_t g = g0; g < g1; ++g)
      for (size_t i = group_start[g]; i < group_start[g + 1]; ++i) {
        components[i].resize(starts[i].size);
        fill_component<N, Index>(todo, w, starts[i].first, stack, components[i]);
      }
  });
}


}  // namespace

std::vector<Component> connected_components(const Mask& mask, bool value) {
  require_plane(mask.pixels.size(), mask.width, mask.height, "connected_components");
  const size_t w = mask.width;
  const size_t h = mask.height;
  if (w == 0 || h == 0) return {};
  PixelBytes todo;
  const std::vector<Run> runs = find_runs(mask, value, &todo);
  const std::vector<ComponentStart> starts = join_runs(runs, w, value);
  std::vector<Component> components(starts.size());
  const bool narrow = todo.size() <= std::numeric_limits<uint32_t>::max();
  if (value) {
    if (narrow)
      fill_all<8, uint32_t>(todo.data(), w, starts, components);
    else
      fill_all<8, size_t>(todo.data(), w, starts, components);
  } else {
    if (narrow)
      fill_all<4, uint32_t>(todo.data(), w, starts, components);
    else
      fill_all<4, size_t>(todo.data(), w, starts, components);
  }
  return components;
}

unsigned crossing_number(const Mask& mask, size_t x, size_t y) {
  // N, NE, E, SE, S, SW, W, NW
  static constexpr std::array<std::array<int, 2>, 8> ring{
      {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}}};
  std::array<uint8_t, 8> v{};
  for (size_t k = 0; k < 8; ++k) {
    const ptrdiff_t nx = ptrdiff_t(x) + ring[k][0];
    const ptrdiff_t ny = ptrdiff_t(y) + ring[k][1];
    if (nx < 0 || ny < 0 || size_t(nx) >= mask.width || size_t(ny) >= mask.height) continue;
    v[k] = mask.pixels[size_t(ny) * mask.width + size_t(nx)] != 0;
  }
  unsigned n = 0;
  for (size_t k = 0; k < 8; ++k) n += (!v[k] && v[(k + 1) % 8]) ? 1 : 0;
  return n;
}

size_t fill_holes(Mask& mask, size_t max_area) {
  if (max_area == 0) return 0;
  require_plane(mask.pixels.size(), mask.width, mask.height, "fill_holes");
  return rewrite_components(mask, false, 1,
                            [max_area](size_t area, bool on_border) { return area < max_area && !on_border; });
}

size_t remove_specks(Mask& mask, size_t min_area) {
  require_plane(mask.pixels.size(), mask.width, mask.height, "remove_specks");
  return rewrite_components(mask, true, 0, [min_area](size_t area, bool) { return area < min_area; });
}

size_t prune_spurs(Mask& mask, size_t max_length) {
  require_plane(mask.pixels.size(), mask.width, mask.height, "prune_spurs");
  const size_t w = mask.width;
  const size_t h = mask.height;
  if (max_length < 2) return 0;
  std::vector<size_t> ends;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      if (mask.pixels[y * w + x] && crossing_number(mask, x, y) < 2) ends.push_back(y * w + x);

  // on_path[i] == walk number while pixel i is on that walk's path.
  std::vector<uint32_t> on_path(w * h, 0);
  uint32_t walk = 0;
  std::vector<size_t> path;
  struct Candidate {
    size_t x, y;
    int dx, dy;
  };
  std::vector<Candidate> next;
  size_t removed = 0;
  for (size_t e : ends) {
    if (!mask.pixels[e]) continue;
    if (++walk == 0) {  // wrapped: start the stamps afresh
      std::fill(on_path.begin(), on_path.end(), 0);
      walk = 1;
    }
    path.assign(1, e);
    on_path[e] = walk;
    size_t cx = e % w;
    size_t cy = e / w;
    while (path.size() < max_length) {
      next.clear();
      for (const auto& [dx, dy] : kNeighbours8) {
        const ptrdiff_t nx = ptrdiff_t(cx) + dx;
        const ptrdiff_t ny = ptrdiff_t(cy) + dy;
        if (nx < 0 || ny < 0 || size_t(nx) >= w || size_t(ny) >= h) continue;
        const size_t i = size_t(ny) * w + size_t(nx);
        if (mask.pixels[i] && on_path[i] != walk) next.push_back({size_t(nx), size_t(ny), dx, dy});
      }
      if (next.empty()) break;
      bool stop = false;
      for (const Candidate& c : next)
        if (crossing_number(mask, c.x, c.y) > 2) stop = true;
      for (size_t a = 0; a < next.size() && !stop; ++a)
        for (size_t b = a + 1; b < next.size(); ++b)
          if (std::abs(next[a].dx - next[b].dx) > 1 || std::abs(next[a].dy - next[b].dy) > 1) stop = true;
      if (stop) break;
      size_t pick = 0;
      for (size_t k = 0; k < next.size(); ++k)
        if (std::abs(next[k].dx) + std::abs(next[k].dy) == 1) {
          pick = k;
          break;
        }
      for (size_t k = 0; k < next.size(); ++k) {
        if (k == pick) continue;
        const size_t i = next[k].y * w + next[k].x;
        path.push_back(i);
        on_path[i] = walk;
      }
      cx = next[pick].x;
      cy = next[pick].y;
      path.push_back(cy * w + cx);
      on_path[cy * w + cx] = walk;
    }
    if (path.size() < max_length) {
      for (size_t i : path) mask.pixels[i] = 0;
      ++removed;
    }
  }
  return removed;
}

CellRegions cell_regions(const Mask& boundaries, size_t min_cell, size_t min_side,
                         std::optional<std::span<const uint8_t>> valid_area) {
  const size_t w = boundaries.width;
  const size_t h = boundaries.height;
  const size_t n = w * h;
  if (valid_area && valid_area->size() < n)
    throw Bug(fmt::format("cell_regions: valid area of {} bytes for a {}x{} mask", valid_area->size(), w, h));

  std::vector<Component> cells;
  for (Component& c : connected_components(boundaries, false))
    if (c.size() >= std::max<size_t>(min_cell, 1)) cells.push_back(std::move(c));

  CellRegions result;
  result.labels.assign(n, 0);
  uint32_t* labels = result.labels.data();
  std::vector<size_t> queue;
  queue.reserve(n);
  for (size_t k = 0; k < cells.size(); ++k)
    for (size_t i : cells[k]) {
      labels[i] = uint32_t(k + 1);
      queue.push_back(i);
    }
  for (size_t head = 0; head < queue.size(); ++head) {
    const size_t p = queue[head];
    const size_t px = p % w;
    const size_t py = p / w;
    for (const auto& [dx, dy] : kNeighbours4) {
      if ((dx < 0 && px == 0) || (dx > 0 && px + 1 == w) || (dy < 0 && py == 0) || (dy > 0 && py + 1 == h))
        continue;
      const size_t q = (py + dy) * w + (px + dx);
      if (labels[q] == 0) {
        labels[q] = labels[p];
        queue.push_back(q);
      }
    }
  }

  const size_t m = cells.size();
  std::vector<size_t> area(m, 0);
  std::vector<uint8_t> touches(m, 0);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const uint32_t l = labels[y * w + x];
      if (l == 0) continue;
      ++area[l - 1];
      if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) touches[l - 1] = 1;
    }

  std::unordered_map<uint64_t, size_t> contacts;
  auto contact = [&](uint32_t a, uint32_t b) {
    if (a == 0 || b == 0 || a == b) return;
    const uint64_t key = (uint64_t(std::min(a, b)) << 32) | std::max(a, b);
    ++contacts[key];
  };
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const uint32_t l = labels[y * w + x];
      if (x + 1 < w) contact(l, labels[y * w + x + 1]);
      if (y + 1 < h) contact(l, labels[(y + 1) * w + x]);
    }

  std::vector<size_t> sides(m, 0);
  std::vector<uint8_t> border_neighbour(m, 0);
  const size_t need = std::max<size_t>(min_side, 1);
  for (const auto& [key, count] : contacts) {
    if (count < need) continue;
    const size_t a = size_t(key >> 32) - 1;
    const size_t b = size_t(key & 0xffffffffu) - 1;
    ++sides[a];
    ++sides[b];
    if (touches[b]) border_neighbour[a] = 1;
    if (touches[a]) border_neighbour[b] = 1;
  }

  result.cells.resize(m);
  for (size_t k = 0; k < m; ++k) {
    CellRegion& cell = result.cells[k];
    const Component& own = cells[k];
    double sx = 0.0;
    double sy = 0.0;
    size_t valid = 0;
    for (size_t i : own) {
      sx += double(i % w);
      sy += double(i / w);
      if (valid_area && (*valid_area)[i] == 1) ++valid;
    }
    cell.centroid_x = sx / double(own.size());
    cell.centroid_y = sy / double(own.size());
    cell.area = area[k];
    cell.sides = sides[k];
    bool inside = true;
    if (valid_area) {
      inside = double(valid) / double(own.size()) >= 0.9;
      const size_t cx = std::min(round_saturate<size_t>(cell.centroid_x), w - 1);
      const size_t cy = std::min(round_saturate<size_t>(cell.centroid_y), h - 1);
      cell.counted = (*valid_area)[cy * w + cx] == 1;
    } else {
      cell.counted = !touches[k];
    }
    cell.complete = inside && !touches[k] && !border_neighbour[k];
  }
  return result;
}

}  // namespace zorq::imaging
