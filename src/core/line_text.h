#pragma once
// Outside text shown as it is on one line (defined beside escape_text, which treats the same
// characters).
#include <string>
#include <string_view>

namespace zorq {

// The characters escape_text writes as \n, \r, \t or \u{hex}, and bytes that are not UTF-8,
// become U+FFFD; quotes and backslashes stay.
std::string plain_line_text(std::string_view text);

}  // namespace zorq
