#pragma once
// Field readers for the records the editor sends back (import requests, hub answers): they
// throw Error with the reader's reason, which the commands show under the argument's key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zorq::models::fields {

// The member or nullptr (also for a value that is not an object).
const Json* member(const Json& object, std::string_view key);
// "missing field `{}`".
const Json& required(const Json& object, std::string_view key);
// "invalid type: {found}, expected {what}".
[[noreturn]] void invalid_type(const Json& v, std::string_view expected);

std::string text(const Json& v);
// Absent and null give none.
std::optional<std::string> opt_text(const Json& object, std::string_view key);
uint64_t u64(const Json& v);
uint32_t u32(const Json& v);
float f32(const Json& v);
// Exactly three numbers.
std::array<float, 3> three_floats(const Json& v);
bool boolean(const Json& v);
std::vector<std::string> texts(const Json& v);

}  // namespace zorq::models::fields
