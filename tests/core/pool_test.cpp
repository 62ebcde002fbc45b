/*
 * Exercises the compute pool behind parallel_for and parallel_chunks: its workers' names and
 * priority, how loops are cut into chunks, and the scopes that limit a loop's threads. The pool
 * belongs to the whole process, so a global environment sets it up once and the tests share it.
 * What happens when a loop comes before the set-up therefore needs a fresh process, started as a
 * death test. Whether a worker joins a given loop depends on scheduling, so tests that need help
 * from a second thread repeat their loops until a deadline.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"
#include "core/pool.h"
#include "support/woken_threads.h"

namespace zorq {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set when a test process must start without the pool (the loop-before-set-up case).
constexpr const char* kNoSetUp = "ZORQ_TEST_POOL_WITHOUT_SETUP";

// Like the application, every test process of this suite sets the pool up before
// any parallel work.
class PoolSetUp : public testing::Environment {
 public:
  void SetUp() override {
    // The re-run binary of the death test goes through this environment as well, so the variable
    // is what keeps its pool unbuilt.
    if (std::getenv(kNoSetUp) == nullptr) init_compute_priority();
  }
};
// Registration happens while statics are initialised, before the tests run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const kPoolSetUp = testing::AddGlobalTestEnvironment(new PoolSetUp);

struct ThreadInfo {
  // The kernel's thread id, which is unrelated to std::thread::id; callers match it against
  // getpid() or SYS_gettid.
  long tid;
  std::string name;
  // A higher value means a lower priority.
  int nice;
};

// Every thread of this process with its name and nice value, as the OS reports them.
std::vector<ThreadInfo> process_threads() {
  std::vector<ThreadInfo> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    ThreadInfo t{std::stol(e.path().filename().string()), {}, 0};
    std::ifstream comm(e.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream stat_file(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // A thread can end between the directory listing and the reads, which leaves a file empty or
    // unopened.
    if (t.name.empty() || stat.empty()) continue;  // the thread ended meanwhile
    // Fields after the name in parentheses start with field 3 (state); nice is field 19.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The name may itself contain spaces or parentheses, hence the split after the last one. The
    // 17 reads then take fields 3 to 19 and leave the nice value in `field`.
    for (int i = 3; i <= 19; ++i) rest >> field;
    t.nice = std::stoi(field);
    out.push_back(t);
  }
  return out;
}

size_t logical_processors() {
  cpu_set_t set;
  // The affinity mask counts the processors this thread may run on, which can be fewer than the
  // machine has.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
  return size_t(CPU_COUNT(&set));
}

int main_thread_nice() {
  // On Linux the main thread's id equals the process id.
  for (const auto& t : process_threads())
    if (t.tid == ::getpid()) return t.nice;
  throw std::runtime_error("main thread not found");
}

std::vector<ThreadInfo> compute_workers() {
  std::vector<ThreadInfo> out;
  for (auto& t : process_threads())
    if (t.name.rfind("zorq-compute-", 0) == 0) out.push_back(t);
  return out;
}

// Enough work per chunk that idle workers get woken to share it.
void busy_chunk() {
  // volatile keeps the compiler from removing a loop whose result is not used.
  volatile double x = 1.0;
  for (int i = 0; i < 20000; ++i) x = x * 1.0000001 + 1e-9;
}

// Runs loops until `done()` holds or a generous deadline passes.
template <class Done>
bool loop_until(Done done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    // The deadline is looked at between loops only, so a missing worker ends in a failed test
    // instead of an endless wait.
    if (Clock::now() > deadline) return false;
    parallel_for(4096, 1, [](size_t, size_t) { busy_chunk(); });
  }
  return true;
}

// Collects the messages that one logger target writes while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target) : logger_(logger(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    sink_->set_pattern("%v");
    // The logger is shared and its sink list has no lock, so a capture must start and end while no
    // other thread is logging to this target.
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Without this the shared logger would keep a sink that writes into a destroyed stream.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() {
    logger_->flush();
    return text_.str();
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  // Declared before sink_, which refers to it, so that it is built first and destroyed last.
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Ends at the colon because the reason that follows can vary.
const char* const kAlreadyExisted = "the compute pool already existed, so it keeps normal priority: ";

TEST(ComputePool, EveryLogicalProcessorGetsANamedWorkerBelowNormalPriority) {
  const size_t n = logical_processors();
  ASSERT_EQ(compute_threads(), n + 1) << "the workers and the caller";
  // The prefix "zorq-compute-" takes 13 of the 15 characters and leaves two for the index, so only
  // 0 to 99 can be told apart.
  if (n > 100) GTEST_SKIP() << "thread names are cut at 15 characters";

  const int main_nice = main_thread_nice();
  ASSERT_TRUE(loop_until([&] { return compute_workers().size() >= n; }))
      << "only " << compute_workers().size() << " of " << n << " workers took part";

  std::set<std::string> names, want;
  for (size_t i = 0; i < n; ++i) want.insert(compute_thread_name(i));
  for (const auto& w : compute_workers()) {
    names.insert(w.name);
    // 19 is the highest nice value on Linux; from there a thread cannot be lowered further.
    if (main_nice < 19) {
      EXPECT_GT(w.nice, main_nice) << w.name << " is not below normal";
    }
    EXPECT_EQ(w.nice, compute_workers().front().nice) << w.name;
  }
  // The set hides repeated names, so it shows only that each expected name occurs. The count on
  // the next line rules out duplicates.
  EXPECT_EQ(names, want);
  EXPECT_EQ(compute_workers().size(), n) << "a name was given twice";
  EXPECT_EQ(main_thread_nice(), main_nice) << "the caller's priority changed";
}

TEST(ComputePool, SecondSetUpBuildsNothingAndLogsNothing) {
  LogCapture log("zorq_runtime::priority");
  std::vector<std::thread> callers;
  // The environment has already made the first call, so all of these are repeats, eight of them
  // possibly at the same time.
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { init_compute_priority(); });
  for (auto& t : callers) t.join();
  init_compute_priority();
  parallel_for(1000, 1, [](size_t, size_t) { busy_chunk(); });
  EXPECT_EQ(log.text(), "");
}

TEST(ComputePool, DirectRebuildWarnsAndKeepsThePool) {
  LogCapture log("zorq_runtime::priority");
  const size_t before = compute_threads();
  // Unlike a repeated init_compute_priority(), a direct build that finds a pool must say so, once,
  // and leave it as it was.
  build_compute_pool();
  EXPECT_EQ(count_of(log.text(), kAlreadyExisted), 1u) << log.text();
  EXPECT_EQ(compute_threads(), before);
}

TEST(ComputePool, LowerThreadPriorityLowersOnlyTheCaller) {
  const int main_nice = main_thread_nice();
  int nice_before = 0, nice_after = 0;
  bool accepted = false;
  // A thread of its own takes the change, because an unprivileged process usually cannot raise a
  // priority again and the main thread would stay lowered for later tests.
  std::thread t([&] {
    const long tid = ::syscall(SYS_gettid);
    for (const auto& i : process_threads())
      if (i.tid == tid) nice_before = i.nice;
    accepted = lower_thread_priority();
    EXPECT_TRUE(lower_thread_priority()) << "a second call is refused";
    for (const auto& i : process_threads())
      if (i.tid == tid) nice_after = i.nice;
  });
  t.join();
  EXPECT_TRUE(accepted);
  if (nice_before < 19) {
    EXPECT_GT(nice_after, nice_before);
  }
  EXPECT_EQ(main_thread_nice(), main_nice);
}

// Chunk sums stored by index and added in order: the same bits with any thread count.
struct ChunkedSum {
  double total = 0;
  std::set<std::thread::id> threads;
};

ChunkedSum chunked_sum(const std::vector<float>& data, size_t chunk) {
  std::vector<float> partial(chunk_count(data.size(), chunk));
  std::mutex m;
  ChunkedSum r;
  parallel_chunks(data.size(), chunk, [&](size_t k, size_t b, size_t e) {
    float s = 0;
    for (size_t i = b; i < e; ++i) s += data[i] * data[i];
    // Each chunk writes its own slot, so this needs no lock; only the set of thread ids does.
    partial[k] = s;
    busy_chunk();
    std::lock_guard lock(m);
    r.threads.insert(std::this_thread::get_id());
  });
  // Floating-point addition depends on order. Adding by chunk index, not by finishing time, is
  // what makes the total repeatable.
  for (float p : partial) r.total += p;
  return r;
}

TEST(ComputePool, ChunkedReductionIsTheSameWithOneAndEightThreads) {
  std::vector<float> data(1 << 20);
  uint32_t state = 12345;
  for (auto& v : data) {
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, so the values lie from -0.5 up to but
    // not including 0.5. The fixed start value gives the same data on each run.
    v = float(state >> 8) / float(1 << 24) - 0.5f;
  }
  const size_t chunk = 4096;
  // Oracle: the same chunk sums on this thread alone.
  double expected = 0;
  for (size_t b = 0; b < data.size(); b += chunk) {
    float s = 0;
    for (size_t i = b; i < std::min(data.size(), b + chunk); ++i) s += data[i] * data[i];
    expected += s;
  }

  ChunkedSum one;
  {
    ComputeThreadLimit limit(1);
    EXPECT_EQ(compute_threads(), 1u);
    one = chunked_sum(data, chunk);
  }
  EXPECT_EQ(one.threads.size(), 1u);
  // Exact equality is intended: a tolerance would hide a change in the order of additions.
  EXPECT_EQ(one.total, expected);

  ComputeThreadLimit limit(8);
  EXPECT_EQ(compute_threads(), std::min<size_t>(8, logical_processors() + 1));
  ChunkedSum many = chunked_sum(data, chunk);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // One run may finish before a worker wakes, so the sum is repeated until two threads have shared
  // it, and each repeat must give the same total.
  while (compute_threads() > 1 && many.threads.size() < 2 && Clock::now() < deadline) {
    many = chunked_sum(data, chunk);
    EXPECT_EQ(many.total, expected);
  }
  if (compute_threads() > 1) {
    EXPECT_GE(many.threads.size(), 2u) << "no second thread ever helped";
  }
  EXPECT_EQ(many.total, expected);
}

TEST(ComputePool, ChunksCoverTheRangeOnceInFixedBounds) {
  struct Case {
    size_t n, chunk;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{4, 4}, Case{5, 4}, Case{10000, 1}, Case{10001, 100}, Case{7, 0}}) {
    // A chunk size of 0 counts as 1, so Case{7, 0} gives seven chunks. Case{10001, 100} gives 101,
    // the last holding only index 10000.
    const size_t step = c.chunk == 0 ? 1 : c.chunk;
    std::vector<std::atomic<int>> seen(c.n);
    std::vector<std::atomic<int>> chunk_seen(chunk_count(c.n, c.chunk));
    std::atomic<int> bad{0};
    parallel_chunks(c.n, c.chunk, [&](size_t k, size_t b, size_t e) {
      if (k >= chunk_seen.size() || b != k * step || e != std::min(c.n, (k + 1) * step)) ++bad;
      else ++chunk_seen[k];
      // The extra i < c.n keeps a wrong end from writing outside the vector; such a chunk has
      // already been counted in `bad`.
      for (size_t i = b; i < e && i < c.n; ++i) ++seen[i];
    });
    EXPECT_EQ(bad.load(), 0) << c.n << "/" << c.chunk;
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << c.n << "/" << c.chunk << " index " << i;
    for (size_t k = 0; k < chunk_seen.size(); ++k) ASSERT_EQ(chunk_seen[k].load(), 1) << "chunk " << k;

    std::vector<std::atomic<int>> seen_for(c.n);
    parallel_for(c.n, c.chunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) ++seen_for[i];
    });
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen_for[i].load(), 1);
  }
}

TEST(ComputePool, ErrorInAChunkReachesTheCaller) {
  std::atomic<int> ran{0};
  try {
    parallel_for(1000, 1, [&](size_t b, size_t) {
      ++ran;
      if (b == 637) throw Error("chunk 637 failed");
    });
    FAIL() << "the error was lost";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "chunk 637 failed");
  }
  // How many other chunks still run after the throw is left open, so only a lower bound is
  // checked.
  EXPECT_GE(ran.load(), 1);
  // The pool still works afterwards, nested loops included.
  std::atomic<size_t> sum{0};
  parallel_for(64, 1, [&](size_t, size_t) { parallel_for(64, 8, [&](size_t b, size_t e) { sum += e - b; }); });
  EXPECT_EQ(sum.load(), 64u * 64u);
}

struct ChunkRun {
  size_t k, begin, end;
  std::thread::id thread;
  // Orders by chunk index alone, which is enough because an index should occur once per loop.
  bool operator<(const ChunkRun& o) const { return k < o.k; }
};

// Every chunk of one loop in the order it ran, with the thread that ran it.
std::vector<ChunkRun> record_chunks(size_t n, size_t chunk) {
  std::mutex m;
  std::vector<ChunkRun> runs;
  parallel_chunks(n, chunk, [&](size_t k, size_t b, size_t e) {
    busy_chunk();
    // Taken after the work, so that chunks can overlap. With several threads the list therefore
    // follows finishing order; on a single thread that is also the starting order.
    std::lock_guard lock(m);
    runs.push_back({k, b, e, std::this_thread::get_id()});
  });
  return runs;
}

std::vector<std::pair<size_t, size_t>> bounds_by_index(std::vector<ChunkRun> runs) {
  std::sort(runs.begin(), runs.end());
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < runs.size(); ++i) {
    // After sorting, position and index must agree: 0, 1, 1, 2 fails at position 2, and so does 0,
    // 1, 3. A missing last chunk shows only when the whole list is compared with another.
    EXPECT_EQ(runs[i].k, i) << "a chunk ran twice or never";
    out.emplace_back(runs[i].begin, runs[i].end);
  }
  return out;
}

// True once a loop started on this thread got help from another (at once with one thread).
bool pool_helps() {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // With one thread there is nobody to wait for, so no loop runs and the answer is true.
  while (compute_threads() > 1) {
    std::set<std::thread::id> threads;
    for (const auto& r : record_chunks(256, 1)) threads.insert(r.thread);
    if (threads.size() >= 2) return true;
    if (Clock::now() > deadline) return false;
  }
  return true;
}

// Whether every chunk of a loop (and of loops nested in its chunks) ran on this thread.
bool loops_stay_here() {
  const auto here = std::this_thread::get_id();
  std::atomic<int> away{0};
  parallel_for(64, 1, [&](size_t, size_t) {
    busy_chunk();
    if (std::this_thread::get_id() != here) ++away;
    // The inner loop is checked separately, since a nested loop could be handed to the pool even
    // when the outer one was not.
    parallel_for(8, 1, [&](size_t, size_t) {
      if (std::this_thread::get_id() != here) ++away;
    });
  });
  return away.load() == 0;
}

TEST(ComputePool, SerialLoopsRunTheSameChunksOnTheCallerInOrder) {
  const size_t n = 10001, chunk = 100;
  const auto pooled = bounds_by_index(record_chunks(n, chunk));

  std::vector<ChunkRun> serial;
  std::vector<float> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = float(i % 97) * 0.37f - 11.0f;
  ChunkedSum sum;
  {
    SerialLoops only_here;
    serial = record_chunks(n, chunk);
    sum = chunked_sum(data, chunk);
  }
  ASSERT_EQ(serial.size(), chunk_count(n, chunk));
  // The list is deliberately left unsorted here, so that its order proves the chunks ran from
  // first to last.
  for (size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(serial[i].k, i) << "chunks run one after another";
    EXPECT_EQ(serial[i].thread, std::this_thread::get_id()) << "chunk " << i;
  }
  EXPECT_EQ(bounds_by_index(serial), pooled);
  EXPECT_EQ(sum.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(sum.total, chunked_sum(data, chunk).total) << "a reduction gives the same bits";
}

TEST(ComputePool, SerialLoopsNestAndBindOnlyTheirThread) {
  {
    SerialLoops outer;
    {
      SerialLoops inner;
      EXPECT_TRUE(loops_stay_here());
    }
    EXPECT_TRUE(loops_stay_here()) << "ending the inner one ended the outer one too";

    // Another thread's loops still use the pool meanwhile.
    bool helped = false;
    // The plain bool is read only after join(), which makes the other thread's write visible.
    std::thread other([&] { helped = pool_helps(); });
    other.join();
    EXPECT_TRUE(helped) << "no worker helped the other thread";
  }
  EXPECT_TRUE(pool_helps()) << "the pool never came back after the last SerialLoops ended";
}

TEST(ComputePool, LoopThreadsCapALoopAndWakeOnlyTheWorkersItUses) {
  ComputeThreadLimit limit(8);
  if (compute_threads() < 4) GTEST_SKIP() << "needs four threads";
  const auto loop = [] { parallel_for(256, 1, [](size_t, size_t) { busy_chunk(); }); };
  // Without this baseline, the later check that a capped loop wakes at most one thread would also
  // pass if loops woke nobody.
  ASSERT_GT(test::fewest_threads_woken(loop), 1u) << "an uncapped loop wakes the workers";
  const auto pooled = bounds_by_index(record_chunks(256, 1));
  {
    LoopThreads two(2);
    EXPECT_EQ(compute_threads(), 2u);
    {
      LoopThreads more(6);
      // Nested counts can only tighten the cap: 6 inside 2 stays 2.
      EXPECT_EQ(compute_threads(), 2u) << "an inner count raised the outer one";
    }
    const std::vector<ChunkRun> runs = record_chunks(256, 1);
    std::set<std::thread::id> threads;
    for (const auto& r : runs) threads.insert(r.thread);
    // An upper bound, since the caller may finish the chunks before its helper arrives.
    EXPECT_LE(threads.size(), 2u);
    EXPECT_EQ(bounds_by_index(runs), pooled);
    // A cap of two means the caller plus one worker, so at most one thread needs waking.
    EXPECT_LE(test::fewest_threads_woken(loop), 1u);

    // Loops nested in its chunks stay on the same threads.
    std::mutex m;
    std::set<std::thread::id> nested;
    parallel_for(64, 1, [&](size_t, size_t) {
      parallel_for(8, 1, [&](size_t, size_t) {
        busy_chunk();
        std::lock_guard lock(m);
        nested.insert(std::this_thread::get_id());
      });
    });
    EXPECT_LE(nested.size(), 2u);
  }
  {
    // A count of 0 is taken as 1: the caller has to be able to run its own loop.
    LoopThreads one(0);
    EXPECT_EQ(compute_threads(), 1u);
    EXPECT_TRUE(loops_stay_here());
  }
  EXPECT_TRUE(pool_helps()) << "the pool never came back after the last LoopThreads ended";
}

// Cameras side by side each start a capped loop: every loop runs at once, none queues behind
// another's (each chunk holds until all three loops have begun).
TEST(ComputePool, LoopThreadsOfCallersSideBySideRunAtOnce) {
  ComputeThreadLimit limit(8);
  constexpr int kCallers = 3;
  std::atomic<int> begun{0};
  std::atomic<bool> met{true};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      LoopThreads two(2);
      std::atomic<bool> counted{false};
      parallel_for(4, 1, [&](size_t, size_t) {
        // Only the first chunk of each loop raises `begun`. Counting every chunk would let two
        // threads of one loop push the number towards 3 before the other loops had started.
        if (!counted.exchange(true)) ++begun;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // If one loop had to wait for another, `begun` would stay below 3 while the running chunks
        // hold here, and the deadline would clear `met`.
        while (begun.load() < kCallers) {
          if (Clock::now() > deadline) {
            met = false;
            return;
          }
          std::this_thread::yield();
        }
      });
    });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(met.load()) << "a loop waited for another caller's loop to end";
}

TEST(ComputePool, RowsPerChunkCoverAtLeast4096Pixels) {
  struct Case {
    size_t width, rows;
  };
  // The row count is 4096 divided by the width, rounded up: 1920 needs 3 rows because 2 give only
  // 3840 pixels. Width 0 must still give 1.
  for (const Case c : {Case{0, 1}, Case{1, 4096}, Case{1000, 5}, Case{4096, 1}, Case{4097, 1}, Case{1920, 3}}) {
    EXPECT_EQ(rows_per_chunk(c.width), c.rows) << c.width;
  }
  // The second argument replaces the 4096 pixels: 1000 / 100 = 10.
  EXPECT_EQ(rows_per_chunk(100, 1000), 10u);
}

// Runs in a fresh process that skipped the set-up: a loop first, then the set-up.
[[noreturn]] void loop_then_set_up() {
  bool ok = true;
  // Results leave this process only through its exit code and stderr, so failures are printed and
  // remembered instead of using GoogleTest checks.
  auto check = [&](bool cond, const std::string& what) {
    if (!cond) {
      std::cerr << "FAILED: " << what << "\n";
      ok = false;
    }
  };
  LogCapture log("zorq_runtime::priority");
  const int main_nice = main_thread_nice();
  std::mutex m;
  std::set<std::thread::id> seen;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Seeing a second thread proves that the pool and its workers exist before the set-up is called.
  while (compute_threads() > 1 && seen.size() < 2 && Clock::now() < deadline) {
    parallel_for(4096, 1, [&](size_t, size_t) {
      busy_chunk();
      std::lock_guard lock(m);
      seen.insert(std::this_thread::get_id());
    });
  }
  check(compute_threads() == 1 || seen.size() >= 2, "workers took part before the set-up");
  init_compute_priority();
  // The repeat must not add a second warning; the count below expects exactly one.
  init_compute_priority();
  parallel_for(4096, 1, [](size_t, size_t) { busy_chunk(); });
  const std::string text = log.text();
  check(count_of(text, kAlreadyExisted) == 1, "one warning, got: " + text);
  check(compute_workers().empty(), "workers were renamed");
  for (const auto& t : process_threads()) check(t.nice == main_nice, "thread " + t.name + " changed priority");
  // The parent matches its pattern against stderr, so the captured warning has to be passed on
  // there.
  std::cerr << text << std::flush;
  // Ends at once, without running static destructors while pool threads are still alive.
  std::_Exit(ok ? 0 : 1);
}

TEST(ComputePoolDeathTest, LoopBeforeSetUpWarnsOnceAndKeepsNormalPriority) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs the binary: a process with no pool yet
  ::setenv(kNoSetUp, "1", 1);
  // The variable has to be set before this line, because the child inherits the environment when
  // it starts, and is removed afterwards so that later tests are unaffected.
  EXPECT_EXIT(loop_then_set_up(), testing::ExitedWithCode(0),
              "the compute pool already existed, so it keeps normal priority: [^\n]+");
  ::unsetenv(kNoSetUp);
}

}  // namespace
}  // namespace zorq
