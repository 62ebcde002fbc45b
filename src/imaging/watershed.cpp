#include "imaging/watershed.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/components.h"
#include "imaging/plane_cache.h"
#include "imaging/plane_check.h"
#include "imaging/prefault.h"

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

// A queued pixel and its key.
struct Queued {
  uint32_t key, pixel;
};

// First-in first-out lists of queued pixels, one per bucket indexed by 16 bits, kept in
// blocks of 15 so that a list is read a block at a time, with a two-level bitmap that finds
// the lowest non-empty bucket. Heads and tails are only read where the bitmap says a list
// exists, so they need no initialising.
class BlockBuckets {
 public:
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;

  BlockBuckets() : heads_(new uint32_t[kBuckets]), tails_(new uint32_t[kBuckets]) {}

  bool empty() const { return count_ == 0; }

  void append(uint32_t bucket, Queued q) {
    ++count_;
    if (!has(bucket)) {
      const uint32_t b = new_block();
      heads_[bucket] = tails_[bucket] = b;
      mark(bucket);
      if (bucket < low_) low_ = bucket;
    } else if (blocks_[tails_[bucket]].count == kPerBlock) {
      const uint32_t b = new_block();
      blocks_[tails_[bucket]].next = b;
      tails_[bucket] = b;
    }
    Block& t = blocks_[tails_[bucket]];
    t.items[t.count++] = q;
  }

  // The lowest non-empty bucket; there must be one.
  uint32_t lowest() {
    if (!has(low_)) low_ = find_lowest();
    return low_;
  }

  // Moves a whole non-empty bucket, in its order, to the end of `out`.
  void take_all(uint32_t bucket, std::vector<Queued>& out) {
    unmark(bucket);
    for (uint32_t b = heads_[bucket]; b != kEnd;) {
      Block& block = blocks_[b];
      out.insert(out.end(), block.items, block.items + block.count);
      count_ -= block.count;
      const uint32_t next = block.next;
      block.next = free_;
      free_ = b;
      b = next;
    }
  }

 private:
  static constexpr uint32_t kBuckets = 65536;
  static constexpr uint32_t kPerBlock = 15;
  struct Block {
    Queued items[kPerBlock];
    uint32_t next, count;
  };

  uint32_t new_block() {
    uint32_t b = free_;
    if (b == kEnd) {
      blocks_.emplace_back();
      b = uint32_t(blocks_.size() - 1);
    } else {
      free_ = blocks_[b].next;
    }
    blocks_[b].next = kEnd;
    blocks_[b].count = 0;
    return b;
  }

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
  std::vector<Block> blocks_;
  uint32_t free_ = kEnd;
  uint64_t words_[kBuckets / 64] = {};
  uint64_t summary_[16] = {};
  size_t count_ = 0;
  uint32_t low_ = 0;
};

// Sorts by key, keeping the order of equal keys; all keys share their top 16 bits.
void sort_low_keys(std::vector<Queued>& v, std::vector<Queued>& spare) {
  const size_t n = v.size();
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i) {
      const Queued q = v[i];
      size_t j = i;
      for (; j > 0 && v[j - 1].key > q.key; --j) v[j] = v[j - 1];
      v[j] = q;
    }
    return;
  }
  // Two stable passes of eight bits each.
  spare.resize(n);
  for (int shift : {0, 8}) {
    size_t at[257] = {};
    for (const Queued& q : v) ++at[((q.key >> shift) & 0xFF) + 1];
    if (at[((v[0].key >> shift) & 0xFF) + 1] == n) continue;  // one digit: already in order
    for (size_t d = 1; d < 257; ++d) at[d] += at[d - 1];
    for (const Queued& q : v) spare[at[(q.key >> shift) & 0xFF]++] = q;
    v.swap(spare);
  }
}

// The flooding queue: yields the pixel with the smallest (key, push order), as one heap on
// (key, push number) would. Entries wait in first-in first-out lists by the key's top 16
// bits. The lowest such list, once needed, becomes a run sorted by key (stably, so in push
// order among equal keys) that is read front to back. An entry pushed with those top bits
// and a key at or above the run's last one joins the run's end: everything queued before it
// at its key or lower is ahead of it there or, being lower than the run's end, in the heap,
// so flat areas stay first in, first out. Other entries pushed at or below the run's top
// bits wait in a small heap on (key, push number); being pushed later, they leave after run
// entries of the same key.
class FloodQueue {
 public:
  static constexpr uint32_t kEnd = BlockBuckets::kEnd;

  bool empty() const { return size_ == 0; }

  // The common cases (joining the run's end, reading the run's front) stay inline in the
  // flood's loop; the others are calls.
  [[gnu::always_inline]] void push(uint32_t key, uint32_t pixel) {
    ++size_;
    if (active_ && (key >> 16) == top_ && key >= run_.back().key) {
      run_.push_back({key, pixel});
      return;
    }
    push_elsewhere(key, pixel);
  }

