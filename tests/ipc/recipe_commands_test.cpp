// recipes_list, run_recipe and confirm_recipe_script as the editor calls them, and a graph's
// Train Model block running a project recipe, over a copy of the shipped tools folder and the
// stand-in uv.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "fixture.h"
#include "imaging/preview.h"
#include "media/picture_writer.h"
#include "nodes/library.h"
#include "support/pipe_waits.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;

// Makes the parent folders first, so a test can name a deeply nested file in one call; folders
// that already exist are left as they are.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  zorq::test::write_file(path, text);
}

// Gives each test a project folder of its own and points ZORQ_UV at the fixture script for as long
// as the test lives. The training tools are not there at the start: a test calls install_tools
// when it wants them, so an installation without them can be tested too.
class RecipeCommands : public ::testing::Test {
 protected:
  RecipeCommands() {
    const char* uv = std::getenv("ZORQ_UV");
    // The text is copied because the pointer from getenv may no longer be good once setenv changes
    // the same variable.
    if (uv) old_uv_ = uv;
    ::setenv("ZORQ_UV", (fs::path(ZORQ_SOURCE_DIR) / "tests/training/fixtures/uv").c_str(), 1);
    ::unsetenv("ZORQ_TRAINING_DIR");
    // Only the folder of this file counts in these tests: recipes are looked up beside it and
    // relative output folders are resolved against it.
    project_file = f.dir / "proj" / "line.zorq";
    put(project_file, "{}");
  }
  ~RecipeCommands() override {
    // Unset and set are restored differently, so that later tests in the process find the variable
    // as it was before this one.
    if (old_uv_) ::setenv("ZORQ_UV", old_uv_->c_str(), 1);
    else ::unsetenv("ZORQ_UV");
  }
  // The installation's resources: "models" and the tools folder beside it.
  void install_tools() {
    const fs::path res = f.dir / "install";
    // A second call does nothing, which lets a loop ask for the tools in each round. Copying again
    // would fail, as fs::copy without an overwrite option reports an error for a file that exists.
    if (fs::exists(res)) return;
    fs::create_directories(res / "models");
    fs::copy(fs::path(ZORQ_SOURCE_DIR) / "resources/training", res / "training", fs::copy_options::recursive);
    // Only the models folder is handed over, so the tools must lie next to it under the name
    // "training" to be found.
    f.state.set_models_dir(res / "models");
  }
  // Takes the arguments by value and adds the project path to the copy. With it an output such as
  // "models/echo" ends up in proj/models/echo.
  Json args(Json extra) {
    extra["projectPath"] = project_file.string();
    return extra;
  }
  fs::path recipes() const { return f.dir / "proj" / "recipes"; }

  CommandFixture f{nodes::node_library()};
  fs::path project_file;

 private:
  // Empty when ZORQ_UV was not set before the test, which the destructor answers with unsetenv.
  std::optional<std::string> old_uv_;
};

