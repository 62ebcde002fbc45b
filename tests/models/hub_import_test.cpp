// Importing a classifier from a loopback hub: downloads at the commit, checked and resumed, the
// token kept to the hub's host, and the download folder shared safely between imports.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "core/error.h"
#include "models/http.h"
#include "models/hub_import.h"
#include "models/https_server.h"
#include "models/installed.h"
#include "models/onnx_models.h"
#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;
using zorq::test::HttpsServer;
using zorq::test::onnx_models;
using zorq::test::read_file;
using zorq::test::TempDir;

// Forty lower-case hex digits, the form the import takes as a commit. The download folder is
// expected under its first twelve characters, "89abcdef0123".
constexpr const char* kSha = "89abcdef0123456789abcdef0123456789abcdef";

std::string sha256_of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

// A loopback hub holding one repository at kSha.
struct Hub {
  HttpsServer server;
  HubModel model;
  // The server already listens when this body runs, so its port and PEM file exist. Both settings
  // lie outside this object, so two hubs alive at once would overwrite each other's.
  Hub() {
    set_trusted_ca_for_tests(server.ca_file());
    set_hub_site({server.url("")});
    // Capitals, an underscore and a plus sign make the folder name differ from the repository
    // name: it becomes "vit_base-1".
    model.repo = "owner/ViT_Base+1";
    model.revision = kSha;
    model.block = "ai.classify";
    model.task = "image-classification";
  }
  ~Hub() {
    // Both settings are undone while the server still lives, so a later test can't inherit the
    // address of one that has stopped.
    set_hub_site({});
    set_trusted_ca_for_tests(std::nullopt);
  }
  // Built from kSha and not from model.revision, so a download that asks for a branch or another
  // commit finds nothing here and gets 404.
  std::string resolve(const std::string& path) const { return fmt::format("/{}/resolve/{}/{}", model.repo, kSha, path); }
  // Serves the bytes and returns a description that matches them in size and digest. Tests then
  // alter the returned copy to stage a mismatch, while the served bytes stay as they are. Without
  // with_digest the entry looks like a file whose checksum the hub doesn't publish.
  HubFile publish(const std::string& path, const std::string& bytes, bool with_digest = true) {
    server.serve(resolve(path), {std::make_shared<const std::string>(bytes)});
    return HubFile{path, bytes.size(), with_digest ? std::optional(sha256_of(bytes)) : std::nullopt, {}};
  }
  int gets(const std::string& path) const {
    int n = 0;
    // Compares the path without its query. A redirected or repeated request counts too, so a count
    // of 1 proves that nothing was fetched twice.
    for (const auto& s : server.requests()) n += s.path == resolve(path);
    return n;
  }
};

// The two default classes match the two scores that small.onnx gives; a test that passes three
// makes the import fail after the download.
ImportRequest request(std::string id = "vit", std::vector<std::string> classes = {"ok", "bad"}) {
  ImportRequest r;
  r.id = std::move(id);
  r.title = "ViT";
  r.block = "ai.classify";
  r.classes = std::move(classes);
  r.resolution = 16;
  r.mean = {0.5f, 0.5f, 0.5f};
  r.std = {0.5f, 0.5f, 0.5f};
  return r;
}

struct Events {
  std::mutex mutex;
  std::vector<InstallProgress> seen;
  // The returned function points back at this object, which must outlive the import it is given
  // to.
  ProgressFn fn() {
    return [this](const InstallProgress& p) {
      std::lock_guard lock(mutex);
      seen.push_back(p);
    };
  }
};

// Success becomes a text as well, so one comparison covers both outcomes. It also keeps exceptions
// inside the threads used below, where one that escaped would end the program.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

const std::atomic<bool> kNoCancel{false};

TEST(HubDownloadName, MakesAPlainFolderName) {
  // The part after the last slash or backslash is lower-cased and stripped of unusable characters
  // at its ends. A lower-case ".onnx" is dropped, while "Net.ONNX" keeps its ending and becomes
  // "net.onnx". When nothing usable is left, as with "--.onnx", a fixed name stands in.
  const std::pair<const char*, const char*> cases[] = {
      {"owner/vit-base-patch16-224", "vit-base-patch16-224"},
      {"owner/ViT_Base+1", "vit_base-1"},
      {"owner/--.onnx", "imported-model"},
      {"a\\B.onnx", "b"},
      {"o/caf\xC3\xA9", "caf"},
      {"o/.x.", "x"},
      {"o/Net.ONNX", "net.onnx"},
  };
  for (const auto& [repo, name] : cases) EXPECT_EQ(hub_download_name(repo), name) << repo;
}