  // Takes the front pixel; `ahead` gets a pixel that leaves soon after it, or kEnd.
  [[gnu::always_inline]] uint32_t pop(uint32_t& ahead) {
    --size_;
    if (!heap_.empty() || front_ == run_.size()) return pop_elsewhere(ahead);
    const uint32_t pixel = run_[front_++].pixel;
    if (front_ >= (size_t(1) << 12) && 2 * front_ >= run_.size()) [[unlikely]] {
      // Read entries are dropped, so a run fed from its own end (a flat area) stays small.
      run_.erase(run_.begin(), run_.begin() + ptrdiff_t(front_));
      front_ = 0;
    }
    ahead = peek();
    return pixel;
  }

 private:
  struct Entry {
    uint64_t order;  // key in the high half, push number in the low half
    uint32_t pixel;
  };
  static bool heap_after(const Entry& a, const Entry& b) { return a.order > b.order; }

  // A run pixel a few places on: far enough for its loads to arrive in time.
  uint32_t peek() const {
    constexpr size_t kAhead = 8;
    return front_ + kAhead < run_.size() ? run_[front_ + kAhead].pixel : kEnd;
  }

  [[gnu::noinline]] void push_elsewhere(uint32_t key, uint32_t pixel) {
    const uint32_t top = key >> 16;
    if (active_ && top <= top_) {
      heap_.push_back({(uint64_t(key) << 32) | seq_++, pixel});
      std::push_heap(heap_.begin(), heap_.end(), heap_after);
      return;
    }
    coarse_.append(top, {key, pixel});
  }

  [[gnu::noinline]] uint32_t pop_elsewhere(uint32_t& ahead) {
    if (heap_.empty() && front_ == run_.size()) spread_lowest();
    if (!heap_.empty() && (front_ == run_.size() || uint32_t(heap_.front().order >> 32) < run_[front_].key)) {
      std::pop_heap(heap_.begin(), heap_.end(), heap_after);
      const uint32_t pixel = heap_.back().pixel;
      heap_.pop_back();
      ahead = peek();
      return pixel;
    }
    const uint32_t pixel = run_[front_++].pixel;
    ahead = peek();
    return pixel;
  }

  void spread_lowest() {
    const uint32_t top = coarse_.lowest();
    run_.clear();
    front_ = 0;
    coarse_.take_all(top, run_);
    sort_low_keys(run_, spare_);
    active_ = true;
    top_ = top;
  }

  BlockBuckets coarse_;
  std::vector<Queued> run_, spare_;
  size_t front_ = 0;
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

// The parts' indexes, largest first, so that no big part starts last on the pool.
std::vector<size_t> largest_first(const std::vector<Component>& parts) {
  std::vector<size_t> order(parts.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return parts[a].size() > parts[b].size(); });
  return order;
}

// Calls on_minimum(plateau) for each regional minimum of r (plateaus with no lower
// 8-neighbour, pixels outside the mask left out), in raster order of the plateau's first pixel,
// which comes first in it.
template <class OnMinimum>
void find_minima(const float* r, const uint8_t* in, size_t w, size_t height, OnMinimum&& on_minimum) {
  const size_t n = w * height;
  // Only plateaus of two or more pixels are walked, and only they mark pixels seen: a pixel
  // with no equal neighbour is never reached from another.
  std::vector<uint64_t> visited((n + 63) / 64, 0);  // one bit per pixel
  auto seen = [&](size_t i) { return (visited[i >> 6] >> (i & 63)) & 1; };
  auto see = [&](size_t i) { visited[i >> 6] |= uint64_t(1) << (i & 63); };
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
        if (!below) {
          const uint32_t one = uint32_t(s);
          on_minimum(std::span<const uint32_t>(&one, 1));
        }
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
      if (minimum) on_minimum(std::span<const uint32_t>(plateau));
    }
}

