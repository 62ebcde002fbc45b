// The long jobs through the dispatcher on small real fixtures: every progress payload they send
// and the record they answer with, checked against the one table of record shapes.
#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "anomaly/anomaly_fixtures.h"
#include "classifiers/embedding_fixtures.h"
#include "datasets/dataset.h"
#include "datasets/datasets_test_util.h"
#include "datasets/picture_maker.h"
#include "fixture.h"
#include "models/catalog.h"
#include "models/download.h"
#include "models/http.h"
#include "models/hub_lookup.h"
#include "models/https_server.h"
#include "models/onnx_models.h"
#include "reply_shapes.h"
#include "training/environment.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using anomaly::test::part_picture;
using anomaly::test::write_png;
using zorq::test::HttpsServer;
using zorq::test::ScopedEnv;

// Drives long jobs through the command table and holds their replies and events against named
// shapes. Each test lays out its inputs on disk, describes a command as a Job and gives it to
// run(), which empties the shared sink, dispatches the command, checks the reply and every
// payload, and appends the events to `seen`. Where shapes alone are not enough, the test looks at
// the returned value or at seen.back(), which has to happen before the next run() adds its own
// entry. The sink guards its list with a mutex, so emit() and take() may be called from different
// threads.
class Collected final : public EventSink {
 public:
  // Being noexcept, an exception while storing the event, such as a failed allocation, ends the
  // process instead of reaching the job. The name arrives as a view, so an owned string is made
  // before the call returns.
  void emit(std::string_view name, const Json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  // Hands over the list and leaves an empty one in a single step under the lock, so no event is
  // lost or returned twice. A second call with nothing emitted in between gives an empty list.
  std::vector<test::RecordingSink::Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<test::RecordingSink::Event> events_;
};

// Filled by position in the braces of each run() call, so the order of the fields matters: four of
// them are strings, and swapping two would still compile.
struct Job {
  std::string command;
  Json args;
  std::string reply;     // a record of the table, or "text" for a plain text reply
  std::string event;     // the event name every payload comes under
  std::string progress;  // the payload's record
};

// A model archive as the catalog publishes it: one ZIP holding the model's description.
std::string one_file_zip(const fs::path& where) {
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const char kModel[] = R"({"family": "rf-detr"})";
  // The length leaves out the closing zero of the literal, and the last 0 tells libzip not to free
  // the buffer. libzip reads the source only when the archive is closed, so the text must live
  // until then.
  zip_file_add(z, "model.json", zip_source_buffer(z, kModel, sizeof kModel - 1, 0), 0);
  // Closing is what writes the archive to disk; reading the file back has to come after it.
  zip_close(z);
  return zorq::test::read_file(where);
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  zorq::test::write_file(path, text);
}

class ProgressRecords : public ::testing::Test {
 protected:
  test::CommandFixture f;
  Collected sink;
  // Members are initialised in the order they are declared: this needs `f`, and `project_file`
  // needs this, so the three cannot be reordered.
  fs::path project = f.dir / "proj";
  std::string project_file = (project / "line.zorq").string();

