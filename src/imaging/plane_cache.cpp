#include "imaging/plane_cache.h"

#include <mutex>
#include <utility>
#include <vector>

#include "imaging/prefault.h"

namespace zorq::imaging::detail {
namespace {

constexpr size_t kMaxKept = 6;                        // blocks waiting to be lent again
constexpr size_t kLargestKept = size_t(64) << 20;     // bytes; larger blocks are freed
constexpr size_t kMostBytesKept = size_t(128) << 20;  // all kept blocks together

struct Kept {
  PlaneBytes block;
  size_t capacity;
};

// Never destroyed: a plane may come back while statics are torn down.
std::mutex& cache_lock() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<Kept>& cache() {
  static auto* c = new std::vector<Kept>;
  return *c;
}

}  // namespace

PlaneBytes borrow_plane(size_t bytes, size_t& capacity) {
  {
    const std::lock_guard lock(cache_lock());
    std::vector<Kept>& c = cache();
    // The smallest block that fits, so small requests leave the big blocks for big ones.
    size_t best = c.size();
    for (size_t i = 0; i < c.size(); ++i)
      if (c[i].capacity >= bytes && (best == c.size() || c[i].capacity < c[best].capacity)) best = i;
    if (best < c.size()) {
      Kept k = std::move(c[best]);
      c.erase(c.begin() + ptrdiff_t(best));
      capacity = k.capacity;
      return std::move(k.block);
    }
  }
  capacity = bytes;
  PlaneBytes block(static_cast<std::byte*>(::operator new[](bytes == 0 ? 1 : bytes, std::align_val_t(64))));
  prefault(block.get(), bytes);
  return block;
}

void return_plane(PlaneBytes block, size_t capacity) {
  if (!block || capacity > kLargestKept) return;
  const std::lock_guard lock(cache_lock());
  std::vector<Kept>& c = cache();
  // The smallest kept blocks make room: pictures of one size keep reusing theirs.
  for (;;) {
    size_t total = capacity;
    for (const Kept& k : c) total += k.capacity;
    if (c.size() < kMaxKept && total <= kMostBytesKept) break;
    size_t smallest = 0;
    for (size_t i = 1; i < c.size(); ++i)
      if (c[i].capacity < c[smallest].capacity) smallest = i;
    if (c.empty() || c[smallest].capacity >= capacity) return;
    c.erase(c.begin() + ptrdiff_t(smallest));
  }
  c.push_back({std::move(block), capacity});
}

}  // namespace zorq::imaging::detail
