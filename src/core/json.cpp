/*
 * Writes JSON values, numbers and outside text, and reads JSON text into a tree whose nodes know
 * their byte offsets. On the way in, JsonText::parse notes where lines start, builds the tree and
 * rejects text after the value; the typed accessors then return a converted value or throw through
 * fail, which turns a byte offset into line and column from those line starts. internal_tag and
 * RecordReader sit on top of the accessors and add the rules for repeated and missing keys. On the
 * way out, both dump functions share one recursive writer, and the decimal layouts share one digit
 * extractor. utf8_sequence decides what counts as valid UTF-8 for the JSON strings written here
 * and for the message texts.
 */
#include "core/json.h"
#include "core/json_read.h"
#include "core/line_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace zorq {

// ---------------------------------------------------------------------------------------------
// Number texts

namespace {

// A finite, non-zero magnitude as its shortest digits: value = 0.DIGITS x 10^point.
struct Digits {
  // Digits only, without sign or decimal point.
  std::string digits;
  // Where the decimal point falls, counted from the left of `digits`; zero or negative means zeros
  // stand between the point and the first digit.
  int point = 0;
};

// Lets to_chars pick the shortest round-trip digits and takes its scientific text apart. 150 is
// written as "1.5e+02", which gives digits "15" and exponent 2, so point is 3: 0.15 x 10^3. The
// type F matters, because the shortest digits of a float and of the same value as a double can
// differ.
template <class F>
Digits shortest_digits(F magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e))
    if (c != '.') d.digits += c;
  int exponent = 0;
  std::string_view exp = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus, so "+02" would leave the exponent at 0.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  // Scientific form has one digit before the decimal point while Digits has none, hence the shift
  // by one.
  d.point = exponent + 1;
  return d;
}

// Three cases by where the point falls: digits "1" with point -6 give "0.0000001", "15" with point
// 1 gives "1.5", and "15" with point 3 gives "150". The caller adds the sign.
std::string plain_layout(const Digits& d) {
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) return "0." + std::string(static_cast<size_t>(-d.point), '0') + d.digits;
  if (d.point < n) return d.digits.substr(0, static_cast<size_t>(d.point)) + "." + d.digits.substr(static_cast<size_t>(d.point));
  return d.digits + std::string(static_cast<size_t>(d.point - n), '0');
}

}  // namespace

std::vector<uint32_t> utf8_code_points(std::string_view s) {
  std::vector<uint32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// The lead byte fixes the length and gives the top bits; each continuation byte adds six more. E2
// 82 AC starts with 0x2, becomes 0x82 and ends as 0x20AC. `cp` may already hold a partial value
// when 0 is returned, so callers must test the length before using it.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; with them gone,
  // two-byte sequences need no range check at the end.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0 and is overlong, ED A0 80
  // is the surrogate 0xD800, and F4 90 80 80 is 0x110000, past the last code point.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `replaced` (when given) is set when a byte that is not UTF-8 was written as U+FFFD.
void append_json_string(std::string& out, std::string_view s, bool* replaced = nullptr) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(s, i, cp);
    if (len == 0) {
      // Only ever set, not cleared, so one flag can collect the result over a whole tree of
      // strings and keys.
      if (replaced) *replaced = true;
      out += kReplacement;
      // Skips a single byte, so a valid sequence right after a bad byte is still found.
      ++i;
      continue;
    }
    if (len == 1) {
      const char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          else
            out += c;
      }
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out += '"';
}

// `indent` must not be negative, since it is converted to an unsigned size; append_json calls this
// only when indent >= 0.
void append_newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

// Appends to one shared string instead of returning pieces. `level` is the depth of `v` itself, so
// its children are indented at level + 1 and its closing bracket at level. `replaced` is handed
// down unchanged and may be null.
void append_json(std::string& out, const Json& v, int indent, int level, bool* replaced) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case T::number_float:
      out += format_json_float(v.get<double>());
      return;
    case T::string:
      append_json_string(out, v.get_ref<const std::string&>(), replaced);
      return;
    case T::binary:
      out += v.dump();
      return;
    case T::array: {
      // Empty containers stay on one line in pretty mode too; without this the brackets would be
      // split by a newline.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) append_newline(out, indent, level + 1);
        append_json(out, item, indent, level + 1, replaced);
      }
      if (indent >= 0) append_newline(out, indent, level);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) append_newline(out, indent, level + 1);
        append_json_string(out, key, replaced);
        out += indent >= 0 ? ": " : ":";
        append_json(out, item, indent, level + 1, replaced);
      }
      if (indent >= 0) append_newline(out, indent, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string format_plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // signbit rather than v < 0, because negative zero compares equal to zero and would lose its
  // sign.
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  return sign + plain_layout(shortest_digits(std::fabs(v)));
}

