#include "core/pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include "core/log.h"

namespace zorq {
namespace {

// The pool's default size: the logical processors this process may run on.
size_t default_threads() {
  const int n = tbb::info::default_concurrency();
  return n < 1 ? 1 : size_t(n);
}

// Names each worker once, the first time it enters the pool, and lowers its priority.
class WorkerObserver : public tbb::task_scheduler_observer {
 public:
  explicit WorkerObserver(tbb::task_arena& a) : tbb::task_scheduler_observer(a) { observe(true); }
  ~WorkerObserver() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    thread_local bool named = false;
    if (!is_worker || named) return;
    named = true;
    size_t i = next_.fetch_add(1);
    pthread_setname_np(pthread_self(), compute_thread_name(i).substr(0, 15).c_str());
    (void)lower_thread_priority();
  }

 private:
  inline static std::atomic<size_t> next_{0};  // shared by the arenas' observers
};

struct Arena {
  std::unique_ptr<tbb::task_arena> arena;
  std::unique_ptr<WorkerObserver> observer;  // only in the pool built by the set-up
};

struct Pool {
  std::unique_ptr<tbb::global_control> workers;  // lets every slot have its own worker
  bool prioritised = false;
  Arena all;
  // Arenas of k threads (index k), made on first use under `small_mutex`, for LoopThreads.
  std::vector<std::atomic<Arena*>> small;
  std::mutex small_mutex;
  explicit Pool(size_t n) : small(n + 1) {}
};

// An arena of `slots`, `kept` of them for threads that start loops (the rest take workers).
void make_arena(Arena& a, size_t slots, size_t kept, bool prioritised) {
  a.arena = std::make_unique<tbb::task_arena>(int(slots), unsigned(kept));
  a.arena->initialize();
  if (prioritised) a.observer = std::make_unique<WorkerObserver>(*a.arena);
}

thread_local bool t_serial = false;  // set by SerialLoops
thread_local size_t t_cap = 0;       // set by LoopThreads; 0 for none
// The arena whose chunk this thread runs, so loops nested in a chunk stay in it.
thread_local tbb::task_arena* t_arena = nullptr;

std::mutex g_mutex;  // guards creation; loops read g_pool without it
std::atomic<Pool*> g_pool{nullptr};

Pool& make_pool(bool prioritised) {
  const size_t n = default_threads();
  auto* p = new Pool(n);  // lives until the process ends
  p->prioritised = prioritised;
  // n workers, each with a slot of its own, plus one slot kept for the thread that
  // starts a loop and works on it while it waits. (Without that slot the caller
  // takes a worker's place and one worker never gets to run.)
  p->workers = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n + 1);
  make_arena(p->all, n + 1, 1, prioritised);
  g_pool.store(p, std::memory_order_release);
  return *p;
}

// The pool, made with normal priority when a loop comes before start-up's set-up.
Pool& pool() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_mutex);
  if (Pool* p = g_pool.load(std::memory_order_relaxed)) return *p;
  return make_pool(false);
}

}  // namespace

std::string compute_thread_name(size_t i) { return fmt::format("zorq-compute-{}", i); }

// Linux sets nice values per thread. Below normal is a fixed step under the
// process's own level (the main thread's), like a relative thread priority: the
// same for every caller, never raised, at most the lowest level 19.
bool lower_thread_priority() {
  static const int below_normal = [] {
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return errno != 0 ? 5 : std::min(19, base + 5);
  }();
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::max(current, below_normal)) == 0;
}

void build_compute_pool() {
  std::unique_lock lock(g_mutex);
  if (g_pool.load(std::memory_order_relaxed)) {
    lock.unlock();
    logger("zorq_runtime::priority")
        ->warn("the compute pool already existed, so it keeps normal priority: {}",
               "the global thread pool has already been initialized");
    return;
  }
  make_pool(true);
}

void init_compute_priority() {
  static std::once_flag once;
  std::call_once(once, build_compute_pool);
}

size_t compute_threads() {
  const size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const size_t n = std::max<size_t>(1, std::min(allowed, size_t(pool().all.arena->max_concurrency())));
  return t_cap > 0 && !t_arena ? std::min(n, t_cap) : n;
}

namespace {

// The arena where each loop has k threads, made on first use: k - 1 workers, and a slot for
// every other thread that starts a loop at once (cameras side by side share the workers and
// never queue behind one another's loops).
tbb::task_arena& small_arena(Pool& p, size_t k) {
  if (Arena* a = p.small[k].load(std::memory_order_acquire)) return *a->arena;
  std::lock_guard lock(p.small_mutex);
  if (Arena* a = p.small[k].load(std::memory_order_relaxed)) return *a->arena;
  auto* a = new Arena();  // lives until the process ends, as the pool does
  const size_t slots = p.small.size();  // as many as the pool's arena has
  make_arena(*a, slots, slots + 1 - k, p.prioritised);
  p.small[k].store(a, std::memory_order_release);
  return *a->arena;
}

// Where a loop started on this thread runs: in the arena of the chunk this thread is running
// (nested loops never wait on another arena), else in the capped one, else in the pool's.
tbb::task_arena& loop_arena() {
  if (t_arena) return *t_arena;
  Pool& p = pool();
  if (t_cap > 1 && t_cap < p.small.size()) return small_arena(p, t_cap);
  return *p.all.arena;
}

// Marks the thread as running a chunk of `a` while it lives.
struct InArena {
  explicit InArena(tbb::task_arena* a) : outer(std::exchange(t_arena, a)) {}
  ~InArena() { t_arena = outer; }
  tbb::task_arena* outer;
};

}  // namespace

void detail::run_chunks(size_t n, size_t chunk, void* ctx, ChunkFn fn) {
  if (chunk == 0) chunk = 1;
  const size_t chunks = (n + chunk - 1) / chunk;
  if (chunks == 1 || t_serial || (t_cap == 1 && !t_arena)) {
    for (size_t k = 0; k < chunks; ++k) fn(ctx, k, k * chunk, std::min(n, (k + 1) * chunk));
    return;
  }
  tbb::task_arena& arena = loop_arena();
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, chunks, 1),
        [&](const tbb::blocked_range<size_t>& r) {
          const InArena mark(&arena);
          for (size_t k = r.begin(); k != r.end(); ++k) fn(ctx, k, k * chunk, std::min(n, (k + 1) * chunk));
        },
        tbb::simple_partitioner());
  });
}

SerialLoops::SerialLoops() : outer_(t_serial) { t_serial = true; }

SerialLoops::~SerialLoops() { t_serial = outer_; }

LoopThreads::LoopThreads(size_t n) : outer_(t_cap) {
  if (n == 0) n = 1;
  t_cap = outer_ > 0 ? std::min(outer_, n) : n;
}

LoopThreads::~LoopThreads() { t_cap = outer_; }

ComputeThreadLimit::ComputeThreadLimit(size_t n)
    : control_(new tbb::global_control(tbb::global_control::max_allowed_parallelism, n == 0 ? 1 : n)) {}

ComputeThreadLimit::~ComputeThreadLimit() { delete static_cast<tbb::global_control*>(control_); }

}  // namespace zorq
