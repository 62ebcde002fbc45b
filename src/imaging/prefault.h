#pragma once
// Faults in fresh pages of a large buffer in one call instead of one fault per page, which
// costs more than the work itself on some virtual machines. Only a hint: failure is harmless.
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/pool.h"

namespace zorq::imaging {

inline void prefault([[maybe_unused]] void* data, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  if (bytes < (size_t(1) << 20)) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end <= begin) return;
  // A block the allocator or the pixel recycle hands back has its pages already; walking them
  // again costs more than the work (the walks of several threads contend for one lock).
  unsigned char resident[1] = {0};
  if (mincore(reinterpret_cast<void*>(begin), kPage, resident) == 0 && (resident[0] & 1) &&
      mincore(reinterpret_cast<void*>(end - kPage), kPage, resident) == 0 && (resident[0] & 1))
    return;
  // The kernel clears each fresh page; spread over the pool's threads, as a loop writing
  // the buffer would fault them, the clearing of a frame-sized buffer takes a few threads'
  // share instead of one thread's whole.
  constexpr uintptr_t kChunk = uintptr_t(1) << 20;
  parallel_for(size_t((end - begin + kChunk - 1) / kChunk), 1, [&](size_t c0, size_t c1) {
    const uintptr_t from = begin + c0 * kChunk;
    const uintptr_t to = begin + c1 * kChunk < end ? begin + c1 * kChunk : end;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
#endif
}

// `n` value-initialised elements, their fresh pages faulted in on the pool before the vector
// clears them, instead of one fault per page inside that clearing.
template <class T>
std::vector<T> prefaulted_vector(size_t n) {
  std::vector<T> v;
  v.reserve(n);
  prefault(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

}  // namespace zorq::imaging
