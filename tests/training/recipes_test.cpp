// Recipe folders: the manifest's format, the checks of one recipe, the list of a project's and
// the built-in recipes, and the settings merged over the defaults.
#include <gtest/gtest.h>

#include "core/error.h"
#include "support/test_util.h"
#include "training/augment_text.h"
#include "training/recipes.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;
using zorq::test::TempDir;
using zorq::test::write_file;

// Builds small recipe folders and checks how they are decoded, validated, listed and merged with
// settings. make_recipe lays down a manifest and, unless told otherwise, a script beside it. A
// manifest's text goes through decode_manifest alone, or from its folder through read_recipe,
// which adds the checks on names, paths and defaults; list_recipes does this over several roots
// and collects failures instead of throwing. A recipe read this way then supplies the defaults for
// recipe_settings. Tests that touch the disk make their own temporary folder, so they don't depend
// on each other.
void make_recipe(const fs::path& dir, const std::string& manifest, bool with_script = true) {
  fs::create_directories(dir);
  write_file(dir / "recipe.json", manifest);
  if (with_script) write_file(dir / "train.py", "print('hi')\n");
}

// The manifest in the editor's form, for comparing whole records.
std::string entry(const Manifest& m) { return dump_json(recipe_entry_json(Recipe{"id", "/r", "project", m})); }

