/*
 * Reads single values out of a Json, testing the stored kind before each get, because nlohmann
 * would otherwise convert between number kinds silently. A wrong kind goes to invalid_type and a
 * whole number outside the target's range to invalid_value. Both throw, so the code after a check
 * can rely on it.
 */
#include "core/json_value.h"

#include <fmt/format.h>

#include "core/error.h"

namespace zorq::json_value {

std::string type_reason(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

void invalid_type(const Json& v, std::string_view expected) { throw Error(type_reason(v, expected)); }

void invalid_value(const Json& v, std::string_view expected) {
  throw Error(fmt::format("invalid value: {}, expected {}", describe_json(v), expected));
}

std::string text(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

double f64(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

float f32(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f32");
  return float(v.get<double>());
}

uint64_t u64(const Json& v) {
  // is_number_integer is also true for unsigned storage, so the unsigned case has to come first;
  // values above INT64_MAX would not survive the signed get below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A whole number that was built rather than read may be stored signed.
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) invalid_value(v, "u64");
    return uint64_t(v.get<int64_t>());
  }
  invalid_type(v, "u64");
}

uint32_t u32(const Json& v) {
  if (!v.is_number_integer()) invalid_type(v, "u32");
  if (!v.is_number_unsigned() && v.get<int64_t>() < 0) invalid_value(v, "u32");
  const uint64_t x = v.is_number_unsigned() ? v.get<uint64_t>() : uint64_t(v.get<int64_t>());
  // 4294967295 passes and 4294967296 throws instead of being cut to 0.
  if (x > UINT32_MAX) invalid_value(v, "u32");
  return uint32_t(x);
}

int64_t i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t x = v.get<uint64_t>();
    // 9223372036854775808 throws here; the cast would make it negative.
    if (x > uint64_t(INT64_MAX)) invalid_value(v, "i64");
    return int64_t(x);
  }
  invalid_type(v, "i64");
}

bool boolean(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::vector<std::string> texts(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first item that is not a string throws, and the message does not say which one it was.
  for (const auto& item : v) out.push_back(text(item));
  return out;
}

}  // namespace zorq::json_value
