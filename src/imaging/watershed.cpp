#include "imaging/watershed.h"

#include <fmt/format.h>

#include <bit>

#include "core/error.h"
#include "imaging/plane_check.h"

namespace zorq::imaging {
namespace {

constexpr float kOutside = 8.5070587e37f;  // 2^126: pixels outside the mask never form minima
constexpr uint32_t kLastBasin = WATERSHED_LINE - 1;

bool is_basin(uint32_t label) { return label != 0 && label != WATERSHED_LINE; }

void check_mask(const std::optional<std::span<const uint8_t>>& mask, size_t n, const char* what) {
  if (mask && mask->size() != n) throw Bug(fmt::format("{}: mask of {} bytes for {} pixels", what, mask->size(), n));
}

// Maps a float's bits to an unsigned number that sorts like the float (IEEE total order).
uint32_t sort_key(float v) {
  const uint32_t b = std::bit_cast<uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// The flooding queue: yields the pixel with the smallest (key, insertion order). Every pixel
// enters at most once. Keys are bucketed by their top 16 bits (a two-level bitmap finds the
// lowest bucket); inside a bucket, one first-in first-out list per distinct key, kept in
// descending key order so the lowest sits at the back. Equal keys leave in insertion order,
// exactly as a heap ordered by (key, counter) would give them, at a fraction of the cost.
class FloodQueue {
 public:
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;

  FloodQueue() : buckets_(65536), words_(1024, 0) {}

  void reserve(size_t pixels) { nodes_.reserve(pixels); }
  bool empty() const { return size_ == 0; }

  void push(uint32_t key, uint32_t pixel) {
    const uint32_t top = key >> 16;
    const uint16_t low = uint16_t(key & 0xFFFF);
    // Nodes are appended in push order, so walking a list reads memory mostly forwards.
    const uint32_t node = uint32_t(nodes_.size());
    nodes_.push_back({pixel, kEnd});
    std::vector<List>& b = buckets_[top];
    size_t at = b.size();
    while (at > 0 && b[at - 1].low < low) --at;  // lists sorted by descending low part
    if (at > 0 && b[at - 1].low == low) {
      List& l = b[at - 1];
      nodes_[l.tail].next = node;
      l.tail = node;
    } else {
      b.insert(b.begin() + ptrdiff_t(at), List{low, node, node});
      if (b.size() == 1) mark(top);
      if (top < low_) low_ = top;
    }
    ++size_;
  }

  // Takes the front pixel; `ahead` gets the pixel behind it in the same list (or kEnd),
  // which leaves soon.
  uint32_t pop(uint32_t& ahead) {
    const uint32_t top = lowest();
    std::vector<List>& b = buckets_[top];
    List& l = b.back();
    const Node& n = nodes_[l.head];
    ahead = kEnd;
    if (l.head == l.tail) {
      b.pop_back();
      if (b.empty()) unmark(top);
    } else {
      l.head = n.next;
      ahead = nodes_[n.next].pixel;
    }
    --size_;
    return n.pixel;
  }

 private:
  struct Node {
    uint32_t pixel, next;
  };
  struct List {
    uint16_t low;
    uint32_t head, tail;  // nodes
  };

  void mark(uint32_t top) {
    words_[top >> 6] |= uint64_t(1) << (top & 63);
    summary_[top >> 12] |= uint64_t(1) << ((top >> 6) & 63);
  }
  void unmark(uint32_t top) {
    uint64_t& word = words_[top >> 6];
    word &= ~(uint64_t(1) << (top & 63));
    if (word == 0) summary_[top >> 12] &= ~(uint64_t(1) << ((top >> 6) & 63));
  }
  // The lowest non-empty bucket; no bucket below low_ is ever non-empty.
  uint32_t lowest() {
    if (!buckets_[low_].empty()) return low_;
    low_ = find_lowest();
    return low_;
  }
  uint32_t find_lowest() const {
    for (uint32_t s = 0; s < 16; ++s)
      if (summary_[s]) {
        const uint32_t word = s * 64 + uint32_t(std::countr_zero(summary_[s]));
        return word * 64 + uint32_t(std::countr_zero(words_[word]));
      }
    return 0;  // never reached: pop is only called on a non-empty queue
  }

  std::vector<std::vector<List>> buckets_;
  std::vector<uint64_t> words_;
  uint64_t summary_[16] = {};
  std::vector<Node> nodes_;
  size_t size_ = 0;
  uint32_t low_ = 0;
};

}  // namespace

WatershedSeeds watershed_seeds(std::span<const float> elevation, size_t width, size_t height, float min_depth,
                               std::optional<std::span<const uint8_t>> mask) {
  detail::require_plane(elevation.size(), width, height, "watershed_seeds");
  const size_t n = width * height;
  check_mask(mask, n, "watershed_seeds");
  auto inside = [&](size_t i) { return !mask || (*mask)[i] != 0; };

  std::vector<float> g(elevation.begin(), elevation.end());
  if (mask)
    for (size_t i = 0; i < n; ++i)
      if ((*mask)[i] == 0) g[i] = kOutside;
  const float depth = min_depth > 0.f ? min_depth : 0.f;  // NaN or negative: 0
  std::vector<float> r(n);
  for (size_t i = 0; i < n; ++i) r[i] = g[i] >= kOutside ? kOutside : g[i] + depth;

  // Reconstruction by erosion of the marker r over g (hybrid sequential method).
  auto lower = [](float m, float v) { return v < m ? v : m; };
  auto raise = [](float m, float v) { return v > m ? v : m; };
  const size_t w = width;
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      float m = r[i];
      if (y > 0) {
        if (x > 0) m = lower(m, r[i - w - 1]);
        m = lower(m, r[i - w]);
        if (x + 1 < w) m = lower(m, r[i - w + 1]);
      }
      if (x > 0) m = lower(m, r[i - 1]);
      r[i] = raise(m, g[i]);
    }
  std::vector<size_t> fifo;  // first in, first out: read from `head`
  for (size_t y = height; y-- > 0;)
    for (size_t x = w; x-- > 0;) {
      const size_t i = y * w + x;
      size_t later[4];
      size_t k = 0;
      if (x + 1 < w) later[k++] = i + 1;
      if (y + 1 < height) {
        if (x > 0) later[k++] = i + w - 1;
        later[k++] = i + w;
        if (x + 1 < w) later[k++] = i + w + 1;
      }
      float m = r[i];
      for (size_t j = 0; j < k; ++j) m = lower(m, r[later[j]]);
      r[i] = raise(m, g[i]);
      for (size_t j = 0; j < k; ++j)
        if (r[later[j]] > r[i] && r[later[j]] > g[later[j]]) {
          fifo.push_back(i);
          break;
        }
    }
  auto for_neighbours8 = [&](size_t i, auto&& fn) {
    const size_t x = i % w;
    const size_t y = i / w;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if ((dx == 0 && dy == 0) || (dx < 0 && x == 0) || (dx > 0 && x + 1 == w) || (dy < 0 && y == 0) ||
            (dy > 0 && y + 1 == height))
          continue;
        fn(size_t(ptrdiff_t(i) + dy * ptrdiff_t(w) + dx));
      }
  };
  for (size_t head = 0; head < fifo.size(); ++head) {
    if (head >= (size_t(1) << 16) && 2 * head >= fifo.size()) {  // drop what was read
      fifo.erase(fifo.begin(), fifo.begin() + ptrdiff_t(head));
      head = 0;
    }
    const size_t p = fifo[head];
    for_neighbours8(p, [&](size_t q) {
      if (r[q] > r[p] && r[q] != g[q]) {
        r[q] = raise(r[p], g[q]);
        fifo.push_back(q);
      }
    });
  }

