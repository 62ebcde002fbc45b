#pragma once
// The one process-wide compute pool. Per-pixel work is split into chunks whose
// bounds depend only on the sizes given, never on the number of threads, so
// results are the same with 1 or 64 workers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zorq {

// Start-up calls this once, before any parallel work; later calls do nothing.
void init_compute_priority();
// Installs the pool with named, lowered-priority workers (warns when a pool already existed).
void build_compute_pool();
std::string compute_thread_name(size_t i);
// Lowers the calling thread to below-normal priority; true when the OS accepted it.
bool lower_thread_priority();
// Threads that may work on one loop: the workers and the calling thread, which
// works while it waits; capped by any ComputeThreadLimit.
size_t compute_threads();

namespace detail {
using ChunkFn = void (*)(void* ctx, size_t chunk, size_t begin, size_t end);
void run_chunks(size_t n, size_t chunk, void* ctx, ChunkFn fn);
}  // namespace detail

// Calls body(begin, end) for the chunks [k*chunk, min(n,(k+1)*chunk)) of [0, n),
// in parallel; the caller waits. A chunk of 0 counts as 1.
template <class Body>
void parallel_for(size_t n, size_t chunk, Body&& body) {
  if (n == 0) return;
  auto call = [](void* ctx, size_t, size_t b, size_t e) { (*static_cast<Body*>(ctx))(b, e); };
  detail::run_chunks(n, chunk, &body, call);
}

// As parallel_for, with the chunk's index: chunk k covers [k*chunk, ...). Chunk results
// stored by index and combined in order give thread-count-independent reductions.
template <class Body>
void parallel_chunks(size_t n, size_t chunk, Body&& body) {
  if (n == 0) return;
  auto call = [](void* ctx, size_t k, size_t b, size_t e) { (*static_cast<Body*>(ctx))(k, b, e); };
  detail::run_chunks(n, chunk, &body, call);
}

inline size_t chunk_count(size_t n, size_t chunk) { return chunk == 0 ? n : (n + chunk - 1) / chunk; }

// Rows per chunk so that a chunk covers at least `min_pixels` pixels (at least one row).
inline size_t rows_per_chunk(size_t width, size_t min_pixels = 4096) {
  return width == 0 ? 1 : (min_pixels + width - 1) / width;
}

// Caps the threads working on a loop, the caller included, at n while it lives
// (tests compare 1 against many).
class ComputeThreadLimit {
 public:
  explicit ComputeThreadLimit(size_t n);
  ~ComputeThreadLimit();
  ComputeThreadLimit(const ComputeThreadLimit&) = delete;
  ComputeThreadLimit& operator=(const ComputeThreadLimit&) = delete;

 private:
  void* control_;
};

// While one lives, loops started on the thread that made it run on that thread alone, chunk
// after chunk, with the same chunks: for small work beside busy threads, where waking the
// workers costs more than they save.
class SerialLoops {
 public:
  SerialLoops();
  ~SerialLoops();
  SerialLoops(const SerialLoops&) = delete;
  SerialLoops& operator=(const SerialLoops&) = delete;

 private:
  bool outer_;
};

// While one lives, loops started on the thread that made it run on at most n threads, the
// caller included, with the same chunks, in an arena of their own: a short loop beside busy
// threads wakes only the workers it needs, since each woken worker yields for a while after the
// loop before it sleeps again. Loops nested in a chunk run with their outer loop's threads; an
// inner one never raises an outer one's count; 0 counts as 1.
class LoopThreads {
 public:
  explicit LoopThreads(size_t n);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

 private:
  size_t outer_;
};

}  // namespace zorq
