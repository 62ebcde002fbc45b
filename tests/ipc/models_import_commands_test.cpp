// The model import commands as the editor calls them: arguments, replies, progress events, the
// one-install-per-id rule and stopping a hub download.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <chrono>
#include <thread>

#include "ipc/fixture.h"
#include "models/download.h"
#include "models/http.h"
#include "models/hub_lookup.h"
#include "models/https_server.h"
#include "models/installed.h"
#include "models/onnx_models.h"

namespace zorq::ipc {
namespace {
namespace fs = std::filesystem;
using test::CommandFixture;
using zorq::test::HttpsServer;
using zorq::test::onnx_models;
using zorq::test::read_file;

constexpr const char* kSha = "fedcba9876543210fedcba9876543210fedcba98";

// A request that fits small.onnx: two classes and resolution 16, the same numbers onnx_guess
// reports for it. Tests change the id or drop a field to get the case they need.
Json request(const std::string& id = "net") {
  return {{"id", id}, {"title", "Net"}, {"block", "ai.classify"}, {"classes", {"ok", "bad"}},
          {"resolution", 16}, {"mean", {0.5, 0.5, 0.5}}, {"std", {0.5, 0.5, 0.5}}};
}

// No token anywhere, unless a test sets one.
class NoToken {
 public:
  // An empty home folder hides a token saved on the machine, and unsetting the variable hides one
  // from the shell. The environment belongs to the whole process, so this object must exist before
  // the first lookup.
  NoToken() {
    ::setenv("HF_HOME", home_.path().c_str(), 1);
    ::unsetenv("HF_TOKEN");
  }
  // Runs before `home_` is destroyed, so HF_HOME never names a folder that is already gone.
  ~NoToken() {
    ::unsetenv("HF_HOME");
    ::unsetenv("HF_TOKEN");
  }

 private:
  zorq::test::TempDir home_;
};

// A loopback model hub with one repository, `o/net`, holding one file. While it lives, lookups and
// downloads go to this server; the destructor puts back the default site and certificates.
struct Hub {
  HttpsServer server;
  // The large model leaves room to stall the body after several MiB and still have a rest to
  // resume.
  std::string bytes = read_file(onnx_models() / "large.onnx");
  Hub() {
    models::set_trusted_ca_for_tests(server.ca_file());
    models::set_hub_site({server.url("")});
    // The lookup reply names the revision and the file size; the file route below contains the
    // same revision, so both have to agree.
    Json doc = {{"sha", kSha}, {"pipeline_tag", "image-classification"},
                {"siblings", {{{"rfilename", "model.onnx"}, {"size", bytes.size()}}}}};
    server.serve_text("/api/models/o/net", doc.dump());
    serve_file({});
  }
  ~Hub() {
    models::set_hub_site({});
    models::set_trusted_ca_for_tests(std::nullopt);
  }
  // Called again, it serves the same bytes on the same route with another stall point; nullopt
  // sends the body without stopping.
  void serve_file(std::optional<uint64_t> stall_after) {
    HttpsServer::File f{std::make_shared<const std::string>(bytes)};
    f.stall_after = stall_after;
    server.serve(fmt::format("/o/net/resolve/{}/model.onnx", kSha), f);
  }
};

TEST(ModelImportCommands, OnnxGuessAndImportFromAFile) {
  CommandFixture f;
  const std::string file = (onnx_models() / "small.onnx").string();
  // The path is trimmed, line break included, as pasted text may carry one.
  const Json guess = f.ok("onnx_guess", {{"file", "  " + file + "\n"}});
  EXPECT_EQ(guess["resolution"], 16);
  EXPECT_EQ(guess["classes"], Json::array({"class 0", "class 1"}));
  EXPECT_EQ(guess["onnx"]["inputs"][0]["name"], "pixel_values");

  EXPECT_EQ(f.ok("import_onnx_model", {{"file", " " + file + " "}, {"request", request()}}), "models/net");
  const auto record = models::read_installed_record(f.dir / "models", "net");
  ASSERT_TRUE(record);
  // The record keeps the trimmed path, not the text as it was given.
  EXPECT_EQ(record->source, (Json{{"file", file}}));
  EXPECT_TRUE(f.events.wait([](const auto&) { return true; }).empty());  // no events for a local import

  const std::string missing = (f.dir / "none.onnx").string();
  // The path appears twice, once from the command and once from ONNX Runtime's own message.
  EXPECT_EQ(f.refused("onnx_guess", {{"file", missing}}),
            fmt::format("{0} is not an ONNX model ONNX Runtime can open: File at `{0}` does not exist", missing));
}

TEST(ModelImportCommands, ArgumentsAreCheckedByKey) {
  CommandFixture f;
  Json no_title = request();
  no_title.erase("title");
  // x.onnx doesn't have to exist: the request is refused for its missing field before the file
  // matters.
  EXPECT_EQ(f.refused("import_onnx_model", {{"file", "x.onnx"}, {"request", no_title}}),
            "invalid args `request` for command `import_onnx_model`: missing field `title`");
  EXPECT_EQ(f.refused("import_onnx_model", {{"request", request()}}),
            "invalid args `file` for command `import_onnx_model`: command import_onnx_model missing required key file");
  // The model is checked field by field too; here it has a repository but no revision.
  EXPECT_EQ(f.refused("hub_import", {{"model", {{"repo", "o/n"}}}, {"file", "m.onnx"}, {"request", request()}}),
            "invalid args `model` for command `hub_import`: missing field `revision`");
  // The file is real this time, so the id is the one thing wrong: its slash would make it a path
  // and not a folder name.
  Json bad = request("a/b");
  EXPECT_EQ(f.refused("import_onnx_model", {{"file", (onnx_models() / "small.onnx").string()}, {"request", bad}}),
            "`a/b` can't be a model folder name: use letters, digits, - _ and .");
}

TEST(ModelImportCommands, HubLookAndImport) {
  // The order of these three matters when they are destroyed: the fixture goes first, then the
  // hub, then the token settings.
  NoToken no_token;
  Hub hub;
  CommandFixture f;
  // A full page address and the short `owner/name` form used below lead to the same repository.
  Json model = f.ok("hub_look", {{"repo", "https://huggingface.co/o/net"}});
  EXPECT_EQ(model["signed_in"], false);
  EXPECT_EQ(model["files"][0]["path"], "model.onnx");
  EXPECT_EQ(model["problem"], nullptr);
  ::setenv("HF_TOKEN", "hf_abc", 1);
  // The same fixture answers differently once the variable is set, so the token is looked up per
  // call and not remembered from the start.
  EXPECT_EQ(f.ok("hub_look", {{"repo", "o/net"}})["signed_in"], true);
  ::unsetenv("HF_TOKEN");

  // The reply of hub_look is passed back unchanged as the `model` argument.
  EXPECT_EQ(f.ok("hub_import", {{"model", model}, {"file", "model.onnx"}, {"request", request()}}), "models/net");
  // Waits for the closing `done` event, so that the loop below sees the events of the whole
  // install.
  const auto events = f.events.wait([](const auto& e) { return !e.empty() && e.back().payload["stage"] == "done"; });
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "zorq://model-install");
    EXPECT_EQ(e.payload["id"], "net");
  }
  EXPECT_EQ(events.front().payload["stage"], "download");
  // A hub import records its repository under `huggingface`, where a local import records `file`.
  EXPECT_EQ(models::read_installed_record(f.dir / "models", "net")->source->at("huggingface"), "o/net");
  EXPECT_TRUE(f.state.installs.empty());

