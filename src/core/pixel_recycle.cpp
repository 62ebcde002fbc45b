/*
 * Holds freed blocks in one mutex-guarded, process-wide table, from which a taker removes one of
 * exactly its size; calls to the system allocator run outside the lock.
 */
#include "core/pixel_recycle.h"

#include <array>
#include <mutex>
#include <new>

namespace zorq {
namespace {

struct Kept {
  void* block = nullptr;
  size_t bytes = 0;
};

struct Recycle {
  std::mutex mutex;
  // Slots from `count` on stay null; `bytes` sums the sizes in the slots before it.
  std::array<Kept, PIXEL_RECYCLE_MAX_BLOCKS> kept{};
  size_t count = 0;
  size_t bytes = 0;
};

// Never destroyed: pictures in other static objects may still be freed after main returns.
Recycle& recycle() {
  static Recycle* r = new Recycle;
  return *r;
}

}  // namespace

void* take_pixel_block(size_t bytes) {
  Recycle& r = recycle();
  {
    std::lock_guard lock(r.mutex);
    for (size_t i = r.count; i-- > 0;) {
      if (r.kept[i].bytes != bytes) continue;
      void* block = r.kept[i].block;
      // The last entry fills the gap. Its old slot must then be cleared, or empty_pixel_recycle
      // would free a block still in use.
      r.kept[i] = r.kept[--r.count];
      r.kept[r.count] = {};
      r.bytes -= bytes;
      return block;
    }
  }
  return ::operator new(bytes);
}

void give_pixel_block(void* block, size_t bytes) noexcept {
  Recycle& r = recycle();
  {
    std::lock_guard lock(r.mutex);
    // Eight blocks of 8 MiB reach the byte limit, so a ninth is freed though slots remain.
    if (r.count < r.kept.size() && r.bytes + bytes <= PIXEL_RECYCLE_MAX_BYTES) {
      r.kept[r.count++] = {block, bytes};
      r.bytes += bytes;
      return;
    }
  }
  ::operator delete(block, bytes);
}

void empty_pixel_recycle() noexcept {
  Recycle& r = recycle();
  std::array<Kept, PIXEL_RECYCLE_MAX_BLOCKS> freed{};
  {
    std::lock_guard lock(r.mutex);
    freed = r.kept;
    r.kept = {};
    r.count = 0;
    r.bytes = 0;
  }
  for (const Kept& k : freed)
    if (k.block) ::operator delete(k.block, k.bytes);
}

PixelRecycleHolding pixel_recycle_holding() noexcept {
  Recycle& r = recycle();
  std::lock_guard lock(r.mutex);
  return {r.count, r.bytes};
}

}  // namespace zorq
