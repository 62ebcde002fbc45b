/*
 * Checks how a model.json text becomes a ModelMeta: defaults, optional members, refusals and the
 * wording of errors. Most texts come from `with`, which starts from a valid description and
 * replaces or adds members. Parsing is tested on strings first, then loading from folders, which
 * adds the handling of missing files, byte-order marks and encoding. Error texts are part of what
 * is tested, including the field and line they name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "infer/model_meta.h"
#include "infer_fixtures.h"

namespace zorq::infer {
namespace {

// A valid description whose members in `more` (", \"key\": value" pairs) replace or extend it.
std::string with(const std::string& more) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"family", "\"rf-detr\""}, {"variant", "\"\""}, {"resolution", "560"},
      {"mean", "[0.485, 0.456, 0.406]"}, {"std", "[0.229, 0.224, 0.225]"}, {"class_names", "[\"a\", \"\"]"}};
  // substr(1) drops the leading comma, so a non-empty `more` has to start with one, with no space
  // before it.
  const Json extra = Json::parse("{" + (more.empty() ? std::string() : more.substr(1)) + "}");
  for (const auto& [k, v] : extra.items()) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
    // Replacing in place keeps the member on its line; a new member goes after the sixth.
    if (it != members.end()) it->second = v.dump();
    else members.emplace_back(k, v.dump());
  }
  std::string text = "{";
  for (const auto& [k, v] : members) text += (text.size() > 1 ? ",\n\"" : "\"") + k + "\": " + v;
  return text + "}";
}

std::string parse_error(const std::string& text) {
  try {
    parse_model_meta(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Contains none of the expected causes, so a text that parses by mistake fails its case.
  return "<read>";
}

TEST(ModelMeta, ReadsEveryFieldWithDefaults) {
  const ModelMeta m = parse_model_meta(with(""));
  EXPECT_EQ(m.family, "rf-detr");
  EXPECT_EQ(m.resolution, 560u);
  EXPECT_FLOAT_EQ(m.std[2], 0.225f);
  EXPECT_EQ(m.class_names, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(m.batch.is_null());
  EXPECT_EQ(m.dims, 0u);
  EXPECT_EQ(m.grid, (std::array<uint64_t, 2>{0, 0}));
  EXPECT_EQ(m.channels, 3u);
  EXPECT_EQ(m.multiple, 1u);
  EXPECT_FALSE(m.dynamic_batch());
  EXPECT_EQ(m.declared_input_name(), "input");

  // An explicit `multiple` of 0 is kept, not replaced by the default 1, and null is accepted for
  // `batch` and `io`.
  const ModelMeta s = parse_model_meta(with(R"(, "dims": 384, "grid": [16, 16], "channels": 2, "multiple": 0,
      "kind": {"nested": [1, 2]}, "trained_on": "imported", "batch": null, "io": null)"));
  EXPECT_EQ(s.dims, 384u);
  EXPECT_EQ(s.grid, (std::array<uint64_t, 2>{16, 16}));
  EXPECT_EQ(s.channels, 2u);
  EXPECT_EQ(s.multiple, 0u);
}

TEST(ModelMeta, DynamicBatchAndInputName) {
  struct Case {
    std::string extra;
    bool dynamic;
    std::string input;
  };
  // `batch` must equal "dynamic" exactly, including case and spaces. The input name is the first
  // element of the first entry in io.inputs; any other shape shown here falls back to "input"
  // without an error.
  const Case cases[] = {
      {R"(, "batch": "dynamic")", true, "input"},
      {R"(, "batch": "Dynamic")", false, "input"},
      {R"(, "batch": 16)", false, "input"},
      {R"(, "batch": " dynamic")", false, "input"},
      {R"(, "io": {"inputs": [["images", [-1, 3, 640, 640]]]})", false, "images"},
      {R"(, "io": {"inputs": []})", false, "input"},
      {R"(, "io": {"inputs": ["images"]})", false, "input"},
      {R"(, "io": {"inputs": [[7]]})", false, "input"},
      {R"(, "io": [1])", false, "input"},
  };
  for (const Case& c : cases) {
    const ModelMeta m = parse_model_meta(with(c.extra));
    EXPECT_EQ(m.dynamic_batch(), c.dynamic) << c.extra;
    EXPECT_EQ(m.declared_input_name(), c.input) << c.extra;
  }
}

TEST(ModelMeta, MalformedTextsNameTheFieldAndPlace) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // Bad values are reported before missing fields: the text with just a three-element `grid` lacks
  // `family`, yet the error names `grid`. A `std` of 1e-45 is not zero as a float, but dividing by
  // it overflows, so it is refused like 0. A `mean` of 1e39 is beyond the largest float, about
  // 3.4e38. A byte-order mark is an error here, though load_model_meta skips it.
  const Case cases[] = {
      {"", "line 1"},
      {"\xEF\xBB\xBF" + with(""), "line 1"},
      {"[1]", "expected struct ModelMeta"},
      {R"({"family": "x", "resolution": 1})", "missing field `variant`"},
      {R"({"family": "rf-detr", "variant": "", "resolution": 5, "mean": [0,0,0], "std": [1,1,1]})",
       "missing field `class_names`"},
      {R"({"family": "x", "variant": "", "family": "y"})", "duplicate field `family`"},
      {with("") + " x", "line 6"},
      {R"({"family": "a", "variant": "", "resolution": 640.0})", "in `resolution`"},
      {R"({"family": "a", "variant": "", "resolution": -1})", "in `resolution`"},
      {R"({"family": "a", "variant": "", "resolution": 5, "mean": [0.5, 0.5]})", "expected an array of length 3 in `mean`"},
      {R"({"grid": [1, 2, 3]})", "expected an array of length 2 in `grid`"},
      {R"({"channels": 1.5})", "in `channels`"},
      {R"({"class_names": [1]})", "in `class_names`"},
      // Values that would make the normalisation infinite or NaN are refused at load.
      {R"({"family": "a", "variant": "", "resolution": 5, "mean": [0, 0, 0], "std": [1, 0, 1]})",
       "standard deviation other than 0 in `std`"},
      {R"({"family": "a", "variant": "", "resolution": 5, "mean": [0, 0, 0], "std": [1, 1e-45, 1]})",
       "standard deviation other than 0 in `std`"},
      {R"({"family": "a", "variant": "", "resolution": 5, "mean": [1e39, 0, 0]})", "finite 32-bit float in `mean`"},
      {R"({"family": "a", "variant": "", "resolution": 5, "std": [1, -1e300, 1]})", "finite 32-bit float in `std`"},
      {R"({"family": "a", "variant": "", "resolution": 8193})", "at most 8192 in `resolution`"},
      {R"({"family": "a", "variant": "", "resolution": 4294967295})", "at most 8192 in `resolution`"},
  };
  for (const Case& c : cases) EXPECT_NE(parse_error(c.text).find(c.cause), std::string::npos) << c.text << "\n" << parse_error(c.text);
  // Accepted edges: a zero resolution, the largest one, an empty class list, any mean.
  EXPECT_EQ(parse_model_meta(with(R"(, "resolution": 0)")).resolution, 0u);
  EXPECT_EQ(parse_model_meta(with(R"(, "resolution": 8192)")).resolution, 8192u);
  EXPECT_TRUE(parse_model_meta(with(R"(, "class_names": [])")).class_names.empty());
  EXPECT_FLOAT_EQ(parse_model_meta(with(R"(, "mean": [0, 1, 2])")).mean[2], 2.0f);
}

TEST(ModelMeta, LoadErrorsNameTheFolderOrFile) {
  zorq::test::TempDir dir;
  // No ONNX file is copied, so this also shows that the description loads without one.
  const auto good = test::model_folder(dir.path(), "good", "", with(""));
  EXPECT_EQ(load_model_meta(good).resolution, 560u);

  // Catches Error alone, so an exception of another type would escape and fail the test.
  auto message = [](const std::filesystem::path& folder) {
    try {
      load_model_meta(folder);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("<read>");
  };
  std::filesystem::create_directories(dir / "none");
  EXPECT_EQ(message(dir / "none").rfind("no model.json in " + (dir / "none").string(), 0), 0u);
  // A directory called model.json counts as no model.json.
  std::filesystem::create_directories(dir / "dir" / "model.json");
  EXPECT_EQ(message(dir / "dir").rfind("no model.json in ", 0), 0u);

  // Read as every model reader reads it: byte-order marks skipped, UTF-8 required.
  EXPECT_EQ(load_model_meta(test::model_folder(dir.path(), "bom", "", "\xEF\xBB\xBF" + with(""))).resolution, 560u);
  std::string latin_text = with("");
  // Inserted just after the opening brace. The byte 0xE9 followed by a quote is not valid UTF-8,
  // while the text is otherwise well-formed, so the encoding is the sole cause of the error.
  latin_text.insert(1, "\"note\": \"caf\xe9\",\n");
  const auto latin = test::model_folder(dir.path(), "latin", "", latin_text);
  EXPECT_EQ(message(latin), (latin / "model.json").string() + " is not UTF-8 text");

  const auto bad = test::model_folder(dir.path(), "bad", "", with(R"(, "std": [1, 0, 1])"));
  const std::string text = message(bad);
  EXPECT_EQ(text.rfind((bad / "model.json").string() + " is malformed: invalid value", 0), 0u) << text;
  // `with` replaced `std` in place, so it is still the fifth line.
  EXPECT_NE(text.find("in `std` at line 5"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorq::infer
