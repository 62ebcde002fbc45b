#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "platform/descendants.h"
#include "platform/folders.h"

extern char** environ;

namespace zorq::platform {
namespace fs = std::filesystem;
namespace {

// ---------------------------------------------------------------------------------------------
// The program's end bounds every stop.

std::atomic<std::chrono::steady_clock::rep> stop_deadline{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

std::chrono::steady_clock::time_point program_stop_deadline() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stop_deadline.load()));
}

[[noreturn]] void throw_errno(int err) { throw Error(std::system_category().message(err)); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Every console child runs under our guard program, a child subreaper that ends all its
// descendants with it; the guard is installed beside the program that starts it.
constexpr const char* CHILD_GUARD = "zorq-child-guard";
// The guard's descriptor for the start report (the errno of a failed exec).
constexpr int GUARD_REPORT_FD = 3;

fs::path child_guard_program() {
  const auto exe = executable_path();
  if (!exe) throw Error("cannot find the console child guard: the program's own file is unknown");
  const fs::path guard = exe->parent_path() / CHILD_GUARD;
  if (::access(guard.c_str(), X_OK) != 0) throw Error(display_path(guard) + " is missing");
  return guard;
}

// A bare name is looked up on PATH here, so the child is always started by an absolute path.
fs::path resolve_program(const fs::path& program) {
  if (program.string().find('/') != std::string::npos) return fs::absolute(program);
  if (auto found = find_program(program)) return *found;
  throw_errno(ENOENT);
}

std::vector<std::string> child_environment(const ChildCommand& command) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto dropped = [&](std::string_view name) {
    if (std::find(command.remove_env.begin(), command.remove_env.end(), name) != command.remove_env.end()) return true;
    return std::any_of(command.set_env.begin(), command.set_env.end(), [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!dropped(name_of(entry))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.set_env) {
    env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return name_of(e) == name; }),
              env.end());
    env.push_back(name + "=" + value);
  }
  return env;
}

// ---------------------------------------------------------------------------------------------
// The line channel between the two readers and the calling thread. A reader sends the complete
// lines of one read together, as one block of bytes with the places of its lines.

struct Chunk {
  std::string bytes;
  std::vector<std::pair<size_t, size_t>> lines;  // [begin, end) of each line in `bytes`
  bool from_stdout = true;
};

// Bytes read ahead of the calling thread. A reader waits when this much is queued, so a child
// that writes faster than its lines are handled waits on its pipe instead of filling memory.
constexpr size_t CHANNEL_LIMIT = 4u << 20;
// Handled chunks kept for reuse, enough for both readers' usual lead.
constexpr size_t SPARE_CHUNKS = 16;

struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable room;
  std::deque<Chunk> chunks;
  std::vector<Chunk> spare;  // handled chunks, their buffers kept for the readers
  size_t queued = 0;
  int give_up_fd = -1;  // readable once the caller stops waiting for the pipes to close
  int writers = 2;
  bool receiver_gone = false;
};

// Finds the lines of `chunk.bytes` (each ended by a line feed unless `last_open`), a carriage
// return before the line feed removed. Bytes that are not UTF-8 are replaced line by line.
void index_lines(Chunk& chunk, bool last_open) {
  if (!valid_utf8(chunk.bytes)) {
    std::string fixed;
    size_t start = 0;
    while (start < chunk.bytes.size()) {
      size_t nl = chunk.bytes.find('\n', start);
      const bool open = nl == std::string::npos;
      if (open) nl = chunk.bytes.size();
      fixed += lossy_utf8(std::string_view(chunk.bytes).substr(start, nl - start));
      if (!open) fixed += '\n';
      start = nl + 1;
    }
    chunk.bytes = std::move(fixed);
  }
  size_t start = 0;
  const size_t size = chunk.bytes.size();
  while (start < size) {
    const char* nl = static_cast<const char*>(std::memchr(chunk.bytes.data() + start, '\n', size - start));
    if (!nl) {
      if (last_open) chunk.lines.emplace_back(start, size);
      break;
    }
    size_t end = static_cast<size_t>(nl - chunk.bytes.data());
    const size_t next = end + 1;
    if (end > start && chunk.bytes[end - 1] == '\r') --end;
    chunk.lines.emplace_back(start, end);
    start = next;
  }
}

