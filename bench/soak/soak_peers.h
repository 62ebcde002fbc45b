#pragma once
// The soak's loopback peers and what each one counts: a program started with its output into a
// file (mosquitto, mosquitto_sub), an HTTP receiver counting POSTs per path, and the verdict
// writes a libmodbus server took.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "io/modbus_peer.h"
#include "support/run_harness.h"

extern char** environ;

namespace zorq::soak {

// A program started with its output into a file, stopped by its process id.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Peer() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  pid_t pid_ = -1;
};

// Lines of a file equal to `line` (read in pieces, so the count costs no memory).
inline uint64_t lines_equal(const std::filesystem::path& p, const std::string& line) {
  std::ifstream in(p);
  std::string l;
  uint64_t n = 0;
  while (std::getline(in, l)) n += l == line;
  return n;
}
inline bool file_has(const std::filesystem::path& p, const std::string& text) {
  std::ifstream in(p);
  std::string l;
  while (std::getline(in, l))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Counts the POSTs per path.
class HttpReceiver {
 public:
  HttpReceiver() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server_.Post(R"(/hooks/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++counts_[req.matches[1]];
      }
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    test::eventually([&] { return server_.is_running(); }, std::chrono::seconds(10));
  }
  ~HttpReceiver() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  uint64_t count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, uint64_t> counts_;
};

// Verdict writes the PLC took: register writes of the pass (1) or fail (2) value.
inline uint64_t plc_verdicts(test::LibmodbusServer& plc) {
  uint64_t n = 0;
  for (const auto& w : plc.writes()) n += w.function == 6 && (w.value == 1 || w.value == 2);
  return n;
}

}  // namespace zorq::soak