// Lists three times as the folders fill up: with nothing installed, with the built-in recipes, and
// with project recipes on top of them.
TEST_F(RecipeCommands, ListsProjectRecipesBeforeBuiltInOnes) {
  Json listing = f.ok("recipes_list", args(Json::object()));
  // The whole text is compared, so the order of the keys counts as well. The project's recipe
  // folder is named although it has not been created yet.
  EXPECT_EQ(dump_json(listing), R"({"recipes":[],"problems":[],"project_dir":")" + recipes().string() + R"("})");

  install_tools();
  listing = f.ok("recipes_list", args(Json::object()));
  // Looks in `listing` by reference, so it searches whatever was listed last. An unknown id gives
  // null, which the is_object assertions below turn into a clean stop before any key is read.
  const auto entry = [&](const std::string& id) {
    for (const Json& r : listing["recipes"])
      if (r["id"] == id) return r;
    return Json();
  };
  for (const Json& r : listing["recipes"]) EXPECT_EQ(r["origin"], "built-in") << r["id"];
  const Json cnn = entry("image-classifier");
  ASSERT_TRUE(cnn.is_object());
  EXPECT_EQ(cnn["script"], "train.py");
  EXPECT_EQ(cnn["produces"], (Json{{"node", "ai.classify"}, {"param", "model"}}));
  const Json forest = entry("pixel-forest");
  ASSERT_TRUE(forest.is_object());
  EXPECT_EQ(forest["native"], "pixel-forest");
  EXPECT_EQ(forest["produces"], (Json{{"node", "ai.pixel_classify"}, {"param", "model"}}));
  // Two plain strings in braces make a list, whereas the braced pairs in the `produces` checks
  // make an object.
  EXPECT_EQ(forest["inputs"]["images"]["replaces"], (Json{"folder", "images"}));

  // The id comes from the folder name and not from "name", which is why this recipe clashes with
  // the built-in one.
  put(recipes() / "pixel-forest" / "recipe.json", R"({"name":"my forest","native":"pixel-forest"})");
  put(recipes() / "broken" / "recipe.json", "{");
  // A folder without a recipe.json counts neither as a recipe nor as a problem; the checks below
  // find it in neither list.
  fs::create_directories(recipes() / "empty");
  listing = f.ok("recipes_list", args(Json::object()));
  // The project's copy comes first and hides the built-in recipe of its name.
  EXPECT_EQ(listing["recipes"][0]["origin"], "project");
  EXPECT_EQ(listing["recipes"][0]["name"], "my forest");
  // The hiding recipe is taken as written: keys it does not give are left out of the entry and are
  // not filled in from the built-in recipe it hides.
  EXPECT_FALSE(listing["recipes"][0].contains("inputs"));
  EXPECT_FALSE(listing["recipes"][0].contains("produces"));
  // Everything after the first entry is built-in, and the hidden id does not turn up a second
  // time.
  for (size_t i = 1; i < listing["recipes"].size(); ++i) {
    EXPECT_NE(listing["recipes"][i]["id"], "pixel-forest");
    EXPECT_EQ(listing["recipes"][i]["origin"], "built-in");
  }
  ASSERT_EQ(listing["problems"].size(), 1u);
  EXPECT_EQ(listing["problems"][0]["dir"], (recipes() / "broken").string());
}

