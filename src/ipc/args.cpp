#include "ipc/args.h"

#include <fmt/format.h>

namespace zorq::ipc {
namespace {

[[noreturn]] void bad(std::string reason) { throw ArgError("", std::move(reason)); }
[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  bad(fmt::format("invalid type: {}, expected {}", describe_json(v), expected));
}
[[noreturn]] void invalid_value(const Json& v, std::string_view expected) {
  bad(fmt::format("invalid value: {}, expected {}", describe_json(v), expected));
}

template <class Read>
auto with_key(std::string_view key, Read&& read) {
  try {
    return read();
  } catch (const ArgError& e) {
    if (!e.key().empty()) throw;
    throw ArgError(std::string(key), e.reason());
  }
}

}  // namespace

namespace read {

std::string text(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

double number(const Json& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  return v.get<double>();
}

uint64_t u64(const Json& v) {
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
  if (x > UINT32_MAX) invalid_value(v, "u32");
  return uint32_t(x);
}

int64_t i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t x = v.get<uint64_t>();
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
  for (const auto& item : v) out.push_back(text(item));
  return out;
}

}  // namespace read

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
