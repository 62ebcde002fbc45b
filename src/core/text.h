#pragma once
// Unicode-aware trimming and lower-casing of UTF-8 texts typed by users or read from files.
#include <cstdint>
#include <string>
#include <string_view>

namespace zorq {

// The characters with the Unicode White_Space property.
bool is_unicode_space(uint32_t c);

// The text without white space at either end; bytes that are not UTF-8 are not white space.
std::string_view trim_unicode(std::string_view text);

// Every character lower-cased by the C library's Unicode tables (ASCII only when the UTF-8
// locale is missing); bytes that are not UTF-8 are kept as they are.
std::string lower_unicode(std::string_view text);

// "1 picture", "3 pictures": a count with the word that goes with it.
std::string count_text(uint64_t n, std::string_view one, std::string_view many);

// Appends the UTF-8 form of one code point.
void append_utf8(uint32_t cp, std::string& out);

}  // namespace zorq
