// Saving a project under another folder: the models it owns go with it, the other settings that
// name files keep finding them, and the saved project runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "anomaly/anomaly_fixtures.h"
#include "fixture.h"
#include "ipc/project_save.h"
#include "nodes/library.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using anomaly::test::part_picture;
using anomaly::test::write_png;

std::vector<Json> stops(const std::vector<test::RecordingSink::Event>& events) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e.name == "zorq://run" && e.payload["type"] == "stopped") out.push_back(e.payload);
  return out;
}

// Runs the graph as the editor does and gives the error the run ended with (null: none).
Json run_to_end(test::CommandFixture& f, const std::string& json, const std::string& project) {
  const size_t before = stops(f.events.wait([](const auto&) { return true; })).size();
  const Reply r = f.call("run_graph", {{"json", json}, {"projectPath", project}});
  if (!r.ok) return r.json;
  const auto ended = stops(f.events.wait([&](const auto& events) { return stops(events).size() > before; }));
  f.ok("stop_graph");
  return ended.size() > before ? ended.back()["error"] : Json("no end of the run");
}

// Every file below the folder with its bytes; none when there is no folder.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[e.path().lexically_relative(folder).string()] = zorq::test::read_file(e.path());
  return out;
}

void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  zorq::test::write_file(path, bytes);
}

// A folder the blocks take for a model: what a training leaves, as far as the save looks.
void made_model(const fs::path& folder, const std::string& tag) {
  put_file(folder / "model.json", R"({"family": "patchcore", "variant": ")" + tag + "\"}");
  put_file(folder / "sub" / "bank.bin", tag);
}

std::string one_block(const std::string& kind, const std::string& key, const std::string& text) {
  return Json{{"version", 1},
              {"nodes", Json::array({{{"id", "b"}, {"kind", kind}, {"params", {{key, text}}}}})},
              {"edges", Json::array()}}
      .dump(2);
}

std::string save(test::CommandFixture& f, const fs::path& to, const std::string& contents,
                 const std::optional<fs::path>& from, Json* relinks = nullptr) {
  const Reply r = f.call("save_project", {{"path", to.string()},
                                          {"contents", contents},
                                          {"projectPath", from ? Json(from->string()) : Json(nullptr)}});
  if (r.ok && relinks) *relinks = r.value();
  return r.ok ? "" : r.value().get<std::string>();
}

// The reproducer: an untitled project trains, is saved elsewhere, and a second untitled
// training into the same name leaves the saved project's model as it was.
TEST(ProjectSave, AnUntitledProjectTakesItsTrainedModelAlong) {
  test::CommandFixture f(nodes::node_library());
  zorq::test::TempDir elsewhere;
  anomaly::test::backbone_folder(f.dir / "models", "anomaly-resnet18");
  const fs::path first = elsewhere / "first", second = elsewhere / "second";
  for (uint64_t i = 0; i < 8; ++i) {
    write_png(first / "train" / "good" / ("g" + std::to_string(i) + ".png"), part_picture(128, 128, 128, 10 + i));
    write_png(second / "train" / "good" / ("g" + std::to_string(i) + ".png"), part_picture(60, 150, 200, 40 + i));
  }
  const auto train = [&](const fs::path& brick) {
    return f.ok("train_anomaly_folder", {{"folder", brick.string()},
                                         {"folders", Json::array({"train/good"})},
                                         {"perProduct", false},
                                         {"out", "models/parts-anomaly"},
                                         {"projectPath", nullptr}});
  };
  ASSERT_EQ(train(first)["model_param"], "models/parts-anomaly");
  const fs::path untitled_model = f.dir / "projects" / "models" / "parts-anomaly";
  const auto trained = files_of(untitled_model);
  ASSERT_TRUE(trained.count("model.json"));

  const Json graph = {
      {"version", 1},
      {"nodes", Json::array({{{"id", "pics"},
                              {"kind", "source.folder"},
                              {"params", {{"folder", (first / "train" / "good").string()}, {"loop", false}}}},
                             {{"id", "anom"},
                              {"kind", "ai.anomaly"},
                              {"params", {{"model", "models/parts-anomaly"}, {"device", "cpu"}}}}})},
      {"edges", Json::parse(R"([{"from": {"node": "pics", "port": "frames"}, "to": {"node": "anom", "port": "frames"}}])")}};
  const std::string contents = graph.dump(2) + "\n";
  const fs::path project = elsewhere / "x" / "p.zorq";
  fs::create_directories(project.parent_path());
  Json relinks;
  ASSERT_EQ(save(f, project, contents, std::nullopt, &relinks), "");
  EXPECT_EQ(relinks, Json::array());
  EXPECT_EQ(zorq::test::read_file(project), contents);  // the name the block shows stays
  EXPECT_EQ(files_of(project.parent_path() / "models" / "parts-anomaly"), trained);
  EXPECT_FALSE(fs::exists(untitled_model));  // moved, not left in the shared folder

  // The next untitled project trains its own model under the same name.
  train(second);
  ASSERT_NE(files_of(untitled_model), trained);
  const std::string saved = f.ok("read_graph_file", {{"path", project.string()}});
  const std::string named = Json::parse(saved)["nodes"][1]["params"]["model"];
  const fs::path found = fs::path(named).is_absolute() ? fs::path(named) : project.parent_path() / named;
  EXPECT_EQ(files_of(found), trained) << "the saved project's model was replaced";
  EXPECT_EQ(run_to_end(f, saved, project.string()), nullptr);

  // Save As from a saved project copies the model that lies inside it; the old one keeps its own.
  const fs::path copy = elsewhere / "y" / "q.zorq";
  fs::create_directories(copy.parent_path());
  ASSERT_EQ(save(f, copy, saved, project, &relinks), "");
  EXPECT_EQ(relinks, Json::array());
  EXPECT_EQ(files_of(copy.parent_path() / "models" / "parts-anomaly"), trained);
  EXPECT_EQ(files_of(project.parent_path() / "models" / "parts-anomaly"), trained);
  EXPECT_EQ(run_to_end(f, zorq::test::read_file(copy), copy.string()), nullptr);
}

