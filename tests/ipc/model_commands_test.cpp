// The model commands against a loopback HTTPS model host.
#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <future>

#include "fixture.h"
#include "models/catalog.h"
#include "models/download.h"
#include "models/http.h"
#include "models/https_server.h"
#include "models/installed.h"
#include "runtime/node.h"

namespace zorq::ipc::test {
namespace {
namespace fs = std::filesystem;
using zorq::test::HttpsServer;

// A block that runs until the test opens its gate.
class HoldNode final : public runtime::Node {
 public:
  // The gate is borrowed. hold_gate() keeps it in a static, so it outlives the nodes of every
  // fixture.
  explicit HoldNode(zorq::test::Gate& gate) : gate_(gate) {}
  void run(runtime::NodeContext&) override { gate_.wait(); }

 private:
  zorq::test::Gate& gate_;
};

zorq::test::Gate& hold_gate() {
  static zorq::test::Gate gate;
  return gate;
}

// Two kinds for two purposes: `test.hold` keeps a run alive, and `ai.detect` declares a model
// parameter for the commands that list and check models. The latter gets an empty builder, so it
// serves for its spec and is not meant to be run.
runtime::NodeLibrary ai_kinds() {
  runtime::NodeLibrary lib;
  lib.insert(runtime::NodeKind::make(NodeSpec::make("test.hold", NodeCategory::Source, "Hold", ""),
                                     [](runtime::BuildContext&) -> std::unique_ptr<runtime::Node> {
                                       return std::make_unique<HoldNode>(hold_gate());
                                     }));
  auto detect = NodeSpec::make("ai.detect", NodeCategory::Ai, "Detect", "")
                    .param(ParamSpec::path("model", "Model", "models/rfdetr-small", true))
                    .model_param("model", ModelSource::Shipped);
  lib.insert(runtime::NodeKind::make(std::move(detect), {}));
  return lib;
}

// Builds the archive on disk, since libzip writes to a path here, and returns its bytes for
// serving and hashing.
std::string one_file_zip(const fs::path& where) {
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // libzip keeps the pointer and reads the data when the archive is closed, so the buffer has to
  // live until then. The last argument of zip_source_buffer, 0, tells it not to free the buffer,
  // and `sizeof - 1` leaves out the terminating zero.
  static const char kModel[] = R"({"family": "rf-detr"})";
  zip_file_add(z, "model.json", zip_source_buffer(z, kModel, sizeof kModel - 1, 0), 0);
  // The archive is written out here; reading the file any earlier would miss its content.
  zip_close(z);
  return zorq::test::read_file(where);
}

std::string sha_of(const std::string& bytes) {
  models::Sha256 s;
  s.update(bytes);
  return s.hex();
}

// Points the model client at a loopback HTTPS server for the length of one test. Both overrides
// are global to the process, so SetUp sets them and TearDown clears them; a test that needs
// another catalog address can replace it after SetUp.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    models::set_trusted_ca_for_tests(server.ca_file());
    models::set_catalog_address_for_tests(server.url("/m/catalog.json"));
  }
  void TearDown() override {
    models::set_catalog_address_for_tests(std::nullopt);
    models::set_trusted_ca_for_tests(std::nullopt);
  }
  // Publishes model `id` (version 2) on the host, stalling after `stall` bytes when given.
  void publish(const std::string& id, std::optional<uint64_t> stall = std::nullopt) {
    // made.zip is truncated and rebuilt on each call; the server keeps its own copy of the bytes.
    const std::string zip = one_file_zip(f.dir / "made.zip");
    server.serve("/m/" + id + ".zip", {std::make_shared<const std::string>(zip), 200, HttpsServer::Range::Honour,
                                       std::nullopt, stall});
    // Size and checksum are taken from the very bytes being served, so the client's verification
    // passes. `entries` grows with each call, a comma going before all but the first.
    entries += fmt::format(R"({}{{"id": "{}", "title": "Model {}", "block": "ai.detect", "description": "d",
        "license": "MIT", "version": "2", "file": "{}.zip", "size": {}, "sha256": "{}"}})",
                           entries.empty() ? "" : ",", id, id, id, zip.size(), sha_of(zip));
    // The whole catalog is served again with the models published so far. A file name such as
    // `a.zip` is relative to `base_url`, which matches the route above.
    server.serve_text("/m/catalog.json",
                      fmt::format(R"({{"version": 1, "base_url": "{}", "models": [{}]}})", server.url("/m/"), entries));
  }
  fs::path models() { return f.dir / "models"; }

  // Members are destroyed in reverse order, so the server is still up while the command fixture
  // shuts down.
  HttpsServer server;
  CommandFixture f{ai_kinds()};
  std::string entries;
};

