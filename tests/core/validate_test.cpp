#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/graph.h"
#include "core/graph_error.h"
#include "core/validate.h"

namespace zorq {
namespace {

using Ids = std::vector<std::string>;

SpecMap test_specs() {
  SpecMap m;
  auto add = [&](NodeSpec s) { m.emplace(s.kind, std::move(s)); };
  add(NodeSpec::make("source.cam", NodeCategory::Source, "Camera", "")
          .output(PortSpec::required("frames", PortKind::Frame))
          .param(ParamSpec::text("url", "Address", "")));
  add(NodeSpec::make("transform.blur", NodeCategory::Transform, "Blur", "")
          .input(PortSpec::required("frames", PortKind::Frame))
          .output(PortSpec::required("frames", PortKind::Frame))
          .param(ParamSpec::integer("radius", "Radius", 3, 1, 64))
          .param(ParamSpec::number("sigma", "Sigma", 0.5, 0, 1, 0.1)));
  add(NodeSpec::make("ai.detect", NodeCategory::Ai, "Detect", "")
          .input(PortSpec::required("frames", PortKind::Frame))
          .output(PortSpec::required("detections", PortKind::Detections)));
  add(NodeSpec::make("logic.any", NodeCategory::Logic, "Any", "")
          .input(PortSpec::optional("in", PortKind::Any))
          .input(PortSpec::optional("side", PortKind::Frame))
          .output(PortSpec::required("out", PortKind::Any))
          .output(PortSpec::required("events", PortKind::Event)));
  add(NodeSpec::make("logic.mix", NodeCategory::Logic, "Mix", "")
          .input(PortSpec::optional("io", PortKind::Frame))
          .output(PortSpec::required("io", PortKind::Frame))
          .output(PortSpec::required("alt", PortKind::Frame)));
  return m;
}

struct Outcome {
  std::optional<Ids> order;
  std::string error;
  std::optional<std::string> node;
};

Outcome run(const std::string& nodes, const std::string& edges = "", int version = 1) {
  const Graph g = parse_graph("{\"version\":" + std::to_string(version) + ",\"nodes\":[" + nodes + "],\"edges\":[" +
                              edges + "]}");
  Outcome out;
  try {
    out.order = validate_graph_against_registry(g, test_specs());
  } catch (const GraphError& e) {
    out.error = e.what();
    out.node = e.node();
  }
  return out;
}

std::string n(const std::string& id, const std::string& kind, const std::string& params = "{}") {
  return R"({"id":")" + id + R"(","kind":")" + kind + R"(","params":)" + params + "}";
}

std::string e(const std::string& from, const std::string& from_port, const std::string& to, const std::string& to_port) {
  return R"({"from":{"node":")" + from + R"(","port":")" + from_port + R"("},"to":{"node":")" + to +
         R"(","port":")" + to_port + R"("}})";
}