TEST(RecipeManifest, Decodes) {
  struct Case {
    const char* text;
    const char* expected;  // the entry, or the start of the decoding error
  };
  // Null counts as absent for native and produces but is an error for description, script, params
  // and inputs. Unknown keys are ignored at any depth. A repeated field is refused, even when both
  // values are null, whereas a repeated input name is allowed and the later one replaces the
  // earlier whole: "images" ends up with label b, not required and replacing nothing. Inputs come
  // out as images before valid, whatever their order in the text, and the bounds of a number
  // setting become floating point, 0 to 0.0.
  const Case cases[] = {
      {R"({"name":"n"})",
       R"({"id":"id","dir":"/r","origin":"project","name":"n","description":"","script":"train.py","params":[]})"},
      {R"({"name":"n","native":null,"produces":null,"x":{"deep":[null]}})",
       R"({"id":"id","dir":"/r","origin":"project","name":"n","description":"","script":"train.py","params":[]})"},
      {R"({"name":"n","produces":{"node":"ai.classify","other":1},"native":"pixel-forest"})",
       R"({"id":"id","dir":"/r","origin":"project","name":"n","description":"","script":"train.py","native":"pixel-forest","params":[],"produces":{"node":"ai.classify","param":"model"}})"},
      {R"({"name":"n","inputs":{"valid":{"label":"v"},"images":{"label":"a","required":true,"replaces":["k"],"z":0},"images":{"label":"b"}}})",
       R"({"id":"id","dir":"/r","origin":"project","name":"n","description":"","script":"train.py","params":[],"inputs":{"images":{"label":"b","required":false,"replaces":[]},"valid":{"label":"v","required":false,"replaces":[]}}})"},
      {R"({"name":"n","params":[{"key":"k","label":"K","type":"number","min":0,"max":1,"step":0.001,"default":0.01}]})",
       R"({"id":"id","dir":"/r","origin":"project","name":"n","description":"","script":"train.py","params":[{"key":"k","label":"K","type":"number","min":0.0,"max":1.0,"step":0.001,"default":0.01}]})"},
      {R"({"description":"d"})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","native":null,"native":null})", "duplicate field `native`"},
      {R"({"name":"n","description":null})", "invalid type: null"},
      {R"({"name":"n","script":null})", "invalid type: null"},
      {R"({"name":"n","params":null})", "invalid type: null"},
      {R"({"name":"n","inputs":null})", "invalid type: null"},
      {R"({"name":"n","inputs":{"images":{"label":"l","required":"yes"}}})", "invalid type: string"},
      {R"({"name":"n","inputs":{"images":{}}})", "missing field `label`"},
      {R"({"name":"n","produces":{"param":"p"}})", "missing field `node`"},
      {R"({"name":"n","produces":"ai.x"})", "invalid type: string"},
      {R"({"name":"n","params":[{"key":"k","label":"K","default":1}]})", "missing field `type`"},
      {R"({"name":"n"} {"name":"m"})", "trailing characters"},
      {"\xEF\xBB\xBF{\"name\":\"n\"}", ""},
      {R"([{"name":"n"}])", "invalid type: sequence, expected struct Manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An entry starts with a brace and no error text does, so the first character tells which kind
    // of result the case expects.
    if (std::string(c.expected).starts_with("{")) {
      EXPECT_EQ(entry(decode_manifest(c.text)), c.expected);
      continue;
    }
    try {
      decode_manifest(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const JsonReadError& e) {
      // Only the start is compared, as the position follows it. For the byte order mark the
      // expected text is empty: any read error will do, so long as it names a line.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.expected)) << e.what();
      EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
    }
  }
}

TEST(RecipeFolder, ChecksTheRecipe) {
  TempDir tmp;
  struct Case {
    const char* manifest;
    bool with_script;
    std::string error;  // "{}" stands for the recipe folder; empty: reads
  };
  // A native recipe needs no script, and a name of blanks counts as none. The script
  // ../other/train.py does not exist either, yet the message says it lies outside, so that check
  // comes before the one for a missing file. An absolute script path replaces the recipe folder
  // when joined to it, which is why /bin/sh is named without the folder in front.
  const Case cases[] = {
      {R"({"name":"n"})", true, ""},
      {R"({"name":"n","native":"pixel-forest"})", false, ""},
      {R"({"name":"n"})", false, "the script {}/train.py is missing"},
      {R"({"name":"n","script":"sub"})", true, "the script {}/sub is missing"},
      {R"({"name":"  "})", true, "{}/recipe.json has no name"},
      {R"({"name":"n","native":"forest"})", true, "there is no built-in trainer `forest` (there is `pixel-forest`)"},
      {R"({"name":"n","script":"../other/train.py"})", true, "the script {}/../other/train.py lies outside its recipe folder {}"},
      {R"({"name":"n","script":"/bin/sh"})", true, "the script /bin/sh lies outside its recipe folder {}"},
      {R"({"name":"n","params":[{"key":"a","label":"A","type":"bool","default":true},{"key":"a","label":"B","type":"bool","default":false}]})",
       true, "setting `a` is declared twice"},
      {R"({"name":"n","params":[{"key":"a","label":"A","type":"number","min":0,"max":1,"step":0.1,"default":"x"}]})", true,
       "the default of `a` must be a number"},
      {R"({"name":"n","inputs":{"image":{"label":"l"}}})", true, "input `image` is not one of images, targets, valid"},
      {R"({"name":"n","inputs":{"images":{"label":"l","replaces":["folder"]}}})", true,
       "input `images` replaces `folder`, which is not a setting"},
      {"\xEF\xBB\xBF{\"name\":\"n\"}", true, "{}/recipe.json is malformed: "},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    const fs::path dir = tmp / ("r" + std::to_string(i++));
    make_recipe(dir, c.manifest, c.with_script);
    std::string expected = c.error;
    // Replaces every "{}", since the message about a script outside its folder names the folder
    // twice. The loop ends because the path put in holds no "{}" itself.
    for (size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, dir.string());
    if (expected.empty()) {
      const Recipe r = read_recipe(dir, "built-in");
      // The id is the folder's name, r0 for the first case, and not the manifest's name n.
      EXPECT_EQ(r.id, dir.filename().string());
      EXPECT_EQ(r.origin, "built-in");
      continue;
    }
    try {
      read_recipe(dir, "project");
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      // An expected text ending in ": " is just the beginning, with the reader's own message after
      // it; the others must match in full.
      if (expected.ends_with(": ")) EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << e.what();
      else EXPECT_EQ(e.what(), expected);
    }
  }
  try {
    read_recipe(tmp / "none", "project");
    ADD_FAILURE();
  } catch (const Error& e) {
    // message() gives the outer text alone; what() would add the cause, which here depends on the
    // system.
    EXPECT_EQ(e.message(), "cannot read " + (tmp / "none" / "recipe.json").string());
  }
}

TEST(RecipeFolder, AnAugmentationDefaultMustBeAValidText) {
  if (!augment_texts_checked()) GTEST_SKIP() << "augmentation texts are not part of this build";
  TempDir tmp;
  // The text is checked while the recipe is read, so a bad default shows up before any run uses
  // it.
  make_recipe(tmp / "a", R"({"name":"n","params":[{"key":"aug","label":"A","type":"augment","default":"sparkle=1"}]})");
  try {
    read_recipe(tmp / "a", "project");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("the default of `aug`: ")) << e.what();
  }
}