// What each kind of setting becomes when a project is saved under another folder.
TEST(ProjectSave, SettingsKeepFindingWhatTheyFound) {
  test::CommandFixture f(nodes::node_library());
  const fs::path untitled = f.dir / "projects";
  struct Case {
    const char* name;
    const char* kind;
    const char* key;
    std::string text;
    const char* from;  // project file below the case's folder; empty: untitled
    const char* to;
    std::function<void(const fs::path& root)> make;
    std::optional<std::string> value;  // the text saved; none: the text given
    std::vector<std::string> present;  // below the case's folder (or "~/" the untitled folder) after the save
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"model of a saved project", "ai.anomaly", "model", "models/m", "a/p.zorq", "b/q.zorq",
       [](const fs::path& r) { made_model(r / "a" / "models" / "m", "mine"); }, std::nullopt,
       {"a/models/m/sub/bank.bin", "b/models/m/sub/bank.bin"}, {}},
      {"name taken beside the new project", "ai.anomaly", "model", "models/m", "a/p.zorq", "b/q.zorq",
       [](const fs::path& r) {
         made_model(r / "a" / "models" / "m", "mine");
         made_model(r / "b" / "models" / "m", "theirs");
         made_model(r / "b" / "models" / "m-2", "theirs too");
       },
       "models/m-3", {"b/models/m-3/sub/bank.bin"}, {}},
      {"untitled model", "ai.anomaly", "model", "models/u", "", "b/q.zorq",
       [&](const fs::path&) { made_model(untitled / "models" / "u", "mine"); }, std::nullopt,
       {"b/models/u/model.json"}, {"~/models/u"}},
      {"untitled model another project there names", "ai.anomaly", "model", "models/shared", "", "b/q.zorq",
       [&](const fs::path&) {
         made_model(untitled / "models" / "shared", "theirs");
         put_file(untitled / "other.zorq", one_block("ai.anomaly", "model", "models/shared"));
       },
       std::nullopt, {"b/models/shared/model.json", "~/models/shared/model.json"}, {}},
      {"picture folder of the old project", "source.folder", "folder", "pics", "a/p.zorq", "b/q.zorq",
       [](const fs::path& r) { put_file(r / "a" / "pics" / "1.png", ""); }, "{root}/a/pics", {}, {"b/pics"}},
      {"label file of the old project", "logic.evaluate", "truth", "truth.csv", "a/p.zorq", "b/q.zorq",
       [](const fs::path& r) { put_file(r / "a" / "truth.csv", "name,label\n"); }, "{root}/a/truth.csv",
       {}, {"b/truth.csv"}},
      {"video file of the old project", "source.media", "source", "clips/line.mp4", "a/p.zorq", "b/q.zorq",
       [](const fs::path& r) { put_file(r / "a" / "clips" / "line.mp4", ""); },
       "{root}/a/clips/line.mp4", {}, {}},
      {"folder inside the new project", "source.folder", "folder", "sub/pics", "a/p.zorq", "a/sub/q.zorq",
       [](const fs::path& r) { put_file(r / "a" / "sub" / "pics" / "1.png", ""); }, "pics", {}, {}},
      {"model in the data folder", "ai.anomaly", "model", "models/anomaly-resnet18", "a/p.zorq", "b/q.zorq",
       [](const fs::path&) {}, std::nullopt, {}, {"b/models"}},
      {"same folder", "ai.anomaly", "model", "models/m", "a/p.zorq", "a/copy.zorq",
       [](const fs::path& r) { made_model(r / "a" / "models" / "m", "mine"); }, std::nullopt, {"a/models/m/model.json"},
       {}},
      {"nothing found", "source.folder", "folder", "never-made", "a/p.zorq", "b/q.zorq", [](const fs::path&) {},
       std::nullopt, {}, {}},
      {"camera", "source.media", "source", "webcam:0", "a/p.zorq", "b/q.zorq", [](const fs::path&) {}, std::nullopt,
       {}, {}},
  };
  anomaly::test::backbone_folder(f.dir / "models", "anomaly-resnet18");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = f.dir / "cases" / c.name;
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    fs::create_directories(untitled);
    c.make(root);
    const std::string contents = one_block(c.kind, c.key, c.text);
    const fs::path to = root / c.to;
    Json relinks;
    ASSERT_EQ(save(f, to, contents, *c.from ? std::optional(root / c.from) : std::nullopt, &relinks), "");
    std::string expected = c.value.value_or(c.text);
    if (expected.starts_with("{root}")) expected = (root / expected.substr(7)).string();
    EXPECT_EQ(Json::parse(zorq::test::read_file(to))["nodes"][0]["params"][c.key], expected);
    EXPECT_EQ(relinks, c.value ? Json::array({{{"node", "b"}, {"key", c.key}, {"value", expected}}}) : Json::array());
    const auto at = [&](const std::string& p) { return p.starts_with("~/") ? untitled / p.substr(2) : root / p; };
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(at(p))) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(at(p))) << p;
  }
}

