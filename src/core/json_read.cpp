/*
 * Turns one JSON value of a text into a JsonNode tree in two ways that have to agree on values and
 * byte places. read_json_tree runs nlohmann's SAX parser over CountingIterator, which writes the
 * read position to a shared cursor; TreeBuilder uses that cursor, or the text itself for numbers,
 * to fill begin, end and key_end. scan_json_tree runs Scanner, which walks the same bytes by
 * recursive descent and returns false at whatever it does not take. A change to how one of them
 * stores a value or its place is needed in the other as well.
 */
#include "core/json_read.h"
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

namespace zorq {

namespace {

// Hands bytes to the JSON lexer and publishes how far it has read, so the tree builder knows
// where each event happened (the lexer's own position is not visible to a SAX handler).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // The cursor moves only on increment, so once a byte is consumed it stands one past it. Copies
    // of the iterator share the one cursor; the end iterator has none.
    if (cursor_) *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** cursor_ = nullptr;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Builds the tree from parser events, with stack_ holding the containers still open. Strings,
// literals and brackets end at the byte just read, so offset() is their end; numbers need
// number_end().
class TreeBuilder final : public nlohmann::json_sax<Json> {
 public:
  TreeBuilder(std::string_view text, const char** cursor, size_t start, int max_depth)
      : text_(text), cursor_(cursor), last_end_(start), max_depth_(max_depth) {}

  JsonNode root;
  std::optional<JsonReadFailure> error;

  bool null() override { return scalar(JsonNode{}, offset()); }
  bool boolean(bool v) override {
    JsonNode n;
    n.type = JsonNode::Type::Boolean;
    n.boolean = v;
    return scalar(std::move(n), offset());
  }
  bool number_integer(number_integer_t v) override {
    // Only "-0" arrives here without being negative; whole numbers from 0 up are unsigned.
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    JsonNode n;
    n.type = JsonNode::Type::Signed;
    n.signed_value = v;
    return scalar(std::move(n), number_end());
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode n;
    n.type = JsonNode::Type::Unsigned;
    n.unsigned_value = v;
    return scalar(std::move(n), number_end());
  }
  bool number_float(number_float_t v, const string_t&) override {
    JsonNode n;
    n.type = JsonNode::Type::Float;
    n.float_value = v;
    return scalar(std::move(n), number_end());
  }
  bool string(string_t& v) override {
    JsonNode n;
    n.type = JsonNode::Type::String;
    n.string = std::move(v);
    return scalar(std::move(n), offset());
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JsonNode::Type::Object); }
  bool key(string_t& k) override {
    // The key waits here until its value arrives and place() joins the two. Moving last_end_ past
    // the key lets number_end() start at the colon.
    pending_key_ = std::move(k);
    pending_key_end_ = offset();
    last_end_ = pending_key_end_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Type::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string reason;
    // nlohmann gives this id to numbers too large for a double, such as 1e999.
    if (ex.id == 406) {
      reason = "number out of range";
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
      std::string_view what = ex.what();
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
      // The lexer counts line and column from where it was started, not from the beginning of the
      // text, so that part is cut and only the words after it stay.
      if (what.rfind("parse error", 0) == 0) {
        if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
      }
      reason = std::string(what);
    }
    // The position counts bytes from base(), and meeting the end of input counts as one more: for
    // "[1," it is 4, cut to the text's size of 3.
    error = JsonReadFailure{std::min(base() + position, text_.size()), std::move(reason)};
    return false;
  }

  void set_base(size_t b) { base_ = b; }

 private:
  size_t base() const { return base_; }
  size_t offset() const { return static_cast<size_t>(*cursor_ - text_.data()); }

  // The lexer reads one byte past a number, so its end is found from the text: the number
  // starts after the previous event, blanks and at most one separator.
  size_t number_end() const {
    // In "[10, -2.5e3]" the 10 leaves last_end_ at 3. From there the comma, the blank and the
    // minus sign lead to 6, and the digits, fraction and exponent to 11, while the cursor is
    // already at 12 because the bracket was read. The lexer has accepted the number before this
    // runs, so its form is not checked again.
    size_t i = last_end_;
    const size_t n = text_.size();
    while (i < n && json_blank(text_[i])) ++i;
    if (i < n && (text_[i] == ',' || text_[i] == ':')) ++i;
    while (i < n && json_blank(text_[i])) ++i;
    if (i < n && text_[i] == '-') ++i;
    // A leading zero is the whole integer part. For an outermost "01" the lexer delivers 0 and
    // leaves the 1 unread, so the end has to be 1 and not 2.
    if (i < n && text_[i] == '0') {
      ++i;
    } else {
      while (i < n && is_digit(text_[i])) ++i;
    }
    if (i + 1 < n && text_[i] == '.' && is_digit(text_[i + 1])) {
      ++i;
      while (i < n && is_digit(text_[i])) ++i;
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
      while (i < n && is_digit(text_[i])) ++i;
    }
    return i;
  }