// The minima of each 8-connected part of the mask, parts on the pool's threads, handed to
// on_minimum in raster order of their first pixels as find_minima over the whole picture
// would. Pixels outside the mask are inert in the reconstruction (always kOutside, never
// queued), so a part's pixels meet only each other and those inert neighbours, in the same
// relative order: the part taken alone in its box, one pixel wider on each side so that
// every neighbour is there, gives the same values bit for bit.
template <class OnMinimum>
void seeds_by_parts(const float* e, const uint8_t* in, size_t w, size_t h, float depth, OnMinimum&& on_minimum) {
  const size_t n = w * h;
  Mask inside{std::vector<uint8_t>(n), w, h};
  parallel_for(n, size_t(1) << 16, [&](size_t b, size_t end) {
    for (size_t i = b; i < end; ++i) inside.pixels[i] = in[i] != 0;
  });
  const std::vector<Component> parts = connected_components(inside, true);
  struct Found {
    std::vector<uint32_t> pixels;  // the minima's pixels, one plateau after another
    std::vector<size_t> starts;    // where each plateau starts in `pixels`
  };
  std::vector<Found> found(parts.size());
  const std::vector<size_t> order = largest_first(parts);
  parallel_for(order.size(), 1, [&](size_t b, size_t end) {
    std::vector<float> box_e, box_r;
    std::vector<uint8_t> box_in;
    for (size_t k = b; k < end; ++k) {
      const Component& part = parts[order[k]];
      size_t x0 = w, x1 = 0, y0 = h, y1 = 0;
      for (size_t i : part) {
        const size_t y = i / w, x = i - y * w;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
      x0 = x0 > 0 ? x0 - 1 : 0;
      y0 = y0 > 0 ? y0 - 1 : 0;
      x1 = std::min(w, x1 + 2);
      y1 = std::min(h, y1 + 2);
      const size_t bw = x1 - x0, bh = y1 - y0;
      box_e.resize(bw * bh);
      box_r.resize(bw * bh);
      box_in.assign(bw * bh, 0);
      for (size_t y = y0; y < y1; ++y) std::copy_n(e + y * w + x0, bw, box_e.data() + (y - y0) * bw);
      for (size_t i : part) {
        const size_t y = i / w, x = i - y * w;
        box_in[(y - y0) * bw + (x - x0)] = 1;
      }
      reconstruct<true>(box_e.data(), box_in.data(), bw, bh, depth, box_r.data());
      Found& f = found[order[k]];
      find_minima(box_r.data(), box_in.data(), bw, bh, [&](std::span<const uint32_t> plateau) {
        f.starts.push_back(f.pixels.size());
        for (uint32_t p : plateau) {
          const size_t y = p / bw, x = p - y * bw;
          f.pixels.push_back(uint32_t((y0 + y) * w + x0 + x));
        }
      });
    }
  });
  // Each part's minima are in raster order already; merged by first pixel, they come in the
  // whole picture's order.
  struct Ref {
    uint32_t first;
    uint32_t part;
    size_t at;
  };
  std::vector<Ref> refs;
  for (size_t k = 0; k < found.size(); ++k)
    for (size_t j = 0; j < found[k].starts.size(); ++j)
      refs.push_back({found[k].pixels[found[k].starts[j]], uint32_t(k), j});
  std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.first < b.first; });
  for (const Ref& r : refs) {
    const Found& f = found[r.part];
    const size_t from = f.starts[r.at];
    const size_t to = r.at + 1 < f.starts.size() ? f.starts[r.at + 1] : f.pixels.size();
    on_minimum(std::span<const uint32_t>(f.pixels.data() + from, to - from));
  }
}

