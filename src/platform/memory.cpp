#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace zorq::platform {

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total_pages = 0, resident_pages = 0;
  if (!(statm >> total_pages >> resident_pages)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? resident_pages * size_t(page) : 0;
}

void limit_allocator_heaps() {
#if defined(__GLIBC__)
  // Two rather than one: block threads and the compute pool allocate at the same time, and
  // the inspection line measured no slower with two than with a heap per thread.
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zorq::platform
