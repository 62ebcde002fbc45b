#include "imaging/watershed.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <memory>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// Faults in fresh pages of a large buffer in one call instead of one fault per page, which
// costs more than the work itself on some virtual machines. Only a hint: failure is harmless.
void prefault([[maybe_unused]] void* data, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  if (bytes < (size_t(1) << 20)) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

// A buffer left uninitialised for planes that are written whole before they are read.
template <class T>
std::unique_ptr<T[]> scratch(size_t n) {
  std::unique_ptr<T[]> p(new T[n]);
  prefault(p.get(), n * sizeof(T));
  return p;
}

// Maps a float's bits to an unsigned number that sorts like the float (IEEE total order).
uint32_t sort_key(float v) {
  const uint32_t b = std::bit_cast<uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Buckets of first-in first-out lists over a pool of nodes, indexed by 16 bits, with a
// two-level bitmap that finds the lowest non-empty bucket. Heads and tails are only read
// where the bitmap says a list exists, so they need no initialising.
class ListBuckets {
 public:
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;
  struct Node {
    uint32_t key, pixel, next;
  };

  ListBuckets() : heads_(new uint32_t[kBuckets]), tails_(new uint32_t[kBuckets]) {}

  bool empty() const { return count_ == 0; }

  void append(std::vector<Node>& nodes, uint32_t bucket, uint32_t node) {
    nodes[node].next = kEnd;
    if (has(bucket)) {
      nodes[tails_[bucket]].next = node;
    } else {
      heads_[bucket] = node;
      mark(bucket);
      if (bucket < low_) low_ = bucket;
    }
    tails_[bucket] = node;
    ++count_;
  }

  // The lowest non-empty bucket; the queue must not be empty.
  uint32_t lowest() {
    if (!has(low_)) low_ = find_lowest();
    return low_;
  }

  // Unlinks the front node of a non-empty bucket; `after` gets the node now in front, or kEnd.
  uint32_t take_front(const std::vector<Node>& nodes, uint32_t bucket, uint32_t& after) {
    const uint32_t node = heads_[bucket];
    if (node == tails_[bucket]) {
      unmark(bucket);
      after = kEnd;
    } else {
      heads_[bucket] = after = nodes[node].next;
    }
    --count_;
    return node;
  }

  // Unlinks a whole non-empty bucket; answers its first node (the list ends at kEnd). The
  // caller walks it and reports its length with `forget`.
  uint32_t take_all(uint32_t bucket) {
    unmark(bucket);
    return heads_[bucket];
  }
  void forget(size_t length) { count_ -= length; }

 private:
  static constexpr uint32_t kBuckets = 65536;

  bool has(uint32_t b) const { return (words_[b >> 6] >> (b & 63)) & 1; }
  void mark(uint32_t b) {
    words_[b >> 6] |= uint64_t(1) << (b & 63);
    summary_[b >> 12] |= uint64_t(1) << ((b >> 6) & 63);
  }
  void unmark(uint32_t b) {
    uint64_t& word = words_[b >> 6];
    word &= ~(uint64_t(1) << (b & 63));
    if (word == 0) summary_[b >> 12] &= ~(uint64_t(1) << ((b >> 6) & 63));
  }
  uint32_t find_lowest() const {
    for (uint32_t s = 0; s < 16; ++s)
      if (summary_[s]) {
        const uint32_t word = s * 64 + uint32_t(std::countr_zero(summary_[s]));
        return word * 64 + uint32_t(std::countr_zero(words_[word]));
      }
    return 0;
  }

  std::unique_ptr<uint32_t[]> heads_, tails_;
  uint64_t words_[kBuckets / 64] = {};
  uint64_t summary_[16] = {};
  size_t count_ = 0;
  uint32_t low_ = 0;
};

// The flooding queue: yields the pixel with the smallest (key, push order), as one heap on
// (key, push number) would. Entries wait in first-in first-out lists by the key's top 16
// bits. The lowest such list, once needed, is spread in its order over lists by the low 16
// bits, which then hold one exact key each, so every list stays in push order. Entries
// pushed below that bucket (the flood running downhill) are lower than all others and wait
// in a small heap on (key, push number).
class FloodQueue {
 public:
  using Node = ListBuckets::Node;
  static constexpr uint32_t kEnd = ListBuckets::kEnd;

  bool empty() const { return size_ == 0; }

  void push(uint32_t key, uint32_t pixel) {
    const uint32_t seq = seq_++;
    ++size_;
    const uint32_t top = key >> 16;
    if (active_ && top < top_) {
      heap_.push_back({(uint64_t(key) << 32) | seq, pixel});
      std::push_heap(heap_.begin(), heap_.end(), heap_after);
      return;
    }
    const uint32_t node = new_node(key, pixel);
    if (active_ && top == top_) {
      exact_.append(nodes_, key & 0xFFFF, node);
    } else {
      coarse_.append(nodes_, top, node);
    }
  }

  // Takes the front pixel; `ahead` gets a pixel that leaves soon after it (or kEnd).
  uint32_t pop(uint32_t& ahead) {
    --size_;
    ahead = kEnd;
    if (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), heap_after);
      const uint32_t pixel = heap_.back().pixel;
      heap_.pop_back();
      return pixel;
    }
    if (exact_.empty()) spread_lowest();
    uint32_t after;
    const uint32_t node = exact_.take_front(nodes_, exact_.lowest(), after);
    if (after != kEnd) ahead = nodes_[after].pixel;
    nodes_[node].next = free_;
    free_ = node;
    return nodes_[node].pixel;
  }

 private:
  struct Entry {
    uint64_t order;  // key in the high half, push number in the low half
    uint32_t pixel;
  };
  static bool heap_after(const Entry& a, const Entry& b) { return a.order > b.order; }

  uint32_t new_node(uint32_t key, uint32_t pixel) {
    if (free_ == kEnd) {
      nodes_.push_back({key, pixel, kEnd});
      return uint32_t(nodes_.size() - 1);
    }
    const uint32_t node = free_;
    free_ = nodes_[node].next;
    nodes_[node] = {key, pixel, kEnd};
    return node;
  }

  void spread_lowest() {
    const uint32_t top = coarse_.lowest();
    size_t length = 0;
    for (uint32_t node = coarse_.take_all(top); node != kEnd; ++length) {
      const uint32_t next = nodes_[node].next;
      exact_.append(nodes_, nodes_[node].key & 0xFFFF, node);
      node = next;
    }
    coarse_.forget(length);
    active_ = true;
    top_ = top;
  }

  ListBuckets coarse_, exact_;
  std::vector<Node> nodes_;
  uint32_t free_ = kEnd;
  std::vector<Entry> heap_;
  bool active_ = false;
  uint32_t top_ = 0;
  uint32_t seq_ = 0;
  size_t size_ = 0;
};