// One pipe, read straight into the chunk that carries its lines. Chunks the calling thread is
// done with come back, so a long run reads into the same few buffers instead of allocating per read.
void read_output_lines(int fd, Channel& channel, bool from_stdout) {
  auto fresh_chunk = [&] {
    Chunk chunk;
    {
      std::lock_guard lock(channel.m);
      if (!channel.spare.empty()) {
        chunk = std::move(channel.spare.back());
        channel.spare.pop_back();
      }
    }
    chunk.bytes.clear();
    chunk.lines.clear();
    chunk.from_stdout = from_stdout;
    return chunk;
  };
  auto send = [&](Chunk&& chunk) {
    std::unique_lock lock(channel.m);
    channel.room.wait(lock, [&] { return channel.receiver_gone || channel.queued < CHANNEL_LIMIT; });
    if (channel.receiver_gone) return false;
    channel.queued += chunk.bytes.size();
    const bool was_empty = channel.chunks.empty();
    channel.chunks.push_back(std::move(chunk));
    if (was_empty) channel.cv.notify_one();
    return true;
  };
  Chunk chunk = fresh_chunk();  // holds the start of a line that has no line feed yet
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {channel.give_up_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    const size_t kept = chunk.bytes.size();
    chunk.bytes.resize(kept + CONSOLE_READ_BUFFER);
    const ssize_t n = ::read(fd, chunk.bytes.data() + kept, CONSOLE_READ_BUFFER);
    chunk.bytes.resize(kept + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* read_at = chunk.bytes.data() + kept;
    const char* last_nl = static_cast<const char*>(::memrchr(read_at, '\n', static_cast<size_t>(n)));
    if (!last_nl) continue;
    const size_t used = static_cast<size_t>(last_nl - chunk.bytes.data()) + 1;
    Chunk next = fresh_chunk();
    next.bytes.assign(chunk.bytes, used);
    chunk.bytes.resize(used);
    index_lines(chunk, false);
    if (!send(std::exchange(chunk, std::move(next)))) {
      chunk.bytes.clear();
      break;
    }
  }
  if (!chunk.bytes.empty()) {
    index_lines(chunk, true);
    send(std::move(chunk));
  }
  ::close(fd);
  std::lock_guard lock(channel.m);
  --channel.writers;
  channel.cv.notify_one();
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool write_stop_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "stop";
  return static_cast<bool>(out);
}

}  // namespace

std::optional<fs::path> find_program(const fs::path& program) {
  const std::string text = program.string();
  std::error_code ec;
  if (text.find('/') != std::string::npos) {
    if (fs::is_regular_file(program, ec)) return fs::absolute(program);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split_path_list(path ? path : "")) {
    const fs::path candidate = fs::path(dir) / program;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.is_absolute() ? candidate : fs::absolute(candidate);
    }
  }
  return std::nullopt;
}

void kill_console_children() noexcept { end_all_lineages(); }

void limit_console_stop_grace(std::chrono::milliseconds grace) noexcept {
  const auto at = (std::chrono::steady_clock::now() + grace).time_since_epoch().count();
  auto current = stop_deadline.load();
  while (at < current && !stop_deadline.compare_exchange_weak(current, at)) {
  }
}

ConsoleResult run_console_process(const ChildCommand& command, const std::atomic<bool>& cancel,
                                  const std::optional<fs::path>& stop_file, const ConsoleLineSink& on_line,
                                  const ConsoleRunOptions& options) {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  const fs::path program = resolve_program(command.program);
  const fs::path guard = child_guard_program();
  std::vector<std::string> arg_texts;
  arg_texts.push_back(guard.string());
  arg_texts.push_back(program.string());
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  int out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) throw_errno(errno);
  Fd exec_r(exec_pipe[0]), exec_w(exec_pipe[1]);
  // Room for bursts, so a chatty child rarely waits for the reader (best effort).
  ::fcntl(out_w.fd, F_SETPIPE_SZ, 1 << 20);
  ::fcntl(err_w.fd, F_SETPIPE_SZ, 1 << 18);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) throw_errno(errno);

  // Children still running at a normal exit go with the program.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { kill_console_children(); }); });
  // The run's processes carry its mark from the guard down; orphans come back to this process.
  RunLineage lineage;
  const std::optional<uint64_t> mark = lineage.mark();

  const pid_t parent = ::getpid();
  // vfork: the child borrows this process's memory until exec, so starting it costs the same
  // however large the program is. Signals stay blocked until the child has reset its handlers.
  sigset_t all, old_mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  // The reaper keeps off until the guard is recorded.
  auto starting = lineage.starting();
  const pid_t pid = ::vfork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      if (::sigaction(sig, nullptr, &sa) != 0) continue;
      if (sa.sa_handler != SIG_DFL && (sa.sa_handler != SIG_IGN || sig == SIGPIPE)) {
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        ::sigaction(sig, &sa, nullptr);
      }
    }
    ::setpgid(0, 0);
    // Should this program die without cleaning up, the child goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mark) apply_lineage_mark(*mark);
    int err = 0;
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_in.fd, 0);
    ::dup2(out_w.fd, 1);
    ::dup2(err_w.fd, 2);
    if (exec_w.fd != GUARD_REPORT_FD) ::dup2(exec_w.fd, GUARD_REPORT_FD);
    else ::fcntl(GUARD_REPORT_FD, F_SETFD, 0);