TEST(Validate, FirstErrorByCheckOrder) {
  const std::string cam = n("cam", "source.cam");
  const std::string blur = n("blur", "transform.blur");
  const std::string feed = e("cam", "frames", "blur", "frames");
  struct Case {
    std::string name;
    Outcome got;
    std::string error;
    std::optional<std::string> node;
  };
  const Case cases[] = {
      {"version hides all", run(n("x", "nope") + "," + n("x", "nope"), e("a", "b", "c", "d"), 2),
       "graph version 2 is not supported (expected 1)", std::nullopt},
      {"version 0", run("", "", 0), "graph version 0 is not supported (expected 1)", std::nullopt},
      {"kind before id", run(cam + "," + n("cam", "source.nope")), "node `cam` has unknown kind `source.nope`", "cam"},
      {"kind is case-sensitive", run(n("c", "Source.cam")), "node `c` has unknown kind `Source.cam`", "c"},
      {"duplicate id", run(cam + "," + n("cam", "ai.detect")), "node id `cam` is used more than once", "cam"},
      {"ids differ by case", run(cam + "," + n("Cam", "source.cam")), "", std::nullopt},
      {"id before params", run(cam + "," + n("cam", "transform.blur", R"({"radius":0})")),
       "node id `cam` is used more than once", "cam"},
      {"unknown param with a valid value", run(n("b", "transform.blur", R"({"Radius":3})"), feed),
       "node `b` has no parameter `Radius`", "b"},
      {"first bad param in object order",
       run(cam + "," + n("blur", "transform.blur", R"({"sigma":2,"radius":0})"), feed),
       "node `blur`, parameter `sigma`: 2 is outside 0..1", "blur"},
      {"all nodes before any edge", run(n("blur", "transform.blur", R"({"radius":"3"})"), e("ghost", "x", "y", "z")),
       "node `blur`, parameter `radius`: must be a whole number", "blur"},
      {"no nodes: edge from", run("", e("a", "p", "b", "q")), "edge references missing node `a`", "a"},
      {"edge to", run(cam, e("cam", "frames", "gone", "frames")), "edge references missing node `gone`", "gone"},
      {"nodes before ports", run(cam, e("cam", "nope", "gone", "frames")), "edge references missing node `gone`",
       "gone"},
      {"input name used as output",
       run(cam + "," + n("d", "ai.detect") + "," + n("z", "logic.any"),
           e("cam", "frames", "d", "frames") + "," + e("d", "frames", "z", "in")),
       "node `d` has no output port `frames`", "d"},
      {"from port before to port", run(cam + "," + blur, e("cam", "x", "blur", "y")),
       "node `cam` has no output port `x`", "cam"},
      {"output name used as input", run(cam + "," + n("d", "ai.detect"), e("cam", "frames", "d", "detections")),
       "node `d` has no input port `detections`", "d"},
      {"kind mismatch", run(cam + "," + n("d", "ai.detect") + "," + blur,
                            e("cam", "frames", "d", "frames") + "," + e("d", "detections", "blur", "frames")),
       "cannot connect d.detections (Detections) to blur.frames (Frame)", "blur"},
      {"ports before kinds", run(n("d", "ai.detect") + "," + blur, e("d", "detections", "blur", "nope")),
       "node `blur` has no input port `nope`", "blur"},
      {"same edge twice", run(cam + "," + blur, feed + "," + feed), "input blur.frames has the same connection twice",
       "blur"},
      {"missing required input", run(cam + "," + blur + "," + n("d", "ai.detect"), feed),
       "required input d.frames is not connected", "d"},
      {"edge errors hide missing inputs", run(blur, e("blur", "frames", "blur", "nope")),
       "node `blur` has no input port `nope`", "blur"},
      {"self loop and what it feeds",
       run(cam + "," + n("m", "logic.mix") + "," + n("d", "ai.detect") + "," + n("z", "logic.any"),
           e("m", "io", "m", "io") + "," + e("m", "alt", "d", "frames") + "," + e("cam", "frames", "z", "in")),
       R"(graph contains a cycle through: ["m", "d"])", "m"},
      {"cycle lists downstream nodes in node order",
       run(n("c", "ai.detect") + "," + n("a", "logic.any") + "," + n("b", "logic.any"),
           e("a", "out", "b", "in") + "," + e("b", "out", "a", "in") + "," + e("b", "out", "c", "frames")),
       R"(graph contains a cycle through: ["c", "a", "b"])", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.error, c.error) << c.name;
    EXPECT_EQ(c.got.node, c.node) << c.name;
    EXPECT_EQ(c.got.order.has_value(), c.error.empty()) << c.name;
  }
}