std::string format_float_with_point(double v) {
  std::string s = format_plain_number(v);
  // The isfinite test keeps "NaN" and "inf" from getting a ".0".
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Chooses plain or exponent form by the size of the number, kk being the count of digits before
// the decimal point. 1e15 has kk 16 and is written out with ".0", while 1e16 has kk 17 and becomes
// "1e16". At the small end 0.00001 has kk -4 and stays plain, and 0.000001 has kk -5 and becomes
// "1e-6".
std::string format_json_float(double v) {
  if (!std::isfinite(v)) return "null";
  const std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  const Digits d = shortest_digits(std::fabs(v));
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  // Whole numbers: pads with zeros up to the decimal point and adds ".0", so digits "1" with kk 7
  // give "1000000.0".
  if (n <= kk && kk <= 16) return sign + d.digits + std::string(static_cast<size_t>(kk - n), '0') + ".0";
  if (0 < kk && kk <= 16) return sign + plain_layout(d);
  if (-5 < kk && kk <= 0) return sign + plain_layout(d);
  // Exponent form puts one digit before the decimal point, so the exponent is kk - 1: digits "15"
  // with kk 21 give "1.5e20". A single digit gets no decimal point.
  std::string mantissa = d.digits.substr(0, 1);
  if (n > 1) mantissa += "." + d.digits.substr(1);
  return sign + mantissa + "e" + std::to_string(kk - 1);
}

// Goes through text on purpose: 0.7f prints as "0.7", and reading that as a double gives the
// double nearest 0.7, which later prints as 0.7 again. A direct cast would keep the float's exact
// value and show its extra digits, as json_f32_wide does.
Json json_f32(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

Json json_f32_wide(float v) {
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(static_cast<double>(v));
}

Json json_f64(double v) {
  if (!std::isfinite(v)) return Json(nullptr);
  return Json(v);
}

std::string dump_json(const Json& value, int indent) {
  std::string out;
  append_json(out, value, indent, 0, nullptr);
  return out;
}

// Writes the whole text first and drops it if any string or key needed a replacement, so the
// caller gets either the full text or nothing.
std::optional<std::string> dump_json_exact(const Json& value) {
  std::string out;
  bool replaced = false;
  append_json(out, value, -1, 0, &replaced);
  if (replaced) return std::nullopt;
  return out;
}

namespace {

// Marks that reorder the text around them: printed raw they could make a line read otherwise.
bool bidi_control(uint32_t cp) {
  // The Arabic letter mark, the left-to-right and right-to-left marks, the embeddings and
  // overrides, and the isolates.
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Characters that could break a line of a log or a status line, or turn text around.
bool breaks_line(uint32_t cp) {
  // 0x7F to 0x9F covers DEL and the C1 controls, among them the next-line character 0x85; 0x2028
  // and 0x2029 are the line and paragraph separators.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || bidi_control(cp);
}

// Walks `text` a code point at a time: `each(cp, piece)` for every sequence that reads,
// `each(nullopt, {})` for each byte that does not.
template <class Each>
void each_code_point(std::string_view text, Each&& each) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      each(std::optional<uint32_t>{}, std::string_view{});
      ++i;
    } else {
      each(std::optional<uint32_t>{cp}, text.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](std::optional<uint32_t> c, std::string_view piece) {
    if (!c) {
      out += kReplacement;
      return;
    }
    const uint32_t cp = *c;
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      // The backslash is escaped as well, so a literal backslash followed by n in the input cannot
      // be confused with an escaped newline.
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      // The newline, return and tab branches must stay ahead of breaks_line, which matches those
      // three too and would give them the hex form.
      out += "\\t";
    } else if (breaks_line(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out += piece;
    }
  });
  return out;
}

std::string quote_text(std::string_view text) { return "\"" + escape_text(text) + "\""; }

// Unlike escape_text this adds no escapes: quotes and backslashes pass through, and each character
// that breaks_line matches, tabs included, becomes one replacement character. The original cannot
// be recovered from the result.
std::string plain_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](std::optional<uint32_t> cp, std::string_view piece) {
    if (!cp || breaks_line(*cp)) {
      out += kReplacement;
    } else {
      out += piece;
    }
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

JsonReadError::JsonReadError(std::string reason, size_t line, size_t column)
    : Error(fmt::format("{} at line {} column {}", reason, line, column)),
      reason_(std::move(reason)),
      line_(line),
      column_(column) {}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

JsonText JsonText::parse(std::string_view text, const JsonReadOptions& options) {
  JsonText doc;
  // The line table is filled before anything can fail, because fail looks the position up in it.
  // The leading 0 gives the first line a start even in an empty text.
  doc.line_starts_.push_back(0);
  for (const void* nl = std::memchr(text.data(), '\n', text.size()); nl;) {
    const size_t next = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    doc.line_starts_.push_back(next);
    // When the newline is the last byte, `next` equals the text size, the search covers zero bytes
    // and the loop ends.
    nl = std::memchr(text.data() + next, '\n', text.size() - next);
  }

  size_t start = 0;
  if (options.skip_byte_order_marks) {
    while (text.substr(start, kBom.size()) == kBom) start += kBom.size();
  } else if (text.substr(0, kBom.size()) == kBom) {
    // The lexer would skip it silently; a mark is not whitespace here.
    doc.fail(1, "expected value");
  }

  // Nearly every text read is well-formed; the lexer reads it again only when the scan gives up.
  if (!scan_json_tree(text, start, options.max_depth, doc.root_)) {
    // Clears whatever the scan left in the root, so the second read starts from an empty node.
    // That read supplies the offset and reason for the error.
    doc.root_ = JsonNode{};
    if (auto failure = read_json_tree(text, start, options.max_depth, doc.root_))
      doc.fail(failure->offset, std::move(failure->reason));
  }
  size_t i = doc.root_.end;
  while (i < text.size() && json_blank(text[i])) ++i;
  if (i < text.size()) doc.fail(i + 1, "trailing characters");
  return doc;
}

std::pair<size_t, size_t> JsonText::line_column(size_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const size_t index = static_cast<size_t>(it - line_starts_.begin()) - 1;
  return {index + 1, offset - line_starts_[index]};
}

void JsonText::fail(size_t offset, std::string reason) const {
  auto [line, column] = line_column(offset);
  throw JsonReadError(std::move(reason), line, column);
}

// In {"a":1} a wrong type for the 1 is reported at offset 6, after it; in {"a":[1]} a wrong type
// for the array is reported at offset 5, before its bracket.
size_t JsonText::place(const JsonNode& node, std::optional<size_t> at) const {
  if (at) return *at;
  return node.is_container() ? node.begin : node.end;
}

std::string JsonText::describe(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null: return "null";
    case JsonNode::Type::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case JsonNode::Type::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case JsonNode::Type::Signed: return fmt::format("integer `{}`", node.signed_value);
    case JsonNode::Type::Float: return fmt::format("floating point `{}`", format_float_with_point(node.float_value));
    // quote_text keeps control characters in the document from splitting the error message over
    // several lines.
    case JsonNode::Type::String: return "string " + quote_text(node.string);
    case JsonNode::Type::Array: return "sequence";
    case JsonNode::Type::Object: return "map";
  }
  return "value";
}

void JsonText::invalid_type(const JsonNode& node, std::string_view expected, std::optional<size_t> at) const {
  fail(place(node, at), fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

void JsonText::invalid_value(const JsonNode& node, std::string_view expected, std::optional<size_t> at) const {
  fail(place(node, at), fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

void JsonText::missing_field(const JsonNode& record, std::string_view key) const {
  // A field is known to be missing only once the record has been read to its end, so the error
  // points there.
  fail(record.end, fmt::format("missing field `{}`", key));
}

void JsonText::duplicate_field(const JsonMember& member, std::optional<size_t> at) const {
  fail(at ? *at : member.key_end, fmt::format("duplicate field `{}`", member.key));
}

// `node` should already be known to be a string, since its `string` is read without a type check.
// One variant reads "expected `a`", two read "expected `a` or `b`", and three or more read
// "expected one of `a`, `b`, `c`".
void JsonText::unknown_variant(const JsonNode& node, std::initializer_list<std::string_view> variants,
                               std::optional<size_t> at) const {
  std::string expected;
  const size_t n = variants.size();
  size_t k = 0;
  for (std::string_view v : variants) {
    if (k > 0) expected += n == 2 ? " or " : ", ";
    expected += fmt::format("`{}`", v);
    ++k;
  }
  std::string reason;
  if (n == 0)
    reason = fmt::format("unknown variant `{}`, there are no variants", node.string);
  else if (n <= 2)
    reason = fmt::format("unknown variant `{}`, expected {}", node.string, expected);
  else
    reason = fmt::format("unknown variant `{}`, expected one of {}", node.string, expected);
  fail(place(node, at), std::move(reason));
}

bool JsonText::boolean(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type != JsonNode::Type::Boolean) invalid_type(node, "a boolean", at);
  return node.boolean;
}

std::string JsonText::string(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type != JsonNode::Type::String) invalid_type(node, "a string", at);
  return node.string;
}

// Whole numbers that do not fit, such as -1 or 4294967296, fail as an invalid value; anything
// else, including 1.5, fails as an invalid type. The failing calls do not return, so no return
// statement follows them.
uint32_t JsonText::u32(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type == JsonNode::Type::Unsigned && node.unsigned_value <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(node.unsigned_value);
  if (node.type == JsonNode::Type::Unsigned || node.type == JsonNode::Type::Signed) invalid_value(node, "u32", at);
  invalid_type(node, "u32", at);
}

uint64_t JsonText::u64(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type == JsonNode::Type::Unsigned) return node.unsigned_value;
  if (node.type == JsonNode::Type::Signed) invalid_value(node, "u64", at);
  invalid_type(node, "u64", at);
}

// Non-negative whole numbers arrive as Unsigned, so both kinds are needed to cover the range.
// 9223372036854775808 is one past the maximum and fails as an invalid value.
int64_t JsonText::i64(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type == JsonNode::Type::Signed) return node.signed_value;
  if (node.type == JsonNode::Type::Unsigned) {
    if (node.unsigned_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(node.unsigned_value);
    invalid_value(node, "i64", at);
  }
  invalid_type(node, "i64", at);
}

// Accepts whole numbers as well; those beyond 2^53 may be rounded to the nearest double.
double JsonText::f64(const JsonNode& node, std::optional<size_t> at) const {
  switch (node.type) {
    case JsonNode::Type::Unsigned: return static_cast<double>(node.unsigned_value);
    case JsonNode::Type::Signed: return static_cast<double>(node.signed_value);
    case JsonNode::Type::Float: return node.float_value;
    default: invalid_type(node, "f64", at);
  }
}

float JsonText::f32(const JsonNode& node, std::optional<size_t> at) const {
  switch (node.type) {
    // Converted straight to float, so the value is rounded once and not first to a double.
    case JsonNode::Type::Unsigned: return static_cast<float>(node.unsigned_value);
    case JsonNode::Type::Signed: return static_cast<float>(node.signed_value);
    case JsonNode::Type::Float: return static_cast<float>(node.float_value);
    default: invalid_type(node, "f32", at);
  }
}

// The reference points into the node, so it is valid only as long as the tree it belongs to.
const std::vector<JsonNode>& JsonText::sequence(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type != JsonNode::Type::Array) invalid_type(node, "a sequence", at);
  return node.items;
}

std::vector<std::string> JsonText::strings(const JsonNode& node, std::optional<size_t> at) const {
  std::vector<std::string> out;
  // `at` is passed on to the elements too; without it a bad element is reported at its own place,
  // not at the array's.
  for (const JsonNode& item : sequence(node, at)) out.push_back(string(item, at));
  return out;
}

std::vector<uint64_t> JsonText::u64s(const JsonNode& node, std::optional<size_t> at) const {
  std::vector<uint64_t> out;
  for (const JsonNode& item : sequence(node, at)) out.push_back(u64(item, at));
  return out;
}

std::vector<float> JsonText::f32s(const JsonNode& node, std::optional<size_t> at) const {
  std::vector<float> out;
  for (const JsonNode& item : sequence(node, at)) out.push_back(f32(item, at));
  return out;
}

std::vector<double> JsonText::f64s(const JsonNode& node, std::optional<size_t> at) const {
  std::vector<double> out;
  for (const JsonNode& item : sequence(node, at)) out.push_back(f64(item, at));
  return out;
}

std::optional<std::string> JsonText::opt_string(const JsonNode& node, std::optional<size_t> at) const {
  // Covers a field that is present with the value null; an absent field has no node and is up to
  // the caller.
  if (node.type == JsonNode::Type::Null) return std::nullopt;
  return string(node, at);
}

std::optional<float> JsonText::opt_f32(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type == JsonNode::Type::Null) return std::nullopt;
  return f32(node, at);
}

