#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "core/pixel_recycle.h"

namespace zorq::platform {

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total_pages = 0, resident_pages = 0;
  if (!(statm >> total_pages >> resident_pages)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident_pages * size_t(page) : 0;
}

size_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? size_t(pages) * size_t(page) : 0;
}

void tune_allocator() {
#if defined(__GLIBC__)
  // Two rather than one: block threads and the compute pool allocate at the same time, and
  // the inspection line measured no slower with two than with a heap per thread.
  ::mallopt(M_ARENA_MAX, 2);
  // A fresh mapping costs a page fault per 4 KiB on first touch: about 2 ms for a 1080p RGBA
  // picture, more than most blocks spend on it. Pictures below this come from the heaps and
  // are reused there frame after frame.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

void release_free_memory() {
  empty_pixel_recycle();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zorq::platform