TEST(Validate, AcceptedWirings) {
  const std::string cam = n("cam", "source.cam");
  struct Case {
    std::string name;
    Outcome got;
    Ids order;
  };
  const Case cases[] = {
      {"empty graph", run(""), {}},
      {"Any on either side",
       run(cam + "," + n("z", "logic.any") + "," + n("d", "ai.detect"),
           e("cam", "frames", "z", "in") + "," + e("z", "out", "d", "frames")),
       {"cam", "z", "d"}},
      {"two outputs into one input, one output to many",
       run(cam + "," + n("m", "logic.mix") + "," + n("z", "logic.any"),
           e("cam", "frames", "m", "io") + "," + e("m", "io", "z", "side") + "," + e("m", "alt", "z", "side") + "," +
               e("cam", "frames", "z", "in")),
       {"cam", "m", "z"}},
      {"same name as input and output", run(n("m1", "logic.mix") + "," + n("m2", "logic.mix"), e("m1", "io", "m2", "io")),
       {"m1", "m2"}},
      {"params checked and left out", run(n("b", "transform.blur", R"({"radius":64,"sigma":1})") + "," + cam,
                                          e("cam", "frames", "b", "frames")),
       {"cam", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.error, "") << c.name;
    EXPECT_EQ(c.got.order, c.order) << c.name;
  }
}

TEST(ExecutionOrder, BreadthFirstFromSourcesInDocumentOrder) {
  auto order = [](const std::string& nodes, const std::string& edges) {
    return execution_order(parse_graph(R"({"version":1,"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}"));
  };
  const std::string a = n("a", "k"), b = n("b", "k"), c = n("c", "k"), d = n("d", "k");
  const std::string edges = e("a", "o", "b", "i") + "," + e("b", "o", "c", "i") + "," + e("d", "o", "b", "j");
  EXPECT_EQ(order(a + "," + b + "," + c + "," + d, edges), (Ids{"a", "d", "b", "c"}));
  EXPECT_EQ(order(d + "," + a + "," + b + "," + c, edges), (Ids{"d", "a", "b", "c"}));
  // Ties among released nodes follow edge order; parallel edges count once each.
  EXPECT_EQ(order(a + "," + b + "," + c, e("a", "o", "c", "i") + "," + e("a", "o", "b", "i") + "," +
                                          e("a", "p", "c", "j")),
            (Ids{"a", "b", "c"}));
  EXPECT_EQ(order(a + "," + b + "," + c, e("a", "o", "c", "i") + "," + e("a", "o", "b", "i")),
            (Ids{"a", "c", "b"}));
}

TEST(GraphError, DisplayDebugAndNode) {
  using E = GraphError;
  struct Case {
    E::Variant v;
    std::string display;
    std::string debug;
    std::optional<std::string> node;
  };
  const Case cases[] = {
      {E::Parse{"oops at line 1 column 2"}, "invalid graph JSON: oops at line 1 column 2",
       R"(Parse { message: "oops at line 1 column 2" })", std::nullopt},
      {E::UnsupportedVersion{7}, "graph version 7 is not supported (expected 1)", "UnsupportedVersion { found: 7 }",
       std::nullopt},
      {E::DuplicateNodeId{"a"}, "node id `a` is used more than once", R"(DuplicateNodeId { id: "a" })", "a"},
      {E::UnknownKind{"a", "x.y"}, "node `a` has unknown kind `x.y`", R"(UnknownKind { node: "a", kind: "x.y" })",
       "a"},
      {E::UnknownNode{"g"}, "edge references missing node `g`", R"(UnknownNode { id: "g" })", "g"},
      {E::UnknownPort{"a", "p", "input"}, "node `a` has no input port `p`",
       R"(UnknownPort { node: "a", port: "p", direction: "input" })", "a"},
      {E::TypeMismatch{"a", "out", PortKind::Event, "b", "in", PortKind::Model},
       "cannot connect a.out (Event) to b.in (Model)",
       R"(TypeMismatch { from_node: "a", from_port: "out", from_ty: Event, to_node: "b", to_port: "in", to_ty: Model })",
       "b"},
      {E::InputAlreadyConnected{"b", "in"}, "input b.in has the same connection twice",
       R"(InputAlreadyConnected { node: "b", port: "in" })", "b"},
      {E::MissingInput{"b", "in"}, "required input b.in is not connected", R"(MissingInput { node: "b", port: "in" })",
       "b"},
      {E::Cycle{{"q\"t", "back\\slash", "nl\n\r\t", std::string("\x01\x7f", 2), "é"}},
       R"(graph contains a cycle through: ["q\"t", "back\\slash", "nl\n\r\t", "\u{1}\u{7f}", "é"])",
       R"(Cycle { ids: ["q\"t", "back\\slash", "nl\n\r\t", "\u{1}\u{7f}", "é"] })", "q\"t"},
      {E::UnknownParam{"a", "k"}, "node `a` has no parameter `k`", R"(UnknownParam { node: "a", key: "k" })", "a"},
      {E::InvalidParam{"a", "k", "must be text"}, "node `a`, parameter `k`: must be text",
       R"(InvalidParam { node: "a", key: "k", reason: "must be text" })", "a"},
  };
  for (const Case& c : cases) {
    const GraphError err(c.v);
    EXPECT_EQ(err.display(), c.display);
    EXPECT_STREQ(err.what(), c.display.c_str());
    EXPECT_EQ(err.debug(), c.debug);
    EXPECT_EQ(err.node(), c.node) << c.display;
  }
  // Catchable as the project's error type.
  try {
    throw GraphError(E::UnknownNode{"x"});
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "edge references missing node `x`");
  }
}

}  // namespace
}  // namespace zorq
