#include "core/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "core/json.h"

namespace zorq {

namespace {

// The C library's Unicode case tables; none when the UTF-8 locale is missing (ASCII then).
locale_t unicode_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

uint32_t lower_char(uint32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = unicode_locale();
  if (!loc) return c;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(text, b, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    b += n;
  }
  size_t e = text.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && e - s < 4) --s;
    uint32_t cp = 0;
    const size_t n = utf8_sequence(text, s, cp);
    if (n == 0 || s + n != e || !is_unicode_space(cp)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

void append_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(text, i, cp);
    if (n == 0) {
      out += text[i];
      ++i;
      continue;
    }
    append_utf8(lower_char(cp), out);
    i += n;
  }
  return out;
}

std::string count_text(uint64_t n, std::string_view one, std::string_view many) {
  std::string out = std::to_string(n);
  out += ' ';
  out += n == 1 ? one : many;
  return out;
}

}  // namespace zorq
