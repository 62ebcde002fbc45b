/*
 * Parses small texts into a JsonText, then hands nodes of the resulting tree back to its readers,
 * since a document can turn a node's place into the line and column of an error. Successful reads
 * are compared by value. Failed reads are compared by the full what() text of the JsonReadError,
 * so both the wording and the reported column are fixed here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.h"

namespace zorq {
namespace {

// The tag of an internally tagged record is found before any other member, wherever it stands.
TEST(InternalTag, FindsTheTagOrNamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* tag;     // nullptr: fails
    const char* reason;  // what() of the failure
  };
  // Columns count bytes up to the end of the offending piece. In the duplicate case the first
  // pair, brace and comma take 13 bytes and the second key 7 more, hence column 20.
  const Case cases[] = {
      {R"({"event":"done"})", "done", nullptr},
      {R"({"a":[1,{"b":2}],"event":"step"})", "step", nullptr},
      {R"([1])", nullptr, "invalid type: sequence, expected internally tagged enum E at line 1 column 0"},
      {R"({"a":1})", nullptr, "missing field `event` at line 1 column 7"},
      {R"({"event":"a","event":"b"})", nullptr, "duplicate field `event` at line 1 column 20"},
      {R"({"event":5})", nullptr, "invalid type: integer `5`, expected a string at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonText doc = JsonText::parse(c.text);
    try {
      const JsonNode& tag = internal_tag(doc, doc.root(), "event", "internally tagged enum E");
      ASSERT_NE(c.tag, nullptr) << "took " << tag.string;
      EXPECT_EQ(tag.string, c.tag);
    } catch (const JsonReadError& e) {
      ASSERT_EQ(c.tag, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

// Lists and nullable values fail like the reader of one element, at that element.
TEST(JsonTextLists, ReadEveryElementOrFailAtTheBadOne) {
  const JsonText doc = JsonText::parse(R"({"u":[1,2],"f":[0.5,1],"d":[0.1],"n":null,"bad":[1,-2],"s":"x"})");
  // Members keep the order of the text, so index 4 is "bad" and index 5 is "s".
  const auto& m = doc.root().members;
  EXPECT_EQ(doc.u64s(m[0].value), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(doc.f32s(m[1].value), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(doc.f64s(m[2].value), (std::vector<double>{0.1}));
  EXPECT_EQ(doc.opt_string(m[3].value), std::nullopt);
  EXPECT_EQ(doc.opt_f32(m[3].value), std::nullopt);
  EXPECT_EQ(doc.opt_f64(m[1].value.items[0]), 0.5);
  EXPECT_EQ(doc.opt_string(m[5].value), "x");
  const auto reason = [&](auto read) {
    try {
      read();
    } catch (const JsonReadError& e) {
      return std::string(e.what());
    }
    return std::string("read");
  };
  // The place is the end of -2, byte 53, not the end of the list.
  EXPECT_EQ(reason([&] { doc.u64s(m[4].value); }), "invalid value: integer `-2`, expected u64 at line 1 column 53");
  EXPECT_EQ(reason([&] { doc.f32s(m[5].value); }), "invalid type: string \"x\", expected a sequence at line 1 column 62");
  // Null is the one extra value a nullable reader takes; a string fails with the plain f64
  // wording.
  EXPECT_EQ(reason([&] { doc.opt_f64(m[5].value); }), "invalid type: string \"x\", expected f64 at line 1 column 62");
  const auto doubled = read_list(doc, m[0].value, [](const JsonText& d, const JsonNode& n) { return 2 * d.u64(n); });
  EXPECT_EQ(doubled, (std::vector<uint64_t>{2, 4}));
}

}  // namespace
}  // namespace zorq
