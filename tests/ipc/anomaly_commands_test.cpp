/*
 * Drives the anomaly commands through the command table and checks their replies, progress events
 * and the files they leave behind. Tests lay pictures out in a project folder, run commands
 * through `call`, which adds the project path, and compare the reply texts word for word. A
 * command runs on the thread that calls it, so a test that must act during training starts the job
 * on a second thread and parks it inside the event sink. The shared state carries the busy flag
 * between such calls. The first test also loads the trained folder into a graph and has it judge
 * new pictures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "anomaly/anomaly_fixtures.h"
#include "anomaly/product_set.h"
#include "datasets/collect.h"
#include "fixture.h"
#include "imaging/augment.h"
#include "ipc/training_job.h"
#include "nodes/inspect_line_harness.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using anomaly::test::part_picture;
using anomaly::test::write_png;

// Records events like the editor's listener; the first event that `hold` picks waits there
// until the test releases it, so the test can act while a job is surely running.
class HoldingSink final : public EventSink {
 public:
  // By default no event is held. `emit` is noexcept, so a predicate that throws would end the
  // whole process; read payload keys with a default, as not every event need carry them. Set it
  // while no job is running.
  std::function<bool(const Json&)> hold = [](const Json&) { return false; };
  // The job's thread opens `reached` once it is parked, and the test opens `proceed` to let it go
  // on.
  zorq::test::Gate reached, proceed;

  // Runs on the job's own thread. The event is recorded first and the lock given up before the
  // wait, so the test can still call `events()` while the job is parked.
  void emit(std::string_view name, const Json& payload) noexcept override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    if (!held_ && hold(payload)) {
      held_ = true;
      reached.release();
      proceed.wait();
    }
  }
  // Returns a copy, so the caller can walk it while a job goes on adding events.
  std::vector<test::RecordingSink::Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<test::RecordingSink::Event> events_;
  // Never reset: one sink holds one event in its life, and later runs pass even where `hold` would
  // match again.
  bool held_ = false;
};

class AnomalyCommands : public ::testing::Test {
 protected:
  // Must stay the first member: `project` is built from `f.dir` and `project_file` from `project`,
  // in the order of declaration.
  test::CommandFixture f;
  fs::path project = f.dir / "project";
  std::string project_file = (project / "line.zorq").string();
  HoldingSink sink;

  void SetUp() override {
    fs::create_directories(project / "models");
    anomaly::test::backbone_folder(project / "models", "anomaly-resnet18");
  }
  // Good parts whose shade varies a little, as under a real camera; the held-out ones give
  // the border something to measure.
  void pictures(const fs::path& folder, size_t n, uint8_t r, uint8_t g, uint8_t b, uint64_t seed = 100) {
    // Picture i is drawn with `seed + i`, so 20 pictures from seed 100 use 100 to 119. Tests pick
    // other seeds for pictures that must differ from these.
    for (size_t i = 0; i < n; ++i) {
      // Runs from -3 to 3 and starts again: i = 0 gives -3, i = 6 gives 3, i = 7 gives -3. A base
      // of 128 thus spans 125 to 131. Keep each base colour between 3 and 252, or the cast to
      // uint8_t wraps round.
      const int d = int(i % 7) - 3;
      write_png(project / folder / ("p" + std::to_string(i) + ".png"),
                part_picture(uint8_t(r + d), uint8_t(g + d), uint8_t(b + d), seed + i));
    }
  }
  // Takes `args` by value, so the added path stays out of the caller's object. Each call gets its
  // own context over the same state and sink, which is how a call on one thread meets a job
  // running on another. The name must be in the table, since the lookup is dereferenced unchecked.
  Reply call(const std::string& name, Json args) {
    args["projectPath"] = project_file;
    CommandContext ctx{f.state, sink};
    return run_command(*f.table.find(name), args, ctx);
  }
  // `ticked` holds paths relative to `pics`, where an empty string means `pics` itself; `out` is
  // relative to the project.
  Json folder_args(std::vector<std::string> ticked, bool per_product, const std::string& out) {
    return {{"folder", "pics"}, {"folders", ticked}, {"perProduct", per_product}, {"out", out}};
  }
};

TEST_F(AnomalyCommands, FolderTrainingGivesAModelTheAnomalyBlockJudgesBy) {
  pictures("pics/good", 20, 128, 128, 128);
  // These three are there for the scan alone; training below ticks just `good`.
  for (size_t i = 0; i < 3; ++i)
    write_png(project / "pics" / "Defects" / ("d" + std::to_string(i) + ".png"),
              part_picture(128, 128, 128, 300 + i, true, 16u * uint32_t(i), 8));
  // The padded name must still find the folder. Paths in the reply are relative to the scanned
  // folder.
  const Reply scan = call("anomaly_scan_folder", {{"folder", " pics "}});
  ASSERT_TRUE(scan.ok) << scan.json;
  EXPECT_EQ(scan.value(), Json::parse(R"([{"path":"Defects","pictures":3,"looks_bad":true},
                                          {"path":"good","pictures":20,"looks_bad":false}])"));

  // A stop while the features are computed: refused, the job released, nothing written.
  sink.hold = [](const Json& p) { return p.value("stage", "") == "features" && p.value("done", 0) == 2; };
  // Written by the job's thread, so it may be read only after `join`.
  Reply stopped;
  std::thread job([&] { stopped = call("train_anomaly_folder", folder_args({"good"}, false, " model ")); });
  // Without this wait the job might not have taken its slot yet, and the busy checks below would
  // race it.
  ASSERT_TRUE(sink.reached.wait());
  // Training and the heatmap check are turned away by the same running job, each with its own
  // text.
  EXPECT_EQ(call("train_anomaly_folder", folder_args({"good"}, false, "other")).value(), std::string(kBusyTrainer));
  EXPECT_EQ(call("heatmap_check", {{"folder", "pics"}, {"model", "model"}, {"products", Json::array()}}).value(),
            std::string(kBusyAnalysis));
  // A bad augmentation text is refused by its parser before the job is even asked for.
  Json bad_augment = folder_args({"good"}, false, "other");
  bad_augment["augment"] = "wobble=3";
  // The expected text is taken from the parser itself, so its wording can change without touching
  // this test.
  std::string parser_text;
  try {
    imaging::parse_augment_spec("wobble=3");
  } catch (const std::exception& e) {
    parser_text = e.what();
  }
  // Getting the parser's text here, and not the busy one, shows which check comes first, as the
  // job is still parked.
  EXPECT_EQ(call("train_anomaly_folder", bad_augment).value(), parser_text);
  EXPECT_TRUE(f.state.busy) << "the running job keeps its slot";
  // Ask for the stop before opening the gate: the other way round, the job could run to its end
  // first.
  EXPECT_TRUE(call("stop_training", Json::object()).ok);
  sink.proceed.release();
  job.join();
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.value(), "training stopped");
  EXPECT_FALSE(f.state.busy);
  EXPECT_FALSE(fs::exists(project / "model"));

  // The stopped run's events are still in the sink; counting from here leaves them out.
  const size_t before = sink.events().size();
  // The sink has used up its one hold, so this run passes the second picture without waiting.
  const Reply trained = call("train_anomaly_folder", folder_args({"good"}, false, " model "));
  ASSERT_TRUE(trained.ok) << trained.json;
  const Json reply = trained.value();
  EXPECT_EQ(reply["set"], false);
  // The trimmed, project-relative name comes back here, the form the block's `model` parameter
  // takes below, while `dir` is the full path.
  EXPECT_EQ(reply["model_param"], "model");
  EXPECT_EQ(reply["dir"], (project / "model").string());
  // A single model is reported as one product with an empty name. Its 20 images are the good ones;
  // the three defects are not counted.
  ASSERT_EQ(reply["products"].size(), 1u);
  EXPECT_EQ(reply["products"][0]["name"], "");
  EXPECT_EQ(reply["products"][0]["images"], 20);

  std::vector<std::string> stages;
  const auto events = sink.events();
  for (size_t i = before; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e.name, "zorq://train");
    EXPECT_EQ(e.payload["product"], 0);
    EXPECT_EQ(e.payload["products"], 1);
    EXPECT_EQ(e.payload["name"], "");
    const std::string stage = e.payload["stage"];
    // Repeats in a row count once, but a stage that came back later would be added again, so the
    // comparison below also proves the order.
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"loading", "features", "calibrating", "saving"}));

  // The trained folder in a graph: defects fail, good parts pass.
  const fs::path check = project / "check";
  // Seeds from 700 and 800 keep these pictures apart from the training ones, which used 100 to
  // 119.
  for (uint64_t i = 0; i < 3; ++i) {
    write_png(check / ("good_" + std::to_string(i) + ".png"), part_picture(128, 128, 128, 700 + i));
    write_png(check / ("bad_" + std::to_string(i) + ".png"), part_picture(128, 128, 128, 800 + i, true, 24, 16u * uint32_t(i)));
  }
  nodes::line_test::World w;
  w.node("pics", "source.folder", {{"folder", check.string()}})
      .node("anomaly", "ai.anomaly", {{"model", "model"}, {"device", "cpu"}})
      .collect_node("events")
      .edge("pics", "frames", "anomaly", "frames")
      .edge("anomaly", "events", "events", "in");
  runtime::RunOptions options = runtime::RunOptions::make();
  // The block names its model by the relative path `model`, which needs the project folder to be
  // found.
  options.project = project;
  w.start(options);
  // The collected events are complete only once the run has stopped.
  ASSERT_TRUE(w.events().wait_stopped());
  ASSERT_FALSE(w.events().stopped()->error) << *w.events().stopped()->error;
  std::map<std::string, double> scores;
  for (const SharedEvent& e : w.collected().all<SharedEvent>("events"))
    scores[e->data["part"].get<std::string>()] = e->data["score"].get<double>();
  // Keyed by part name, so six entries mean that every picture was judged and none shared a name.
  ASSERT_EQ(scores.size(), 6u);
  // The file name tells which side of 0.5 is expected; a score of exactly 0.5 fails for either
  // kind.
  for (const auto& [part, score] : scores) {
    if (part.starts_with("good"))
      EXPECT_LT(score, 0.5) << part;
    else
      EXPECT_GT(score, 0.5) << part;
  }
}

TEST_F(AnomalyCommands, ACollectedDatasetReadsAsItsPicturesWithoutTheThumbnails) {
  datasets::DatasetWriter writer = datasets::open_or_create_dataset(project / "collected");
  for (uint64_t i = 0; i < 4; ++i) datasets::add_dataset_picture(writer, part_picture(128, 128, 128, i), {}, "collect", "every", false, 90);
  // Proves that the thumbnails exist; otherwise a count of 4 below would say nothing about leaving
  // them out.
  ASSERT_EQ(std::distance(fs::directory_iterator(project / "collected" / "thumbs"), fs::directory_iterator()), 4);
  EXPECT_EQ(call("anomaly_scan_folder", {{"folder", "collected"}}).value(),
            Json::parse(R"([{"path":"images","pictures":4,"looks_bad":false}])"));
  const Json summary = call("dataset_summary", {{"folder", "collected"}}).value();
  EXPECT_EQ(summary["pictures"], 4);
  ASSERT_EQ(summary["products"].size(), 1u);
  EXPECT_EQ(summary["products"][0]["name"], "");
  // A folder of that name elsewhere is pictures like any other.
  pictures("pics/thumbs", 2, 128, 128, 128);
  EXPECT_EQ(call("anomaly_scan_folder", {{"folder", "pics"}}).value(),
            Json::parse(R"([{"path":"thumbs","pictures":2,"looks_bad":false}])"));
}

TEST_F(AnomalyCommands, OutputFolderHoldingOtherFilesIsRefusedBeforeAnyWork) {
  pictures("pics/good", 5, 128, 128, 128);
  fs::create_directories(project / "notes");
  zorq::test::write_file(project / "notes" / "todo.txt", "keep me");
  const Reply r = call("train_anomaly_folder", folder_args({"good"}, false, "notes"));
  EXPECT_EQ(r.value(), display_path(project / "notes") + " already has other files in it; choose an empty or new folder");
  EXPECT_TRUE(sink.events().empty()) << "no progress: nothing was started";
  // Blanks trim to an empty name, which is refused as no choice at all.
  EXPECT_EQ(call("train_anomaly_folder", folder_args({"good"}, false, "  ")).value(), "choose a folder for the model");
  // The product list is empty too, yet the complaint is about the folder, so that check comes
  // first.
  EXPECT_EQ(call("anomaly_combine", {{"out", "notes"}, {"products", Json::array()}}).value(),
            display_path(project / "notes") + " already has other files in it; choose an empty or new folder");
  EXPECT_FALSE(f.state.busy);
}

TEST_F(AnomalyCommands, PerProductTrainingWritesASetThatCombinesAndTakesBorders) {
  pictures("pics/bottle/good", 6, 128, 128, 128);
  pictures("pics/cable/good", 6, 200, 60, 40, 400);
  // The first part of a ticked path names the product, so both paths count as bottle.
  // `bottle/more` was never created, and the refusal still speaks of products.
  EXPECT_EQ(call("train_anomaly_folder", folder_args({"bottle/good", "bottle/more"}, true, "set")).value(),
            "only one product (bottle) is ticked: train it as a single model, or tick folders of other products too");
  EXPECT_EQ(call("train_anomaly_folder", folder_args({"", "cable/good"}, true, "set")).value(),
            "pictures directly in " + display_path(project / "pics") +
                " belong to no product: put each product's pictures in its own subfolder");

  const Reply r = call("train_anomaly_folder", folder_args({"bottle/good", "cable/good"}, true, "set"));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value()["set"], true);
  ASSERT_EQ(r.value()["products"].size(), 2u);
  EXPECT_EQ(r.value()["products"][1]["name"], "cable");
  // Each product gets a model folder of its own, and its recorded dataset stops at the product:
  // `pics/bottle`, not the ticked `bottle/good`.
  for (const char* p : {"bottle", "cable"}) {
    EXPECT_TRUE(fs::is_regular_file(project / "set" / p / "model.json")) << p;
    EXPECT_EQ(anomaly::load_anomaly_model(project / "set" / p).info.trained_on.dataset,
              display_path(project / "pics") + "/" + p);
  }
  const anomaly::SetFile set = anomaly::parse_set_file(zorq::test::read_file(project / "set" / "products.json"));
  ASSERT_EQ(set.products.size(), 2u);
  // Model paths in the set file are relative to the set's folder.
  EXPECT_EQ(set.products[0].model, "bottle");
  EXPECT_EQ(set.products[1].model, "cable");
  // Looks for at least one event with index 1 of 2. The index is tested first, with a default, so
  // the other keys are read only for events of the second product.
  bool second_product_reported = false;
  for (const auto& e : sink.events())
    second_product_reported |= e.payload.value("product", 0) == 1 && e.payload["products"] == 2 && e.payload["name"] == "cable";
  EXPECT_TRUE(second_product_reported);

  // A set written into one of its own products' folders would delete that product's model.
  const Json pairs = Json::parse(R"([["bottle", "set/bottle"], ["cable", "set/cable"]])");
  const Reply into_product = call("anomaly_combine", {{"out", "set/bottle"}, {"products", pairs}});
  EXPECT_FALSE(into_product.ok);
  EXPECT_EQ(into_product.value(), display_path(project / "set/bottle") +
                                      " holds the model of product bottle: choose another folder for the product set");
  EXPECT_TRUE(fs::is_regular_file(project / "set" / "bottle" / "model.json"));
  EXPECT_FALSE(fs::exists(project / "set" / "bottle" / "products.json"));

  // The target already holds the set file and both models, and is accepted because these belong to
  // the set being written.
  const Reply combined = call("anomaly_combine", {{"out", " set "}, {"products", pairs}});
  ASSERT_TRUE(combined.ok) << combined.json;
  EXPECT_EQ(combined.value(), "set");
  EXPECT_EQ(anomaly::read_product_set(project / "set").size(), 2u);

  const Reply borders = call("set_product_borders", {{"model", "set"}, {"borders", Json::parse(R"([["bottle", 0.25], ["cable", 0.5]])")}});
  ASSERT_TRUE(borders.ok) << borders.json;
  // The reply is no echo of the request: bottle, sent with 0.25, is listed and cable, sent with
  // 0.5, is not.
  EXPECT_EQ(borders.value(), Json::parse(R"(["bottle"])"));
  EXPECT_EQ(call("set_product_borders", {{"model", "set"}, {"borders", Json::parse(R"([["bottle"]])")}}).ok, false);

  // Models trained apart join a new set folder as copies, so the set holds all it reads.
  const Reply fresh = call("anomaly_combine", {{"out", "models/my-products"}, {"products", pairs}});
  ASSERT_TRUE(fresh.ok) << fresh.json;
  for (const char* p : {"bottle", "cable"}) EXPECT_TRUE(fs::is_regular_file(project / "models/my-products" / p / "model.json")) << p;
  EXPECT_EQ(anomaly::read_product_set(project / "models/my-products").size(), 2u);
  // A folder that holds only the products, copied there by hand, takes the set.
  fs::create_directories(project / "by-hand");
  for (const char* p : {"bottle", "cable"}) fs::copy(project / "set" / p, project / "by-hand" / p, fs::copy_options::recursive);
  // Here each model already lies where the set wants it, so source and destination are the same
  // folder.
  const Reply by_hand = call("anomaly_combine", {{"out", "by-hand"},
                                                 {"products", Json::parse(R"([["bottle", "by-hand/bottle"], ["cable", "by-hand/cable"]])")}});
  ASSERT_TRUE(by_hand.ok) << by_hand.json;
  EXPECT_EQ(anomaly::parse_set_file(zorq::test::read_file(project / "by-hand" / "products.json")).products[1].model, "cable");
}

}  // namespace
}  // namespace zorq::ipc