TEST_F(ModelCommands, CatalogOfflineShowsTheBuiltinModelsAndImports) {
  // Nothing listens on this port, so the catalog can't be reached, as when offline.
  models::set_catalog_address_for_tests(fmt::format("https://127.0.0.1:{}/catalog.json", zorq::test::closed_port()));
  fs::create_directories(models() / "imp");
  // A record whose id is in no catalog row makes the folder count as an import.
  zorq::test::write_file(models() / "imp" / models::kInstalledRecordName,
                         models::installed_record_bytes({"imp", "1", "Imported", "t", Json{{"file", "x.onnx"}}, "MIT"}));
  const Json reply = f.ok("model_catalog");
  EXPECT_EQ(reply["online"], false);
  ASSERT_EQ(reply["models"].size(), 1u);
  const Json& row = reply["models"][0];
  // Pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "block", "description", "license", "version", "file",
                                            "size", "unpacked", "sha256", "installed", "update", "bytes", "path"}));
  EXPECT_EQ(row["id"], "rfdetr-small");
  // With nothing installed the version is null and the size 0, but the path already says where the
  // model would go.
  EXPECT_TRUE(row["installed"].is_null());
  EXPECT_EQ(row["bytes"], 0);
  EXPECT_EQ(row["path"], (models() / "rfdetr-small").string());
  ASSERT_EQ(reply["imported"].size(), 1u);
  // Comparing the dumped text checks key order along with the values. The record is the only file
  // in the folder, so its size is the whole of `bytes`.
  EXPECT_EQ(reply["imported"][0].dump(),
            Json({{"id", "imp"}, {"version", "1"}, {"title", "Imported"}, {"installed", "t"},
                  {"source", {{"file", "x.onnx"}}}, {"license", "MIT"}, {"block", nullptr},
                  {"bytes", fs::file_size(models() / "imp" / models::kInstalledRecordName)},
                  {"path", (models() / "imp").string()}})
                .dump());

  // A known model without a download and an unknown id are refused with different messages.
  EXPECT_EQ(f.refused("install_model", {{"id", "rfdetr-small"}}), "RF-DETR Small isn't published for download yet");
  EXPECT_EQ(f.refused("install_model", {{"id", "nope"}}), "no model nope in the catalog");
  // A refused install must leave no entry behind, or the next attempt at the same id would be
  // taken for a second one.
  EXPECT_TRUE(f.state.installs.empty());
}

TEST_F(ModelCommands, InstallReportsProgressAndRepliesTheModelParameter) {
  publish("a");
  EXPECT_EQ(f.ok("install_model", {{"id", "a"}}), "models/a");
  std::vector<std::string> stages;
  // The install has already replied, so the predicate accepts at once whatever events were
  // gathered.
  for (const auto& e : f.events.wait([](auto&) { return true; })) {
    EXPECT_EQ(e.name, "zorq://model-install");
    EXPECT_EQ(e.payload["id"], "a");
    stages.push_back(e.payload["stage"]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"download", "verify", "unpack", "done"}));
  const Json reply = f.ok("model_catalog");
  EXPECT_EQ(reply["online"], true);
  // "2" is the version publish() writes. It equals the catalog's version, so no update is offered.
  EXPECT_EQ(reply["models"][0]["installed"], "2");
  EXPECT_EQ(reply["models"][0]["update"], false);
  EXPECT_GT(reply["models"][0]["bytes"].get<uint64_t>(), 0u);
  // The published model comes first and the built-in one follows it.
  EXPECT_EQ(reply["models"][1]["id"], "rfdetr-small");

  // The choices are filtered by block kind: `ai.detect` gets the installed model, labelled with
  // the family from its model.json, and `ai.segment` gets none.
  const Json choices = f.ok("models_list", {{"kind", "ai.detect"}});
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].dump(), R"({"value":"models/a","label":"rf-detr","detail":""})");
  EXPECT_TRUE(f.ok("models_list", {{"kind", "ai.segment"}}).empty());

  EXPECT_EQ(f.ok("uninstall_model", {{"id", "a"}}), nullptr);
  EXPECT_FALSE(fs::exists(models() / "a"));
  // By now `a` is gone, so it is refused like a model that was never installed. Names that look
  // like paths get the same answer.
  for (std::string id : {"a", "..", "x/y"}) {
    EXPECT_EQ(f.refused("uninstall_model", {{"id", id}}),
              id + " wasn't installed from the model catalog, so it isn't removed here");
  }
}

