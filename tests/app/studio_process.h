/*
 * Spawns the program with a pipe on each output stream and lets one thread per pipe split the text
 * into lines. Those lines and the end-of-stream flags are shared under one mutex, and a condition
 * variable wakes the callers waiting for a launch address or for the rest of the error text. The
 * exit status is collected once by polling and then kept, which also tells the destructor whether
 * the child must still be killed.
 */
#pragma once
// The real zorq-studio program started for a test: its own data folder and environment,
// its standard output read line by line, stopped by its process id.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zorq::test {

// The reader threads hold this object's address, so it must stay in place; the mutex member
// already rules out copies and moves.
class StudioProcess {
 public:
  struct Launch {
    std::string url;
    uint16_t port = 0;
    std::string secret;
  };

  StudioProcess(const std::filesystem::path& data_dir, std::vector<std::string> args = {"--no-window", "--port", "0"},
                std::map<std::string, std::string> env = {}) {
    // Set last, so data_dir wins over an entry of the same name in env.
    env["ZORQ_DATA_DIR"] = data_dir.string();
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // An inherited variable that env also sets is dropped, so no name reaches the child twice.
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These arrays only point into argv and envs, which must not change until the spawn; the null
    // at the end marks where each list stops.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of other children, where a stray write end would stop
    // the readers from ever seeing the end. The copies made on 1 and 2 below do not carry the
    // flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The program starts with every signal unblocked and at its default, whatever this process has.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the default set are ignored unless these flags are given.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    readers_.emplace_back([this, fd = out[0]] { read_lines(fd, out_lines_); });
    readers_.emplace_back([this, fd = err[0]] { read_lines(fd, err_lines_); });
  }

  ~StudioProcess() {
    // Until the status is collected the pid cannot be reused, so the kill reaches this child and
    // no other.
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    // The threads use the members, so they must finish before those are destroyed.
    for (auto& t : readers_) t.join();
  }

  // $ZORQ_STUDIO, else the build folder's program.
  static std::string program() {
    // An empty variable counts as unset.
    if (const char* p = std::getenv("ZORQ_STUDIO"); p && *p) return p;
#ifdef ZORQ_BINARY_DIR
    return std::string(ZORQ_BINARY_DIR) + "/zorq-studio";
#else
    // Benchmarks live one folder below the build folder.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    for (const auto& dir : {self, self.parent_path()}) {
      if (std::filesystem::exists(dir / "zorq-studio")) return (dir / "zorq-studio").string();
    }
    // posix_spawn does not search PATH, so this name is looked up in the current folder.
    return "zorq-studio";
#endif
  }

  pid_t pid() const { return pid_; }

  // The n-th (from 0) launch address the program printed, waiting up to 60 s.
  std::optional<Launch> launch(size_t n = 0) {
    static const std::regex re(R"(open (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)) in a browser)");
    std::unique_lock l(m_);
    std::optional<Launch> found;
    cv_.wait_for(l, std::chrono::seconds(60), [&] {
      // Every wake-up scans all lines again, so the count restarts at 0. With n = 1 the first
      // match compares 0 and is passed over, the second compares 1 and is taken.
      size_t seen = 0;
      for (const auto& line : out_lines_) {
        std::smatch m;
        if (std::regex_search(line, m, re) && seen++ == n) {
          found = Launch{m[1], static_cast<uint16_t>(std::stoi(m[2])), m[3]};
          return true;
        }
      }
      // Once the output has ended no address can come, so the wait stops early with none.
      return out_closed_;
    });
    return found;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status as waitpid gives it, waiting up to 60 s (none when still running).
  std::optional<int> wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // A child can be waited for only once; later calls get the kept status.
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = status;
        return exit_status_;
      }
      // Checked after waitpid, so even a limit of zero looks once.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Once the program has ended, everything it wrote: the reader may still be draining the pipe.
  std::string stderr_text() {
    std::unique_lock l(m_);
    // While no exit has been collected, this returns just the lines read so far.
    if (exit_status_) cv_.wait_for(l, std::chrono::seconds(10), [&] { return err_closed_; });
    std::string s;
    for (const auto& line : err_lines_) s += line + "\n";
    return s;
  }

 private:
  void read_lines(int fd, std::vector<std::string>& lines) {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    // An interrupted read is tried again; 0 or another error ends the loop.
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      std::lock_guard l(m_);
      buf.append(chunk, size_t(n));
      size_t nl;
      // A line may span reads: "ab\ncd" stores "ab" and keeps "cd" for the next chunk.
      while ((nl = buf.find('\n')) != std::string::npos) {
        lines.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard l(m_);
    // A last line without a newline is still kept. The flag set next is chosen by which vector was
    // passed in.
    if (!buf.empty()) lines.push_back(buf);
    (&lines == &out_lines_ ? out_closed_ : err_closed_) = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  // Not guarded by m_, so the calls that use it belong on one thread.
  std::optional<int> exit_status_;
  std::vector<std::thread> readers_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_;
  std::vector<std::string> err_lines_;
  bool out_closed_ = false;
  bool err_closed_ = false;
};

}  // namespace zorq::test
