// Saving a project under another folder keeps every block on the model it used: the texts that
// would lose their folder come back as whole paths, and the saved project runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "anomaly/anomaly_fixtures.h"
#include "fixture.h"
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

Json anomaly_node(const std::string& id, const std::string& model) {
  return {{"id", id}, {"kind", "ai.anomaly"}, {"params", {{"model", model}, {"device", "cpu"}}}};
}

TEST(ProjectSave, ModelsTrainedBeforeTheSaveStayLinkedAndTheSavedProjectRuns) {
  test::CommandFixture f(nodes::node_library());
  zorq::test::TempDir elsewhere;
  anomaly::test::backbone_folder(f.dir / "models", "anomaly-resnet18");
  const fs::path goods = elsewhere / "goods";
  for (uint64_t i = 0; i < 8; ++i) write_png(goods / ("g" + std::to_string(i) + ".png"), part_picture(128, 128, 128, 10 + i));

  // An untitled project trains into the projects folder of the data folder.
  const Json trained = f.ok("train_anomaly_folder", {{"folder", goods.string()},
                                                     {"folders", Json::array({""})},
                                                     {"perProduct", false},
                                                     {"out", "models/parts-anomaly"},
                                                     {"projectPath", nullptr}});
  ASSERT_EQ(trained["model_param"], "models/parts-anomaly");
  const fs::path model = f.dir / "projects" / "models" / "parts-anomaly";
  ASSERT_TRUE(fs::is_regular_file(model / "model.json"));

  // Further models: one beside a saved project, one in the data folder (found from anywhere).
  fs::create_directories(elsewhere / "a" / "models");
  fs::copy(model, elsewhere / "a" / "models" / "beside");
  fs::copy(model, f.dir / "models" / "shared");

  const Json pics = {{"id", "pics"}, {"kind", "source.folder"}, {"params", {{"folder", goods.string()}, {"loop", false}}}};
  const auto graph = [&](const Json& anomaly) {
    return Json{{"version", 1},
                {"nodes", Json::array({pics, anomaly})},
                {"edges", Json::parse(R"([{"from": {"node": "pics", "port": "frames"},
                                           "to": {"node": "anom", "port": "frames"}}])")}}
        .dump();
  };
  const std::string target = (elsewhere / "x" / "p.zorq").string();
  fs::create_directories(elsewhere / "x");

  // Saved as it is, the block no longer finds its model and the run is refused.
  const std::string as_trained = graph(anomaly_node("anom", "models/parts-anomaly"));
  EXPECT_EQ(f.ok("model_problems", {{"json", as_trained}, {"projectPath", target}}).size(), 1u);
  EXPECT_NE(run_to_end(f, as_trained, target).dump().find("parts-anomaly doesn't exist"), std::string::npos);

  struct Case {
    const char* text;
    std::optional<std::string> from;
    std::string to;
    std::optional<fs::path> kept;  // the whole path the text becomes; none: left as it is
  };
  const std::string a_file = (elsewhere / "a" / "p.zorq").string();
  const Case cases[] = {
      {"models/parts-anomaly", std::nullopt, target, model},
      {"models/beside", a_file, target, elsewhere / "a" / "models" / "beside"},
      {"models/beside", a_file, (elsewhere / "a" / "copy.zorq").string(), std::nullopt},  // same folder
      {"models/shared", std::nullopt, target, std::nullopt},                              // data folder
      {"models/shared", a_file, target, std::nullopt},
      {"models/never-trained", std::nullopt, target, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json relinks = f.ok("model_relinks", {{"json", graph(anomaly_node("anom", c.text))},
                                                {"projectPath", c.from ? Json(*c.from) : Json(nullptr)},
                                                {"target", c.to}});
    if (!c.kept) {
      EXPECT_EQ(relinks, Json::array()) << c.text;
      continue;
    }
    EXPECT_EQ(relinks, Json::parse(R"([{"node": "anom", "key": "model", "value": )" +
                                   Json(c.kept->string()).dump() + "}]"))
        << c.text;
  }
  // A whole path is never touched.
  EXPECT_EQ(f.ok("model_relinks", {{"json", graph(anomaly_node("anom", model.string()))}, {"target", target}}),
            Json::array());

  // The project saved with the relinked text finds its model from its new folder and runs.
  const Json relinks = f.ok("model_relinks", {{"json", as_trained}, {"target", target}});
  ASSERT_EQ(relinks.size(), 1u);
  const std::string saved = graph(anomaly_node("anom", relinks[0]["value"]));
  f.ok("write_graph_file", {{"path", target}, {"contents", saved}});
  const std::string reread = f.ok("read_graph_file", {{"path", target}});
  EXPECT_EQ(f.ok("model_problems", {{"json", reread}, {"projectPath", target}}), Json::object());
  EXPECT_EQ(run_to_end(f, reread, target), nullptr);
}

}  // namespace
}  // namespace zorq::ipc