  // Puts a finished scalar or a just opened container into the innermost open container and
  // returns its address. The pointers in stack_ stay valid because a parent's vector grows only
  // while none of its children is open: the open child is the last element, and it is closed
  // before the next one is pushed.
  JsonNode* place(JsonNode&& n) {
    if (stack_.empty()) {
      root = std::move(n);
      return &root;
    }
    JsonNode* parent = stack_.back();
    if (parent->type == JsonNode::Type::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.push_back(JsonMember{std::move(pending_key_), pending_key_end_, std::move(n)});
    pending_key_.clear();
    return &parent->members.back().value;
  }

  // A scalar has begin equal to end, both just past its last byte; Scanner::scalar_end does the
  // same.
  bool scalar(JsonNode&& n, size_t end) {
    n.end = end;
    n.begin = end;
    last_end_ = end;
    place(std::move(n));
    return true;
  }

  bool open(JsonNode::Type type) {
    const size_t after = offset();
    // stack_ does not count the new container yet, hence the 1. With max_depth 2, "[[1]]" passes
    // and "[[[" stops at its third bracket with offset 3. Returning false ends the parse without a
    // parse_error event, so the failure has to be recorded here.
    if (static_cast<int>(stack_.size()) + 1 > max_depth_) {
      error = JsonReadFailure{after, "recursion limit exceeded"};
      return false;
    }
    JsonNode n;
    n.type = type;
    // The opening bracket is the byte just read, so it lies one before the cursor.
    n.begin = after - 1;
    JsonNode* placed = place(std::move(n));
    stack_.push_back(placed);
    last_end_ = after;
    return true;
  }

  bool close() {
    const size_t after = offset();
    // The end goes to the innermost open container, which must happen before the pop takes its
    // pointer away.
    stack_.back()->end = after;
    stack_.pop_back();
    last_end_ = after;
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  size_t base_ = 0;
  // Just past the token of the latest event. Each event has to move it, or the next number_end()
  // starts from the wrong place.
  size_t last_end_;
  int max_depth_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  size_t pending_key_end_ = 0;
};

}  // namespace

std::optional<JsonReadFailure> read_json_tree(std::string_view text, size_t start, int max_depth, JsonNode& root) {
  const char* cursor = text.data() + start;
  TreeBuilder builder(text, &cursor, start, max_depth);
  builder.set_base(start);
  CountingIterator first(text.data() + start, &cursor);
  CountingIterator last(text.data() + text.size(), nullptr);
  // Without strict the parser stops after one value, so whatever follows it is not an error.
  const bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/false, /*ignore_comments=*/false);
  // A recorded failure has its own place and wording, so it is looked at before the plain result.
  // The caller's root is assigned only on success and keeps its content otherwise.
  if (builder.error) return std::move(builder.error);
  if (!ok) return JsonReadFailure{static_cast<size_t>(cursor - text.data()), "invalid JSON"};
  root = std::move(builder.root);
  return std::nullopt;
}

namespace {

// Deeper text is left to read_json_tree, whose builder keeps its stack on the heap.
constexpr int kDeepestScan = 256;

// Recursive descent over well-formed JSON; every step that meets anything else gives up.
class Scanner {
 public:
  Scanner(std::string_view text, size_t start, int max_depth)
      : begin_(text.data()),
        p_(text.data() + start),
        end_(text.data() + text.size()),
        max_depth_(std::min(max_depth, kDeepestScan)) {}

  // `depth` is the number of containers around this value. Only containers add to it and check the
  // limit, so a scalar inside the deepest allowed container still passes, as it does in
  // TreeBuilder::open.
  bool value(JsonNode& out, int depth) {
    skip_blanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        ++p_;
        out.type = JsonNode::Type::String;
        if (!string(out.string)) return false;
        return scalar_end(out);
      case 't': return literal(out, "true", JsonNode::Type::Boolean, true);
      case 'f': return literal(out, "false", JsonNode::Type::Boolean, false);
      case 'n': return literal(out, "null", JsonNode::Type::Null, false);
      // Any other byte ends up here too, and number() refuses it for lack of a digit.
      default: return number(out);
    }
  }

