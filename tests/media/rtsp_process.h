/*
 * Starts the server program with pipes on its standard input and output, and takes the port from
 * the first line it prints. The constructor returns only after that line, so a test can connect at
 * once through url(). The open input pipe keeps the server running; kill() ends it early, and the
 * destructor goes the same way.
 */
#pragma once
// The RTSP test server run as a child process (the rtsp_test_serve program), killed by its
// process id like a camera that loses power.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zorq::media::test {

class RtspProcess {
 public:
  // Port 0: any free port. Throws when the server does not say where it listens within 20 s.
  explicit RtspProcess(const std::string& program, int port = 0, const std::string& user = "",
                       const std::string& password = "") {
    std::vector<std::string> args{program, std::to_string(port)};
    if (!user.empty()) args.insert(args.end(), {user, password});
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec matters: a child that inherited in[1] would hold its own input open and never
    // see it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program);
    }
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      // Worked out anew each round, so the 20 s bound the whole start and not each read.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      char c[64];
      ssize_t n = 0;
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0 || (n = ::read(out[0], c, sizeof c)) <= 0) break;
      line.append(c, size_t(n));
    }
    ::close(out[0]);
    if (line.rfind("port ", 0) != 0) {
      // A constructor that throws gets no destructor call, so the child is ended here.
      kill();
      throw std::runtime_error("the RTSP server did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~RtspProcess() { kill(); }
  RtspProcess(const RtspProcess&) = delete;
  RtspProcess& operator=(const RtspProcess&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& user_info = "") const {
    return "rtsp://" + (user_info.empty() ? "" : user_info + "@") + "127.0.0.1:" + std::to_string(port_) + path;
  }
  // SIGKILL and reaped: its connections drop at once.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // A second call then cannot hit a process that was given the same id later.
      pid_ = -1;
    }
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace zorq::media::test
