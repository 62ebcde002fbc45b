#pragma once
// Pictures in replies and events travel as data URLs of JPEG bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::ipc {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::span<const uint8_t> bytes);
// Padding as the standard requires; throws Error with the decoder's reason
// ("Invalid symbol 33, offset 4.", "Invalid padding", "Invalid input length").
std::vector<uint8_t> base64_decode(std::string_view text);

// "data:image/jpeg;base64,{}"
std::string jpeg_data_url(std::span<const uint8_t> jpeg);

}  // namespace zorq::ipc
