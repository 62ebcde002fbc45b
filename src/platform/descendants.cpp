#include "platform/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/thread.h"

namespace zorq::platform {
namespace {

// How often the orphans that came back are looked at when nothing else does it.
constexpr auto REAP_EVERY = std::chrono::seconds(1);
// Marks below the detached one, one per live run.
constexpr uint64_t MAX_RUN_MARKS = 64;

// This process's own mark: its descendants that carry it are not marked.
uint64_t own_limit() {
  static const uint64_t limit = [] {
    rlimit l{};
    ::getrlimit(RLIMIT_LOCKS, &l);
    return uint64_t(l.rlim_max);
  }();
  return limit;
}

bool run_mark(uint64_t mark) { return own_limit() >= 2 && mark <= own_limit() - 2; }

struct LiveRun {
  const RunLineage* owner;
  pid_t guard;
  std::optional<uint64_t> mark;
};

// Kept for the life of the program: the reaper thread and exit handlers use it to the end.
struct Registry {
  std::mutex mutex;
  std::vector<LiveRun> runs;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Reads a small /proc file whole; empty when it cannot be read.
std::string read_proc(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  uint64_t start = 0;  // with the number, who the process is
};

// "pid (name) state ppid ... starttime ...": the name may hold anything, so fields are counted
// after its last ')'.
std::optional<Proc> process(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const std::string stat = read_proc(path);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  Proc p;
  p.pid = pid;
  p.state = stat[close + 2];
  const char* at = stat.c_str() + close + 3;
  for (int field = 4; field <= 22 && *at; ++field) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(at, &end, 10);
    if (field == 4) p.ppid = pid_t(v);
    if (field == 22) p.start = v;
    at = end;
  }
  return p;
}

bool number(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::vector<Proc> all_processes() {
  std::vector<Proc> list;
  DIR* proc = ::opendir("/proc");
  if (!proc) return list;
  while (const dirent* e = ::readdir(proc)) {
    if (!number(e->d_name)) continue;
    if (auto p = process(pid_t(std::atol(e->d_name)))) list.push_back(*p);
  }
  ::closedir(proc);
  return list;
}

// This process's children, from the kernel's lists of each thread's children.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  bool listed = false;
  if (tasks) {
    while (const dirent* e = ::readdir(tasks)) {
      if (!number(e->d_name)) continue;
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
      if (::access(path.c_str(), R_OK) != 0) continue;
      listed = true;
      const std::string text = read_proc(path.c_str());
      const char* at = text.c_str();
      while (*at) {
        char* end = nullptr;
        const long v = std::strtol(at, &end, 10);
        if (end == at) break;
        children.push_back(pid_t(v));
        at = end;
      }
    }
    ::closedir(tasks);
  }
  if (!listed) {
    const pid_t self = ::getpid();
    for (const Proc& p : all_processes())
      if (p.ppid == self) children.push_back(p.pid);
  }
  return children;
}

// The process's mark: its hard limit on file locks, from "Max file locks  {soft}  {hard}  locks".
std::optional<uint64_t> mark_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/limits", int(pid));
  const std::string text = read_proc(path);
  constexpr std::string_view name = "Max file locks";
  const size_t at = text.find(name);
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + name.size();
  for (int value = 0; value < 2; ++value) {
    while (*p == ' ') ++p;
    if (std::strncmp(p, "unlimited", 9) == 0) {
      if (value == 1) return uint64_t(RLIM_INFINITY);
      p += 9;
      continue;
    }
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    if (value == 1) return uint64_t(v);
    p = end;
  }
  return std::nullopt;
}

// Reaps the marked children of this process that have ended, apart from the guards that their
// starters wait for: orphans that came back, whom nobody else waits for.
void reap_orphans() {
  std::lock_guard lock(registry().mutex);
  for (const pid_t child : own_children()) {
    const auto& runs = registry().runs;
    if (std::any_of(runs.begin(), runs.end(), [&](const LiveRun& r) { return r.guard == child; })) continue;
    const auto mark = mark_of(child);
    if (!mark || *mark >= own_limit()) continue;  // a library's child: its starter waits for it
    siginfo_t info{};
    ::waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG);
  }
}

struct Member {
  Proc proc;
  const RunLineage* owner;  // null: the mark of no live run
};

// Whether a child of this process heads live processes of a console run: a guard, or a child that
// carries a run's mark. A process that has ended handed its children on before it became a
// zombie, so it heads nothing. Most looks find none, and this process's lists of children are
// read in a small part of the time that reading every process of a busy machine takes.
bool heads_a_live_run(const std::vector<LiveRun>& live) {
  for (const pid_t child : own_children()) {
    const auto p = process(child);
    if (!p || p->state == 'Z' || p->state == 'X') continue;
    if (std::any_of(live.begin(), live.end(), [&](const LiveRun& r) { return r.guard == child; })) return true;
    const auto mark = mark_of(child);
    if (mark && run_mark(*mark)) return true;
  }
  return false;
}