// Each refusal is compared by its exact text, and each must leave the state ready for the next
// run.
TEST_F(RecipeCommands, RunRecipeRefusals) {
  struct Case {
    const char* name;
    Json call;
    // Whether the tools are installed before the call. They stay installed afterwards, so a case
    // without them has to come before the first case with them.
    bool tools;
    std::string error;
  };
  // An output folder of two spaces counts as no folder. Ids are matched with their case, so
  // "Pixel-Forest" does not find "pixel-forest". The refusal of a setting names the recipe by its
  // display name and not by its id.
  const Case cases[] = {
      {"no tools", Json{{"id", "pixel-forest"}, {"params", Json::object()}, {"out", "m"}}, false,
       "the detector-training files are missing from this installation"},
      {"blank out", Json{{"id", "pixel-forest"}, {"params", Json::object()}, {"out", "  "}}, true, "choose a folder for the result"},
      {"unknown id", Json{{"id", "Pixel-Forest"}, {"params", Json::object()}, {"out", "m"}}, true,
       "recipe `Pixel-Forest` not found"},
      {"unknown setting", Json{{"id", "pixel-forest"}, {"params", Json{{"bogus", 1}}}, {"out", "m"}}, true,
       "`Pixel classifier` has no setting `bogus`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tools) install_tools();
    EXPECT_EQ(f.refused("run_recipe", args(c.call)), c.error);
    // A refusal that left `busy` set would make each later call answer that a model is already
    // being trained.
    EXPECT_FALSE(f.state.busy.load());
  }
  // Sets the flags as if another training were under way. The call below also has an unknown id
  // and an empty output folder, yet the busy message wins, so that check comes before the others.
  f.state.busy = true;
  f.state.stop = true;
  EXPECT_EQ(f.refused("run_recipe", args(Json{{"id", "nothing"}, {"params", Json::object()}, {"out", ""}})),
            "a model is already being trained");
  // The refused call does not own these flags. Clearing `busy` would let a second run start beside
  // the first, and clearing `stop` would lose what was set for that run.
  EXPECT_TRUE(f.state.busy.load());
  EXPECT_TRUE(f.state.stop.load());
}

TEST_F(RecipeCommands, AProjectScriptRunsAfterTheUserConfirmedIt) {
  install_tools();
  // The default of `n` is 1 while the call passes 4, so a 4 in the summary proves that the given
  // value reached the script.
  put(recipes() / "echo" / "recipe.json",
      R"({"name":"Echo","params":[{"key":"n","label":"N","type":"integer","min":0,"max":9,"default":1}],"produces":{"node":"ai.classify"}})");
  // The script finds its settings file as the last argument and reports by printing one JSON event
  // on each line.
  put(recipes() / "echo" / "train.py", R"(import json, sys
s = json.load(open(sys.argv[-1]))
print(json.dumps({"event": "metric", "name": "loss", "value": 0.5}))
print(json.dumps({"event": "done", "summary": {"n": s["params"]["n"]}}))
)");
  // The spaces around the output folder are there to be trimmed: both `dir` and `model_param` in
  // the reply come back without them.
  const Json call = args(Json{{"id", "echo"}, {"params", Json{{"n", 4}}}, {"out", " models/echo "}});
  const std::string script = (recipes() / "echo" / "train.py").string();
  EXPECT_EQ(f.refused("run_recipe", call),
            "the recipe script " + script + " has not been confirmed; confirm it before it runs");

  const Json confirmed = f.ok("confirm_recipe_script", args(Json{{"id", "echo"}}));
  EXPECT_EQ(confirmed["script"], script);
  // A SHA-256 has 256 bits, which makes 64 hexadecimal digits.
  EXPECT_EQ(confirmed["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(fs::exists(f.dir / "recipe-scripts.json"));

  const Json reply = f.ok("run_recipe", call);
  // Gathered as a list to compare the order of the keys too, with `model_param` after the keys of
  // the run itself.
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recipe", "dir", "metrics", "summary", "stopped", "seconds", "log", "produces",
                                            "model_param"}));
  EXPECT_EQ(reply["dir"], (f.dir / "proj" / "models" / "echo").string());
  // The parameter stays relative to the project, while `dir` above is the whole path.
  EXPECT_EQ(reply["model_param"], "models/echo");
  EXPECT_EQ(reply["summary"], (Json{{"n", 4}}));
  // The script printed a single loss of 0.5, so the last and the best value are the same and the
  // count is 1.
  EXPECT_EQ(dump_json(reply["metrics"]), R"({"loss":{"last":0.5,"best":0.5,"count":1}})");
  EXPECT_FALSE(f.state.busy.load());
  // The install's lines and the script's events went out as "zorq://recipe".
  std::vector<std::string> payloads;
  // The condition holds at once: the run has already replied, so the events recorded up to now are
  // enough.
  for (const auto& e : f.events.wait([](const auto&) { return true; }))
    if (e.name == "zorq://recipe") payloads.push_back(dump_json(e.payload));
  // Guards the reads from both ends below. What comes between the first install line and the
  // metric is left open.
  ASSERT_GE(payloads.size(), 4u);
  EXPECT_EQ(payloads.front(), R"({"event":"installing","message":"Resolved 1 package"})");
  // The script gave no step, and the event says so with null. In the same way `stopped` in the
  // last event is added to what the script printed.
  EXPECT_EQ(payloads[payloads.size() - 2], R"({"event":"metric","name":"loss","value":0.5,"step":null})");
  EXPECT_EQ(payloads.back(), R"({"event":"done","summary":{"n":4},"stopped":false})");
  // The settings of the run are kept in the data folder, away from the project's own recipe
  // folder.
  EXPECT_TRUE(fs::is_regular_file(f.dir / "training" / "recipes" / "echo" / "settings.json"));

  EXPECT_EQ(f.refused("confirm_recipe_script", args(Json{{"id", "pixel-forest"}})),
            "recipe `pixel-forest` has no script; it uses a built-in trainer");
}

