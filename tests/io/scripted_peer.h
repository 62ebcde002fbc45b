/*
 * Accepts loopback connections in one thread, cuts the incoming bytes into 12-byte requests,
 * records each one and lets the test's handler choose what goes back. The handler runs in the
 * server thread, so whatever it captures must outlive the server and be fit for use from two
 * threads. Requests are recorded before the handler is called, so a client that has its answer
 * will find its request in the list. The destructor stops and joins the thread before it closes
 * the sockets.
 */
#pragma once
// A misbehaving Modbus TCP peer on 127.0.0.1: each 12-byte request goes to a
// handler that decides the raw bytes of the answer (or silence, or a hang-up).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorq::test {

using ModbusFrame = std::array<uint8_t, 12>;

// The handler's verdict. Silent leaves the connection open, so the client runs into its own
// time-out, while Close ends it without a byte; close_after sends first, which lets a test cut a
// frame short.
struct ScriptedReply {
  enum class Kind { Send, Silent, Close };
  Kind kind = Kind::Send;
  std::vector<uint8_t> bytes;
  bool close_after = false;

  static ScriptedReply send(std::vector<uint8_t> b, bool close_after = false) {
    return {Kind::Send, std::move(b), close_after};
  }
  static ScriptedReply silent() { return {Kind::Silent, {}, false}; }
  static ScriptedReply hang_up() { return {Kind::Close, {}, false}; }
};

// An answer frame: the request's transaction id (plus `tid_delta`), protocol 0, the
// length of unit + pdu, the unit, then `pdu` (function code first).
inline std::vector<uint8_t> answer_frame(const ModbusFrame& req, std::vector<uint8_t> pdu, int tid_delta = 0) {
  // Wraps at 16 bits like the field itself. The protocol bytes 2 and 3 are not written below
  // because the vector starts out zeroed. A pdu of 6 bytes gives length 7 and a frame of 13 bytes.
  const uint16_t tid = static_cast<uint16_t>(((req[0] << 8) | req[1]) + tid_delta);
  const size_t len = pdu.size() + 1;
  std::vector<uint8_t> out(7 + pdu.size());
  out[0] = static_cast<uint8_t>(tid >> 8);
  out[1] = static_cast<uint8_t>(tid);
  out[4] = static_cast<uint8_t>(len >> 8);
  out[5] = static_cast<uint8_t>(len);
  out[6] = req[6];
  std::copy(pdu.begin(), pdu.end(), out.begin() + 7);
  return out;
}

class ScriptedServer {
 public:
  // handler(request, connection number from 1, request number from 1)
  using Handler = std::function<ScriptedReply(const ModbusFrame&, int, int)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("cannot start the scripted Modbus peer");
    // The bind left the port at 0, so the system chose one, and getsockname has just read it back.
    port_ = ntohs(sa.sin_port);
    // Started last, when the port is known and the members are built, since the loop uses them at
    // once.
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_) ::close(c.fd);
    ::close(listen_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  std::vector<ModbusFrame> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Client {
    int fd;
    int number;
    std::vector<uint8_t> pending;
  };

  void loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      // The 20 ms limit lets the loop notice stop_ when no traffic arrives.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept(listen_, nullptr, nullptr);
        // Appending keeps the earlier positions, so fds[i] still belongs to clients_[i - 1]. The
        // new client is polled from the next round on.
        if (fd >= 0) clients_.push_back({fd, ++connections_, {}});
      }
      // Removal waits until the loop is over, because erasing a client inside it would shift the
      // positions and break the reference c.
      std::vector<int> gone;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Client& c = clients_[i - 1];
        uint8_t buf[512];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          gone.push_back(c.fd);
          continue;
        }
        c.pending.insert(c.pending.end(), buf, buf + n);
        // TCP keeps no message borders: 20 pending bytes give one request and leave 8 for the next
        // recv.
        while (c.pending.size() >= 12) {
          ModbusFrame req;
          std::copy_n(c.pending.begin(), 12, req.begin());
          c.pending.erase(c.pending.begin(), c.pending.begin() + 12);
          int index;
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
            index = static_cast<int>(requests_.size());
          }
          // Called without the lock, so a handler may itself call requests(). The index counts
          // over all connections, not per client.
          ScriptedReply r = handler_(req, c.number, index);
          if (r.kind == ScriptedReply::Kind::Close) {
            gone.push_back(c.fd);
            break;
          }
          if (r.kind == ScriptedReply::Kind::Send && !r.bytes.empty())
            (void)::send(c.fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
          if (r.close_after) {
            gone.push_back(c.fd);
            break;
          }
        }
      }
      for (int fd : gone) {
        ::close(fd);
        std::erase_if(clients_, [fd](const Client& c) { return c.fd == fd; });
      }
    }
  }

  Handler handler_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<Client> clients_;
  mutable std::mutex mutex_;
  std::vector<ModbusFrame> requests_;
};

}  // namespace zorq::test
