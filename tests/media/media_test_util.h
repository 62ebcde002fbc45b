#pragma once
// Shared by the media tests and the source-block tests: error texts, PNG files, small
// recorded clips and loopback stream servers.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorq::media::test {

// What `f` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

struct PngOptions {
  uint8_t color_type = 0;  // SPNG_COLOR_TYPE_*: gray
  uint8_t bit_depth = 8;
  std::optional<uint16_t> gray_transparent;  // a tRNS gray level
};

// A PNG of `samples` (host-endian values when bit_depth is 16).
void write_png(const std::filesystem::path& path, uint32_t w, uint32_t h, const void* samples, size_t size,
               PngOptions o = {});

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
