#include "models/json_fields.h"

#include <fmt/format.h>

#include "core/error.h"

namespace zorq::models::fields {
namespace {

[[noreturn]] void invalid_value(const Json& v, std::string_view expected) {
  throw Error(fmt::format("invalid value: {}, expected {}", describe_json(v), expected));
}

}  // namespace

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& required(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) throw Error(fmt::format("missing field `{}`", key));
  return *v;
}

void invalid_type(const Json& v, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe_json(v), expected));
}

std::string text(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> opt_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return text(*v);
}

uint64_t u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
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
  if (x > UINT32_MAX) invalid_value(v, "u32");
  return uint32_t(x);
}

float f32(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f32");
  return float(v.get<double>());
}

std::array<float, 3> three_floats(const Json& v) {
  if (!v.is_array()) invalid_type(v, "an array of length 3");
  if (v.size() != 3) throw Error(fmt::format("invalid length {}, expected an array of length 3", v.size()));
  return {f32(v[0]), f32(v[1]), f32(v[2])};
}

bool boolean(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::vector<std::string> texts(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(text(e));
  return out;
}

}  // namespace zorq::models::fields
