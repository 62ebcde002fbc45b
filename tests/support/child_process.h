#pragma once
// A program a test starts as a peer (a broker, a command-line client): argument vector, no
// shell, its standard output and error read line by line, stopped by its process id.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorq::test {

class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH) with every signal at its default. Throws
  // std::runtime_error when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv);
  // Stops it (stop()) if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Continues a stopped process, sends SIGTERM, and SIGKILL when it has not ended within
  // `grace`; waits for it. Safe to call again.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  // Lines written so far, standard output and error interleaved in arrival order.
  std::vector<std::string> lines() const;
  // Waits until some line satisfies `pred`; false after `limit`.
  bool wait_line(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const;
  // How many lines satisfy `pred`.
  size_t count(const std::function<bool(const std::string&)>& pred) const;

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::vector<std::thread> readers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace zorq::test