TEST(RecipeList, ProjectRecipesFirstAndHidingBuiltInOnes) {
  TempDir tmp;
  const fs::path project = tmp / "project" / "recipes";
  const fs::path builtin = tmp / "tools" / "recipes";
  make_recipe(project / "b", R"({"name":"project b"})");
  // Two recipes whose ids differ only in case are both kept, and B sorts before b because capitals
  // have the lower character codes.
  make_recipe(project / "B", R"({"name":"project B"})");
  make_recipe(project / "broken", R"({"name":)");
  make_recipe(project / "same-broken", R"({"name":"")");
  // Neither a folder without a manifest nor one whose recipe.json is itself a folder counts as a
  // recipe, so they appear among neither the recipes nor the problems.
  fs::create_directories(project / "no-manifest");
  fs::create_directories(project / "folder-manifest" / "recipe.json");
  make_recipe(builtin / "b", R"({"name":"built-in b"})");
  // The project's recipe of this id can't be read, so it hides nothing: the built-in one is listed
  // and the broken one is still reported as a problem.
  make_recipe(builtin / "same-broken", R"({"name":"built-in fallback"})");
  make_recipe(builtin / "a", R"({"name":"built-in a"})");

  // Roots are taken in the order given and sorted one by one, which puts the built-in a after the
  // project's b. A root that does not exist adds nothing and is no problem.
  const RecipeList list = list_recipes({{project, "project"}, {tmp / "missing", "project"}, {builtin, "built-in"}});
  std::vector<std::string> seen;
  for (const Recipe& r : list.recipes) seen.push_back(r.id + ":" + r.origin + ":" + r.manifest.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"B:project:project B", "b:project:project b", "a:built-in:built-in a",
                                            "same-broken:built-in:built-in fallback"}));
  ASSERT_EQ(list.problems.size(), 2u);
  EXPECT_EQ(list.problems[0].dir, project / "broken");
  EXPECT_TRUE(list.problems[0].message.starts_with((project / "broken" / "recipe.json").string() + " is malformed: "))
      << list.problems[0].message;
  EXPECT_TRUE(list.problems[1].message.starts_with((project / "same-broken" / "recipe.json").string() + " is malformed: "));
  // The text {"name":"" is 10 characters long, so the position is where the input ends too early.
  EXPECT_TRUE(list.problems[1].message.ends_with(" at line 1 column 10")) << list.problems[1].message;
  // The asked-for id is trimmed before it is quoted.
  EXPECT_EQ(no_recipe_message("  zz ", list.recipes), "no recipe `zz` (available: B, b, a, same-broken)");
  EXPECT_EQ(no_recipe_message("zz", {}), "no recipe `zz` (available: )");
}

TEST(RecipeSettings, MergesOverTheDefaults) {
  TempDir tmp;
  make_recipe(tmp / "r", R"({"name":"Rec","params":[
    {"key":"epochs","label":"Epochs","type":"integer","min":1,"max":10,"default":3},
    {"key":"data","label":"Data","type":"path","directory":true,"default":"pictures"},
    {"key":"note","label":"Note","type":"text","default":"x"}]})");
  const Recipe r = read_recipe(tmp / "r", "project");
  const fs::path project = "/projects/p";
  struct Case {
    const char* given;
    const char* expected;  // merged, or the error
  };
  // The result follows the manifest's order, not that of the given settings. A relative path is
  // trimmed and put below the project folder, an absolute one is kept, and a blank one stays as
  // given instead of turning into the project folder. Unknown keys are looked for before values
  // are checked, so `bogus` is reported although "many" is wrong as well.
  const Case cases[] = {
      {"{}", R"({"epochs":3,"data":"/projects/p/pictures","note":"x"})"},
      {R"({"note":"y","epochs":5})", R"({"epochs":5,"data":"/projects/p/pictures","note":"y"})"},
      {R"({"data":"/abs/dir"})", R"({"epochs":3,"data":"/abs/dir","note":"x"})"},
      {R"({"data":"  rel/dir "})", R"({"epochs":3,"data":"/projects/p/rel/dir","note":"x"})"},
      {R"({"data":"   "})", R"({"epochs":3,"data":"   ","note":"x"})"},
      {R"({"epochs":"many","bogus":1})", "`Rec` has no setting `bogus`"},
      {R"({"epochs":11})", "Epochs: 11 is outside 1..10"},
      {R"({"epochs":"many"})", "Epochs: must be a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    try {
      const Json merged = recipe_settings(r, Json::parse(c.given), project);
      EXPECT_EQ(dump_json(merged), c.expected);
      // Holds because a path made absolute by the first merge is left alone by the second, so
      // settings that were already merged can be passed in again.
      EXPECT_EQ(recipe_settings(r, merged, project), merged);  // merging again changes nothing
    } catch (const Error& e) {
      // Also catches a case that should have merged but threw, since its message can't equal the
      // expected JSON.
      EXPECT_EQ(e.what(), std::string(c.expected));
    }
  }
}

}  // namespace
}  // namespace zorq::training
