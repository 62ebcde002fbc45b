#pragma once
// JSON values keep key order (parameter objects, event data) and integer/float kinds.
//
// Besides the value type this header holds the one reading layer every record reader uses
// (text -> position-annotated tree -> typed fields, with messages such as "missing field `x`" that end with
// " at line {} column {}") and the number writers the records share.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace zorq {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Numbers and texts as written

// Plain decimal, no exponent, the shortest digits that read back to `v`; whole numbers have no
// decimal point ("150", "0.5", "0.0000001", "-0"). Non-finite values give "NaN", "inf", "-inf".
std::string format_plain_number(double v);

// format_plain_number with ".0" added to whole finite numbers ("1.0", "0.5").
std::string format_float_with_point(double v);
// A value as the typed readers name it in their errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const Json& value);

// A float as a JSON number: shortest round-trip digits with a decimal point or an exponent
// ("1.0", "0.001", "1e-6", "1000000.0", "1.5e20"); non-finite values give "null".
std::string format_json_float(double v);

// A 32-bit float as a JSON value written by its shortest 32-bit text (0.7f writes 0.7).
// Non-finite values become null.
Json json_f32(float v);
// A 32-bit float widened to 64 bits (0.7f writes 0.699999988079071). Non-finite values become null.
Json json_f32_wide(float v);
// A 64-bit float; non-finite values become null.
Json json_f64(double v);

// Serialises like Json::dump (indent < 0: compact; otherwise pretty with that many spaces),
// except that floats use format_json_float and bytes that are not UTF-8 become U+FFFD.
std::string dump_json(const Json& value, int indent = -1);
// Compact dump_json of a value that must read back as it is: nothing when a string or key
// holds bytes that are not UTF-8.
std::optional<std::string> dump_json_exact(const Json& value);

// Outside text made safe for one line of a message or log: `"` and `\` escaped, control
// characters, line and paragraph separators and bidi marks written as \n, \r, \t or \u{hex},
// bytes that are not UTF-8 as U+FFFD.
std::string escape_text(std::string_view text);
// escape_text between double quotes; used where messages quote outside text.
std::string quote_text(std::string_view text);

// Decodes one UTF-8 sequence at s[i] (i < s.size()) into `cp`; returns its length, or 0 when
// the bytes there are not UTF-8 (overlong forms and surrogates included).
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp);
// The code points of a text decoded leniently: a byte that starts no valid sequence is one U+FFFD.
std::vector<uint32_t> utf8_code_points(std::string_view s);

// ---------------------------------------------------------------------------------------------
// Reading

struct JsonMember;

// One value of a read document with its place in the text (byte offsets).
struct JsonNode {
  enum class Type : uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;  // Unsigned: whole numbers 0..2^64-1
  int64_t signed_value = 0;     // Signed: negative whole numbers
  double float_value = 0;       // Float: every other number
  std::string string;
  std::vector<JsonNode> items;        // Array
  std::vector<JsonMember> members;    // Object, in text order, repeated keys kept
  size_t begin = 0;                   // offset of the first byte
  size_t end = 0;                     // offset one past the last byte

  bool is_container() const noexcept { return type == Type::Array || type == Type::Object; }
  bool is_number() const noexcept {
    return type == Type::Unsigned || type == Type::Signed || type == Type::Float;
  }
};

struct JsonMember {
  std::string key;
  size_t key_end = 0;  // offset one past the key's closing quote
  JsonNode value;
};

struct JsonReadOptions {
  // Leading U+FEFF marks (one or more) are skipped; otherwise a mark is an error.
  bool skip_byte_order_marks = false;
  // Arrays and objects nest at most this deep, the outermost counting as level 1. Applies to
  // every value, read into a field or skipped.
  int max_depth = 127;
};

// A reading failure; what() ends with " at line {} column {}".
class JsonReadError : public Error {
 public:
  JsonReadError(std::string reason, size_t line, size_t column);
  const std::string& reason() const noexcept { return reason_; }
  size_t line() const noexcept { return line_; }
  size_t column() const noexcept { return column_; }

 private:
  std::string reason_;
  size_t line_;
  size_t column_;
};

// A whole JSON text read into a tree, plus the typed accessors of record readers. Every
// accessor throws JsonReadError at the place a streaming reader would have stopped: after a
// scalar, before an array or object of the wrong type, or at `at` when given (fields taken
// from a record that was read to its end first).
class JsonText {
 public:
  // Reads exactly one value with optional whitespace around it.
  static JsonText parse(std::string_view text, const JsonReadOptions& options = {});

  const JsonNode& root() const noexcept { return root_; }

