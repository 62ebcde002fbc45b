// zorq-child-guard PROGRAM [ARG...]: runs PROGRAM and ends every descendant it leaves behind.
//
// The studio starts console children through this program, so a descendant that leaves the
// child's process group and session and lets go of its output pipes still cannot outlive the
// run: as a child subreaper it inherits every orphan below it. It ends everything when the
// child has ended, on SIGTERM and when the studio dies, then ends itself the way the child
// ended. A script may still stop or kill its guard (it runs as the same user): the studio holds
// the run's processes itself for that (platform/descendants.h). File descriptor 3 is the
// studio's start report: the errno of a failed exec is written there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

constexpr int REPORT_FD = 3;

bool digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The parent of `pid` from /proc/<pid>/stat, or -1.
pid_t parent_of(const char* pid) {
  char path[64];
  if (std::snprintf(path, sizeof path, "/proc/%s/stat", pid) >= static_cast<int>(sizeof path)) return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // "pid (name) state ppid ...": the name may hold anything, so look after its last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ' || !p[2] || p[3] != ' ') return -1;
  return static_cast<pid_t>(std::strtol(p + 4, nullptr, 10));
}

// SIGKILLs every child found by a walk over all of /proc; true when there was one.
bool kill_children_by_scan(pid_t self) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool any = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (!digits(entry->d_name) || parent_of(entry->d_name) != self) continue;
    // Only this process reaps its children, so the pid cannot have been reused.
    ::kill(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)), SIGKILL);
    any = true;
  }
  ::closedir(proc);
  return any;
}

// SIGKILLs every child of this process; true when there was one. The kernel's list of this
// (single-threaded) process's children is read when it has one: walking /proc on a busy
// machine costs milliseconds.
bool kill_children(pid_t self) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(self), static_cast<int>(self));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kill_children_by_scan(self);
  bool any = false;
  char buf[4096];
  char number[16];
  size_t len = 0;
  auto kill_number = [&] {
    if (len == 0) return;
    number[len] = 0;
    ::kill(static_cast<pid_t>(std::strtol(number, nullptr, 10)), SIGKILL);
    any = true;
    len = 0;
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9' && len + 1 < sizeof number) {
        number[len++] = buf[i];
      } else {
        kill_number();
      }
    }
  }
  kill_number();
  ::close(fd);
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  sigset_t waited, old_mask;
  ::sigemptyset(&waited);
  ::sigaddset(&waited, SIGCHLD);
  ::sigaddset(&waited, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &waited, &old_mask);
  // An ignored SIGCHLD would reap the child behind our back and lose its status.
  ::signal(SIGCHLD, SIG_DFL);
  // The studio set SIGKILL, which covered the start; from here its death is an orderly end.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::fcntl(REPORT_FD, F_SETFD, FD_CLOEXEC);

  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Its own group, as before the guard existed; gone with the guard however the guard ends.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::execv(argv[1], argv + 1);
    const int err = errno;
    ssize_t ignored = ::write(REPORT_FD, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  if (child < 0) {
    const int err = errno;
    ssize_t ignored = ::write(REPORT_FD, &err, sizeof err);
    (void)ignored;
    return 127;
  }
  ::close(REPORT_FD);
  ::setpgid(child, child);

  int status = 0;
  bool child_done = false;
  auto reap_all = [&] {
    int st = 0;
    pid_t p;
    bool any = false;
    while ((p = ::waitpid(-1, &st, WNOHANG)) > 0) {
      any = true;
      if (p == child) {
        status = st;
        child_done = true;
      }
    }
    return p < 0 && errno == ECHILD ? -1 : (any ? 1 : 0);
  };

  // Orphans that land here are reaped as they end; the run goes on until the child ends.
  while (!child_done) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig == SIGTERM) break;
    if (sig == SIGCHLD) reap_all();
  }
  // The child's group first, while the unreaped child still holds its number.
  if (!child_done) ::kill(-child, SIGKILL);
  // Then every descendant: each one killed hands its own children to this process.
  sigset_t chld;
  ::sigemptyset(&chld);
  ::sigaddset(&chld, SIGCHLD);
  for (;;) {
    // With no child left there is no descendant either: orphans come to this process before
    // their parent can be reaped.
    const int reaped = reap_all();
    if (reaped < 0) break;
    kill_children(self);
    if (reaped == 0) {
      const timespec tick{0, 10'000'000};
      ::sigtimedwait(&chld, nullptr, &tick);
    }
  }

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(self, sig);
  return 128 + sig;
}
