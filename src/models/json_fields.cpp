/*
 * Reads single fields out of a parsed JSON object: one lookup yields a pointer, and the other
 * readers turn a null pointer into an error or an empty result.
 */
#include "models/json_fields.h"

#include <fmt/format.h>

#include "core/error.h"

namespace zorq::models::fields {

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

std::optional<std::string> opt_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  return text(*v);
}

// The length test must come before the indexing: `[0.5, 0.5]` stops with "invalid length 2" and
// v[2] is not reached.
std::array<float, 3> three_floats(const Json& v) {
  if (!v.is_array()) invalid_type(v, "an array of length 3");
  if (v.size() != 3) throw Error(fmt::format("invalid length {}, expected an array of length 3", v.size()));
  return {f32(v[0]), f32(v[1]), f32(v[2])};
}

}  // namespace zorq::models::fields