  // A model with a problem cannot be imported, and nothing is fetched for it.
  model["problem"] = "o/net is a object-detection model";
  // The refusal is the problem text itself, word for word.
  EXPECT_EQ(f.refused("hub_import", {{"model", model}, {"file", "model.onnx"}, {"request", request("x")}}),
            "o/net is a object-detection model");
  // The server has no route for this repository, and the not-found answer is turned into a
  // readable message.
  EXPECT_EQ(f.refused("hub_look", {{"repo", "o/missing"}}), "looking up o/missing: not found on Hugging Face");
}

TEST(ModelImportCommands, OneInstallPerIdAndAStoppedDownloadResumes) {
  NoToken no_token;
  Hub hub;
  CommandFixture f;
  const Json model = f.ok("hub_look", {{"repo", "o/net"}});
  const Json args = {{"model", model}, {"file", "model.onnx"}, {"request", request()}};

  {  // an install of the id is under way
    std::lock_guard lock(f.state.installs_mutex);
    // Enters the id by hand, under the mutex that guards the map, so the refusal can be tested
    // without a download in flight.
    f.state.installs.emplace("net", std::make_shared<std::atomic<bool>>(false));
  }
  EXPECT_EQ(f.refused("hub_import", args), "net is already being installed");
  {
    std::lock_guard lock(f.state.installs_mutex);
    // The entry has to go again, or the real import below would be refused as well.
    f.state.installs.erase("net");
  }

  hub.serve_file(3u << 20);  // the body stops after 3 MiB, past the first progress report
  // Written by the thread and read after join(), so it needs no lock.
  Reply stopped;
  std::thread running([&] { stopped = f.call("hub_import", args); });
  // The stall keeps the download from finishing before the cancel request arrives.
  ASSERT_TRUE(hub.server.wait_for_stall());
  // Stop once the client has reported bytes it received: they stay for the next attempt.
  f.events.wait([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.payload["done"].template get<uint64_t>() > 0; });
  });
  EXPECT_EQ(f.ok("cancel_model_install", {{"id", "net"}}), nullptr);
  running.join();
  hub.server.release_stalls();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.value(), "stopped; installing again resumes the download");
  EXPECT_TRUE(f.state.installs.empty());

  // Same bytes and same revision, so what the first attempt kept still fits the file.
  hub.serve_file(std::nullopt);
  EXPECT_EQ(f.ok("hub_import", args), "models/net");
  const auto seen = hub.server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().headers.count("range"), 1u);  // the second attempt continued the first
}

}  // namespace
}  // namespace zorq::ipc