  // Regional minima of the reconstruction: plateaus with no lower 8-neighbour.
  WatershedSeeds out;
  out.labels.assign(n, 0);
  std::vector<uint8_t> visited(n, 0);
  std::vector<size_t> stack;
  std::vector<size_t> plateau;
  for (size_t s = 0; s < n; ++s) {
    if (visited[s] || !inside(s)) continue;
    const float level = r[s];
    bool minimum = true;
    plateau.clear();
    visited[s] = 1;
    stack.push_back(s);
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      plateau.push_back(p);
      for_neighbours8(p, [&](size_t q) {
        if (r[q] < level) minimum = false;
        if (!visited[q] && r[q] == level && inside(q)) {
          visited[q] = 1;
          stack.push_back(q);
        }
      });
    }
    if (!minimum) continue;
    if (out.count == kLastBasin) throw Bug("watershed_seeds: more minima than basin numbers");
    ++out.count;
    for (size_t p : plateau) out.labels[p] = out.count;
  }
  return out;
}

void watershed_flood(std::span<const float> elevation, size_t width, size_t height, std::span<uint32_t> labels,
                     std::optional<std::span<const uint8_t>> mask) {
  detail::require_plane(elevation.size(), width, height, "watershed_flood");
  const size_t n = width * height;
  if (labels.size() != n) throw Bug(fmt::format("watershed_flood: {} labels for {} pixels", labels.size(), n));
  check_mask(mask, n, "watershed_flood");
  if (n >= (size_t(1) << 32)) throw Bug("watershed_flood: the picture has too many pixels");

  FloodQueue queue;
  queue.reserve(n);
  std::vector<uint64_t> queued((n + 63) / 64, 0);  // one bit per pixel keeps it in cache
  auto is_queued = [&](size_t q) { return (queued[q >> 6] >> (q & 63)) & 1; };
  const size_t w = width;
  const uint32_t w32 = uint32_t(w);  // n < 2^32: 32-bit division is the cheap one
  auto push_around = [&](size_t i) {
    const size_t y = uint32_t(i) / w32;
    const size_t x = i - y * w;
    const size_t around[4] = {y > 0 ? i - w : n, x > 0 ? i - 1 : n, x + 1 < w ? i + 1 : n, y + 1 < height ? i + w : n};
    for (size_t q : around) {
      if (q == n || labels[q] != 0 || is_queued(q) || (mask && (*mask)[q] == 0)) continue;
      queued[q >> 6] |= uint64_t(1) << (q & 63);
      queue.push(sort_key(elevation[q]), uint32_t(q));
    }
  };
  for (size_t i = 0; i < n; ++i)
    if (is_basin(labels[i])) push_around(i);
  while (!queue.empty()) {
    uint32_t next;
    const size_t p = queue.pop(next);
    if (next != FloodQueue::kEnd) {
      // Loads of the next pixel's neighbourhood overlap this pixel's work.
      __builtin_prefetch(&labels[next]);
      __builtin_prefetch(&elevation[next]);
      if (next >= w) __builtin_prefetch(&labels[next - w]);
      if (next + w < n) __builtin_prefetch(&labels[next + w]);
    }
    const size_t y = uint32_t(p) / w32;
    const size_t x = p - y * w;
    const size_t around[4] = {y > 0 ? p - w : n, x > 0 ? p - 1 : n, x + 1 < w ? p + 1 : n, y + 1 < height ? p + w : n};
    uint32_t label = 0;
    bool line = false;
    for (size_t q : around) {
      if (q == n || !is_basin(labels[q])) continue;
      if (label == 0)
        label = labels[q];
      else if (labels[q] != label)
        line = true;
    }
    if (line) {
      labels[p] = WATERSHED_LINE;
      continue;
    }
    if (label == 0) continue;  // queued pixels always have a basin beside them
    labels[p] = label;
    push_around(p);
  }
}

}  // namespace zorq::imaging