// A project recipe holding a named pipe, a link to /dev/zero or a link out of its folder is
// listed at once, unconfirmed, and its confirmation is refused naming the entry.
TEST_F(RecipeCommands, SpecialFilesInARecipeFolderNeitherHoldUpTheListNorGetConfirmed) {
  struct Case {
    const char* id;
    const char* entry;
    std::string what;
  };
  // Each folder has one bad entry beside an ordinary recipe.json and train.py, so that entry alone
  // can be the reason for the refusal.
  const Case cases[] = {
      {"pipe", "data.fifo", "is a named pipe"},
      {"zero", "weights.bin", "is a link that leads out of the recipe folder"},
      {"out", "lib.py", "is a link that leads out of the recipe folder"},
  };
  for (const Case& c : cases) {
    // Doubled braces are fmt's way to write a single one; the first file reads {"name":"pipe"}.
    put(recipes() / c.id / "recipe.json", fmt::format(R"({{"name":"{}"}})", c.id));
    put(recipes() / c.id / "train.py", "print('hi')\n");
  }
  const fs::path pipe = recipes() / "pipe" / "data.fifo";
  // Opening a named pipe for reading blocks until somebody opens it for writing, so a listing that
  // read each entry would hang here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end, so following this link would be as bad as waiting on
  // the pipe.
  fs::create_symlink("/dev/zero", recipes() / "zero" / "weights.bin");
  put(f.dir / "elsewhere" / "lib.py", "import os\n");
  // The target is a plain readable file; it is refused only because it lies outside the recipe
  // folder.
  fs::create_symlink(f.dir / "elsewhere" / "lib.py", recipes() / "out" / "lib.py");

  // The helper knows the pipe and has a limit of 60 seconds, so a call that gets stuck on it shows
  // up as `waited` and does not hang the whole test.
  const auto listed = zorq::test::run_unblocking_pipe([&] { return f.ok("recipes_list", args(Json::object())); }, pipe,
                                                      std::chrono::seconds(60));
  EXPECT_FALSE(listed.waited) << "the listing waited on the named pipe";
  // The tools are not installed in this test, so the three project recipes are the whole list.
  ASSERT_EQ(listed.value["recipes"].size(), 3u) << listed.value;
  for (const Json& r : listed.value["recipes"]) EXPECT_EQ(r["confirmed"], false) << r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path dir = recipes() / c.id;
    const auto refused = zorq::test::run_unblocking_pipe(
        [&] { return f.refused("confirm_recipe_script", args(Json{{"id", c.id}})); }, pipe, std::chrono::seconds(60));
    EXPECT_FALSE(refused.waited);
    // The message names the folder first, then the entry at fault and the reason.
    EXPECT_EQ(refused.value, "cannot read " + dir.string() + ": " + (dir / c.entry).string() + " " + c.what +
                                 "; a recipe folder may hold only files and folders");
  }
  EXPECT_FALSE(fs::exists(f.dir / "recipe-scripts.json")) << "nothing was confirmed";
}

// The payload of the run's n-th "stopped" event (waited for).
Json nth_stop(test::RecordingSink& events, size_t n) {
  // Used twice: inside the waiting condition, to count what has come so far, and on the returned
  // events, to pick the payloads out.
  const auto stops = [](const std::vector<test::RecordingSink::Event>& all) {
    std::vector<Json> out;
    for (const auto& e : all)
      if (e.name == "zorq://run" && e.payload["type"] == "stopped") out.push_back(e.payload);
    return out;
  };
  const std::vector<Json> seen = stops(events.wait([&](const auto& all) { return stops(all).size() >= n; }));
  // Counting starts at 1 and runs over all runs of the test, so the second run's stop is number 2.
  // Null when fewer than n have come.
  return seen.size() >= n ? seen[n - 1] : Json(nullptr);
}

