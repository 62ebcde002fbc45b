#pragma once
// The rules that keep other pages and other local users away from the local server: a secret
// per launch, the Host and Origin checks, and the content security policy of the page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/loopback_host.h"

namespace zorq::shell {

inline constexpr std::string_view TOKEN_COOKIE = "zorq_token";
inline constexpr std::string_view TOKEN_HEADER = "X-Zorq-Token";

// 32 random bytes from the system's generator, as 64 hexadecimal digits.
std::string make_launch_secret();

// Compares in time independent of where the texts differ.
bool secrets_equal(std::string_view a, std::string_view b) noexcept;

using zorq::host_allowed;
// An absent Origin passes; a present one must be "http://127.0.0.1:{port}" or
// "http://localhost:{port}" ("null" and every other origin are refused).
bool origin_allowed(const std::optional<std::string>& origin, uint16_t port);

// The value of one cookie in a Cookie header, or none.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// "zorq_token={secret}; Path=/; SameSite=Strict"
std::string token_cookie(std::string_view secret);

// The policy sent with HTML documents: the page's own origin for scripts, fonts and
// connections, inline styles, pictures from data: and blob: URLs, and the script hashes.
std::string content_security_policy(std::string_view script_hashes);

}  // namespace zorq::shell
