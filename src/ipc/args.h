#pragma once
// Reading a command's JSON arguments by key, with the refusal texts the editor shows.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zorq::ipc {

// One argument that could not be read: its key and the reader's reason.
class ArgError : public std::exception {
 public:
  ArgError(std::string key, std::string reason) : key_(std::move(key)), reason_(std::move(reason)) {}
  const std::string& key() const noexcept { return key_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string key_;
  std::string reason_;
};

using zorq::describe_json;

// The argument object of one invocation. Required readers fail with "command {} missing
// required key {}" when the key is absent; optional readers treat absent and null alike.
// A value of the wrong form fails with "invalid type: {found}, expected {what}"; a number
// out of range with "invalid value: {found}, expected {what}". Keys no reader asks for are
// ignored; an argument value that is not an object counts as one without keys.
class Args {
 public:
  Args(std::string_view command, const Json& object) : command_(command), object_(object) {}

  const std::string& command() const noexcept { return command_; }

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;
  int64_t i64(std::string_view key) const;
  std::optional<int64_t> opt_i64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::array<double, 2> point(std::string_view key) const;
  // Any JSON value, null included (but the key must be there).
  Json value(std::string_view key) const;
  // A JSON object ("a map").
  Json object(std::string_view key) const;
  // One of the given texts: "unknown variant `{}`, expected one of `a`, `b`".
  std::string variant(std::string_view key, std::initializer_list<std::string_view> variants) const;

  // The raw value (null when absent) for record readers; `present` tells the two apart.
  const Json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string reason) const;

 private:
  const Json& required(std::string_view key) const;
  const Json* optional(std::string_view key) const;

  std::string command_;
  const Json& object_;
};

// Readers of single values with the same reasons, for record readers; throw ArgError with
// an empty key.
namespace read {
std::string text(const Json& v);
double number(const Json& v);
uint64_t u64(const Json& v);
uint32_t u32(const Json& v);
int64_t i64(const Json& v);
bool boolean(const Json& v);
std::vector<std::string> texts(const Json& v);
}  // namespace read

}  // namespace zorq::ipc
