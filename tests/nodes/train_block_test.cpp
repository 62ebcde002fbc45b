/*
 * Builds training blocks against a temporary folder holding one recipe, and turns each build into
 * text: the message of the error thrown, or "(built)". The fixture writes the recipe and fills the
 * run options, and each call makes a new node and build context from those options, so a test may
 * change them between builds. The other test runs tables of inputs through the helpers that make
 * names fit for files and format numbers for status lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/graph.h"
#include "nodes/ai/train.h"
#include "runtime/build_context.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;

// A built-in recipes folder with one script recipe that takes pictures and targets.
struct Recipes {
  zorq::test::TempDir dir;
  runtime::RunOptions options = runtime::RunOptions::make();
  Recipes() {
    const fs::path recipe = dir / "tools" / "recipes" / "pairs";
    fs::create_directories(recipe);
    zorq::test::write_file(recipe / "recipe.json", R"({"name": "Pairs", "description": "",
      "params": [{"key": "epochs", "label": "Epochs", "type": "integer", "min": 1, "max": 9, "default": 2}],
      "inputs": {"images": {"label": "pictures", "required": true},
                 "targets": {"label": "masks", "required": true}}})");
    zorq::test::write_file(recipe / "train.py", "print('hi')\n");
    options.project = dir / "project";
    // The list names the parent folder of "pairs", and blocks ask for the recipe as `pairs`, not
    // by the "Pairs" in recipe.json.
    options.training = runtime::TrainingSetup{{dir / "tools", "uv", dir / "training"}, {{dir / "tools" / "recipes", "built-in"}}};
  }
  std::string build_error(const Json& params, const std::string& id = "train") {
    NodeInstance node;
    node.id = id;
    node.kind = "ai.train";
    node.params = params;
    const NodeSpec spec = ai_train_spec();
    auto ctx = runtime::BuildContext::make(node, spec, options);
    try {
      ai_train_kind().build(ctx);
    } catch (const Error& e) {
      // Another exception type is not caught here and fails the test.
      return e.what();
    }
    return "(built)";
  }
};

TEST(TrainBlock, BuildingChecksTheSetUpRecipeSettingsAndFolder) {
  Recipes r;
  EXPECT_EQ(r.build_error(Json{{"recipe", " pairs "}}), "(built)");
  EXPECT_EQ(r.build_error(Json{{"recipe", "nope"}}), "no recipe `nope` (available: pairs)");
  EXPECT_EQ(r.build_error(Json{{"recipe", "pairs"}, {"settings", "[1]"}}), "the recipe settings must be a JSON object");
  // Empty text fails in the parser, while "[1]" parses but is no object. The prefix alone is
  // compared.
  EXPECT_EQ(r.build_error(Json{{"recipe", "pairs"}, {"settings", ""}}).rfind("the recipe settings are not valid JSON", 0), 0u);
  EXPECT_EQ(r.build_error(Json{{"recipe", "pairs"}, {"out", "  "}}), "choose a folder for the model");
  // A block id is a name from the graph: it cannot take the work folder (emptied on every
  // run) out of the training folder's "recipes".
  EXPECT_EQ(r.build_error(Json{{"recipe", "pairs"}}, "../../.."), "(built)");
  // This must stay last: later builds from this fixture have no training setup.
  r.options.training.reset();
  EXPECT_EQ(r.build_error(Json{{"recipe", "pairs"}}), "training isn't available here (the training files are missing)");
}

TEST(TrainBlock, NamesAndNumbersForFilesAndStatusLines) {
  struct Name {
    const char* in;
    const char* out;
  };
  // Each replaced character gives one underscore: space, dash, space become three.
  for (const auto& c : {Name{"cam 1/../x", "cam_1_.._x"}, Name{"a-b_c.9", "a-b_c.9"}, Name{"\u00e9t\u00e9 \u2013 \u4e2d", "\u00e9t\u00e9___\u4e2d"},
                        Name{"..", ".."}, Name{"C:\\dir\\f", "C__dir_f"}})
    EXPECT_EQ(file_safe_name(c.in), c.out) << c.in;
  struct Number {
    double v;
    const char* text;
  };
  // 0.25 gets three decimals, 2.5 two.
  for (const auto& c : {Number{3, "3"}, Number{10, "10"}, Number{0.25, "0.250"}, Number{2.5, "2.50"}, Number{0.9, "0.900"},
                        Number{1e10, "10000000000.00"}, Number{-1.5, "-1.50"}})
    EXPECT_EQ(status_number(c.v), c.text) << c.v;
}

}  // namespace
}  // namespace zorq::nodes