  // Line (1-based) and column (bytes consumed on that line) of a byte offset.
  std::pair<size_t, size_t> line_column(size_t offset) const;
  [[noreturn]] void fail(size_t offset, std::string reason) const;

  // "invalid type: {found}, expected {expected}"
  [[noreturn]] void invalid_type(const JsonNode& node, std::string_view expected,
                                 std::optional<size_t> at = {}) const;
  // "invalid value: {found}, expected {expected}"
  [[noreturn]] void invalid_value(const JsonNode& node, std::string_view expected,
                                  std::optional<size_t> at = {}) const;
  // "missing field `{}`" after the record's closing brace.
  [[noreturn]] void missing_field(const JsonNode& record, std::string_view key) const;
  // "duplicate field `{}`" after the repeated key.
  [[noreturn]] void duplicate_field(const JsonMember& member, std::optional<size_t> at = {}) const;
  // "unknown variant `{}`, expected ..." naming the accepted texts.
  [[noreturn]] void unknown_variant(const JsonNode& node, std::initializer_list<std::string_view> variants,
                                    std::optional<size_t> at = {}) const;

  bool boolean(const JsonNode& node, std::optional<size_t> at = {}) const;         // "a boolean"
  std::string string(const JsonNode& node, std::optional<size_t> at = {}) const;   // "a string"
  uint32_t u32(const JsonNode& node, std::optional<size_t> at = {}) const;
  uint64_t u64(const JsonNode& node, std::optional<size_t> at = {}) const;
  int64_t i64(const JsonNode& node, std::optional<size_t> at = {}) const;
  float f32(const JsonNode& node, std::optional<size_t> at = {}) const;   // nearest 32-bit float
  double f64(const JsonNode& node, std::optional<size_t> at = {}) const;
  // The elements of an array ("a sequence").
  const std::vector<JsonNode>& sequence(const JsonNode& node, std::optional<size_t> at = {}) const;
  // A list of texts (an array of strings), and lists of numbers.
  std::vector<std::string> strings(const JsonNode& node, std::optional<size_t> at = {}) const;
  std::vector<uint64_t> u64s(const JsonNode& node, std::optional<size_t> at = {}) const;
  std::vector<float> f32s(const JsonNode& node, std::optional<size_t> at = {}) const;
  std::vector<double> f64s(const JsonNode& node, std::optional<size_t> at = {}) const;
  // Null gives none; anything else is read as string(), f32() or f64().
  std::optional<std::string> opt_string(const JsonNode& node, std::optional<size_t> at = {}) const;
  std::optional<float> opt_f32(const JsonNode& node, std::optional<size_t> at = {}) const;
  std::optional<double> opt_f64(const JsonNode& node, std::optional<size_t> at = {}) const;
  // An object as a Json value ("a map").
  Json map(const JsonNode& node, std::optional<size_t> at = {}) const;

  // The value as Json: a repeated key keeps its first place and its last value.
  static Json to_json(const JsonNode& node);
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  static std::string describe(const JsonNode& node);

 private:
  size_t place(const JsonNode& node, std::optional<size_t> at) const;

  JsonNode root_;
  std::vector<size_t> line_starts_;
};

// Each element of an array, read by `read(doc, element)`.
template <class Read>
auto read_list(const JsonText& doc, const JsonNode& node, Read&& read) {
  std::vector<std::decay_t<decltype(read(doc, node))>> out;
  for (const JsonNode& item : doc.sequence(node)) out.push_back(read(doc, item));
  return out;
}

// The tag of an internally tagged record: the value of its `key` member, checked to be a text
// (its `string` holds the tag). Anything but an object fails with "invalid type: {},
// expected {expected}", a second `key` with "duplicate field", none with "missing field"; the
// tag is looked for before any other member is read.
const JsonNode& internal_tag(const JsonText& doc, const JsonNode& root, std::string_view key,
                             std::string_view expected);

// Reads one record (a JSON object): visits its members in text order; `visit` returns false
// for a key the record does not have (skipped). A key that `visit` took before fails with
// "duplicate field" when it comes again, before its value is looked at.
class RecordReader {
 public:
  // Anything but an object fails with "invalid type: {}, expected {expected}".
  RecordReader(const JsonText& doc, const JsonNode& node, std::string_view expected);

  void read(const std::function<bool(const JsonMember& member)>& visit);
  bool has(std::string_view key) const;
  // Fails with "missing field `{}`" when `key` was not taken.
  void require(std::string_view key) const;

  const JsonNode& node() const noexcept { return node_; }

 private:
  const JsonText& doc_;
  const JsonNode& node_;
  std::vector<std::string_view> taken_;
};

}  // namespace zorq