// Calls fn(q) for the 8 neighbours of (x, y) inside the picture, in the table's order.
template <class Fn>
void for_neighbours8(size_t i, size_t x, size_t y, size_t w, size_t h, Fn&& fn) {
  const bool up = y > 0, down = y + 1 < h, left = x > 0, right = x + 1 < w;
  if (up) {
    if (left) fn(i - w - 1);
    fn(i - w);
    if (right) fn(i - w + 1);
  }
  if (left) fn(i - 1);
  if (right) fn(i + 1);
  if (down) {
    if (left) fn(i + w - 1);
    fn(i + w);
    if (right) fn(i + w + 1);
  }
}

// Reconstruction by erosion of the marker over the working elevation g (the hybrid
// sequential method), written into r. Masked is a template flag so the pixel loops carry no
// test for it.
template <bool Masked>
void reconstruct(const float* e, const uint8_t* in, size_t w, size_t h, float depth, float* r) {
  auto g = [&](size_t i) {
    if constexpr (Masked)
      return in[i] != 0 ? e[i] : kOutside;
    else
      return e[i];
  };
  auto lower = [](float m, float v) { return v < m ? v : m; };
  auto raise = [](float m, float v) { return v > m ? v : m; };
  // Forward scan; the marker (g raised by the depth, kOutside kept) is made on the way.
  for (size_t y = 0; y < h; ++y) {
    float* row = r + y * w;
    const float* above = y > 0 ? row - w : nullptr;
    for (size_t x = 0; x < w; ++x) {
      const float gv = g(y * w + x);
      float m = gv >= kOutside ? kOutside : gv + depth;
      if (above) {
        if (x > 0) m = lower(m, above[x - 1]);
        m = lower(m, above[x]);
        if (x + 1 < w) m = lower(m, above[x + 1]);
      }
      if (x > 0) m = lower(m, row[x - 1]);
      row[x] = raise(m, gv);
    }
  }
  // Backward scan: queues a pixel when a later neighbour above its own floor could still drop.
  std::vector<uint32_t> fifo;  // first in, first out: read from `head`
  auto settle = [&](size_t i, std::initializer_list<size_t> later) {
    float m = r[i];
    for (size_t q : later) m = lower(m, r[q]);
    const float ri = raise(m, g(i));
    r[i] = ri;
    for (size_t q : later)
      if (r[q] > ri && r[q] > g(q)) {
        fifo.push_back(uint32_t(i));
        return;
      }
  };
  for (size_t y = h; y-- > 0;) {
    const size_t row = y * w;
    if (y + 1 == h) {
      for (size_t x = w; x-- > 0;) {
        const size_t i = row + x;
        if (x + 1 < w)
          settle(i, {i + 1});
        else
          settle(i, {});
      }
      continue;
    }
    if (w == 1) {
      settle(row, {row + w});
      continue;
    }
    settle(row + w - 1, {row + 2 * w - 2, row + 2 * w - 1});
    for (size_t x = w - 1; x-- > 1;) {
      const size_t i = row + x;
      settle(i, {i + 1, i + w - 1, i + w, i + w + 1});
    }
    settle(row, {row + 1, row + w, row + w + 1});
  }
  // Propagation from the queued pixels.
  const uint32_t w32 = uint32_t(w);  // n < 2^32: 32-bit division is the cheap one
  for (size_t head = 0; head < fifo.size(); ++head) {
    if (head >= (size_t(1) << 16) && 2 * head >= fifo.size()) {  // drop what was read
      fifo.erase(fifo.begin(), fifo.begin() + ptrdiff_t(head));
      head = 0;
    }
    const uint32_t p = fifo[head];
    const size_t y = p / w32, x = p - y * w;
    const float rp = r[p];
    for_neighbours8(p, x, y, w, h, [&](size_t q) {
      const float gq = g(q);
      if (r[q] > rp && r[q] != gq) {
        r[q] = raise(rp, gq);
        fifo.push_back(uint32_t(q));
      }
    });
  }
}

}  // namespace

