#pragma once
// The model store's HTTP client: one libcurl handle per request, certificate checks always on,
// redirects followed by hand so that a bearer token never leaves the host it was given for and
// a request made over https never goes on over plain http.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::models {

// Trust the certificates in this PEM file instead of the system's store (tests make their own
// authority); verification itself is never switched off. None restores the system's store.
void set_trusted_ca_for_tests(std::optional<std::filesystem::path> pem_file);

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  // From sending the request to the end of the reply's status line and headers.
  std::chrono::milliseconds head{8'000};
  // A body that brings no byte for this long is cut off.
  std::chrono::milliseconds stall{60'000};
  uint32_t max_redirects = 10;
};

// What a request is sent with.
struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent to every host of the redirect chain
  // "Authorization: Bearer {}"; sent only over https and only to the host (and port) of `url`,
  // so a redirect to another host goes without it. Never shown in a message.
  std::optional<std::string> bearer;
  // A whole "Authorization" value ("Basic {}", "Bearer {}") under the same rule as `bearer`.
  std::optional<std::string> authorization;
  HttpLimits limits;
  const std::atomic<bool>* cancel = nullptr;  // read while waiting; raised: the request fails
};

// What the request's final answer (after redirects) said before its body.
struct HttpHead {
  long status = 0;
  std::string url;  // the address that answered
  std::optional<std::string> content_range;
  std::optional<std::string> content_length;  // as sent
};

// The body sink: called with the head once before the first byte of the final answer, then
// with each piece of the body. Returning false from either ends the transfer (HttpFailure::Aborted).
struct HttpSink {
  std::function<bool(const HttpHead&)> head;
  std::function<bool(std::string_view)> body;
};

enum class HttpFailure { None, Transport, Aborted, Cancelled, Stalled };

struct HttpOutcome {
  HttpFailure failure = HttpFailure::None;
  HttpHead head;
  std::string error;  // the client's error text (no secrets), empty on success
  int curl_code = 0;  // the transfer's CURLcode, for callers that word failures themselves
  bool head_timed_out = false;  // no status line and headers within limits.head
};

// Sends one GET and streams the answer into `sink`. Transport failures come back in the
// outcome, not as exceptions; an exception thrown by the sink passes through.
HttpOutcome http_get(const HttpRequest& request, const HttpSink& sink);

// A GET whose body is kept in memory, at most `max_body` bytes.
struct HttpText {
  long status = 0;
  std::string body;
};
// Throws Error with the client's reason when the request cannot be made or answered, or the body
// is longer than `max_body` ("the answer is longer than {} bytes").
HttpText http_get_text(const HttpRequest& request, uint64_t max_body);

// The host and port of an address ("https://a.b:8443/x" -> "a.b:8443"; the scheme's default
// port when none is given); empty when the text is not an http(s) address.
std::string http_origin(std::string_view url);
bool is_https(std::string_view url);

}  // namespace zorq::models
