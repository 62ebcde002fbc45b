/*
 * Checks how a command's JSON arguments are read into typed values, and the exact refusal when a
 * key is missing or its value has the wrong type, length or range. Small JSON texts go through
 * `outcome`, which turns success or an ArgError into one string to compare. The last test sends
 * bad arguments through whole commands, where the same reasons appear wrapped with the key and the
 * command name.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ipc/args.h"
#include "ipc/dispatcher.h"
#include "ipc/fixture.h"

namespace zorq::ipc {
namespace {

// The refusal text a reader gives, or "ok".
std::string outcome(const Json& args, const std::function<void(const Args&)>& read) {
  // Only ArgError becomes text; any other exception escapes and fails the test. A wrong value does
  // not throw: the lambda's own EXPECT reports it while this still returns "ok".
  try {
    read(Args("cmd", args));
    return "ok";
  } catch (const ArgError& e) {
    return "`" + e.key() + "`: " + e.reason();
  }
}

TEST(Args, ReadersAcceptTheirFormsAndNameWhatIsWrong) {
  struct Case {
    const char* args;
    std::function<void(const Args&)> read;
    std::string expected;
  };
  // Null tells the readers apart: `text` refuses it, `opt_text` takes it as absent and `value`
  // hands it on. Ranges are tried at the edge, with 4294967295 fitting u32 and 4294967296 not. A
  // string is never turned into a number, but the whole number 2 reads as 2.0 in a point.
  // Arguments that are an array have no keys, so the key counts as missing.
  const Case cases[] = {
      {R"({"a":"x"})", [](const Args& a) { EXPECT_EQ(a.text("a"), "x"); }, "ok"},
      {R"({})", [](const Args& a) { a.text("a"); }, "`a`: command cmd missing required key a"},
      {R"({"a":5})", [](const Args& a) { a.text("a"); }, "`a`: invalid type: integer `5`, expected a string"},
      {R"({"a":null})", [](const Args& a) { a.text("a"); }, "`a`: invalid type: null, expected a string"},
      {R"({"a":null})", [](const Args& a) { EXPECT_EQ(a.opt_text("a"), std::nullopt); }, "ok"},
      {R"({})", [](const Args& a) { EXPECT_EQ(a.opt_number("a"), std::nullopt); }, "ok"},
      {R"({"a":4294967295})", [](const Args& a) { EXPECT_EQ(a.u32("a"), 4294967295u); }, "ok"},
      {R"({"a":4294967296})", [](const Args& a) { a.opt_u32("a"); }, "`a`: invalid value: integer `4294967296`, expected u32"},
      {R"({"a":-1})", [](const Args& a) { a.opt_u64("a"); }, "`a`: invalid value: integer `-1`, expected u64"},
      {R"({"a":1.5})", [](const Args& a) { a.u64("a"); }, "`a`: invalid type: floating point `1.5`, expected u64"},
      {R"({"a":-7})", [](const Args& a) { EXPECT_EQ(a.i64("a"), -7); }, "ok"},
      {R"({"a":"1"})", [](const Args& a) { a.number("a"); }, "`a`: invalid type: string \"1\", expected f64"},
      {R"({"a":[0.1]})", [](const Args& a) { a.point("a"); }, "`a`: invalid length 1, expected an array of length 2"},
      {R"({"a":[0.1,2]})", [](const Args& a) { EXPECT_EQ(a.point("a")[1], 2.0); }, "ok"},
      {R"({"a":["x",1]})", [](const Args& a) { a.texts("a"); }, "`a`: invalid type: integer `1`, expected a string"},
      {R"({"a":"x"})", [](const Args& a) { a.texts("a"); }, "`a`: invalid type: string \"x\", expected a sequence"},
      {R"({"a":null})", [](const Args& a) { EXPECT_TRUE(a.value("a").is_null()); }, "ok"},
      {R"({"a":[]})", [](const Args& a) { a.object("a"); }, "`a`: invalid type: sequence, expected a map"},
      {R"({"a":"yes"})", [](const Args& a) { a.boolean("a"); }, "`a`: invalid type: string \"yes\", expected a boolean"},
      {R"([1,2])", [](const Args& a) { a.text("a"); }, "`a`: command cmd missing required key a"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(Json::parse(c.args), c.read), c.expected) << c.args;
}

TEST(Args, CommandRefusalNamesKeyCommandAndReason) {
  test::CommandFixture f;
  // `path` is given so that `size`, one above the largest u32, is the argument at fault.
  EXPECT_EQ(f.refused("picture_thumbnail", Json::parse(R"({"path":"p","size":4294967296})")),
            "invalid args `size` for command `picture_thumbnail`: invalid value: integer `4294967296`, expected u32");
  // Argument errors are texts also for the commands that otherwise refuse with a UiError.
  EXPECT_EQ(f.refused("run_graph", Json::object()),
            "invalid args `json` for command `run_graph`: command run_graph missing required key json");
}

}  // namespace
}  // namespace zorq::ipc
