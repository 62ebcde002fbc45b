#pragma once
// Peers that hang, for the tests of outputs that must not hang with them.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zorq::test {

// A TCP listener on 127.0.0.1 that lets peers connect (the system completes the handshake)
// but never reads or answers them: a receiver or a PLC that has hung.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("cannot start the silent peer");
    port_ = ntohs(sa.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A FIFO whose reader (this object) keeps it open and never reads: a writer's open succeeds,
// and its writes block once the pipe's buffer is full, as on a disk that has stalled. The read
// end stays open until the process ends, so a writer left inside a write never meets a closed
// pipe (SIGPIPE).
class StalledFifo {
 public:
  explicit StalledFifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the FIFO " + path_.string());
    // The read end opens without waiting for a writer.
    if (::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) < 0)
      throw std::runtime_error("cannot open the FIFO " + path_.string());
  }
  ~StalledFifo() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  StalledFifo(const StalledFifo&) = delete;
  StalledFifo& operator=(const StalledFifo&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorq::test
