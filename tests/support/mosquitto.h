#pragma once
// Debian's mosquitto as a broker on 127.0.0.1 for tests, with a subscriber (mosquitto_sub)
// that prints "<qos> <retained> <payload>" per message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/run_harness.h"
#include "support/test_util.h"

namespace zorq::test {

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool accepts_connections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

class MosquittoBroker {
 public:
  // Listens on `port` (0: a free one), logging every packet to its standard error.
  explicit MosquittoBroker(uint16_t port = 0) : port_(port ? port : closed_port()) {
    write_file(dir_ / "broker.conf", "listener " + std::to_string(port_) +
                                         " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                         "log_dest stderr\nlog_type all\n");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mosquitto", "-c", (dir_ / "broker.conf").string()});
    ready_ = eventually([&] { return accepts_connections(port_); });
  }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

  // The broker's log lines that hold `text`.
  size_t lines_with(const std::string& text) const {
    return process_->count([&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  bool wait_line_with(const std::string& text) const {
    return process_->wait_line([&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  bool wait_lines_with(const std::string& text, size_t n) const {
    return eventually([&] { return lines_with(text) >= n; });
  }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// Subscribes at QoS 1 (so each message keeps the QoS it was published with) and prints every
// message as "<qos> <retained> <payload>", line-buffered (into a pipe it would hold lines back).
class MosquittoSubscriber {
 public:
  MosquittoSubscriber(uint16_t port, const std::string& topic)
      : process_({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-q", "1", "-d",
                  "-F", "%q %r %p"}) {
    subscribed_ = process_.wait_line([](const std::string& l) { return l.rfind("Subscribed", 0) == 0; });
  }
  bool subscribed() const { return subscribed_; }

  // The message lines (debug lines left out).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& l : process_.lines())
      if (is_message(l)) out.push_back(l);
    return out;
  }
  bool wait_messages(size_t n) const {
    return eventually([&] { return process_.count(is_message) >= n; });
  }

 private:
  static bool is_message(const std::string& l) {
    return l.size() > 4 && (l[0] == '0' || l[0] == '1' || l[0] == '2') && l[1] == ' ';
  }
  ChildProcess process_;
  bool subscribed_ = false;
};

}  // namespace zorq::test