// A Train Model block takes the confirmations the commands keep: the project's script runs in
// a graph once confirm_recipe_script was called, and is refused before.
TEST_F(RecipeCommands, AGraphRunsAProjectRecipeOnceConfirmed) {
  install_tools();
  // The input is called "images", and that is also the name of the port the graph below connects
  // to.
  put(recipes() / "count" / "recipe.json",
      R"({"name":"Count","inputs":{"images":{"label":"pictures","required":true}},"produces":{"node":"ai.classify"}})");
  // Writes the number of files in its input folder to count.txt, so the test can see both that the
  // script ran and what it was given.
  put(recipes() / "count" / "train.py", R"(import json, os, sys
s = json.load(open(sys.argv[-1]))
n = len(os.listdir(s["inputs"]["images"]))
os.makedirs(s["out"], exist_ok=True)
open(os.path.join(s["out"], "count.txt"), "w").write(str(n))
print(json.dumps({"event": "done", "summary": {"pictures": n}}))
)");
  const fs::path pictures = f.dir / "proj" / "pictures";
  fs::create_directories(pictures);
  // Three RGB pictures of 8 by 6 pixels, 144 bytes each, in the grey values 0, 40 and 80.
  for (int i = 0; i < 3; ++i)
    media::save_picture(pictures / ("p" + std::to_string(i) + ".png"),
                        imaging::RgbImage{std::vector<uint8_t>(8 * 6 * 3, uint8_t(40 * i)), 8, 6});
  // The folder block's "frames" feed the "images" port of the training block, whose "out" is
  // relative to the project.
  const std::string graph = dump_json(Json{
      {"version", 1},
      {"nodes", Json::array({Json{{"id", "pics"}, {"kind", "source.folder"}, {"params", Json{{"folder", pictures.string()}}}},
                             Json{{"id", "train"},
                                  {"kind", "ai.train"},
                                  {"params", Json{{"recipe", "count"}, {"out", "models/count"}}}}})},
      {"edges", Json::array({Json{{"from", Json{{"node", "pics"}, {"port", "frames"}}},
                                  {"to", Json{{"node", "train"}, {"port", "images"}}}}})}});
  const Json run = args(Json{{"json", graph}});
  // The editor learns from the listing which recipes wait for a confirmation.
  // Only project scripts wait for one: the built-in recipes carry no flag.
  const auto confirmed = [&] {
    // Stays null when no project recipe is listed or when its entry has no flag, so comparing with
    // false also proves that the flag is there.
    Json count;
    const Json listing = f.ok("recipes_list", args(Json::object()));
    for (const Json& r : listing["recipes"]) {
      if (r["origin"] == "project") count = r.value("confirmed", Json());
      else EXPECT_FALSE(r.contains("confirmed")) << r["id"];
    }
    return count;
  };
  EXPECT_EQ(confirmed(), Json(false));

  // The command itself succeeds, since the graph does start. The refusal comes later in the
  // "stopped" event, with the id of the block in front.
  f.ok("run_graph", run);
  EXPECT_EQ(nth_stop(f.events, 1)["error"], "train: the recipe script " + (recipes() / "count" / "train.py").string() +
                                                " has not been confirmed; confirm it before it runs");
  // No output folder either, so the block was refused before the script could create it.
  EXPECT_FALSE(fs::exists(f.dir / "proj" / "models" / "count"));

  f.ok("confirm_recipe_script", args(Json{{"id", "count"}}));
  EXPECT_EQ(confirmed(), Json(true));
  // The very same call as before; only the confirmation has changed.
  f.ok("run_graph", run);
  EXPECT_EQ(nth_stop(f.events, 2)["error"], nullptr);
  EXPECT_EQ(zorq::test::read_file(f.dir / "proj" / "models" / "count" / "count.txt"), "3");
}

