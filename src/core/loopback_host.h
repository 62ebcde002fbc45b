#pragma once
// The Host check of servers that listen on this computer only: a page on another name that
// resolves to 127.0.0.1 (DNS rebinding) sends its own name as Host.
#include <cstdint>
#include <string_view>

namespace zorq {

// Host must be "127.0.0.1:{port}" or "localhost:{port}" (letter case of the name ignored).
bool host_allowed(std::string_view host, uint16_t port);

}  // namespace zorq
