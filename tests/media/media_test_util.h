#pragma once
// Shared by the media tests: small recorded clips and loopback stream servers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zorq::media::test {

// Records `frames` RGB pictures of w x h with the recorder (OpenH264); picture i is filled
// with gray level 40 + 20 * i (mod 200).
void record_gray_clip(const std::filesystem::path& path, uint32_t w, uint32_t h, uint32_t frames, uint32_t fps = 30);

// An HTTP server on 127.0.0.1 with a free port, stopped with the object.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // GET `path` answers with the bytes.
  void serve(const std::string& path, std::string bytes, const std::string& content_type);
  // GET `path` sends headers and then nothing until the server stops.
  void hang(const std::string& path, const std::string& content_type);
  // Starts listening; call after the routes are set.
  void start();
  int port() const;
  std::string url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorq::media::test
