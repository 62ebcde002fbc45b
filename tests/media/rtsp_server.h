#pragma once
// A small RTSP server on 127.0.0.1 for the media tests: a live H.264 test stream at /test.
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorq::media::test {

class RtspServer {
 public:
  // With credentials, only that user may play the stream (basic authentication). Port 0: any
  // free port.
  explicit RtspServer(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt, int port = 0);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  int port() const;
  // "rtsp://{user_info@}127.0.0.1:{port}{path}"
  std::string url(const std::string& path, const std::string& user_info = "") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorq::media::test
