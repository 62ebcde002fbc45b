#pragma once
// Field readers for the records the editor sends back (import requests, hub answers): they
// throw Error with the reader's reason, which the commands show under the argument's key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_value.h"

namespace zorq::models::fields {

// The member or nullptr (also for a value that is not an object).
const Json* member(const Json& object, std::string_view key);
// "missing field `{}`".
const Json& required(const Json& object, std::string_view key);
// The single-value readers every argument reader shares.
using json_value::boolean;
using json_value::f32;
using json_value::invalid_type;
using json_value::text;
using json_value::texts;
using json_value::u32;
using json_value::u64;

// Absent and null give none.
std::optional<std::string> opt_text(const Json& object, std::string_view key);
// Exactly three numbers.
std::array<float, 3> three_floats(const Json& v);

}  // namespace zorq::models::fields