TEST(HubImport, DownloadsAtTheCommitAndImports) {
  Hub hub;
  TempDir models;
  HubFile file = hub.publish("onnx/model.onnx", read_file(onnx_models() / "small.onnx"));
  hub.model.files = {file};
  // The file itself lives on another host name, as the hub's storage does.
  hub.server.serve("/storage/model.onnx", {std::make_shared<const std::string>(read_file(onnx_models() / "small.onnx"))});
  // This takes over the path that publish() filled, as the server looks at redirects first. The
  // published entry still supplies the size and digest that the redirected bytes are checked
  // against.
  hub.server.redirect(hub.resolve("onnx/model.onnx"), hub.server.url("/storage/model.onnx", "localhost"));
  Events events;
  const std::string token = "hf_SECRETtoken123";
  const fs::path folder =
      import_hub_model(hub.model, "onnx/model.onnx", request(), token, models.path(), events.fn(), kNoCancel);
  EXPECT_EQ(folder, models / "vit");
  const auto record = read_installed_record(models.path(), "vit");
  ASSERT_TRUE(record);
  // Compared as text, so the order of the keys in the record counts too.
  EXPECT_EQ(record->source->dump(), fmt::format(R"({{"huggingface":"owner/ViT_Base+1","revision":"{}","file":"onnx/model.onnx","sha256":"{}"}})",
                                                kSha, *file.sha256));
  // The downloads are gone; the folders above them stay.
  EXPECT_TRUE(fs::exists(models / ".downloads/hf-vit_base-1"));
  EXPECT_FALSE(fs::exists(models / ".downloads/hf-vit_base-1" / std::string(kSha).substr(0, 12)));
  ASSERT_FALSE(events.seen.empty());
  EXPECT_EQ(events.seen.back().to_json().dump(), R"({"id":"vit","stage":"done","done":1,"total":1})");

  for (const auto& seen : hub.server.requests()) {
    const bool has_token = seen.headers.count("authorization") > 0;
    EXPECT_EQ(has_token, seen.path != "/storage/model.onnx") << seen.path;
    if (has_token) {
      EXPECT_EQ(seen.headers.at("authorization"), "Bearer " + token);
    }
  }
}

TEST(HubImport, FetchesExternalDataBesideTheModel) {
  Hub hub;
  TempDir models;
  HubFile onnx = hub.publish("onnx/net.onnx", read_file(onnx_models() / "ext_dot/net.onnx"));
  // The data file comes with a size but no digest.
  onnx.data = {hub.publish("onnx/net.onnx.data", read_file(onnx_models() / "ext_dot/net.onnx.data"), false)};
  hub.model.files = {onnx};
  const fs::path folder = import_hub_model(hub.model, "onnx/net.onnx", request(), std::nullopt, models.path(), nullptr, kNoCancel);
  EXPECT_TRUE(fs::exists(folder / "net.onnx.data"));
  // The model is stored as model.onnx, but its data file keeps its old name because the model
  // refers to it by that name. This check fails if the reference no longer leads to the file.
  EXPECT_NO_THROW(infer::check_onnx_model(folder / "model.onnx"));
  EXPECT_EQ(hub.gets("onnx/net.onnx.data"), 1);

  // With neither size nor digest published, a copy already there counts as complete.
  hub.model.files[0].data[0].size = 0;
  const fs::path downloads = hub_download_folder(models.path(), hub.model);
  fs::create_directories(downloads);
  // The copy goes in under its bare name, without the repository's onnx/ folder, as that is where
  // the import looks for it. The count below stays at 1 only if it is found.
  fs::copy_file(onnx_models() / "ext_dot/net.onnx.data", downloads / "net.onnx.data");
  import_hub_model(hub.model, "onnx/net.onnx", request("again"), std::nullopt, models.path(), nullptr, kNoCancel);
  EXPECT_EQ(hub.gets("onnx/net.onnx.data"), 1);
  EXPECT_TRUE(fs::exists(models / "again/net.onnx.data"));
}

TEST(HubImport, RefusesBeforeDownloading) {
  Hub hub;
  TempDir models;
  HubFile onnx = hub.publish("model.onnx", read_file(onnx_models() / "small.onnx"));
  onnx.data = {hub.publish("model.onnx_data", "x")};
  hub.model.files = {onnx};
  const auto attempt = [&](const HubModel& m, const std::string& file) {
    return message_of([&] { import_hub_model(m, file, request(), std::nullopt, models.path(), nullptr, kNoCancel); });
  };
  HubModel with_problem = hub.model;
  // The files are still valid here, so only the stored problem can stop the import, and its text
  // must come out unchanged.
  with_problem.problem = "owner/ViT_Base+1 has no ONNX file. look elsewhere";
  EXPECT_EQ(attempt(with_problem, "model.onnx"), "owner/ViT_Base+1 has no ONNX file. look elsewhere");
  // This file is known only as data belonging to model.onnx, so it can't be chosen as the model
  // itself.
  EXPECT_EQ(attempt(hub.model, "model.onnx_data"), "owner/ViT_Base+1 has no file model.onnx_data");
  EXPECT_EQ(attempt(hub.model, "other.onnx"), "owner/ViT_Base+1 has no file other.onnx");
  // A path that climbs out of the folder, a commit with capitals and one of eight digits. The
  // revision becomes part of a folder name, so it has to be checked before anything is created.
  for (const char* revision : {"../../../../tmp/x", "89ABCDEF0123456789abcdef0123456789abcdef", "89abcdef"}) {
    HubModel m = hub.model;
    m.revision = revision;
    EXPECT_EQ(attempt(m, "model.onnx"),
              fmt::format("owner/ViT_Base+1 \"{}\" isn't a commit Hugging Face names; look the model up again", revision));
  }
  // The refusals must come before any effect: no folder on disk and no request in the server's
  // log.
  EXPECT_FALSE(fs::exists(models / ".downloads"));
  EXPECT_TRUE(hub.server.requests().empty());
}