// Every descendant of this process that belongs to a console run, with the run it belongs to: the
// run's guard, a child that carries a run's mark, and everything below those. Ended processes
// may be left out when no live one heads a run.
std::vector<Member> run_members(const std::vector<LiveRun>& live) {
  if (!heads_a_live_run(live)) return {};
  const std::vector<Proc> procs = all_processes();
  std::unordered_map<pid_t, std::vector<size_t>> children;
  for (size_t i = 0; i < procs.size(); ++i) children[procs[i].ppid].push_back(i);
  std::vector<Member> members;
  for (const size_t i : children[::getpid()]) {
    const Proc& child = procs[i];
    const RunLineage* owner = nullptr;
    const auto guard = std::find_if(live.begin(), live.end(), [&](const LiveRun& r) { return r.guard == child.pid; });
    if (guard != live.end()) {
      owner = guard->owner;
    } else {
      const auto mark = mark_of(child.pid);
      if (!mark || !run_mark(*mark)) continue;  // not a run's: a library's child or a detached program
      const auto run = std::find_if(live.begin(), live.end(), [&](const LiveRun& r) { return r.mark == mark; });
      if (run != live.end()) owner = run->owner;
    }
    // Nothing below a run's process can leave its run: the mark is inherited and only lowered.
    const size_t first = members.size();
    members.push_back({child, owner});
    for (size_t next = first; next < members.size(); ++next) {
      for (const size_t j : children[members[next].proc.pid]) members.push_back({procs[j], owner});
    }
  }
  return members;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// SIGKILLs the process if its number still names it: a pidfd holds on to the process, so the
// check made through it cannot be outrun by the number's reuse.
void kill_exactly(const Proc& p) {
  const int fd = pidfd_open(p.pid);
  if (fd < 0 && errno != ENOSYS) return;  // gone
  const auto now = process(p.pid);
  if (now && now->start == p.start) {
#ifdef SYS_pidfd_send_signal
    if (fd < 0 || ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) ::kill(p.pid, SIGKILL);
#else
    ::kill(p.pid, SIGKILL);
#endif
  }
  if (fd >= 0) ::close(fd);
}

template <typename Wanted>
void end_members(const Wanted& wanted, std::chrono::milliseconds limit) noexcept {
  try {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<LiveRun> live;
      {
        std::lock_guard lock(registry().mutex);
        live = registry().runs;
      }
      bool any = false;
      for (const Member& m : run_members(live)) {
        if (!wanted(m.owner) || m.proc.state == 'Z' || m.proc.state == 'X') continue;
        any = true;
        kill_exactly(m.proc);
      }
      if (!any || std::chrono::steady_clock::now() >= deadline) break;
      reap_orphans();
      // Killed processes hand their children to their parents' reapers: look again.
      const timespec tick{0, 5'000'000};
      ::nanosleep(&tick, nullptr);
    }
    reap_orphans();
  } catch (...) {
    // out of memory: nothing more can be done here
  }
}

}  // namespace

void hold_descendants() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread([] {
      set_current_thread_name("zorq-reaper");
      for (;;) {
        std::this_thread::sleep_for(REAP_EVERY);
        reap_orphans();
      }
    }).detach();
  });
}

std::optional<uint64_t> detached_mark() {
  if (own_limit() < 1) return std::nullopt;
  return own_limit() - 1;
}

void apply_lineage_mark(uint64_t mark) noexcept {
  const rlimit l{rlim_t(mark), rlim_t(mark)};
  ::setrlimit(RLIMIT_LOCKS, &l);
}

RunLineage::RunLineage() {
  hold_descendants();
  std::lock_guard lock(registry().mutex);
  auto& runs = registry().runs;
  for (uint64_t k = 0; k < MAX_RUN_MARKS && own_limit() >= 2 + k; ++k) {
    const uint64_t mark = own_limit() - 2 - k;
    if (std::none_of(runs.begin(), runs.end(), [&](const LiveRun& r) { return r.mark == mark; })) {
      mark_ = mark;
      break;
    }
  }
  runs.push_back({this, -1, mark_});
}

RunLineage::~RunLineage() {
  std::lock_guard lock(registry().mutex);
  auto& runs = registry().runs;
  runs.erase(std::remove_if(runs.begin(), runs.end(), [&](const LiveRun& r) { return r.owner == this; }), runs.end());
}

std::unique_lock<std::mutex> RunLineage::starting() { return std::unique_lock(registry().mutex); }

void RunLineage::started(pid_t guard, const std::unique_lock<std::mutex>&) {
  guard_ = guard;
  for (LiveRun& r : registry().runs)
    if (r.owner == this) r.guard = guard;
}

void RunLineage::guard_reaped() {
  std::lock_guard lock(registry().mutex);
  guard_ = -1;
  for (LiveRun& r : registry().runs)
    if (r.owner == this) r.guard = -1;
}

bool RunLineage::guard_stopped() const {
  const auto p = process(guard_);
  return p && (p->state == 'T' || p->state == 't');
}

void RunLineage::end_all(std::chrono::milliseconds limit) noexcept {
  end_members([this](const RunLineage* owner) { return owner == this || owner == nullptr; }, limit);
}

void end_all_lineages(std::chrono::milliseconds limit) noexcept {
  end_members([](const RunLineage*) { return true; }, limit);
}

}  // namespace zorq::platform