 private:
  size_t here() const { return static_cast<size_t>(p_ - begin_); }
  void skip_blanks() {
    while (p_ != end_ && json_blank(*p_)) ++p_;
  }
  void skip_digits() {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  bool scalar_end(JsonNode& out) const {
    out.begin = out.end = here();
    return true;
  }

  bool literal(JsonNode& out, std::string_view word, JsonNode::Type type, bool v) {
    // The length is compared first so that memcmp stays inside the text. Only the word itself is
    // matched: in "[truex]" the literal passes and array() then fails on the x.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    out.type = type;
    out.boolean = v;
    return scalar_end(out);
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; whole numbers become integers as the lexer
  // makes them ("-0" is unsigned 0), the rest floats read to the nearest double.
  bool number(JsonNode& out) {
    const char* first = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    // No digit is taken after a leading zero, so "[01]" fails in array(), which finds 1 where a
    // comma or bracket has to be.
    if (*p_ == '0')
      ++p_;
    else
      skip_digits();
    const char* whole_end = p_;
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      skip_digits();
      whole = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      skip_digits();
      whole = false;
    }
    if (whole) {
      uint64_t v = 0;
      for (const char* d = digits; d != whole_end; ++d) {
        const auto k = static_cast<uint64_t>(*d - '0');
        // Tests v * 10 + k against the maximum without computing it. For 18446744073709551615 the
        // last step compares 1844674407370955161 with the same number and passes; with a final 6
        // the bound drops to 1844674407370955160 and the scan gives up.
        if (v > (std::numeric_limits<uint64_t>::max() - k) / 10) return false;
        v = v * 10 + k;
      }
      if (!negative || v == 0) {
        out.type = JsonNode::Type::Unsigned;
        out.unsigned_value = v;
      } else {
        // The magnitude may be 2^63 itself, since -9223372036854775808 fits. Subtracting in
        // unsigned arithmetic wraps to the right bit pattern even there, where negating a signed
        // value would overflow.
        if (v > uint64_t{1} << 63) return false;
        out.type = JsonNode::Type::Signed;
        out.signed_value = static_cast<int64_t>(0 - v);
      }
      return scalar_end(out);
    }
    double v = 0;
    // from_chars ignores the locale and needs no terminating zero, so it can read straight from
    // the viewed bytes.
    const auto [ptr, ec] = std::from_chars(first, p_, v);
    if (ec != std::errc() || ptr != p_ || !std::isfinite(v)) return false;
    out.type = JsonNode::Type::Float;
    out.float_value = v;
    return scalar_end(out);
  }

  // The text of a string after its opening quote, up to and including the closing one.
  bool string(std::string& out) {
    for (;;) {
      // Plain ASCII is copied in runs; a quote, backslash, control byte or non-ASCII byte ends the
      // run and is handled below.
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        uint32_t cp = 0;
        // The sequence is only checked, and its bytes are copied as they stand; cp is not used.
        const size_t n = utf8_sequence(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  // Reads four hex digits of either case, first digit highest: "00e9" gives 0xE9. After a bad
  // digit p_ stays advanced, which is why a failure has to end the whole scan.
  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      uint32_t d = 0;
      if (is_digit(c))
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
      cp = cp << 4 | d;
    }
    return true;
  }

  // After a backslash: the escapes JSON has; a high surrogate must be followed by a low one.
  bool escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(cp, out);
    return true;
  }

  bool array(JsonNode& out, int depth) {
    if (depth > max_depth_) return false;
    out.type = JsonNode::Type::Array;
    out.begin = here();
    ++p_;
    skip_blanks();
    if (p_ != end_ && *p_ == ']') return close(out);
    for (;;) {
      // The new element is filled in place; its reference holds because items does not grow until
      // value() returns. "[1,]" fails here, as value() meets the bracket where a value has to
      // start.
      if (!value(out.items.emplace_back(), depth)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ']') return close(out);
      if (*p_++ != ',') return false;
    }
  }

  bool object(JsonNode& out, int depth) {
    if (depth > max_depth_) return false;
    out.type = JsonNode::Type::Object;
    out.begin = here();
    ++p_;
    skip_blanks();
    if (p_ != end_ && *p_ == '}') return close(out);
    for (;;) {
      // Also reached after a comma, so "{"a":1,}" is refused.
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      // Members are appended in text order without looking for an equal key, so duplicates are all
      // kept, as in TreeBuilder::place.
      JsonMember& member = out.members.emplace_back();
      if (!string(member.key)) return false;
      member.key_end = here();
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(member.value, depth)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == '}') return close(out);
      if (*p_++ != ',') return false;
      // The loop starts by testing for a quote, so blanks have to be gone by then; array() leaves
      // this to value().
      skip_blanks();
    }
  }

  bool close(JsonNode& out) {
    ++p_;
    out.end = here();
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int max_depth_;
};

}  // namespace

bool scan_json_tree(std::string_view text, size_t start, int max_depth, JsonNode& root) {
  return Scanner(text, start, max_depth).value(root, 0);
}

}  // namespace zorq
