#pragma once
// The process's resident memory and the allocator's hold on freed memory.
#include <cstddef>

namespace zorq::platform {

// Bytes of the process resident in memory now (from /proc/self/statm); 0 when unknown.
size_t resident_bytes();
// Bytes of memory the machine has; 0 when unknown.
size_t physical_memory_bytes();

// Start-up, before other threads. Every thread allocates from one of two heaps: by default
// each new thread gets a heap of its own, and the freed pixel buffers at the top of those
// heaps stay resident after a run, out of reach of release_free_memory. Pictures up to
// 32 MiB come from the heaps instead of being mapped afresh and faulted in page by page.
void tune_allocator();

// Hands the memory kept for reuse back to the system: the pixel recycle's blocks, and freed
// pixel buffers that stay in the heaps of the threads that freed them until then.
// Called when a run has ended, never on a hot path: it walks every heap.
void release_free_memory();

}  // namespace zorq::platform
