#include "imaging/components.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/error.h"
#include "core/pool.h"
#include "imaging/pixel_math.h"
#include "imaging/plane_check.h"

namespace zorq::imaging {

using detail::kNeighbours4;
using detail::kNeighbours8;
using detail::require_plane;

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
  const size_t column = size_t(pw) - 1;
  size_t f = ((first / w + 1) << shift) + first % w + 1;
  todo[f] = 0;
  size_t filled = 0;
  size_t top = 0;
  // Every neighbour is written to the top of the stack and the top moves past the ones
  // still to visit, in table order; the last of those is popped at once.
  // Positions are framed ones; each is listed as its picture index when it is visited.
  for (;;) {
    if (filled == out.size()) throw Bug("connected_components: a fill outgrew its component");
    out[filled++] = ((f >> shift) - 1) * w + (f & column) - 1;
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

}  // namespace zorq::imaging
