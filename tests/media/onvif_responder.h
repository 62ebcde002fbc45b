/*
 * Lets a whole camera search run in a test without any camera. The constructor binds the socket
 * and then starts a thread in serve(), which stores each datagram and replies to its sender until
 * the destructor raises quit_. Tests read probes() from their own thread, so that list is guarded
 * by mutex_, while the answers, socket and port are set before the thread starts and stay
 * unchanged. probe_match() builds the texts to use as answers.
 */
#pragma once
// A stand-in for cameras on the network: a UDP socket on 127.0.0.1 that answers every probe
// it receives with the datagrams it was given, and keeps the probes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorq::media::test {

class OnvifResponder {
 public:
  explicit OnvifResponder(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname() then writes it back into the
    // same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("the ONVIF stand-in cannot bind");
    port_ = ntohs(addr.sin_port);
    // Started last, when everything serve() reads has been set.
    thread_ = std::thread([this] { serve(); });
  }
  ~OnvifResponder() {
    quit_ = true;
    // Joined before the close, so serve() never polls a closed descriptor. The wait is short, as
    // poll() returns after 20 ms at the latest when nothing arrives.
    thread_.join();
    ::close(fd_);
  }
  OnvifResponder(const OnvifResponder&) = delete;
  OnvifResponder& operator=(const OnvifResponder&) = delete;

  uint16_t port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can go through it while more probes arrive.
  std::vector<std::string> probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }

 private:
  void serve() {
    // Larger than any UDP payload over IPv4 (65507 bytes), so no probe is cut short.
    std::vector<char> buffer(65536);
    while (!quit_) {
      pollfd p{fd_, POLLIN, 0};
      // Covers both a time-out and a failed poll; either way quit_ is looked at again.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        // Stored before the replies go out, so a searcher that has an answer can count on its
        // probe being in the list. The lock is released before sending.
        std::lock_guard lock(mutex_);
        probes_.emplace_back(buffer.data(), size_t(n));
      }
      for (const std::string& a : answers_)
        ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> quit_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> probes_;
  std::thread thread_;
};

// A ProbeMatch answer as cameras send it; empty parts are left out.
inline std::string probe_match(const std::string& address, const std::string& xaddrs, const std::string& scopes) {
  // The parts are inserted as they are, without XML escaping, so a caller has to pass text that is
  // already escaped.
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">"
      "<SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>";
  // Without an address the whole EndpointReference is missing, not just empty, which is how a test
  // makes an answer that has no endpoint id.
  if (!address.empty()) s += "<wsa:EndpointReference><wsa:Address>" + address + "</wsa:Address></wsa:EndpointReference>";
  s += "<d:Types>dn:NetworkVideoTransmitter</d:Types>";
  if (!scopes.empty()) s += "<d:Scopes>" + scopes + "</d:Scopes>";
  if (!xaddrs.empty()) s += "<d:XAddrs>" + xaddrs + "</d:XAddrs>";
  s += "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return s;
}

}  // namespace zorq::media::test