TEST(HubImport, ADamagedDownloadIsDeletedAndReported) {
  Hub hub;
  TempDir models;
  HubFile file = hub.publish("model.onnx", read_file(onnx_models() / "small.onnx"));
  // The size stays right and only the digest is changed, so it must be the checksum that catches
  // this.
  file.sha256 = std::string(64, '0');
  hub.model.files = {file};
  EXPECT_EQ(message_of([&] { import_hub_model(hub.model, "model.onnx", request(), std::nullopt, models.path(), nullptr, kNoCancel); }),
            "model.onnx arrived damaged (its checksum doesn't match the one Hugging Face publishes); try again");
  // Files left in this folder are reused by the next attempt, so a damaged one must not stay.
  EXPECT_FALSE(fs::exists(hub_download_folder(models.path(), hub.model) / "model.onnx"));
  EXPECT_FALSE(fs::exists(models / "vit"));
}

TEST(HubImport, AFailedImportKeepsTheDownloadsForTheNextAttempt) {
  Hub hub;
  TempDir models;
  hub.model.files = {hub.publish("model.onnx", read_file(onnx_models() / "small.onnx"))};
  EXPECT_EQ(message_of([&] {
              // The class count is compared with the model's own output, which needs the file, so
              // this failure comes after the download.
              import_hub_model(hub.model, "model.onnx", request("vit", {"a", "b", "c"}), std::nullopt, models.path(), nullptr, kNoCancel);
            }),
            "the model gives 2 scores per picture but 3 class names are set; they must match");
  EXPECT_TRUE(fs::exists(hub_download_folder(models.path(), hub.model) / "model.onnx"));
  EXPECT_EQ(hub.gets("model.onnx"), 1);
  Events events;
  import_hub_model(hub.model, "model.onnx", request(), std::nullopt, models.path(), events.fn(), kNoCancel);
  EXPECT_EQ(hub.gets("model.onnx"), 1);  // nothing fetched again
  // The file is already complete, so the first report is about checking it and not about fetching.
  EXPECT_EQ(events.seen.front().stage, "verify");
}

TEST(HubImport, TwoImportsOfOneCommitDoNotDeleteEachOthersDownloads) {
  Hub hub;
  TempDir models;
  hub.model.files = {hub.publish("model.onnx", read_file(onnx_models() / "small.onnx"))};
  const fs::path downloads = hub_download_folder(models.path(), hub.model);

  // The first import pauses in its first progress report, holding its turn with the folder.
  zorq::test::Gate first_reported, go_on;
  bool paused = false;
  const ProgressFn pause = [&](const InstallProgress&) {
    // Only the first report blocks; later ones return at once, so the import runs on to its end
    // after the gate opens.
    if (paused) return;
    paused = true;
    first_reported.release();
    go_on.wait();
  };
  // Each string is written by one thread and read after its join, so they need no lock.
  std::string first_error, second_error;
  std::thread first([&] {
    first_error = message_of([&] { import_hub_model(hub.model, "model.onnx", request("one"), std::nullopt, models.path(), pause, kNoCancel); });
  });
  ASSERT_TRUE(first_reported.wait());
  Events second_events;
  std::thread second([&] {
    second_error = message_of([&] {
      import_hub_model(hub.model, "model.onnx", request("two"), std::nullopt, models.path(), second_events.fn(), kNoCancel);
    });
  });
  // Both hold the folder before the first goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hub_download_folder_users(downloads) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Read before the first import goes on, but asserted only after both joins: a failed ASSERT
  // leaves the test at once, and destroying a thread that isn't joined ends the program.
  const int users = hub_download_folder_users(downloads);
  go_on.release();
  first.join();
  second.join();
  ASSERT_EQ(users, 2);
  EXPECT_EQ(first_error, "(no error)");
  EXPECT_EQ(second_error, "(no error)");
  EXPECT_TRUE(fs::exists(models / "one/model.onnx"));
  EXPECT_TRUE(fs::exists(models / "two/model.onnx"));
  EXPECT_EQ(hub.gets("model.onnx"), 1);  // the second reused the first one's copy
  EXPECT_FALSE(fs::exists(downloads));   // and the last to finish cleaned up
  // Each import must give up its hold on the folder, or the count would stay above zero.
  EXPECT_EQ(hub_download_folder_users(downloads), 0);
}

}  // namespace
}  // namespace zorq::models
