/*
 * Starts a program with its output on two pipes and collects what it writes as lines. One reader
 * thread per pipe appends to a shared list under the mutex and wakes the waiters, while the query
 * methods read that list under the same mutex. Stopping reaps the process, and the destructor does
 * that before it joins the readers, which run until their pipes end.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace zorq::test {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  // The pointers refer to the strings in `argv`, and the spawn call needs a null entry at the end.
  args.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the started program; the copies made by
  // dup2 onto 1 and 2 stay open there. The parent later closes its write ends, or the readers
  // would never see the end.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask is inherited, so it is emptied too: a SIGTERM blocked in the test would
  // otherwise stay blocked in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // From here each reader owns its descriptor and closes it.
  readers_.emplace_back([this, fd = out[0]] { read_lines(fd); });
  readers_.emplace_back([this, fd = err[0]] { read_lines(fd); });
}

ChildProcess::~ChildProcess() {
  stop();
  for (std::thread& t : readers_) t.join();
}

void ChildProcess::signal(int sig) const {
  // Once reaped, the number may belong to another process, so nothing is sent.
  if (!reaped_) ::kill(pid_, sig);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (reaped_) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reaped_ = true;
}

void ChildProcess::read_lines(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    std::vector<std::string> got;
    // Only whole lines are passed on: "ab\ncd" yields "ab" and keeps "cd" for the next read.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      got.push_back(pending.substr(0, nl));
    if (got.empty()) continue;
    {
      std::lock_guard lock(mutex_);
      for (std::string& line : got) lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  ::close(fd);
  // A last line without a newline still counts.
  if (!pending.empty()) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(pending));
  }
  changed_.notify_all();
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool ChildProcess::wait_line(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  size_t seen = 0;
  // `seen` outlives each wake-up, so a line is tested once per call. `pred` runs with the mutex
  // held and must not call lines() or count() on this object.
  return changed_.wait_for(lock, limit, [&] {
    for (; seen < lines_.size(); ++seen)
      if (pred(lines_[seen])) return true;
    return false;
  });
}

size_t ChildProcess::count(const std::function<bool(const std::string&)>& pred) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const std::string& line : lines_) n += pred(line) ? 1 : 0;
  return n;
}

}  // namespace zorq::test
