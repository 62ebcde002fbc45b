#pragma once
// A plain TCP connection to a loopback server, for the requests no well-behaved client sends:
// every call waits on the socket with a deadline and never longer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorq::test {

class RawConnection {
 public:
  using Clock = std::chrono::steady_clock;

  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };

  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  static Clock::time_point in(std::chrono::milliseconds d) { return Clock::now() + d; }

  // False once the server stopped taking bytes (closed, reset) or the deadline passed.
  bool send(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      if (!wait(POLLOUT, deadline)) return false;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(size_t(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Sends up to `limit` filler bytes; how many the server took before it stopped taking them.
  size_t push(size_t limit, Clock::time_point deadline) {
    const std::string chunk(64u << 10, 'a');
    size_t sent = 0;
    while (sent < limit && send(std::string_view(chunk).substr(0, std::min(chunk.size(), limit - sent)), deadline)) {
      sent += std::min(chunk.size(), limit - sent);
    }
    return sent;
  }

  // The next response (head and, by its Content-Length, body); none when the connection ended
  // or the deadline passed first.
  std::optional<Response> read_response(Clock::time_point deadline) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Response r;
    r.head = buffer_.substr(0, end + 4);
    if (r.head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(r.head.c_str() + 9);
    size_t length = 0;
    const size_t at = r.head.find("\r\nContent-Length: ");
    if (at != std::string::npos) length = std::strtoul(r.head.c_str() + at + 18, nullptr, 10);
    while (buffer_.size() < end + 4 + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return r;
  }

  // True once the server closed the connection (what it still sends is dropped).
  bool wait_closed(Clock::time_point deadline) {
    for (;;) {
      if (!wait(POLLIN, deadline)) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
      if (n > 0) received_.append(buf, size_t(n));
    }
  }
  // True once `text` has arrived; what came stays in received().
  bool wait_for(std::string_view text, Clock::time_point deadline) {
    while (buffer_.find(text) == std::string::npos) {
      if (!fill(deadline)) return false;
    }
    return true;
  }
  // Bytes dropped by wait_closed, and those not yet taken as a response.
  std::string received() const { return buffer_ + received_; }

 private:
  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, int(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }
  bool fill(Clock::time_point deadline) {
    if (!wait(POLLIN, deadline)) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) buffer_.append(buf, size_t(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  int fd_ = -1;
  std::string buffer_;
  std::string received_;
};

}  // namespace zorq::test