// The network classifier recipe gets the pictures as "pictures.csv" and its classes come back
// from the model it writes.
TEST_F(RecipeCommands, TrainCnnClassifierHandsThePicturesOverAndReadsTheClassesBack) {
  install_tools();
  // Takes the built-in recipe out of the installed copy. The first call then finds none, and the
  // project's recipe added below takes its place.
  fs::remove_all(f.dir / "install" / "training" / "recipes" / "image-classifier");
  const Json call = args(Json{{"folder", " shelf "}, {"classes", Json::array()}, {"settings", Json{{"epochs", 2}}},
                              {"out", " models/cnn "}});
  EXPECT_EQ(f.refused("train_cnn_classifier", call), "the image-classifier recipe is missing from this installation");
  EXPECT_FALSE(f.state.busy.load());

  // Declares `list` and `folder` beside `epochs`, because the script reads both from its settings.
  // The default of 12 epochs differs from the 2 in the call.
  put(recipes() / "image-classifier" / "recipe.json", R"({"name":"Image classifier","params":[
    {"key":"epochs","label":"Epochs","type":"integer","min":1,"max":99,"default":12},
    {"key":"list","label":"List","type":"text","default":""},
    {"key":"folder","label":"Folder","type":"text","default":""}],"produces":{"node":"ai.classify"}})");
  // Takes the classes from the list and writes them to model.json, where the command picks them up
  // for its reply. The summary repeats what the script was given.
  put(recipes() / "image-classifier" / "train.py", R"(import csv, json, os, sys
s = json.load(open(sys.argv[-1]))
rows = list(csv.DictReader(open(s["params"]["list"], encoding="utf-8")))
classes = sorted({r["class"] for r in rows})
os.makedirs(s["out"], exist_ok=True)
json.dump({"family": "classifier", "kind": "network", "version": 1, "classes": classes,
           "validation": None}, open(os.path.join(s["out"], "model.json"), "w"))
print(json.dumps({"event": "done", "summary": {"rows": len(rows), "epochs": s["params"]["epochs"],
                  "folder": s["params"]["folder"], "splits": sorted({r["split"] for r in rows})}}))
)");
  // Two class folders with two files each give the four rows expected below; the class is the name
  // of the folder.
  for (const char* cls : {"bolt", "nut"})
    for (int i = 0; i < 2; ++i) put(f.dir / "proj" / "shelf" / cls / ("p" + std::to_string(i) + ".png"), "");
  // Pictures need not decode here: the recipe reads them, not the command.
  f.ok("confirm_recipe_script", args(Json{{"id", "image-classifier"}}));
  const Json reply = f.ok("train_cnn_classifier", call);
  EXPECT_EQ(reply["model_param"], "models/cnn");
  EXPECT_EQ(reply["classes"], (Json{"bolt", "nut"}));
  EXPECT_EQ(reply["validation"], nullptr);
  EXPECT_EQ(reply["summary"]["rows"], 4);
  EXPECT_EQ(reply["summary"]["epochs"], 2);
  EXPECT_EQ(reply["summary"]["folder"], (f.dir / "proj" / "shelf").string());
  // No picture is held back for checking here, so "train" is the only split in the list.
  EXPECT_EQ(reply["summary"]["splits"], (Json{"train"}));
  const std::string csv = zorq::test::read_file(f.dir / "training" / "recipes" / "image-classifier" / "pictures.csv");
  // The script reads the columns by these names, so renaming one breaks recipes that use the list.
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "path,class,split");
  EXPECT_FALSE(f.state.busy.load());

  // One file the trainer did not write is enough to have the folder refused as an output.
  put(f.dir / "proj" / "other" / "notes.txt", "mine");
  const Json elsewhere = args(Json{{"folder", "shelf"}, {"classes", Json::array()}, {"settings", Json::object()}, {"out", "other"}});
  EXPECT_EQ(f.refused("train_cnn_classifier", elsewhere),
            (f.dir / "proj" / "other").string() + " already has other files in it; choose an empty or new folder");
  EXPECT_TRUE(fs::exists(f.dir / "training" / "recipes" / "image-classifier" / "pictures.csv"))
      << "the list is written before the runner checks the folder";
}

}  // namespace
}  // namespace zorq::ipc
