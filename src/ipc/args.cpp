/*
 * Turns the JSON arguments of a command into typed C++ values, and refusals into an ArgError
 * holding the key and the reason. A typed reader such as text or u64 gets its value from required
 * or optional and hands it to a function in read; with_key then adds the key to an error that came
 * up without one. The functions in read know no key, so record readers can use them on nested
 * values too. Args keeps only a reference to the JSON object, which must outlive it.
 */
#include "ipc/args.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/json_value.h"

namespace zorq::ipc {
namespace {

[[noreturn]] void bad(std::string reason) { throw ArgError("", std::move(reason)); }
[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  bad(json_value::type_reason(v, expected));
}

// The shared value readers' reason as an argument error without a key.
template <class Read>
auto as_arg(Read&& read) {
  try {
    return read();
  } catch (const Error& e) {
    // ArgError is not derived from Error, so one thrown inside passes this catch unchanged and
    // keeps its key.
    bad(e.what());
  }
}

template <class Read>
auto with_key(std::string_view key, Read&& read) {
  try {
    return read();
  } catch (const ArgError& e) {
    // An error that already names a key is passed on, such as the missing-key one from required.
    // Only a value reader's error, whose key is empty, is thrown again with this key.
    if (!e.key().empty()) throw;
    throw ArgError(std::string(key), e.reason());
  }
}

}  // namespace

namespace read {

std::string text(const Json& v) { return as_arg([&] { return json_value::text(v); }); }
double number(const Json& v) { return as_arg([&] { return json_value::f64(v); }); }
uint64_t u64(const Json& v) { return as_arg([&] { return json_value::u64(v); }); }
uint32_t u32(const Json& v) { return as_arg([&] { return json_value::u32(v); }); }
int64_t i64(const Json& v) { return as_arg([&] { return json_value::i64(v); }); }
bool boolean(const Json& v) { return as_arg([&] { return json_value::boolean(v); }); }
std::vector<std::string> texts(const Json& v) { return as_arg([&] { return json_value::texts(v); }); }

}  // namespace read

// Null means the key is absent or the arguments are no object; a key holding JSON null gives a
// pointer to that null. The pointer leads into object_ and is not a copy.
const Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

void Args::fail(std::string_view key, std::string reason) const { throw ArgError(std::string(key), std::move(reason)); }

const Json& Args::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
  return *v;
}

const Json* Args::optional(std::string_view key) const {
  const Json* v = find(key);
  return v && !v->is_null() ? v : nullptr;
}

// Each use defines a pair such as text and opt_text. The lambda of the optional one spells out its
// return type because it returns both nullopt and a plain value.
#define ZORQ_ARG_PAIR(type, name, reader)                                              \
  type Args::name(std::string_view key) const {                                        \
    return with_key(key, [&] { return reader(required(key)); });                       \
  }                                                                                    \
  std::optional<type> Args::opt_##name(std::string_view key) const {                   \
    return with_key(key, [&]() -> std::optional<type> {                                \
      const Json* v = optional(key);                                                   \
      if (!v) return std::nullopt;                                                     \
      return reader(*v);                                                               \
    });                                                                                \
  }
ZORQ_ARG_PAIR(std::string, text, read::text)
ZORQ_ARG_PAIR(double, number, read::number)
ZORQ_ARG_PAIR(uint64_t, u64, read::u64)
ZORQ_ARG_PAIR(uint32_t, u32, read::u32)
ZORQ_ARG_PAIR(int64_t, i64, read::i64)
ZORQ_ARG_PAIR(bool, boolean, read::boolean)
#undef ZORQ_ARG_PAIR

std::vector<std::string> Args::texts(std::string_view key) const {
  return with_key(key, [&] { return read::texts(required(key)); });
}

std::array<double, 2> Args::point(std::string_view key) const {
  return with_key(key, [&] {
    const Json& v = required(key);
    // The array test comes first, so [1, 2, 3] is refused for its length and 5 for its type. A bad
    // coordinate is reported under the key of the whole point.
    if (!v.is_array()) invalid_type(v, "an array of length 2");
    if (v.size() != 2) bad(fmt::format("invalid length {}, expected an array of length 2", v.size()));
    return std::array<double, 2>{read::number(v[0]), read::number(v[1])};
  });
}

Json Args::value(std::string_view key) const { return required(key); }

Json Args::object(std::string_view key) const {
  return with_key(key, [&] {
    const Json& v = required(key);
    if (!v.is_object()) invalid_type(v, "a map");
    return v;
  });
}

std::string Args::variant(std::string_view key, std::initializer_list<std::string_view> variants) const {
  return with_key(key, [&] {
    const Json& v = required(key);
    if (!v.is_string()) invalid_type(v, "string or map");
    const auto& s = v.get_ref<const std::string&>();
    // Names must match exactly, case included. The list of choices is built only for the refusal.
    for (auto candidate : variants) {
      if (s == candidate) return s;
    }
    std::string list;
    for (auto candidate : variants) {
      if (!list.empty()) list += ", ";
      list += fmt::format("`{}`", candidate);
    }
    bad(fmt::format("unknown variant `{}`, expected one of {}", s, list));
  });
}

}  // namespace zorq::ipc