TEST_F(ModelCommands, OneInstallPerIdAndItsStopRequest) {
  publish("slow", 100);
  // The call blocks until the install ends, so it needs its own thread. Waiting for the stall
  // guarantees that the download is under way before the second install is tried.
  auto first = std::async(std::launch::async, [&] { return f.call("install_model", {{"id", "slow"}}); });
  ASSERT_TRUE(server.wait_for_stall());
  EXPECT_EQ(f.refused("install_model", {{"id", "slow"}}), "slow is already being installed");
  // Cancelling an id that isn't being installed also replies null and leaves `slow` running.
  EXPECT_EQ(f.ok("cancel_model_install", {{"id", "other"}}), nullptr);
  EXPECT_EQ(f.ok("cancel_model_install", {{"id", "slow"}}), nullptr);
  // get() waits for the first call to return, so the check that `installs` is empty comes after
  // its cleanup.
  const Reply stopped = first.get();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.value(), "stopped; installing again resumes the download");
  EXPECT_TRUE(f.state.installs.empty());

  // Lets go of the stalled response before the same route is served again without a stall.
  // Clearing `entries` keeps the new catalog from listing `slow` twice.
  server.release_stalls();
  entries.clear();
  publish("slow");
  EXPECT_EQ(f.ok("install_model", {{"id", "slow"}}), "models/slow");
}

TEST_F(ModelCommands, NoRemovalWhileAGraphRuns) {
  fs::create_directories(models() / "m");
  // The record alone makes `m` an installed model; no download is needed for this test.
  zorq::test::write_file(models() / "m" / models::kInstalledRecordName,
                         models::installed_record_bytes({"m", "1", "M", "t", std::nullopt, std::nullopt}));
  f.ok("run_graph", {{"json", R"({"version":1,"nodes":[{"id":"h","kind":"test.hold","params":{}}],"edges":[]})"}});
  EXPECT_EQ(f.refused("uninstall_model", {{"id", "m"}}), "Stop the running graph first: it may be using this model.");
  EXPECT_TRUE(fs::exists(models() / "m"));
  // Release, then wait for `stopped`, then uninstall: without the wait the last call could be
  // refused like the one above.
  hold_gate().release();
  f.events.wait([](const auto& events) {
    for (const auto& e : events) {
      if (e.name == "zorq://run" && e.payload.value("type", "") == "stopped") return true;
    }
    return false;
  });
  // Every block has finished: the stored run no longer holds the model.
  EXPECT_EQ(f.ok("uninstall_model", {{"id", "m"}}), nullptr);
  EXPECT_FALSE(fs::exists(models() / "m"));
}

TEST_F(ModelCommands, ProblemsOfTheEditorsGraph) {
  // The reply is an object keyed by block id, so a graph without blocks gives an empty one.
  EXPECT_EQ(f.ok("model_problems", {{"json", R"({"version": 1, "nodes": [], "edges": []})"}}), Json::object());
  // Text that can't be parsed belongs to no block, hence the null node.
  const Json bad = f.refused("model_problems", {{"json", "{"}});
  EXPECT_EQ(bad["node"], nullptr);
  EXPECT_EQ(bad["message"].get<std::string>().rfind("invalid graph JSON: ", 0), 0u);

  // Three cases in one graph. `b` has a blank model, which counts as none chosen. `a` leaves the
  // parameter out and falls back to the default models/rfdetr-small, which is neither installed
  // nor downloadable. `w` gets its model through an edge, so its own parameter isn't judged.
  const Json problems = f.ok(
      "model_problems",
      {{"json", R"({"version": 1, "nodes": [{"id": "b", "kind": "ai.detect", "params": {"model": " "}},
                                            {"id": "a", "kind": "ai.detect", "params": {}},
                                            {"id": "w", "kind": "ai.detect", "params": {}}],
                    "edges": [{"from": {"node": "t", "port": "model"}, "to": {"node": "w", "port": "model"}}]})"}});
  // `a` comes before `b` although the graph lists `b` first.
  EXPECT_EQ(problems.dump(),
            Json({{"a", "No model yet: RF-DETR Small can't be downloaded in this build. Choose a model folder of "
                        "your own (model.onnx with its model.json), or start from another graph with New"},
                  {"b", "No model chosen. To get one, choose a model folder"}})
                .dump());
}

}  // namespace
}  // namespace zorq::ipc::test
