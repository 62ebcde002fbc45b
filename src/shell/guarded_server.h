#pragma once
// An HTTP server whose connections take a worker thread only once a whole request head is in
// hand. The idle workers wait together for every connection's next head, each connection with
// its own deadline, and the worker that reads a whole head answers it itself, so slow or idle
// connections cost a socket and a small buffer, never a thread, and cannot keep the editor's
// commands waiting. A connection whose request body was not read to its end is closed after
// the reply, so an unread body is never taken for the next request.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorq::shell {

struct ConnectionLimits {
  size_t workers = 64;                           // threads that answer requests whose head has arrived
  std::chrono::milliseconds head_timeout{5000};  // from connecting or the last reply to the end of the next head
  size_t max_head_bytes = 32u << 10;             // request line and headers
  size_t max_waiting = 256;                      // connections waiting for a head; beyond, the oldest is closed
  std::chrono::milliseconds io_timeout{5000};    // one read or write while a request is answered
  std::chrono::milliseconds linger{1000};        // reading off what a closed connection still sends
  size_t linger_bytes = 1u << 20;
};

// The length of the request's body when its headers state it plainly (0 without any), none when
// they leave it open or malformed (chunked, repeated or unreadable lengths).
std::optional<uint64_t> declared_body_length(const httplib::Request& req);

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);
  ~GuardedServer() override;

  // Binds the IPv4 address `ip` and `port` (0: a free one) for this server alone and listens
  // there; gives the port, or 0 with the failed step's errno in `error`. The library's own
  // binding lets another program bind the same port too (SO_REUSEPORT) and take a share of the
  // connections. The system queues as many new connections as it allows, not the library's 5,
  // so that a burst of them is not dropped (and retried a second later) before it is accepted.
  uint16_t bind_exclusively(const std::string& ip, uint16_t port, int& error);

  // Closes every connection and waits for the workers; listening ending does this too.
  void close_connections();

  // Whether the calling thread answers a request of a guarded server while another worker is
  // free for the requests that come meanwhile.
  static bool may_run_after_reply();
  // While answering: `job` runs on this thread after the reply is written and the connection
  // handed back for its next request. Ignored on any other thread.
  static void after_reply(std::function<void()> job);
  // While answering: the connection's socket, -1 on any other thread.
  static int answered_socket();
  // While answering: writes straight to the connection, bounded like the server's own writes.
  static bool write_answered(std::string_view bytes);

  class Connection;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Answers one request; true when the connection may carry another.
  bool serve(Connection& c);

  class Gate;
  std::unique_ptr<Gate> gate_;
};

}  // namespace zorq::shell
