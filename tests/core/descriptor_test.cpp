/*
 * Pins the JSON form of block and parameter descriptors, byte for byte. Specs are built from
 * factory calls and chained modifiers, written with to_json and dump_json, and compared with
 * literal text, so a changed key order or number form fails as surely as a changed value. The
 * reading direction runs through read_param, which parses text, builds a ParamSpec and writes it
 * again, or returns the refusal as text. ParamSpec::check is tested as a table of values and
 * reasons. The number tests at the end fix the formatting that both the JSON output and the range
 * messages depend on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/descriptor.h"
#include "core/json.h"

namespace zorq {
namespace {

// The expected text fixes the layout of a parameter: key, label and type first, then the keys of
// its kind, then default, and last help and hot where they were set. Port, parameter and keyword
// order follows the order of the calls.
TEST(NodeSpec, JsonFormOrderAndOptionalKeys) {
  // Repeated modifiers do not all behave alike. The two keywords calls add up to
  // ["blob","region"], while the second model_param call replaces the first, so "old" is absent
  // from the output. The extensions modifier is written as "files" on a text parameter but as
  // "extensions" on a path.
  const NodeSpec spec =
      NodeSpec::make("measure.blobs", NodeCategory::Measure, "Blobs", "Finds blobs")
          .input(PortSpec::required("frames", PortKind::Frame))
          .output(PortSpec::optional("events", PortKind::Event))
          .param(ParamSpec::text("label", "Label", "").placeholder("part").extensions({"txt"}))
          .param(ParamSpec::path("folder", "Folder", "out", true))
          .param(ParamSpec::path("file", "File", "", false).extensions({"png", "jpg"}))
          .param(ParamSpec::make("dest", "Save as", ParamKind::Path{false, true, {}}, Json("")))
          .param(ParamSpec::files("pics", "Pictures", {}))
          .param(ParamSpec::number("thr", "Threshold", 0.5, 0, 1, 0.001).help("Cut-off").hot())
          .param(ParamSpec::number("tiny", "Tiny", 1e-6, 0, 1e6, 1e-6))
          .param(ParamSpec::integer("n", "Count", 3, -5, 64))
          .param(ParamSpec::boolean("on", "On", true))
          .param(ParamSpec::select("mode", "Mode", "visible", {"visible", "unique"}))
          .param(ParamSpec::shape("roi", "Area", "0,0;1,1", ShapeKind::Line))
          .param(ParamSpec::make("aug", "Augment", ParamKind::Augment{true}, Json("flip")))
          .keywords({"blob"})
          .keywords({"region"})
          .model_param("old", ModelSource::Shipped)
          .model_param("model", ModelSource::Dataset);
  // Optional keys are left out rather than written empty: "save" appears just for the parameter
  // that sets it, and "pics" has no "extensions" because its list is empty. "directory" is written
  // for a path even when false. Bounds of a number print as floats, so 0 becomes 0.0, while those
  // of an integer stay whole, as in -5 and 64.
  EXPECT_EQ(dump_json(spec.to_json()),
            R"({"kind":"measure.blobs","category":"measure","title":"Blobs","description":"Finds blobs",)"
            R"("inputs":[{"name":"frames","type":"frame","required":true}],)"
            R"("outputs":[{"name":"events","type":"event","required":false}],"params":[)"
            R"({"key":"label","label":"Label","type":"text","placeholder":"part","files":["txt"],"default":""},)"
            R"({"key":"folder","label":"Folder","type":"path","directory":true,"default":"out"},)"
            R"({"key":"file","label":"File","type":"path","directory":false,"extensions":["png","jpg"],"default":""},)"
            R"({"key":"dest","label":"Save as","type":"path","directory":false,"save":true,"default":""},)"
            R"({"key":"pics","label":"Pictures","type":"files","default":""},)"
            R"({"key":"thr","label":"Threshold","type":"number","min":0.0,"max":1.0,"step":0.001,"default":0.5,)"
            R"("help":"Cut-off","hot":true},)"
            R"({"key":"tiny","label":"Tiny","type":"number","min":0.0,"max":1000000.0,"step":1e-6,"default":1e-6},)"
            R"({"key":"n","label":"Count","type":"integer","min":-5,"max":64,"default":3},)"
            R"({"key":"on","label":"On","type":"bool","default":true},)"
            R"({"key":"mode","label":"Mode","type":"select","options":["visible","unique"],"default":"visible"},)"
            R"({"key":"roi","label":"Area","type":"shape","shape":"line","default":"0,0;1,1"},)"
            R"({"key":"aug","label":"Augment","type":"augment","copies":true,"default":"flip"}],)"
            R"("keywords":["blob","region"],"model":{"param":"model","source":"dataset"}})");

  // A spec with nothing added still writes inputs, outputs and params as empty arrays and an empty
  // description, so a reader can count on these keys. Keywords and model are dropped instead.
  const NodeSpec bare = NodeSpec::make("out.mqtt", NodeCategory::Output, "MQTT", "");
  EXPECT_EQ(dump_json(bare.to_json()),
            R"({"kind":"out.mqtt","category":"output","title":"MQTT","description":"","inputs":[],"outputs":[],)"
            R"("params":[]})");
  // ASSERT rather than EXPECT, because the next line dereferences the pointer and must not run on
  // null.
  ASSERT_NE(spec.find_param("n"), nullptr);
  EXPECT_EQ(spec.find_param("n")->label, "Count");
  // The lookup is case-sensitive and reports a miss as a null pointer.
  EXPECT_EQ(spec.find_param("N"), nullptr);
}

TEST(ParamSpec, ModifiersAndDefaults) {
  // A modifier that does not fit the kind leaves the parameter unchanged instead of failing: a
  // number has no placeholder, and a boolean has no extensions.
  EXPECT_EQ(ParamSpec::number("a", "A", 1, 0, 2, 1).placeholder("ignored").to_json(),
            ParamSpec::number("a", "A", 1, 0, 2, 1).to_json());
  EXPECT_EQ(ParamSpec::boolean("b", "B", false).extensions({"x"}).to_json(), ParamSpec::boolean("b", "B", false).to_json());
  // The extensions modifier replaces the list given to the factory, so "a" is gone and is not
  // merged with "b" and "c".
  const ParamSpec files = ParamSpec::files("f", "F", {"a"}).extensions({"b", "c"});
  EXPECT_EQ(files.kind.as<ParamKind::Files>()->extensions, (std::vector<std::string>{"b", "c"}));
  // JSON has no infinity, so a default that is not finite is written as null.
  EXPECT_EQ(dump_json(ParamSpec::number("inf", "Inf", INFINITY, 0, 1, 0.1).to_json()["default"]), "null");
  // The factory decides the number type of the default. The same 1 becomes 1.0 through number and
  // stays 1 through integer.
  EXPECT_EQ(dump_json(ParamSpec::number("w", "W", 1, 0, 10, 1).to_json()["default"]), "1.0");
  EXPECT_EQ(dump_json(ParamSpec::integer("i", "I", 1, 0, 10).to_json()["default"]), "1");
  EXPECT_EQ(dump_json(ParamSpec::path("dir", "Folder", "", true).to_json()),
            R"({"key":"dir","label":"Folder","type":"path","directory":true,"default":""})");
  ParamSpec named = ParamSpec::text("t", "T", "x");
  // The returned value is dropped on purpose: modifiers change the object they are called on, so
  // they work on a named spec as well as in a chain on a temporary.
  named.help("why").hot();
  EXPECT_EQ(dump_json(named.to_json()), R"({"key":"t","label":"T","type":"text","default":"x","help":"why","hot":true})");
}

// ParamSpec::check answers with an empty optional for an accepted value and with the reason for a
// refused one. The specs are locals declared before the table because its rows refer to them.
TEST(ParamSpec, CheckTable) {
  const ParamSpec integer = ParamSpec::integer("i", "I", 1, 1, 64);
  const ParamSpec unit = ParamSpec::number("u", "U", 0, 0, 1, 0.1);
  const ParamSpec pct = ParamSpec::number("p", "P", 0, 0, 100, 1);
  const ParamSpec range = ParamSpec::number("r", "R", 1, 1, 10, 1);
  const ParamSpec select = ParamSpec::select("s", "S", "visible", {"visible", "unique"});
  // A retired option is still accepted by check but is not offered: "tensorrt" passes below, while
  // the refusal of "TensorRT" lists auto and cpu alone.
  const ParamSpec device = ParamSpec::select("d", "D", "auto", {"auto", "cpu"}).retired({"tensorrt"});
  const ParamSpec flag = ParamSpec::boolean("b", "B", false);
  const ParamSpec text = ParamSpec::text("t", "T", "");
  const ParamSpec path = ParamSpec::path("p", "P", "", false);
  const ParamSpec files = ParamSpec::files("f", "F", {});
  const ParamSpec shape = ParamSpec::shape("sh", "Sh", "", ShapeKind::Polygon);
  const ParamSpec augment = ParamSpec::make("a", "A", ParamKind::Augment{}, Json(""));
  const std::optional<std::string> ok;
  // The spec is held by reference, so a row must name a variable that outlives the table, not a
  // temporary.
  struct Case {
    const ParamSpec& spec;
    Json value;
    std::optional<std::string> reason;
  };
  // Bounds are inclusive, so 1 and 64 pass while 0 and 65 fail. An integer parameter goes by the
  // JSON type, not the value: 3.0 is refused although it is whole, and 2^63 is refused because it
  // is one more than a signed 64-bit integer can hold. A number parameter accepts the integer 1,
  // and -0.0 passes since it compares equal to 0. Range messages write numbers without an
  // exponent, so 1e-7 shows as 0.0000001. Options are matched with their case.
  const Case cases[] = {
      {integer, 1, ok},
      {integer, 64, ok},
      {integer, 0, "0 is outside 1..64"},
      {integer, 65, "65 is outside 1..64"},
      {integer, -7, "-7 is outside 1..64"},
      {integer, 3.0, "must be a whole number"},
      {integer, "3", "must be a whole number"},
      {integer, nullptr, "must be a whole number"},
      {integer, Json(uint64_t{1} << 63), "must be a whole number"},
      {unit, 1, ok},
      {unit, -0.0, ok},
      {unit, 1.0000001, "1.0000001 is outside 0..1"},
      {unit, -3, "-3 is outside 0..1"},
      {unit, "0.5", "must be a number"},
      {unit, nullptr, "must be a number"},
      {pct, 150, "150 is outside 0..100"},
      {range, 0.5, "0.5 is outside 1..10"},
      {range, 1e-7, "0.0000001 is outside 1..10"},
      {range, 1e21, "1000000000000000000000 is outside 1..10"},
      {select, "unique", ok},
      {select, "Visible", "`Visible` is not one of visible, unique"},
      {select, 5, "must be text"},
      {device, "tensorrt", ok},
      {device, "cpu", ok},
      {device, "TensorRT", "`TensorRT` is not one of auto, cpu"},
      {flag, true, ok},
      {flag, "true", "must be true or false"},
      {flag, 1, "must be true or false"},
      {text, "", ok},
      {text, nullptr, "must be text"},
      {text, 5, "must be text"},
      {path, "", ok},
      {path, 1.5, "must be text"},
      {files, "a.png", ok},
      {shape, "0,0;1,1", ok},
      {shape, Json::array(), "must be text"},
      {augment, "flip", ok},
      {augment, false, "must be text"},
  };
  // The key and value are added to a failure because the rows share one assertion, and the line
  // alone would not tell them apart.
  for (const Case& c : cases) EXPECT_EQ(c.spec.check(c.value), c.reason) << c.spec.key << " " << c.value.dump();
}

// Turns both outcomes into one string, so tables can compare success and refusal alike. A success
// is the descriptor written again, which shows what was understood and not just that it parsed.
// Exceptions of other types are let through and fail the calling test.
std::string read_param(const std::string& text) {
  try {
    const JsonText doc = JsonText::parse(text);
    return dump_json(ParamSpec::from_json(doc, doc.root()).to_json());
  } catch (const JsonReadError& e) {
    return std::string("error: ") + e.what();
  }
}

// Rows give an input and its rewritten form. Where the two differ, the reader has normalised
// something; where they match, the round trip loses nothing.
TEST(ParamSpec, FromJsonReadsRecipeDescriptors) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Input keys may come in a different order, and output takes the fixed one. Unknown keys such as
  // "junk" are skipped, as are keys that belong to another kind, such as "min" on a bool. A null
  // placeholder counts as absent, and a missing "directory" reads as false. The default is kept as
  // it is, without being matched to the kind: an integer parameter keeps an object, with b still
  // before a. Integer bounds survive at both ends of the signed 64-bit range, which a detour
  // through double would not manage.
  const Case cases[] = {
      {R"({"key":"lr","label":"Rate","type":"number","min":0,"max":1,"step":0.001,"default":0.01})",
       R"({"key":"lr","label":"Rate","type":"number","min":0.0,"max":1.0,"step":0.001,"default":0.01})"},
      {R"({"default":true,"hot":true,"help":"h","label":"L","key":"k","min":5,"junk":[{"a":1}],"type":"bool"})",
       R"({"key":"k","label":"L","type":"bool","default":true,"help":"h","hot":true})"},
      {R"({"key":"t","label":"T","type":"text","min":5,"options":[],"copies":true,"placeholder":null,"default":""})",
       R"({"key":"t","label":"T","type":"text","default":""})"},
      {R"({"key":"t","label":"T","type":"text","placeholder":"name","files":["csv"],"default":"a"})",
       R"({"key":"t","label":"T","type":"text","placeholder":"name","files":["csv"],"default":"a"})"},
      {R"({"key":"p","label":"P","type":"path","default":"x"})",
       R"({"key":"p","label":"P","type":"path","directory":false,"default":"x"})"},
      {R"({"key":"p","label":"P","type":"path","save":true,"directory":true,"extensions":["onnx"],"default":"x"})",
       R"({"key":"p","label":"P","type":"path","directory":true,"save":true,"extensions":["onnx"],"default":"x"})"},
      {R"({"key":"s","label":"S","type":"select","options":[],"default":null})",
       R"({"key":"s","label":"S","type":"select","options":[],"default":null})"},
      {R"({"key":"i","label":"I","type":"integer","min":-9223372036854775808,"max":9223372036854775807,"default":{"b":1,"a":2}})",
       R"({"key":"i","label":"I","type":"integer","min":-9223372036854775808,"max":9223372036854775807,"default":{"b":1,"a":2}})"},
      {R"({"key":"","label":"","type":"shape","shape":"line","default":""})",
       R"({"key":"","label":"","type":"shape","shape":"line","default":""})"},
      {R"({"key":"f","label":"F","type":"files","extensions":["jpg"],"default":""})",
       R"({"key":"f","label":"F","type":"files","extensions":["jpg"],"default":""})"},
      {R"({"key":"a","label":"A","type":"augment","copies":true,"default":"flip"})",
       R"({"key":"a","label":"A","type":"augment","copies":true,"default":"flip"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_param(c.text), c.json) << c.text;
}

TEST(ParamSpec, FromJsonRefusals) {
  // Errors of the kind are found after the whole descriptor was read: they sit at its end.
  struct Case {
    std::string text;
    std::string reason;
    int column;  // kEnd: the end of the text
  };
  // Negative, so it cannot be mistaken for a real column; 0 is already taken by the row whose
  // top-level value is an array.
  constexpr int kEnd = -1;
  // Carries the common keys apart from the type, so rows built on it get past those checks and
  // fail on the type or on the keys of the kind.
  const std::string own = R"({"key":"k","label":"L","default":0,)";
  // Columns of errors found while reading count up to the last character consumed. In the row with
  // two "key" entries the second name ends at column 16, so it is refused before its value 5 is
  // looked at. In the row {"hot":1 the value itself is wrong, and column 8 is the 1. When several
  // fields are missing, one is reported: the row without key and default names key, and the number
  // without min and step names min.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct ParamSpec", 0},
      {R"("k")", R"(invalid type: string "k", expected struct ParamSpec)", 3},
      {R"({"key":"k","label":"L","type":"bool"})", "missing field `default`", kEnd},
      {R"({"label":"L","type":"bool"})", "missing field `key`", kEnd},
      {own + R"("Type":"bool"})", "missing field `type`", kEnd},
      {own + R"("type":"Number"})",
       "unknown variant `Number`, expected one of `text`, `path`, `files`, `number`, `integer`, `bool`, `select`, "
       "`shape`, `augment`",
       kEnd},
      {R"({"type":"text","key":"k","label":"L","default":"","type":"text"})", "duplicate field `type`", kEnd},
      {R"({"key":"k","key":5,"label":"L"})", "duplicate field `key`", 16},
      {R"({"hot":1,"key":"k"})", "invalid type: integer `1`, expected a boolean", 8},
      {R"({"help":null})", "invalid type: null, expected a string", 12},
      {R"({"key":"k","label":"L","hot":"yes"})", R"(invalid type: string "yes", expected a boolean)", 34},
      {own + R"("type":5})", "invalid type: integer `5`, expected a string", kEnd},
      {own + R"("type":"integer","min":1.0,"max":2})", "invalid type: floating point `1.0`, expected i64", kEnd},
      {own + R"("type":"integer","min":9223372036854775808,"max":2})",
       "invalid value: integer `9223372036854775808`, expected i64", kEnd},
      {own + R"("type":"integer","min":1})", "missing field `max`", kEnd},
      {own + R"("type":"number","max":1})", "missing field `min`", kEnd},
      {own + R"("type":"number","min":0,"min":1,"max":1,"step":1})", "duplicate field `min`", kEnd},
      {own + R"("type":"number","min":"0","max":1,"step":1})", R"(invalid type: string "0", expected f64)", kEnd},
      {own + R"("type":"select"})", "missing field `options`", kEnd},
      {own + R"("type":"select","options":["a",1]})", "invalid type: integer `1`, expected a string", kEnd},
      {own + R"("type":"shape","shape":"rectangle"})", "unknown variant `rectangle`, expected `polygon` or `line`", kEnd},
      {own + R"("type":"shape","shape":"Line"})", "unknown variant `Line`, expected `polygon` or `line`", kEnd},
      {own + R"("type":"shape"})", "missing field `shape`", kEnd},
      {own + R"("type":"path","directory":"yes"})", R"(invalid type: string "yes", expected a boolean)", kEnd},
  };
  for (const Case& c : cases) {
    // The texts are single lines, so the end of the text is the column equal to its size in bytes,
    // and the line number in the expected message is fixed at 1.
    const size_t column = c.column == kEnd ? c.text.size() : static_cast<size_t>(c.column);
    EXPECT_EQ(read_param(c.text), "error: " + c.reason + " at line 1 column " + std::to_string(column)) << c.text;
  }
}

// Two writers with different duties: format_json_float keeps a point or an exponent so the value
// still reads as a float, and format_plain_number gives digits without an exponent for messages.
TEST(JsonNumbers, WrittenForms) {
  struct Case {
    double v;
    const char* json;   // format_json_float
    std::string plain;  // format_plain_number
  };
  // The rows sit on both sides of each switch to an exponent: 1e-5 and 1e15 are spelled out, 1e-6
  // and 1e16 are not. The plain form of 1.5e300 is 15 followed by 299 zeros, and that of 5e-324,
  // the smallest positive double, has 323 zeros after the point. NaN and infinity become null in
  // JSON but keep a name in the plain form.
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {0.001, "0.001", "0.001"},
      {1e-6, "1e-6", "0.000001"},
      {1e-5, "0.00001", "0.00001"},
      {1000000.0, "1000000.0", "1000000"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e300, "1.5e300", "15" + std::string(299, '0')},
      {123.456, "123.456", "123.456"},
      {-2.5e-7, "-2.5e-7", "-0.00000025"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
      {NAN, "null", "NaN"},
      {-INFINITY, "null", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_json_float(c.v), c.json);
    EXPECT_EQ(format_plain_number(c.v), c.plain);
  }
  EXPECT_EQ(format_float_with_point(3), "3.0");
  EXPECT_EQ(format_float_with_point(0.25), "0.25");

  // A float can be written in two ways. json_f32 gives the short digits of the float itself, 0.7,
  // while json_f32_wide shows the double it widens to, 0.699999988079071. Mixing them up changes
  // the output text, though both stand for the same float.
  EXPECT_EQ(dump_json(json_f32(0.7f)), "0.7");
  EXPECT_EQ(dump_json(json_f32_wide(0.7f)), "0.699999988079071");
  EXPECT_EQ(dump_json(json_f32(3.4028235e38f)), "3.4028235e38");
  EXPECT_EQ(dump_json(json_f32(std::numeric_limits<float>::quiet_NaN())), "null");
  EXPECT_EQ(dump_json(json_f32_wide(INFINITY)), "null");
  EXPECT_EQ(dump_json(json_f64(-INFINITY)), "null");
}

TEST(JsonNumbers, DumpMatchesLibraryExceptForFloats) {
  // Holds what a writer can get wrong besides floats: quotes, a backslash, a control character, a
  // non-ASCII letter, empty containers, and 18446744073709551615, the largest unsigned 64-bit
  // integer, which a signed type could not hold.
  Json j = Json::parse(R"({"a":[1,-2,{"b":"q\"\\\n\u0001é"}],"c":{},"d":[],"e":null,"f":true,"g":18446744073709551615})");
  // Compared with the library's own dump, compact and with an indent of two, so the expected text
  // need not be kept by hand.
  EXPECT_EQ(dump_json(j), j.dump());
  EXPECT_EQ(dump_json(j, 2), j.dump(2));
  // Floats are checked against literal text instead, because here dump_json has a form of its own:
  // no plus sign and no leading zero in the exponent.
  EXPECT_EQ(dump_json(Json::parse(R"([1e-7, 2.0, 1e21])")), "[1e-7,2.0,1e21]");
  // Bytes that are not UTF-8 cannot go out raw.
  EXPECT_EQ(dump_json(Json(std::string("a\xFFz"))), "\"a\xEF\xBF\xBDz\"");
}

}  // namespace
}  // namespace zorq
