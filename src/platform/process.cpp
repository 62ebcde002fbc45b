/*
 * Starts detached programs, turns a hang-up into a termination request, and replaces the running
 * process with a new run of itself. Starting a program forks twice and sends a failure back
 * through a pipe, so the caller gets the reason as an exception. A restart depends on the command
 * line having been saved earlier; without it, the new run gets only the executable's path.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/error.h"
#include "platform/child_process.h"
#include "platform/descendants.h"
#include "platform/folders.h"

extern char** environ;

namespace zorq::platform {
namespace fs = std::filesystem;
namespace {

std::mutex args_mutex;
// Call with args_mutex held; the reference is to the one shared list.
std::vector<std::string>& saved_args() {
  static std::vector<std::string> args;
  return args;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Marks every descriptor above stderr close-on-exec.
void cloexec_all() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the three standard streams, and the descriptor of
    // this listing, which closedir closes.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(int(fd), F_GETFD);
    if (flags >= 0) ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void set_program_arguments(int argc, char** argv) {
  std::lock_guard lock(args_mutex);
  auto& args = saved_args();
  args.assign(argv, argv + argc);
}

std::vector<std::string> program_arguments() {
  std::lock_guard lock(args_mutex);
  return saved_args();
}

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("no program to start");
  // Everything the children touch is prepared before fork: only async-signal-safe calls follow.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Orphans of the program that come back to this process are reaped, never ended with a run.
  const std::optional<uint64_t> mark = detached_mark();
  // Both ends are close-on-exec: a successful exec closes the child's write end and the reader
  // sees end of file, while a failure sends the errno value first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw Error(errno_text(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw Error(errno_text(err));
  }
  // The middle process exits at once, so the real child is orphaned and this process has only the
  // short-lived middle one to wait for.
  if (middle == 0) {
    ::close(report[0]);
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    if (child == 0) {
      ::setsid();
      if (mark) apply_lineage_mark(*mark);
      // A signal mask survives exec; without this the new program would start with the signals
      // blocked that the calling thread had blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execvp(args[0], args.data());
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // Blocks until the last write end is gone, that is, until the exec has succeeded or failed. Zero
  // bytes mean success, a whole int is the errno of the failed fork or exec.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == ssize_t(sizeof err)) throw Error(errno_text(err));
}

void open_in_file_manager(const fs::path& folder) {
  with_context([&] { return "cannot open " + display_path(folder); },
               [&] { spawn_detached({"xdg-open", folder.string()}); });
}

namespace {
void on_hangup(int) {
  // The handler can run between a failed call and the check of its errno, so the value is put
  // back.
  const int saved = errno;
  ::kill(::getpid(), SIGTERM);
  errno = saved;
}
}  // namespace

void end_on_hangup() {
  struct sigaction sa {};
  sa.sa_handler = on_hangup;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGHUP, &sa, nullptr);
}

void restart_program() {
  // Looked up first, so that a failure here leaves the children, descriptors and signal mask as
  // they were.
  const auto exe = executable_path();
  if (!exe) throw Error("cannot restart: the program's own file is unknown");
  std::vector<std::string> argv = program_arguments();
  if (argv.empty()) argv.push_back(exe->string());
  std::vector<char*> args;
  // These pointers refer into argv, which must stay unchanged until execve.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // A training child must not outlive the run that started it.
  kill_console_children();
  cloexec_all();
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(exe->c_str(), args.data(), environ);
  throw Error("cannot restart " + display_path(*exe), std::system_error(errno, std::generic_category()));
}

}  // namespace zorq::platform