#ifdef SYS_close_range
    ::syscall(SYS_close_range, unsigned(GUARD_REPORT_FD + 1), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      err = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(exec_w.fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  const int fork_errno = errno;
  if (pid > 0) lineage.started(pid, starting);
  starting.unlock();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) throw_errno(fork_errno);
  ::setpgid(pid, pid);  // also here, so the guard's group is set whichever runs first
  out_w.reset();
  err_w.reset();
  exec_w.reset();
  null_in.reset();

  auto reap = [pid, &lineage] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    lineage.guard_reaped();
    return status;
  };
  {
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(exec_r.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      reap();
      throw_errno(child_errno);
    }
  }

  int give_up_pipe[2];
  if (::pipe2(give_up_pipe, O_CLOEXEC) != 0) throw_errno(errno);
  Fd give_up_r(give_up_pipe[0]), give_up_w(give_up_pipe[1]);

  Channel channel;
  channel.give_up_fd = give_up_r.fd;
  std::thread out_reader(read_output_lines, std::exchange(out_r.fd, -1), std::ref(channel), true);
  std::thread err_reader(read_output_lines, std::exchange(err_r.fd, -1), std::ref(channel), false);

  ConsoleResult result;
  bool stop_taken = false;
  std::chrono::steady_clock::time_point kill_at{};
  bool killed = false;
  // Everything of the run at once, the guard too: a guard that was stopped or that lost its
  // descendants to this process cannot do it.
  auto end_child = [&] {
    if (!killed) lineage.end_all();
    killed = true;
  };
  // The stop action once; with a stop file the child is killed when the grace period is over,
  // or sooner once the program is ending.
  auto check_stop = [&] {
    if (!stop_taken && cancel.load()) {
      stop_taken = true;
      if (stop_file) {
        write_stop_file(*stop_file);
        kill_at = std::chrono::steady_clock::now() + options.stop_grace;
      } else {
        end_child();
      }
    }
    if (stop_taken && stop_file && !killed &&
        std::chrono::steady_clock::now() >= std::min(kill_at, program_stop_deadline())) {
      end_child();
      result.stop_forced = true;
    }
  };
  // A stopped guard ends nothing and never ends: the run is over.
  auto check_guard = [&] {
    if (killed || !lineage.guard_stopped()) return;
    end_child();
    if (stop_taken && stop_file) result.stop_forced = true;
  };
  auto finish_threads = [&] {
    {
      std::lock_guard lock(channel.m);
      channel.receiver_gone = true;
    }
    channel.room.notify_all();
    const char byte = 1;
    ssize_t ignored = ::write(give_up_w.fd, &byte, 1);
    (void)ignored;
    out_reader.join();
    err_reader.join();
  };

  // Once the guard has ended, whatever of the run is left (a guard that was killed leaves its
  // orphans to this process) is ended; pipes still open after a short bound (passed to some
  // other process) are given up.
  bool child_ended = false;
  bool given_up = false;
  std::chrono::steady_clock::time_point give_up_at{};
  auto end_leftovers = [&] {
    if (!child_ended) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) return;
      child_ended = true;
      lineage.end_all();
      give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    if (!given_up && std::chrono::steady_clock::now() >= give_up_at) {
      given_up = true;
      const char byte = 1;
      ssize_t ignored = ::write(give_up_w.fd, &byte, 1);
      (void)ignored;
    }
  };

  try {
    std::deque<Chunk> taken;
    for (;;) {
      bool disconnected;
      {
        std::unique_lock lock(channel.m);
        channel.cv.wait_for(lock, std::chrono::milliseconds(200),
                            [&] { return !channel.chunks.empty() || channel.writers == 0; });
        taken.swap(channel.chunks);
        channel.queued = 0;
        disconnected = channel.writers == 0;
      }
      channel.room.notify_all();
      for (const Chunk& chunk : taken) {
        for (const auto& [begin, end] : chunk.lines) {
          on_line(std::string_view(chunk.bytes).substr(begin, end - begin), chunk.from_stdout);
          check_stop();
        }
      }
      {
        std::lock_guard lock(channel.m);
        for (Chunk& chunk : taken) {
          if (channel.spare.size() < SPARE_CHUNKS) channel.spare.push_back(std::move(chunk));
        }
      }
      taken.clear();
      check_stop();
      if (disconnected) break;
      check_guard();
      end_leftovers();
    }
  } catch (...) {
    end_child();
    finish_threads();
    reap();
    throw;
  }
  finish_threads();

  // The pipes are closed; the child may still run. Wait for it without losing the stop request.
  Fd pidfd(pidfd_open(pid));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      end_child();
      throw_errno(err);
    }
    if (info.si_pid == pid) break;
    check_stop();
    check_guard();
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      ::poll(&p, 1, 200);
    } else {
      ::usleep(20000);
    }
  }
  const int status = reap();
  // Whatever the guard could not end: it was killed, or its orphans came back here.
  lineage.end_all();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace zorq::platform
