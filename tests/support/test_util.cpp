/*
 * Helpers behind the test suites: temporary folders, child programs, whole-file reads and writes,
 * a free local port and waits on processes. The functions share no state except a counter that
 * keeps folder names apart, so tests can call them in any order. Failures come back in different
 * ways: TempDir throws, while run_program and wait_process_ended report through their return
 * values.
 */
#include "test_util.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Handed to each spawned program, so variables a test has set with setenv reach the child.
extern char** environ;

namespace zorq::test {

// create_directory returns false for a name already there, which leads to another try with the
// next counter value; a folder is therefore never shared with an earlier owner.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() /
             ("zorq-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
              std::to_string(rd() % 100000));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// The error code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Gives -1 when the pipe or the spawn fails, leaving `out` untouched, and also when a signal ended
// the program.
int run_program(const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  // Output is drained before waitpid, because a child that fills the pipe would otherwise block
  // and never exit. End of file arrives only because the parent closed its own write end.
  std::string buf;
  char tmp[4096];
  ssize_t n;
  while ((n = ::read(fds[0], tmp, sizeof tmp)) > 0) buf.append(tmp, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = std::move(buf);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The port in `sa` stays 0, so bind lets the kernel pick one and getsockname reads it back.
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool wait_process_ended(pid_t pid, std::chrono::seconds limit) {
  auto ended = [pid] {
    if (::kill(pid, 0) != 0) return true;
    // "pid (name) state ..."; the name may hold spaces and parentheses.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Searching from the end skips parentheses in the name: in "7 (a) b) Z 1" the last one
    // precedes " Z", a zombie. An empty read, when the process went in between, counts as ended
    // too.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 2, " Z") == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zorq::test