std::optional<double> JsonText::opt_f64(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type == JsonNode::Type::Null) return std::nullopt;
  return f64(node, at);
}

Json JsonText::map(const JsonNode& node, std::optional<size_t> at) const {
  if (node.type != JsonNode::Type::Object) invalid_type(node, "a map", at);
  return to_json(node);
}

Json JsonText::to_json(const JsonNode& node) {
  switch (node.type) {
    case JsonNode::Type::Null: return Json(nullptr);
    case JsonNode::Type::Boolean: return Json(node.boolean);
    case JsonNode::Type::Unsigned: return Json(node.unsigned_value);
    case JsonNode::Type::Signed: return Json(node.signed_value);
    case JsonNode::Type::Float: return Json(node.float_value);
    case JsonNode::Type::String: return Json(node.string);
    case JsonNode::Type::Array: {
      Json a = Json::array();
      // Works on the underlying vector so the space can be reserved up front.
      auto& items = a.get_ref<Json::array_t&>();
      items.reserve(node.items.size());
      for (const JsonNode& item : node.items) items.push_back(to_json(item));
      return a;
    }
    case JsonNode::Type::Object: {
      // Appended directly with an index of our own: the map's own lookup is linear per key.
      Json o = Json::object();
      // The ordered map is itself a vector of key and value pairs, and appending to that vector
      // skips its search for an existing key. Uniqueness then rests on `index` alone.
      auto& entries = static_cast<Json::object_t::Container&>(o.get_ref<Json::object_t&>());
      entries.reserve(node.members.size());
      // The views point at keys in the node's members, which stay unchanged while this runs.
      std::unordered_map<std::string_view, size_t> index;
      for (const JsonMember& m : node.members) {
        // Maps a key to the position its entry is about to take. For {"a":1,"b":2,"a":3} the
        // second "a" finds position 0 and overwrites the value there, giving {"a":3,"b":2}.
        auto [it, fresh] = index.try_emplace(m.key, entries.size());
        if (fresh)
          entries.emplace_back(m.key, to_json(m.value));
        else
          entries[it->second].second = to_json(m.value);
      }
      return o;
    }
  }
  return Json(nullptr);
}