  ProgressRecords() {
    anomaly::test::backbone_folder(f.dir.path(), "models/anomaly-resnet18");
    put(project_file, "{}");
  }
  // Good parts whose shade varies a little, as under a real camera.
  void parts(const fs::path& folder, size_t n, uint8_t r, uint8_t g, uint8_t b, uint64_t seed = 100) {
    for (size_t i = 0; i < n; ++i) {
      // The shade runs from -3 to 3 and repeats after seven pictures: a base of 128 gives 125 to
      // 131, and p7 has the shade of p0 but another seed. The cast to int comes before the
      // subtraction, since size_t would wrap below zero. Bases must stay within 3 to 252, or a
      // channel wraps.
      const int d = int(i % 7) - 3;
      write_png(folder / fmt::format("p{}.png", i), part_picture(uint8_t(r + d), uint8_t(g + d), uint8_t(b + d), seed + i));
    }
  }
  // The installation's resources with a copy of the shipped training tools.
  void install_tools() {
    const fs::path res = f.dir / "install";
    // A second call in the same test finds the folder and changes nothing.
    if (fs::exists(res)) return;
    fs::create_directories(res / "models");
    // The copy creates `training` itself but not its parents, so the folders above it are made
    // first. Working on a copy lets a test replace a tool without touching the source tree.
    fs::copy(fs::path(ZORQ_SOURCE_DIR) / "resources/training", res / "training", fs::copy_options::recursive);
    f.state.set_models_dir(res / "models");
  }
  // Runs the job through the dispatcher; returns the reply after checking it and every payload.
  Json run(const Job& job) {
    SCOPED_TRACE(job.command);
    // Drops whatever an earlier direct dispatch left in the sink, so that only this job's events
    // are judged.
    sink.take();
    const Reply r = test::dispatch(f.table, CommandContext{f.state, sink}, job.command, job.args);
    // ASSERT macros need a void function, so a refusal is recorded as a failure and a null value
    // returned; the test goes on, and `seen` gets no entry for this job.
    if (!r.ok) {
      ADD_FAILURE() << job.command << " was refused: " << r.json;
      return nullptr;
    }
    const Json value = r.value();
    // The reply is parsed and written again; any difference in spacing or number format shows up
    // as different text, even where the values are equal.
    EXPECT_EQ(r.json, dump_json(value)) << "not compact or not in the written form";
    test::ShapeChecker checker;
    if (job.reply == "text") EXPECT_TRUE(value.is_string()) << r.json;
    else
      for (const auto& p : checker.check(value, job.reply)) ADD_FAILURE() << p << "\n  in " << r.json.substr(0, 2000);
    // Taken once dispatch has returned, so a payload sent later than the reply would not be
    // counted.
    const auto events = sink.take();
    EXPECT_FALSE(events.empty()) << "no progress was sent";
    for (const auto& e : events) {
      EXPECT_EQ(e.name, job.event) << dump_json(e.payload);
      for (const auto& p : checker.check_progress(e.payload, job.progress)) ADD_FAILURE() << p;
    }
    seen.push_back(events);
    return value;
  }
  // One entry for each job that was not refused, in the order they ran, kept even when its checks
  // failed.
  std::vector<std::vector<test::RecordingSink::Event>> seen;
};

TEST_F(ProgressRecords, AnomalyTrainingsAndTheHeatmapCheck) {
  // A reviewed dataset of good parts with one marked NG.
  const fs::path set = project / "set";
  datasets::make_test_dataset(set);
  for (uint64_t i = 0; i < 8; ++i) {
    datasets::dataset::Record r = datasets::test_record("");
    // The last of the eight pictures is the one the training has to leave out, which gives the
    // skipped_ng of 1 expected below.
    if (i == 7) r.verdict = "ng";
    const Frame pic = part_picture(128, 128, 128, 100 + i);
    datasets::test::add_test_picture(set, fmt::format("p{}", i), imaging::RgbImage{pic.to_rgb8_bytes(), pic.width, pic.height}, r);
  }
  parts(project / "pics" / "good", 8, 128, 128, 128);
  parts(project / "products" / "bottle" / "good", 6, 128, 128, 128);
  parts(project / "products" / "cable" / "good", 6, 200, 60, 40, 400);
  // A public layout with masks for the heat-map check, and a product left out of it.
  parts(project / "mv" / "cable" / "train" / "good", 2, 200, 60, 40, 10);
  parts(project / "mv" / "cable" / "test" / "good", 2, 200, 60, 40, 20);
  const fs::path bottle = project / "mv" / "bottle";
  parts(bottle / "train" / "good", 3, 128, 128, 128, 10);
  parts(bottle / "test" / "good", 3, 128, 128, 128, 20);
  for (uint32_t i = 0; i < 2; ++i) {
    // The defect is placed at x = 16 * i, y = 32, the same corner the mask below starts from. The
    // names pair up too: 000.png goes with 000_mask.png.
    write_png(bottle / "test" / "blot" / fmt::format("00{}.png", i), part_picture(128, 128, 128, 30 + i, true, 16 * i, 32));
    std::vector<uint8_t> px(64 * 64 * 3, 0);
    // Paints a white 16 by 16 square on black: rows 32 to 47, and columns 0 to 15 for the first
    // picture or 16 to 31 for the second. With three bytes a pixel, x = 16, y = 32 starts at (32 *
    // 64 + 16) * 3 = 6192.
    for (uint32_t y = 32; y < 48; ++y)
      for (uint32_t x = 16 * i; x < 16 * i + 16; ++x)
        for (size_t c = 0; c < 3; ++c) px[(size_t(y) * 64 + x) * 3 + c] = 255;
    write_png(bottle / "ground_truth" / "blot" / fmt::format("00{}_mask.png", i),
              Frame::make("mask", 0, 64, 64, 64 * 3, PixelFormat::Rgb8, own_pixels(std::move(px))));
  }

  const Json one = run({"train_anomaly", {{"datasetDir", set.string()}, {"out", "models/one"}, {"projectPath", project_file}},
                        "AnomalyReply", "zorq://train", "AnomalyProgress"});
  EXPECT_EQ(one["skipped_ng"], 1);
  run({"train_anomaly_folder",
       {{"folder", "pics"}, {"folders", {"good"}}, {"perProduct", false}, {"out", "models/folder"}, {"projectPath", project_file}},
       "AnomalyFolderResult", "zorq://train", "ProductProgress"});
  // Without perProduct the whole folder counts as a single product, so every payload must say
  // product 0 of 1 with an empty name.
  for (const auto& e : seen.back())
    EXPECT_EQ(std::tuple(e.payload["product"], e.payload["products"], e.payload["name"]), std::tuple(Json(0), Json(1), Json("")));
  const Json set_reply = run({"train_anomaly_dataset",
                              {{"folder", "products"}, {"products", Json::array()}, {"out", "models/set"}, {"projectPath", project_file}},
                              "AnomalyFolderResult", "zorq://train", "ProductProgress"});
  EXPECT_EQ(set_reply["set"], true);
  std::vector<std::pair<uint64_t, std::string>> products;
  // Folds neighbouring payloads of the same product into one entry: 0, 0, 1, 1 becomes bottle,
  // cable. Going back to product 0 after 1 would add a third entry, so the comparison also proves
  // that the products do not interleave.
  for (const auto& e : seen.back())
    if (products.empty() || products.back().first != e.payload["product"].get<uint64_t>())
      products.emplace_back(e.payload["product"].get<uint64_t>(), e.payload["name"].get<std::string>());
  EXPECT_EQ(products, (std::vector<std::pair<uint64_t, std::string>>{{0, "bottle"}, {1, "cable"}}));
  // Uses the model that the train_anomaly_folder job wrote to models/folder, so it has to stay
  // after that job.
  run({"heatmap_check", {{"folder", "mv"}, {"model", "models/folder"}, {"products", {"bottle"}}, {"projectPath", project_file}},
       "HeatmapCheck", "zorq://heatmap", "HeatmapProgress"});
}

TEST_F(ProgressRecords, ClassifierAndPictureMap) {
  const fs::path pics = f.dir / "pics";
  classifier::test::write_class_folders(pics, classifier::test::three_classes(), 6);
  run({"train_classifier", {{"folder", pics.string()}, {"classes", Json::array()}, {"out", (f.dir / "m").string()}},
       "ClassifierReply", "zorq://train", "ClassifierProgress"});
  run({"embedding_map", {{"folder", pics.string()}, {"classes", Json::array()}}, "[MapPoint]", "zorq://map", "MapProgress"});
}

TEST_F(ProgressRecords, RecipesAndTheDetectorTraining) {
  ScopedEnv uv("ZORQ_UV", (fs::path(ZORQ_SOURCE_DIR) / "tests/training/fixtures/uv").string());
  ScopedEnv training_dir("ZORQ_TRAINING_DIR", std::nullopt);
  install_tools();
  const fs::path recipes = project / "recipes";
  put(recipes / "echo" / "recipe.json", R"({"name":"Echo","params":[],"produces":{"node":"ai.classify"}})");
  // The plain line is expected back as an "output" event, the JSON lines under their own event
  // names. The metric comes once without a step and once with one, so both forms meet the shape
  // check. The summary puts z before a, so sorted keys would be noticed.
  put(recipes / "echo" / "train.py", R"(import json
print("a plain line")
print(json.dumps({"event": "status", "message": "warming up"}))
print(json.dumps({"event": "progress", "done": 1, "total": 2, "label": "epoch"}))
print(json.dumps({"event": "metric", "name": "loss", "value": 0.5}))
print(json.dumps({"event": "metric", "name": "loss", "value": 0.25, "step": 2}))
print(json.dumps({"event": "done", "summary": {"z": 1, "a": 2}}))
)");
  put(recipes / "broken" / "recipe.json", "{");
  // The project's recipes and the built-in ones, with a folder that fails to read.
  test::ShapeChecker checker;
  // Dispatched directly because run() treats a command without progress events as a failure.
  const Reply listing = test::dispatch(f.table, CommandContext{f.state, sink}, "recipes_list", {{"projectPath", project_file}});
  ASSERT_TRUE(listing.ok) << listing.json;
  for (const auto& p : checker.check(listing.value(), "RecipeList")) ADD_FAILURE() << p << "\n  in " << listing.json;
  EXPECT_EQ(listing.value()["problems"].size(), 1u);
  f.ok("confirm_recipe_script", {{"id", "echo"}, {"projectPath", project_file}});
  const Json recipe = run({"run_recipe", {{"id", "echo"}, {"params", Json::object()}, {"out", "models/echo"}, {"projectPath", project_file}},
                           "RecipeReply", "zorq://recipe", "RecipeEvent"});
  // Compared as text, because the order of the keys is the point here.
  EXPECT_EQ(dump_json(recipe["summary"]), R"({"z":1,"a":2})") << "the recipe's own key order";
  std::set<std::string> kinds;
  for (const auto& e : seen.back()) kinds.insert(e.payload["event"].get<std::string>());
  // The script never prints "installing", so that event has to come from the job itself. The set
  // folds the two metric events into one.
  EXPECT_EQ(kinds, (std::set<std::string>{"installing", "output", "status", "progress", "metric", "done"}));

  put(recipes / "image-classifier" / "recipe.json",
      R"({"name":"Image classifier","params":[{"key":"list","label":"List","type":"text","default":""},
          {"key":"folder","label":"Folder","type":"text","default":""}],"produces":{"node":"ai.classify"}})");
  // Trains nothing: it reads the output folder from the JSON file named by its last argument,
  // writes a model description there and ends with a null summary, the counterpart to the filled
  // one above.
  put(recipes / "image-classifier" / "train.py", R"(import json, os, sys
s = json.load(open(sys.argv[-1]))
os.makedirs(s["out"], exist_ok=True)
json.dump({"family": "classifier", "kind": "network", "version": 1, "classes": ["bolt", "nut"],
           "validation": None}, open(os.path.join(s["out"], "model.json"), "w"))
print(json.dumps({"event": "done", "summary": None}))
)");
  // Empty files are enough, as the script never opens a picture; the folder names match the
  // classes it writes.
  for (const char* cls : {"bolt", "nut"})
    for (int i = 0; i < 2; ++i) put(project / "shelf" / cls / fmt::format("p{}.png", i), "");
  f.ok("confirm_recipe_script", {{"id", "image-classifier"}, {"projectPath", project_file}});
  run({"train_cnn_classifier",
       {{"folder", "shelf"}, {"classes", Json::array()}, {"settings", Json::object()}, {"out", "models/cnn"}, {"projectPath", project_file}},
       "CnnReply", "zorq://recipe", "RecipeEvent"});

  // The detector training with the stand-in training tool, an installed environment and a GPU.
  const training::TrainingEnv env = training::training_environment(f.dir / "install", f.dir.path());
  // Needs install_tools() to have run. Without overwrite_existing, the copy would fail on a tool
  // that is already there.
  fs::copy_file(fs::path(ZORQ_SOURCE_DIR) / "tests/training/fixtures/train_detector.py", env.tools / "train_detector.py",
                fs::copy_options::overwrite_existing);
  if (!training::training_env_ready(env)) {
    fs::create_directories(training::training_python(env).parent_path());
    // Looks at the link itself rather than its target, so a dangling link counts as present;
    // create_symlink would fail on it.
    if (!fs::exists(fs::symlink_status(training::training_python(env))))
      fs::create_symlink("/usr/bin/python3", training::training_python(env));
    zorq::test::write_file(env.data / "installed.lock", training::read_uv_lock(env));
  }
  put(f.dir / "bin" / "nvidia-smi", "#!/bin/sh\necho 'Stand-in RTX 4000, 8.9'\n");
  // A plainly written file has no execute permission, and without it the script could not be
  // started through PATH.
  fs::permissions(f.dir / "bin" / "nvidia-smi", fs::perms::owner_all);
  // The test's folder comes first, so its nvidia-smi wins over a real one, while the system
  // folders stay reachable for the shell and python3.
  ScopedEnv path("PATH", (f.dir / "bin").string() + ":/usr/bin:/bin");
  ScopedEnv mode("FAKE_DETECTOR", "done");
  const fs::path dataset = f.dir / "dets";
  datasets::make_test_dataset(dataset, {"dent"});
  for (uint32_t i = 0; i < 12; ++i) {
    datasets::dataset::Record r = datasets::test_record("");
    r.reviewed = true;
    // The label has to be the class the dataset was made with, "dent".
    r.boxes = {datasets::LabelBox{"dent", std::nullopt, std::nullopt, 10, 10, 40, 30}};
    datasets::test::add_test_picture(dataset, fmt::format("p{}", i), datasets::test::smooth_scene(i), r);
  }
  run({"train_detector", {{"datasetDir", dataset.string()}, {"out", "models/det"}, {"epochs", 2}, {"projectPath", project_file}},
       "DetectorReply", "zorq://train-detector", "DetectorProgress"});
}

