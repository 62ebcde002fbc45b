/*
 * Compares a Host value with two fixed loopback names and the port as text, resolving nothing.
 */
#include "core/loopback_host.h"

#include <fmt/format.h>

#include <string>

namespace zorq {

bool host_allowed(std::string_view host, uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  // The port is required, and so is a name before it: for port 8080 both "localhost" and ":8080"
  // fail.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  if (name == "127.0.0.1") return true;
  constexpr std::string_view localhost = "localhost";
  if (name.size() != localhost.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? char(name[i] - 'A' + 'a') : name[i];
    if (c != localhost[i]) return false;
  }
  return true;
}

}  // namespace zorq