const JsonNode& internal_tag(const JsonText& doc, const JsonNode& root, std::string_view key,
                             std::string_view expected) {
  if (root.type != JsonNode::Type::Object) doc.invalid_type(root, expected);
  const JsonMember* tag = nullptr;
  // Runs through all members without stopping at the first match, so a repeated tag is caught
  // wherever it stands, and before the tag's type is checked.
  for (const JsonMember& m : root.members) {
    if (m.key != key) continue;
    if (tag) doc.duplicate_field(m);
    tag = &m;
  }
  if (!tag) doc.missing_field(root, key);
  // Called only for its type check, which throws when the tag is not a string; the returned copy
  // is dropped.
  doc.string(tag->value);
  return tag->value;
}

RecordReader::RecordReader(const JsonText& doc, const JsonNode& node, std::string_view expected)
    : doc_(doc), node_(node) {
  // The reader keeps references to `doc` and `node`, so both must outlive it.
  if (node.type != JsonNode::Type::Object) doc.invalid_type(node, expected);
}

// The duplicate test comes before the visit, so a repeated key fails even when its second value is
// also wrong. Keys that `visit` turns down are not recorded and may repeat. The record of taken
// keys is kept between calls, so a second read fails at the first key taken earlier.
void RecordReader::read(const std::function<bool(const JsonMember& member)>& visit) {
  for (const JsonMember& m : node_.members) {
    if (has(m.key)) doc_.duplicate_field(m);
    // Stores a view of the member's key, not a copy, which is another reason the tree must outlive
    // the reader.
    if (visit(m)) taken_.push_back(m.key);
  }
}

bool RecordReader::has(std::string_view key) const {
  return std::find(taken_.begin(), taken_.end(), key) != taken_.end();
}

// Meaningful only after read, since until then no key counts as taken.
void RecordReader::require(std::string_view key) const {
  if (!has(key)) doc_.missing_field(node_, key);
}

// The counterpart of JsonText::describe for values that are no longer tree nodes; the two must
// keep the same wording so errors read alike.
std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float_with_point(v.get<double>()));
    case Json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Reached by binary and discarded values, which have no name of their own here.
    default: return "value";
  }
}

}  // namespace zorq
