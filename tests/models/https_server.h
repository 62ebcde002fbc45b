#pragma once
// A loopback HTTPS peer for download tests: a certificate authority made on the spot (the PEM
// file handed to the client's test-only trust setting), a server certificate for 127.0.0.1 and
// localhost, and files served with chosen misbehaviours (Range ignored, a wrong Content-Range,
// a body cut short, a body that stalls), plus redirects and a log of the requests seen.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::test {

class HttpsServer {
 public:
  enum class Range { Honour, Ignore, WrongStart };
  struct File {
    File(std::shared_ptr<const std::string> b = {}, long s = 200, Range r = Range::Honour,
         std::optional<uint64_t> cut = {}, std::optional<uint64_t> stall = {}, bool hold = false)
        : bytes(std::move(b)), status(s), range(r), cut_after(cut), stall_after(stall), hold_head(hold) {}
    std::shared_ptr<const std::string> bytes;
    long status = 200;            // the status of a whole answer
    Range range = Range::Honour;  // how a Range header is answered
    // Content-Length stays the full length, but the connection closes after this many bytes.
    std::optional<uint64_t> cut_after;
    // After this many bytes nothing more is sent until release_stalls() or the server stops.
    std::optional<uint64_t> stall_after;
    // No status line at all until release_stalls() or the server stops.
    bool hold_head = false;
    // Sent chunked, without a Content-Length.
    bool chunked = false;
  };
  struct Seen {
    std::string path;
    std::string target;  // the path with its query
    std::map<std::string, std::string> headers;  // names in lower case
  };

  // Makes the certificates in a temporary folder and starts listening on 127.0.0.1; `plain`
  // serves the same over http instead.
  explicit HttpsServer(bool plain = false);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://{host}:{port}{path}" ("http://" when plain); "localhost" names the same server under another host name.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  int port() const;
  const std::filesystem::path& ca_file() const;

  void serve(std::string path, File file);
  void serve_text(std::string path, std::string text, long status = 200);
  // Answers 302 with `location`.
  void redirect(std::string path, std::string location);

  std::vector<Seen> requests() const;
  // Waits (at most 20 s) until a stalled body has sent its first part; false on time-out.
  bool wait_for_stall();
  void release_stalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `n` bytes of a fixed pseudo-random pattern.
std::string pattern_bytes(size_t n, uint32_t seed = 1);

}  // namespace zorq::test
