#pragma once
// The processes below this one. A program that runs console children holds all its descendants
// as a child subreaper: an orphan comes back to it, never to init, whatever became of its parent
// (a guard that was killed included). Each console run marks its processes with a lineage they
// inherit and cannot shed, so a run's processes are told from those of libraries and of programs
// started detached even after they have left the run's tree: the mark is the hard limit on file
// locks, which the kernel keeps and passes on through fork and exec, lets a process lower but
// never raise without privilege, and no longer enforces. A program started detached carries a
// mark of its own: its orphans are reaped here and never ended.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zorq::platform {

// Makes this process a child subreaper and starts the thread that reaps the marked orphans that
// come back to it, once. Processes started before keep going to init.
void hold_descendants();

// The mark of a program started detached; none when the limit leaves no room.
std::optional<uint64_t> detached_mark();
// Puts a mark on the calling process. Async-signal-safe: for a child between fork and exec.
void apply_lineage_mark(uint64_t mark) noexcept;

// One console run as its processes are found: its guard (started and waited for by the caller)
// and the mark they carry, distinct from every live run's.
class RunLineage {
 public:
  // Holds this process's descendants and takes a free mark; none when the limit leaves no room,
  // and then the run is its guard's tree alone.
  RunLineage();
  // Forgets the run.
  ~RunLineage();
  RunLineage(const RunLineage&) = delete;
  RunLineage& operator=(const RunLineage&) = delete;

  // The mark for the guard (apply_lineage_mark between fork and exec).
  const std::optional<uint64_t>& mark() const { return mark_; }
  // Held while the guard is started and recorded, so that the reaper never takes the status of
  // a guard whose starter waits for it.
  std::unique_lock<std::mutex> starting();
  void started(pid_t guard, const std::unique_lock<std::mutex>& starting);
  // The starter has reaped the guard: its number may name another process from now on.
  void guard_reaped();

  // Whether the guard is stopped, by a signal or a tracer.
  bool guard_stopped() const;

  // Ends with SIGKILL every process of the run still there: the guard, all below it, every
  // descendant of this process that carries the run's mark, and those that carry the mark of no
  // live run; reaps those that came back to this process. Gives up on a process that has not
  // died within `limit`. The guard itself is left for its starter to reap.
  void end_all(std::chrono::milliseconds limit = std::chrono::seconds(2)) noexcept;

 private:
  std::optional<uint64_t> mark_;
  pid_t guard_ = -1;
};

// Ends every console run's processes, as RunLineage::end_all does for one (the program is ending).
void end_all_lineages(std::chrono::milliseconds limit = std::chrono::seconds(2)) noexcept;

}  // namespace zorq::platform
