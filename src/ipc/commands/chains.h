#pragma once
// File names of saved chains of blocks.
#include <string>
#include <string_view>

namespace zorq::ipc {

// The name trimmed, each character other than a letter, a digit, a space, "-" or "_" turned
// into "_", cut to 80 characters and trimmed again; empty when nothing is left.
std::string chain_slug(std::string_view name);
// "{slug}.json", or empty for a name with an empty slug.
std::string chain_file_name(std::string_view name);

}  // namespace zorq::ipc
