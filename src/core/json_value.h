#pragma once
// Typed readers of single values that were built as Json rather than read from a text (command
// arguments, records the editor sends back): they throw Error with the reason alone, in the
// words of the text readers, and the caller names the key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zorq::json_value {

// "invalid type: {found}, expected {what}", as a text and thrown.
std::string type_reason(const Json& v, std::string_view expected);
[[noreturn]] void invalid_type(const Json& v, std::string_view expected);
// "invalid value: {found}, expected {what}".
[[noreturn]] void invalid_value(const Json& v, std::string_view expected);

std::string text(const Json& v);  // "a string"
double f64(const Json& v);        // any number
float f32(const Json& v);         // any number, narrowed
// Whole numbers in range; a negative one built as signed is out of range, not of the wrong type.
uint64_t u64(const Json& v);
uint32_t u32(const Json& v);
int64_t i64(const Json& v);
bool boolean(const Json& v);
std::vector<std::string> texts(const Json& v);  // "a sequence" of texts

}  // namespace zorq::json_value
