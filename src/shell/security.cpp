/*
 * Makes, carries and checks the secret that ties a browser page to one launch of the local server,
 * and builds the page's content policy. A fresh secret goes out through token_cookie, comes back
 * in a Cookie header that cookie_value splits, and is matched by secrets_equal. The functions
 * share no state, so calls from several threads need no lock.
 */
#include "shell/security.h"

#include <sys/random.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/error.h"

namespace zorq::shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string make_launch_secret() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may give fewer bytes than asked or stop for a signal, so the loop goes on at the
    // first unfilled byte.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot make the launch secret: the system's random generator failed");
    }
    got += size_t(n);
  }
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool origin_allowed(const std::optional<std::string>& origin, uint16_t port) {
  if (!origin) return true;
  return *origin == fmt::format("http://127.0.0.1:{}", port) || *origin == fmt::format("http://localhost:{}", port);
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // In "a=1; zorq_token=x=y" the name zorq_token gives "x=y": the first '=' splits, and the
    // first match wins.
    if (trim(part.substr(0, eq)) == name) return std::string(trim(part.substr(eq + 1)));
  }
  return std::nullopt;
}

std::string token_cookie(std::string_view secret) {
  return fmt::format("{}={}; Path=/; SameSite=Strict", TOKEN_COOKIE, secret);
}

std::string content_security_policy(std::string_view script_hashes) {
  std::string csp =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; "
      "script-src 'self'";
  // script-src must stay the last directive, because the hashes are appended to it.
  if (!script_hashes.empty()) {
    csp += ' ';
    csp += script_hashes;
  }
  return csp;
}

}  // namespace zorq::shell