// The back end rewrites a setting where it stands: keys it does not know, their order and the
// spacing of the text stay byte for byte.
TEST(ProjectSave, ARewrittenSettingChangesNoOtherByte) {
  test::CommandFixture f(nodes::node_library());
  const fs::path a = f.dir / "a", b = f.dir / "b";
  put_file(a / "pics" / "1.png", "");
  fs::create_directories(b);
  const std::string before = R"({"future": {"kept": [1, 2.50, "x"]},
  "version" : 1,
  "nodes": [
    {"id": "other", "kind": "source.folder", "params": {"folder": "elsewhere/pics"}, "z": 1},
    {"params": {"folder"  :   "pics", "loop": false}, "id": "pics", "kind": "source.folder", "ui": {"x": 0, "y": 0, "pinned": true}}
  ],
  "edges": [], "written_by": "ZORQ Studio 9"}
)";
  Json relinks;
  ASSERT_EQ(save(f, b / "q.zorq", before, a / "p.zorq", &relinks), "");
  const std::string whole = Json((a / "pics").string()).dump();
  std::string expected = before;
  const size_t at = expected.find(R"("pics", "loop")");
  expected.replace(at, 6, whole);
  EXPECT_EQ(zorq::test::read_file(b / "q.zorq"), expected);
  EXPECT_EQ(relinks, Json::parse(R"([{"node": "pics", "key": "folder", "value": )" + whole + "}]"));
}

// A save that cannot write its file takes back the models it put beside it and leaves the
// untitled one where it was.
TEST(ProjectSave, AFailedSaveTakesBackItsCopies) {
  test::CommandFixture f(nodes::node_library());
  made_model(f.dir / "projects" / "models" / "m", "mine");
  const fs::path project = f.dir / "x" / "p.zorq";
  fs::create_directories(project);  // a folder where the file should go
  const std::string error = save(f, project, one_block("ai.anomaly", "model", "models/m"), std::nullopt);
  EXPECT_EQ(error.rfind("cannot save " + project.string() + ": ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(f.dir / "x" / "models" / "m"));
  EXPECT_TRUE(fs::is_regular_file(f.dir / "projects" / "models" / "m" / "sub" / "bank.bin"));
  for (const auto& e : fs::directory_iterator(f.dir / "x" / "models")) ADD_FAILURE() << "left behind: " << e.path();

  EXPECT_EQ(save(f, f.dir / "x" / "q.zorq", "{\"version\": 1}", std::nullopt),
            "refusing to save " + (f.dir / "x" / "q.zorq").string() + ": invalid graph JSON: missing field `nodes` at line 1 column 14");
}

}  // namespace
}  // namespace zorq::ipc