// Floods from the seeds that `for_seeds` hands over in pixel order; `claim(q)` marks pixel q
// queued and says whether it was free to queue (unlabelled, inside the mask, not queued yet).
// It is taken by value, so that what it holds stays in registers through the loop.
template <class Claim, class ForSeeds>
void flood(const float* e, uint32_t* lab, size_t w, size_t height, Claim claim, ForSeeds&& for_seeds) {
  const size_t n = w * height;
  const uint32_t w32 = uint32_t(w);  // n < 2^32: 32-bit division is the cheap one
  FloodQueue queue;
  auto offer = [&](size_t q) {
    if (claim(q)) queue.push(sort_key(e[q]), uint32_t(q));
  };
  auto push_around = [&](size_t i, size_t x, size_t y) {
    if (y > 0) offer(i - w);
    if (x > 0) offer(i - 1);
    if (x + 1 < w) offer(i + 1);
    if (y + 1 < height) offer(i + w);
  };
  for_seeds([&](size_t i) {
    const size_t y = uint32_t(i) / w32;
    push_around(i, i - y * w, y);
  });
  while (!queue.empty()) {
    uint32_t next;
    const size_t p = queue.pop(next);
    if (next != FloodQueue::kEnd) {
      // Loads of a coming pixel's neighbourhood overlap this pixel's work.
      __builtin_prefetch(&lab[next]);
      __builtin_prefetch(&e[next]);
      if (next >= w) {
        __builtin_prefetch(&lab[next - w]);
        __builtin_prefetch(&e[next - w]);
      }
      if (next + w < n) {
        __builtin_prefetch(&lab[next + w]);
        __builtin_prefetch(&e[next + w]);
      }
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

// The flood of each 4-connected part of the pixels that are inside the mask or seeds (and
// not lines), parts on the pool's threads. A pixel's fate depends only on its neighbours, and
// no neighbour of a part's pixel that can change lies in another part, so each part taken
// alone meets its own pixels in the same order as the whole flood: the labels are the same.
// The queued marks are bytes here, so threads never share a written word.
void flood_parts(const float* e, uint32_t* lab, size_t w, size_t h, const uint8_t* in) {
  const size_t n = w * h;
  Mask outside{std::vector<uint8_t>(n), w, h};
  std::vector<uint8_t> blocked(n);
  parallel_for(n, size_t(1) << 16, [&](size_t b, size_t end) {
    for (size_t i = b; i < end; ++i) {
      const uint32_t l = lab[i];
      outside.pixels[i] = l == WATERSHED_LINE || (in[i] == 0 && l == 0);
      blocked[i] = l != 0 || in[i] == 0;
    }
  });
  std::vector<Component> parts = connected_components(outside, false);
  const std::vector<size_t> order = largest_first(parts);
  parallel_for(order.size(), 1, [&](size_t b, size_t end) {
    std::vector<size_t> seeds;
    for (size_t k = b; k < end; ++k) {
      const Component& part = parts[order[k]];
      seeds.clear();
      for (size_t i : part)
        if (is_basin(lab[i])) seeds.push_back(i);
      if (seeds.empty() || seeds.size() == part.size()) continue;
      std::sort(seeds.begin(), seeds.end());
      auto claim = [marks = blocked.data()](size_t q) {
        if (marks[q]) return false;
        marks[q] = 1;
        return true;
      };
      flood(e, lab, w, h, claim, [&](auto&& seed) {
        for (size_t i : seeds) seed(i);
      });
    }
  });
}

}  // namespace

WatershedSeeds watershed_seeds(std::span<const float> elevation, size_t width, size_t height, float min_depth,
                               std::optional<std::span<const uint8_t>> mask) {
  WatershedSeeds out;
  watershed_seeds(elevation, width, height, min_depth, mask, out);
  return out;
}

void watershed_seeds(std::span<const float> elevation, size_t width, size_t height, float min_depth,
                     std::optional<std::span<const uint8_t>> mask, WatershedSeeds& out) {
  detail::require_plane(elevation.size(), width, height, "watershed_seeds");
  const size_t n = width * height;
  check_mask(mask, n, "watershed_seeds");
  if (n >= (size_t(1) << 32)) throw Bug("watershed_seeds: the picture has too many pixels");
  const uint8_t* in = mask ? mask->data() : nullptr;

  const float depth = min_depth > 0.f ? min_depth : 0.f;  // NaN or negative: 0
  out.count = 0;
  if (out.labels.capacity() < n) {
    out.labels = {};
    out.labels.reserve(n);
    prefault(out.labels.data(), n * sizeof(uint32_t));
  }
  out.labels.assign(n, 0);  // only the minima are written below
  uint32_t* labels = out.labels.data();
  auto next_seed = [&] {
    if (out.count == kLastBasin) throw Bug("watershed_seeds: more minima than basin numbers");
    return ++out.count;
  };
  auto number = [&](std::span<const uint32_t> plateau) {
    const uint32_t seed = next_seed();
    for (uint32_t p : plateau) labels[p] = seed;
  };
  if (in && compute_threads() > 1) {
    seeds_by_parts(elevation.data(), in, width, height, depth, number);
    return;
  }
  const ScratchPlane<float> r_buf(n);
  float* r = r_buf.data();
  if (in)
    reconstruct<true>(elevation.data(), in, width, height, depth, r);
  else
    reconstruct<false>(elevation.data(), in, width, height, depth, r);
  find_minima(r, in, width, height, number);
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
  if (in && compute_threads() > 1) {
    flood_parts(e, lab, width, height, in);
    return;
  }
  // One bit per pixel that may not be queued: labelled, outside the mask, or queued once
  // already. Pixels labelled by the flood were all queued first, so offering a pixel reads
  // only these bits, which stay in cache where labels and mask would not.
  std::vector<uint64_t> blocked((n + 63) / 64, 0);
  parallel_for(blocked.size(), 1024, [&](size_t w0, size_t w1) {
    for (size_t word = w0; word < w1; ++word) {
      const size_t b = word * 64, end = std::min(n, b + 64);
      uint64_t bits = 0;
      for (size_t i = b; i < end; ++i) bits |= uint64_t(lab[i] != 0 || (in && in[i] == 0)) << (i - b);
      blocked[word] = bits;
    }
  });
  auto claim = [bits = blocked.data()](size_t q) {
    uint64_t& word = bits[q >> 6];
    const uint64_t bit = uint64_t(1) << (q & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  };
  flood(e, lab, width, height, claim, [&](auto&& seed) {
    for (size_t i = 0; i < n; ++i)
      if (is_basin(lab[i])) seed(i);
  });
}

}  // namespace zorq::imaging
