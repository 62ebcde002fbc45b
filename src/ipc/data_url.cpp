/*
 * Turns bytes into Base64 text and back, and puts encoded JPEG bytes behind a data URL prefix.
 * Both directions share one alphabet, from which the decoding table is built at compile time.
 * Encoding takes three bytes at a time and pads the rest; decoding checks the whole text first and
 * then rebuilds the bytes in groups of four symbols.
 */
#include "ipc/data_url.h"

#include <array>
#include <fmt/format.h>

#include "core/error.h"

namespace zorq::ipc {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet. The loop stops at 64 to leave out the terminating zero of
// ALPHABET.
constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = int8_t(i);
  return t;
}
constexpr auto DECODE = decode_table();

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Bytes 77, 97, 110 give 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += ALPHABET[v >> 6 & 63];
    out += ALPHABET[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits: a lone 77 gives "TQ==".
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    out += ALPHABET[v >> 18 & 63];
    out += ALPHABET[v >> 12 & 63];
    out += rest == 2 ? ALPHABET[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> base64_decode(std::string_view text) {
  // Symbols first, so a stray character is reported where it is.
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++pad;
      continue;
    }
    // A symbol after "=" fails here too, so padding can stand only at the end.
    if (DECODE[c] < 0 || pad > 0) throw Error(fmt::format("Invalid symbol {}, offset {}.", unsigned(c), i));
  }
  if (text.size() % 4 != 0) throw Error("Invalid input length");
  if (pad > 2) throw Error("Invalid padding");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') break;
      // The four symbols land at shifts 18, 12, 6 and 0. "TQ==" gives 0x4D0000 and one byte;
      // "TR==" gives 0x4D1000, whose leftover bit is refused below.
      v |= uint32_t(DECODE[static_cast<unsigned char>(c)]) << (18 - 6 * k);
      ++n;
    }
    if (n < 2 && n != 0) throw Error("Invalid padding");
    out.push_back(uint8_t(v >> 16));
    if (n >= 3) out.push_back(uint8_t(v >> 8));
    if (n == 4) out.push_back(uint8_t(v));
    // Bits below the last whole byte must be zero, or two texts would give the same bytes.
    if ((n == 2 && (v & 0xFFFF)) || (n == 3 && (v & 0xFF))) throw Error("Invalid last symbol");
  }
  return out;
}

std::string jpeg_data_url(std::span<const uint8_t> jpeg) { return "data:image/jpeg;base64," + base64_encode(jpeg); }

}  // namespace zorq::ipc