WatershedSeeds watershed_seeds(std::span<const float> elevation, size_t width, size_t height, float min_depth,
                               std::optional<std::span<const uint8_t>> mask) {
  detail::require_plane(elevation.size(), width, height, "watershed_seeds");
  const size_t n = width * height;
  check_mask(mask, n, "watershed_seeds");
  if (n >= (size_t(1) << 32)) throw Bug("watershed_seeds: the picture has too many pixels");
  const uint8_t* in = mask ? mask->data() : nullptr;

  const float depth = min_depth > 0.f ? min_depth : 0.f;  // NaN or negative: 0
  const auto r_buf = scratch<float>(n);
  float* r = r_buf.get();
  if (in)
    reconstruct<true>(elevation.data(), in, width, height, depth, r);
  else
    reconstruct<false>(elevation.data(), in, width, height, depth, r);

  // Regional minima of the reconstruction: plateaus with no lower 8-neighbour.
  WatershedSeeds out;
  out.labels.reserve(n);
  prefault(out.labels.data(), n * sizeof(uint32_t));
  out.labels.resize(n);  // zero: only the minima are written below
  uint32_t* labels = out.labels.data();
  // Only plateaus of two or more pixels are walked, and only they mark pixels seen: a pixel
  // with no equal neighbour is never reached from another.
  std::vector<uint64_t> visited((n + 63) / 64, 0);  // one bit per pixel
  auto seen = [&](size_t i) { return (visited[i >> 6] >> (i & 63)) & 1; };
  auto see = [&](size_t i) { visited[i >> 6] |= uint64_t(1) << (i & 63); };
  auto next_seed = [&] {
    if (out.count == kLastBasin) throw Bug("watershed_seeds: more minima than basin numbers");
    return ++out.count;
  };
  const size_t w = width;
  const uint32_t w32 = uint32_t(w);
  std::vector<uint32_t> stack;
  std::vector<uint32_t> plateau;
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < w; ++x) {
      const size_t s = y * w + x;
      if ((in && in[s] == 0) || seen(s)) continue;
      const float level = r[s];
      bool below = false, equal = false;
      if (x > 0 && y > 0 && x + 1 < w && y + 1 < height) {
        const float* a = r + s - w;
        const float* c = r + s + w;
        const float nb[8] = {a[-1], a[0], a[1], r[s - 1], r[s + 1], c[-1], c[0], c[1]};
        for (float v : nb) {
          below |= v < level;
          equal |= v == level;
        }
      } else {
        for_neighbours8(s, x, y, w, height, [&](size_t q) {
          below |= r[q] < level;
          equal |= r[q] == level;
        });
      }
      if (!equal) {
        if (!below) labels[s] = next_seed();
        continue;
      }
      bool minimum = true;
      plateau.clear();
      see(s);
      stack.push_back(uint32_t(s));
      while (!stack.empty()) {
        const uint32_t p = stack.back();
        stack.pop_back();
        plateau.push_back(p);
        const size_t py = p / w32, px = p - py * w;
        for_neighbours8(p, px, py, w, height, [&](size_t q) {
          if (r[q] < level) minimum = false;
          if (!seen(q) && r[q] == level && (!in || in[q] != 0)) {
            see(q);
            stack.push_back(uint32_t(q));
          }
        });
      }
      if (!minimum) continue;
      const uint32_t number = next_seed();
      for (uint32_t p : plateau) labels[p] = number;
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

  const uint8_t* in = mask ? mask->data() : nullptr;
  uint32_t* lab = labels.data();
  const float* e = elevation.data();
  FloodQueue queue;
  // One bit per pixel that may not be queued: labelled, outside the mask, or queued once
  // already. Pixels labelled by the flood were all queued first, so offering a pixel reads
  // only these bits, which stay in cache where labels and mask would not.
  std::vector<uint64_t> blocked((n + 63) / 64, 0);
  for (size_t word = 0; word < blocked.size(); ++word) {
    const size_t b = word * 64, end = std::min(n, b + 64);
    uint64_t bits = 0;
    for (size_t i = b; i < end; ++i) bits |= uint64_t(lab[i] != 0 || (in && in[i] == 0)) << (i - b);
    blocked[word] = bits;
  }
  const size_t w = width;
  const uint32_t w32 = uint32_t(w);  // n < 2^32: 32-bit division is the cheap one
  auto offer = [&](size_t q) {
    uint64_t& word = blocked[q >> 6];
    const uint64_t bit = uint64_t(1) << (q & 63);
    if (word & bit) return;
    word |= bit;
    queue.push(sort_key(e[q]), uint32_t(q));
  };
  auto push_around = [&](size_t i, size_t x, size_t y) {
    if (y > 0) offer(i - w);
    if (x > 0) offer(i - 1);
    if (x + 1 < w) offer(i + 1);
    if (y + 1 < height) offer(i + w);
  };
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < w; ++x)
      if (is_basin(lab[y * w + x])) push_around(y * w + x, x, y);
  while (!queue.empty()) {
    uint32_t next;
    const size_t p = queue.pop(next);
    if (next != FloodQueue::kEnd) {
      // Loads of the next pixel's neighbourhood overlap this pixel's work.
      __builtin_prefetch(&lab[next]);
      __builtin_prefetch(&e[next]);
      if (next >= w) __builtin_prefetch(&lab[next - w]);
      if (next + w < n) __builtin_prefetch(&lab[next + w]);
    }
    const size_t y = uint32_t(p) / w32;
    const size_t x = p - y * w;
    uint32_t label = 0;
    bool line = false;
    auto look = [&](size_t q) {
      const uint32_t l = lab[q];
      if (!is_basin(l)) return;
      if (label == 0)
        label = l;
      else if (l != label)
        line = true;
    };
    if (y > 0) look(p - w);
    if (x > 0) look(p - 1);
    if (x + 1 < w) look(p + 1);
    if (y + 1 < height) look(p + w);
    if (line) {
      lab[p] = WATERSHED_LINE;
      continue;
    }
    if (label == 0) continue;  // queued pixels always have a basin beside them
    lab[p] = label;
    push_around(p, x, y);
  }
}

}  // namespace zorq::imaging
