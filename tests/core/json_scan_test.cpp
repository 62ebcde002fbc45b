#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_read.h"

namespace zorq {
namespace {

// Everything a reader puts in a node: kind, value (floats by their bits, so -0.0 shows) and places.
std::string render(const JsonNode& n) {
  std::string out = fmt::format("{}@{}-{}:", static_cast<int>(n.type), n.begin, n.end);
  switch (n.type) {
    case JsonNode::Type::Null: break;
    case JsonNode::Type::Boolean: out += n.boolean ? "true" : "false"; break;
    case JsonNode::Type::Unsigned: out += fmt::format("u{}", n.unsigned_value); break;
    case JsonNode::Type::Signed: out += fmt::format("i{}", n.signed_value); break;
    case JsonNode::Type::Float: out += fmt::format("f{:x}", std::bit_cast<uint64_t>(n.float_value)); break;
    case JsonNode::Type::String: out += quote_text(n.string) + fmt::format("#{}", n.string.size()); break;
    case JsonNode::Type::Array:
      for (const JsonNode& item : n.items) out += "[" + render(item) + "]";
      break;
    case JsonNode::Type::Object:
      for (const JsonMember& m : n.members)
        out += fmt::format("{{{}#{}@{}={}}}", quote_text(m.key), m.key.size(), m.key_end, render(m.value));
      break;
  }
  return out;
}

constexpr int kDepth = 4;

// The lexer's reading of `text`, or its error.
std::string full_read(std::string_view text, size_t start = 0) {
  JsonNode root;
  if (auto failure = read_json_tree(text, start, kDepth, root))
    return fmt::format("error@{}: {}", failure->offset, failure->reason);
  return render(root);
}

std::string quick_read(std::string_view text, size_t start = 0) {
  JsonNode root;
  if (!scan_json_tree(text, start, kDepth, root)) return "refused";
  return render(root);
}

// Well-formed texts the quick scan must take, giving exactly the lexer's tree.
TEST(JsonScan, TakesWellFormedTextAsTheLexerReadsIt) {
  const std::string_view cases[] = {
      "{\r\n  \"a\": [1, -2, 0.5],\r\n  \"b\": \"x\"\r\n}\r\n",
      "{\"\xC3\xA9t\xC3\xA9\": \"\xE2\x82\xAC \xF0\x9F\x98\x80\", \"n\" : null , \"t\":true,\"f\":false}",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "a\u0000b", "\u007f"])",
      "[0, -0, -0.0, 0.0, 1e5, 1E+5, 2.5e-3, 18446744073709551615, -9223372036854775808, -1]",
      "[1.7976931348623157e308, 0.1, 123456789.123456789e-5, 4.9e-300]",
      "  [ [ [ [] , {} ] ] ]  ",
      "{\"\":{},\"k\":[{\"k\":[]}],\"k\":\"again\"}",
      "7",
      "\"root\"",
      "-3.25e2",
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(quick_read(text), full_read(text)) << text;
    EXPECT_NE(quick_read(text), "refused") << text;
  }
  // After byte-order marks the reader starts further on; places still count from the first byte.
  const std::string_view marked = "\xEF\xBB\xBF{\"a\":[1]}";
  EXPECT_EQ(quick_read(marked, 3), full_read(marked, 3));
}

// Texts a loose scanner would take but the lexer refuses: the scan leaves them to the lexer.
TEST(JsonScan, RefusesWhatTheLexerRefuses) {
  const std::string_view cases[] = {
      R"(["\udc00"])", R"(["\ud83d"])", R"(["\ud83d\u0041"])", R"(["\ud83dx"])", R"(["\x"])", R"(["\u12g4"])",
      "[\"a\tb\"]", "[\"\x7f\x80\"]", "[\"\xC0\x80\"]", "[\"\xE0\x80\x80\"]", "[\"\xED\xA0\x80\"]",
      "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\xC3\"]", "[01]", "[1.]", "[-]", "[1e]", "[1e+]",
      "[+1]", "[.5]", "[1e400]", "[-1e400]", "[tru]", "[nul]", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({a:1})",
      "[1 2]", "\xEF", "[\x7f]", "[[[[[]]]]]", "", "   ", "[", R"({"a":)", "\"open",
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(full_read(text).rfind("error@", 0), 0u) << quote_text(text);
    EXPECT_EQ(quick_read(text), "refused") << quote_text(text);
  }
}

// Every text the lexer refuses is refused by the scan too (the lexer words the error), and
// every text both take reads the same: checked over one-byte edits of well-formed documents.
TEST(JsonScan, AgreesWithTheLexerOnEveryOneByteEdit) {
  const std::string seeds[] = {
      "{\"a\\u00e9\": [1, -0, 2.5e+1, \"s\\\"\\n\"],\r\n \"\xC3\xA9\": {\"t\": true, \"n\": null}}",
      "[\"\\ud83d\\ude00\", -12.5E-3, 0, false, [[[]]]]",
  };
  const std::string_view alphabet[] = {"\"", "\\", ",", ":", "[", "]", "{", "}", "0", "9", "-", "+", ".",
                                       "e", "u", "d", " ", "\n", std::string_view("\0", 1), "\x7f",
                                       "\x80", "\xC3", "\xED", "\xF4", "\xFF"};
  size_t taken = 0;
  for (const std::string& seed : seeds) {
    std::vector<std::string> edits;
    for (size_t i = 0; i <= seed.size(); ++i) {
      if (i < seed.size()) edits.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (std::string_view b : alphabet) {
        edits.push_back(seed.substr(0, i) + std::string(b) + seed.substr(i));
        if (i < seed.size()) edits.push_back(seed.substr(0, i) + std::string(b) + seed.substr(i + 1));
      }
    }
    for (const std::string& text : edits) {
      const std::string quick = quick_read(text);
      if (quick == "refused") continue;
      ++taken;
      ASSERT_EQ(quick, full_read(text)) << quote_text(text);
    }
  }
  EXPECT_GT(taken, 100u);  // the edits that stay well-formed are compared, not only refused
}

// Places reported after a quick read count lines by '\n' and columns in bytes, '\r' and the
// bytes of multi-byte characters included.
TEST(JsonScan, AccessorErrorsNameTheSamePlaces) {
  struct Case {
    std::string_view text;
    std::vector<size_t> path;  // element or member index at each level
    std::string message;
  };
  const Case cases[] = {
      {"{\r\n\"\xC3\xA9\": 1,\r\n\"v\": \"\xE2\x82\xAC\"}", {1},
       "invalid type: string \"\xE2\x82\xAC\", expected u64 at line 3 column 10"},
      {"[\n  \"\\u00e9x\",\r\n  [1]]", {0}, "invalid type: string \"\xC3\xA9x\", expected u64 at line 2 column 11"},
      {"{\"k\":\n [ {} ]}", {0, 0}, "invalid type: map, expected u64 at line 2 column 3"},
  };
  for (const Case& c : cases) {
    const JsonText doc = JsonText::parse(c.text);
    const JsonNode* node = &doc.root();
    for (size_t i : c.path) node = node->type == JsonNode::Type::Array ? &node->items[i] : &node->members[i].value;
    try {
      doc.u64(*node);
      ADD_FAILURE() << c.text;
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace zorq
