/*
 * Pins how graph JSON is read: which keys are required, what stands in for those left out, how
 * numbers keep their kind, and the exact wording and place of errors. parse_graph turns text into
 * a Graph or throws a GraphError of kind Parse, and the lower-level JsonText tests check the value
 * ends and positions that such messages are built from. Reading is kept apart from validation, so
 * odd versions, empty ids and repeated ids are accepted here. Line and column numbers are part of
 * the expected text, so editing an input string usually means recounting them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/graph.h"
#include "core/graph_error.h"
#include "core/json.h"

namespace zorq {
namespace {

// Returns the message of the failed parse and checks on the way that the error is of the Parse
// kind and names no node. Those checks report a line in this helper, not the calling test. A text
// that parses gives a marker that equals no real message.
std::string parse_failure(std::string_view text) {
  try {
    parse_graph(text);
  } catch (const GraphError& e) {
    EXPECT_NE(e.as<GraphError::Parse>(), nullptr);
    EXPECT_FALSE(e.node().has_value());
    return e.what();
  }
  return "<parsed>";
}

TEST(ParseGraph, ReadsEveryField) {
  // The keys layout, notes and groups are skipped whatever they hold, and the members of an
  // endpoint may come in either order. A null for ui or height reads as if the key were left out.
  const Graph g = parse_graph(R"({
  "version": 1,
  "layout": "TB",
  "notes": [{"text": "hi", "deep": {"a": [1, 2, {"b": null}]}}],
  "groups": [],
  "nodes": [
    {"id": "cam", "kind": "source.media", "params": {"fps": 30},
     "ui": {"x": 120, "y": -4.5, "preview": true, "preview_port": "frames", "width": 320.6, "height": null}},
    {"id": "", "kind": "ai.detect", "ui": null},
    {"id": "blob", "kind": "measure.blobs"}
  ],
  "edges": [{"from": {"node": "cam", "port": "frames"}, "to": {"port": "frames", "node": "blob"}}]
}
)");
  EXPECT_EQ(g.version, 1u);
  ASSERT_EQ(g.nodes.size(), 3u);
  const NodeInstance& cam = g.nodes[0];
  EXPECT_EQ(cam.kind, "source.media");
  EXPECT_EQ(cam.params.dump(), R"({"fps":30})");
  ASSERT_TRUE(cam.ui.has_value());
  EXPECT_EQ(cam.ui->x, 120.0f);
  EXPECT_EQ(cam.ui->y, -4.5f);
  EXPECT_TRUE(cam.ui->preview);
  EXPECT_EQ(cam.ui->preview_port, "frames");
  EXPECT_EQ(cam.ui->width, 320.6f);
  EXPECT_FALSE(cam.ui->height.has_value());

  // An empty id survives reading as it is.
  EXPECT_EQ(g.nodes[1].id, "");
  EXPECT_FALSE(g.nodes[1].ui.has_value());
  // Left-out params become an empty object, not null, so code that looks up parameters needs no
  // special case.
  EXPECT_TRUE(g.nodes[1].params.is_object());
  EXPECT_TRUE(g.nodes[1].params.empty());
  EXPECT_FALSE(g.nodes[2].ui.has_value());

  ASSERT_EQ(g.edges.size(), 1u);
  EXPECT_EQ(g.edges[0].from.node, "cam");
  EXPECT_EQ(g.edges[0].to.node, "blob");
  EXPECT_EQ(g.edges[0].to.port, "frames");
}

TEST(ParseGraph, DefaultsForOptionalKeys) {
  // Whitespace after the closing brace is allowed, and ui may give y before x.
  const Graph g = parse_graph(R"({"nodes":[{"kind":"k","id":"a","ui":{"y":2,"x":1}}],"version":2}   )"
                              "\r\n\t");
  EXPECT_EQ(g.version, 2u);  // validation refuses it, reading does not
  EXPECT_TRUE(g.edges.empty());
  ASSERT_TRUE(g.nodes[0].ui.has_value());
  EXPECT_FALSE(g.nodes[0].ui->preview);
  EXPECT_FALSE(g.nodes[0].ui->preview_port.has_value());
  EXPECT_FALSE(g.nodes[0].ui->width.has_value());
}

TEST(ParseGraph, ParamsKeepOrderAndNumberKinds) {
  // The integers sit at the edges of the 64-bit ranges, and b appears twice with other keys in
  // between.
  const Graph g = parse_graph(
      R"({"version":1,"nodes":[{"id":"a","kind":"k","params":{"b":1,"a":2.0,"b2":{"z":1,"y":2,"z":3},"c":-3,)"
      R"("max":18446744073709551615,"over":18446744073709551616,"min":-9223372036854775808,)"
      R"("under":-9223372036854775809,"exp":1e2,"zero":-0,"b":"last"}}]})");
  const Json& p = g.nodes[0].params;
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b2", "c", "max", "over", "min", "under", "exp", "zero"}));
  EXPECT_EQ(p["b"], "last");  // a repeated key keeps its first place and its last value
  // The spelling decides the kind: 2.0 and 1e2 are floats although their values are whole.
  EXPECT_TRUE(p["a"].is_number_float());
  EXPECT_EQ(p["b2"].dump(), R"({"z":3,"y":2})");
  // Both halves are needed to show that the number is held as a signed integer and not as an
  // unsigned one.
  EXPECT_TRUE(p["c"].is_number_integer() && !p["c"].is_number_unsigned());
  EXPECT_TRUE(p["max"].is_number_unsigned());
  EXPECT_EQ(p["max"].get<uint64_t>(), UINT64_MAX);
  // One past the largest uint64_t no longer fits an integer, so it turns into a float instead of
  // wrapping or failing; the same happens one below INT64_MIN.
  EXPECT_TRUE(p["over"].is_number_float());
  EXPECT_EQ(p["min"].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(p["under"].is_number_float());
  EXPECT_TRUE(p["exp"].is_number_float());
  // Minus zero is read as the plain unsigned integer 0, so its sign is lost.
  EXPECT_TRUE(p["zero"].is_number_unsigned());
}

TEST(ParseGraph, FindNodeReturnsFirstOfRepeatedIds) {
  const Graph g = parse_graph(
      R"({"version":1,"nodes":[{"id":"a","kind":"one"},{"id":"A","kind":"two"},{"id":"a","kind":"three"}]})");
  // Ids match exactly: case counts, and a trailing space makes a different id, which gives
  // nullptr. With repeated ids the later node cannot be reached through find_node.
  ASSERT_NE(find_node(g, "a"), nullptr);
  EXPECT_EQ(find_node(g, "a")->kind, "one");
  EXPECT_EQ(find_node(g, "A")->kind, "two");
  EXPECT_EQ(find_node(g, "a "), nullptr);
}

TEST(ParseGraph, Messages) {
  // The prefix is 22 characters long, so the text of a node starts at column 23, where the bad 5
  // in its first use below is reported.
  const std::string node_prefix = R"({"version":1,"nodes":[)";
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns follow the kind of error. A wrong scalar is placed at its last character: the string
  // "1" fills columns 12 to 14 and is reported at 14. A wrong array or object is placed one column
  // before its opening bracket, hence column 0 for a bare []. A missing field points at the
  // closing brace of its object, a duplicate at the closing quote of the second key, and trailing
  // text at its first character. Escapes count as written, so \n inside a string takes two
  // columns.
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"Version":1})", "missing field `version` at line 1 column 13"},
      {R"({"version":1})", "missing field `nodes` at line 1 column 13"},
      {R"({"version":"1","nodes":[]})", R"(invalid type: string "1", expected u32 at line 1 column 14)"},
      {R"({"version":1.0,"nodes":[]})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1 ,"nodes":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":true})", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {R"({"version":1,"version":1,"nodes":[]})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":1,"nodes":[],"edges":null})", "invalid type: null, expected a sequence at line 1 column 36"},
      {R"({"version":1,"nodes":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {"[]", "invalid type: sequence, expected struct Graph at line 1 column 0"},
      {"\"graph\"", R"(invalid type: string "graph", expected struct Graph at line 1 column 7)"},
      {node_prefix + "5]}", "invalid type: integer `5`, expected struct NodeInstance at line 1 column 23"},
      {node_prefix + R"({"id":"a"}]})", "missing field `kind` at line 1 column 32"},
      {node_prefix + R"({"kind":"k"}]})", "missing field `id` at line 1 column 34"},
      {node_prefix + R"({"id":"a","id":"b","kind":"k"}]})", "duplicate field `id` at line 1 column 36"},
      {node_prefix + R"({"id":7,"kind":"k"}]})", "invalid type: integer `7`, expected a string at line 1 column 29"},
      {node_prefix + R"({"id":"a","kind":"k","params":[]}]})",
       "invalid type: sequence, expected a map at line 1 column 52"},
      {node_prefix + R"({"id":"a","kind":"k","params":null}]})",
       "invalid type: null, expected a map at line 1 column 56"},
      {node_prefix + R"({"id":"a","kind":"k","ui":{}}]})", "missing field `x` at line 1 column 50"},
      {node_prefix + R"({"id":"a","kind":"k","ui":{"x":1}}]})", "missing field `y` at line 1 column 55"},
      {node_prefix + R"({"id":"a","kind":"k","ui":{"x":"120","y":1}}]})",
       R"(invalid type: string "120", expected f32 at line 1 column 58)"},
      {node_prefix + R"({"id":"a","kind":"k","ui":{"x":1,"y":1,"preview":"yes"}}]})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 76)"},
      {node_prefix + R"({"id":"a","kind":"k","ui":{"x":1,"y":1,"preview_port":3}}]})",
       "invalid type: integer `3`, expected a string at line 1 column 77"},
      {node_prefix + R"({"id":"a","kind":"k","ui":{"x":1,"y":1,"width":[]}}]})",
       "invalid type: sequence, expected f32 at line 1 column 69"},
      {node_prefix + R"({"id":"a","kind":"k","ui":7}]})",
       "invalid type: integer `7`, expected struct UiPosition at line 1 column 49"},
      {R"({"version":1,"nodes":[],"edges":[[]]})", "invalid type: sequence, expected struct Edge at line 1 column 33"},
      {R"({"version":1,"nodes":[],"edges":[{"from":{"node":"a","port":"p"}}]})",
       "missing field `to` at line 1 column 65"},
      {R"({"version":1,"nodes":[],"edges":[{"from":{"node":"a"},"to":{"node":"b","port":"q"}}]})",
       "missing field `port` at line 1 column 53"},
      {R"({"version":1,"nodes":[],"edges":[{"from":"a"}]})",
       R"(invalid type: string "a", expected struct Endpoint at line 1 column 44)"},
      {R"({"version":1,"nodes":[]} x)", "trailing characters at line 1 column 26"},
      {R"({"version":1,"nodes":[]}{})", "trailing characters at line 1 column 25"},
      {"{\n  \"version\": \"1\",\n  \"nodes\": []\n}", R"(invalid type: string "1", expected u32 at line 2 column 16)"},
      {"\xEF\xBB\xBF{\"version\":1,\"nodes\":[]}", "expected value at line 1 column 1"},
      {R"({"version":1,"nodes":[{"id":"a\"b\\c\n","kind":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 48"},
  };
  // The whole message is compared, so both the wording and the place are fixed.
  for (const Case& c : cases) EXPECT_EQ(parse_failure(c.text), "invalid graph JSON: " + c.message) << c.text;
}

TEST(ParseGraph, MalformedJsonNamesThePlace) {
  // The wording of syntax errors is the reader's own; the place is ours.
  struct Case {
    std::string text;
    std::string suffix;
  };
  // A text that breaks off is placed at its last character, which is column 0 when it is empty.
  // The byte 0xFF, which is not valid UTF-8, is placed at itself.
  const Case cases[] = {
      {"", " at line 1 column 0"},
      {R"({"version":1 "nodes":[]})", " at line 1 column 20"},  // after the unexpected token
      {"{\"version\":1,\n\"nodes\":[],}", " at line 2 column 12"},
      {R"({"version":1,"nodes":[{"id":"a)", " at line 1 column 30"},
      {R"({"version":1e400})", " at line 1 column 16"},
      {"{\"version\":1,\"nodes\":[{\"id\":\"\xFF\"}]}", " at line 1 column 30"},
  };
  for (const Case& c : cases) {
    const std::string msg = parse_failure(c.text);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(msg.rfind("invalid graph JSON: ", 0), 0u) << msg;
    // Must stop the test here: with a message shorter than the suffix, the subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(msg.size(), c.suffix.size());
    EXPECT_EQ(msg.substr(msg.size() - c.suffix.size()), c.suffix) << c.text << " -> " << msg;
  }
  // The out-of-range message is the exception whose full wording is fixed.
  EXPECT_EQ(parse_failure(R"({"version":1e400})"), "invalid graph JSON: number out of range at line 1 column 16");
}

// Wraps inner in depth arrays, so nested(2) gives [[]].
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseGraph, NestingLimitAppliesEverywhere) {
  // Levels: the document 1, nodes 2, the node 3, params 4; arrays inside params from 5 on.
  auto with_param = [](size_t arrays) {
    return R"({"version":1,"nodes":[{"id":"a","kind":"k","params":{"p":)" + nested(arrays) + "}}]}";
  };
  // Level 127 is the deepest one accepted: 4 + 123 = 127 passes, and one array more is refused.
  // The column is that of the bracket opening level 128: 57 characters come before the arrays, and
  // 57 + 124 = 181.
  EXPECT_NO_THROW(parse_graph(with_param(123)));
  EXPECT_EQ(parse_failure(with_param(124)), "invalid graph JSON: recursion limit exceeded at line 1 column 181");

  // Skipped keys are held to the same limit, so a crafted file cannot exhaust the stack.
  EXPECT_NO_THROW(parse_graph(R"({"notes":)" + nested(126) + R"(,"version":1,"nodes":[]})"));
  // The brackets are left unclosed on purpose: the error must come at level 128, not after reading
  // to the end of the text. After the 9 characters before the value, the 127th bracket stands at
  // column 136.
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(parse_failure(R"({"notes":)" + deep), "invalid graph JSON: recursion limit exceeded at line 1 column 136");
  // Objects count like arrays. Each level takes 5 characters, so the brace that opens level 128 is
  // at 5 + 126 * 5 + 1 = 636.
  std::string objects = R"({"x":)";
  for (int i = 0; i < 1'000'000; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_failure(objects), "invalid graph JSON: recursion limit exceeded at line 1 column 636");
  // A root array is also the wrong type for a graph, yet the depth error is the one reported, so
  // the limit acts before types are matched.
  EXPECT_EQ(parse_failure(deep), "invalid graph JSON: recursion limit exceeded at line 1 column 128");
}

TEST(JsonText, NumberEndsAndTrailingText) {
  // The lexer reads past a number; its end must still be exact.
  auto trailing = [](std::string_view text) -> std::string {
    try {
      JsonText::parse(text);
      return "<parsed>";
    } catch (const JsonReadError& e) {
      // The declared return type copies the text into a string; a deduced const char* would be
      // left dangling once the exception is destroyed.
      return e.what();
    }
  };
  // The number ends after the 1, so the minus is stray text and not part of a broken number.
  EXPECT_EQ(trailing("1-"), "trailing characters at line 1 column 2");
  EXPECT_EQ(trailing("-0.5e+3x"), "trailing characters at line 1 column 8");
  EXPECT_EQ(trailing(" 12 \n"), "<parsed>");
  // The end is a zero-based offset just past the value, unlike the columns in messages, which
  // count from 1. The 22 sits at offsets 5 and 6, so its end is 7, and the space after it does not
  // count.
  EXPECT_EQ(JsonText::parse(" [1, 22 ,-3.5e1] ").root().items[1].end, 7u);
  EXPECT_EQ(JsonText::parse("{\"a\" : 1.25 }").root().members[0].value.end, 11u);

  // Byte-order marks are refused unless the reader skips them.
  JsonReadOptions skip;
  skip.skip_byte_order_marks = true;
  // Two marks in a row are both skipped, not just the first.
  EXPECT_EQ(JsonText::parse("\xEF\xBB\xBF\xEF\xBB\xBF[7]", skip).root().items[0].unsigned_value, 7u);
  EXPECT_EQ(trailing("\xEF\xBB\xBF[7]"), "expected value at line 1 column 1");
}

TEST(JsonText, ErrorCarriesReasonAndPlace) {
  const JsonText doc = JsonText::parse("{\n \"a\": [1,\n  {\"k\": \"v\"}]\n}");
  // A reference into the tree that doc holds, so doc has to outlive it.
  const JsonNode& obj = doc.root().members[0].value.items[1];
  try {
    doc.u64(obj);
    FAIL();
  } catch (const JsonReadError& e) {
    // The reason comes without the place, which has its own accessors; what() joins the two, as
    // the second half of this test shows.
    EXPECT_EQ(e.reason(), "invalid type: map, expected u64");
    EXPECT_EQ(e.line(), 3u);
    // The object opens at column 3, and as in the graph messages the place given is one column
    // before the bracket.
    EXPECT_EQ(e.column(), 2u);
  }
  try {
    // The allowed names are listed in the order they are passed. The place is the closing quote of
    // the string, column 11 on the third line.
    doc.unknown_variant(obj.members[0].value, {"x", "y", "z"});
    FAIL();
  } catch (const JsonReadError& e) {
    EXPECT_STREQ(e.what(), "unknown variant `v`, expected one of `x`, `y`, `z` at line 3 column 11");
  }
}

}  // namespace
}  // namespace zorq