TEST_F(ProgressRecords, ModelInstallsFromTheCatalogAndTheHub) {
  HttpsServer server;
  // This setting, the catalog address and the hub site are not held by the fixture, so they
  // outlast it; the end of the test sets them back, or later tests would look for a server that is
  // gone.
  models::set_trusted_ca_for_tests(server.ca_file());
  // A catalog with one model archive.
  const std::string zip = one_file_zip(f.dir / "made.zip");
  server.serve("/m/a.zip", {std::make_shared<const std::string>(zip)});
  models::Sha256 sha;
  // Hash and size are taken from the very bytes the server hands out, so the catalog entry matches
  // its download.
  sha.update(zip);
  server.serve_text("/m/catalog.json",
                    fmt::format(R"({{"version": 1, "base_url": "{}", "models": [{{"id": "a", "title": "A", "block": "ai.detect",
                      "description": "d", "license": "MIT", "version": "2", "file": "a.zip", "size": {}, "sha256": "{}"}}]}})",
                                server.url("/m/"), zip.size(), sha.hex()));
  models::set_catalog_address_for_tests(server.url("/m/catalog.json"));
  // A hub repository with one ONNX file.
  const std::string onnx = zorq::test::read_file(zorq::test::onnx_models() / "small.onnx");
  zorq::test::TempDir home;
  // An empty home and no token keep a sign-in of whoever runs the test out of the hub requests.
  ScopedEnv hf_home("HF_HOME", home.path().string());
  ScopedEnv token("HF_TOKEN", std::nullopt);
  models::set_hub_site({server.url("")});
  // Stands both in the repository's answer and in the download path served below; the two must
  // agree for the file to be found.
  const std::string rev = "fedcba9876543210fedcba9876543210fedcba98";
  server.serve_text("/api/models/o/net", Json{{"sha", rev},
                                              {"pipeline_tag", "image-classification"},
                                              {"siblings", {{{"rfilename", "model.onnx"}, {"size", onnx.size()}}}}}
                                             .dump());
  server.serve(fmt::format("/o/net/resolve/{}/model.onnx", rev), {std::make_shared<const std::string>(onnx)});

  run({"install_model", {{"id", "a"}}, "text", "zorq://model-install", "InstallProgress"});
  const Json model = f.ok("hub_look", {{"repo", "o/net"}});
  test::ShapeChecker checker;
  for (const auto& p : checker.check(model, "HubLook")) ADD_FAILURE() << p;
  const Json request = {{"id", "net"}, {"title", "Net"}, {"block", "ai.classify"}, {"classes", {"ok", "bad"}},
                        {"resolution", 16}, {"mean", {0.5, 0.5, 0.5}}, {"std", {0.5, 0.5, 0.5}}};
  // The import gets the looked-up model as hub_look returned it, less its signed_in field.
  Json sent = model;
  sent.erase("signed_in");
  run({"hub_import", {{"model", sent}, {"file", "model.onnx"}, {"request", request}}, "text", "zorq://model-install", "InstallProgress"});
  // Compares exact text, so key order counts as well; the id is the one chosen in the request,
  // "net", not the repository's "o/net".
  EXPECT_EQ(seen.back().back().payload.dump(), R"({"id":"net","stage":"done","done":1,"total":1})");

  models::set_hub_site({});
  models::set_catalog_address_for_tests(std::nullopt);
  models::set_trusted_ca_for_tests(std::nullopt);
}

}  // namespace
}  // namespace zorq::ipc
