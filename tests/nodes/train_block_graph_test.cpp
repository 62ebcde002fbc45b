// Train Model in real graphs: picture folders in, the built-in pixel forest trained, its model
// handed to a Pixel Classifier; stops while collecting and while training; the application's
// one-training-at-a-time slot.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "classifiers/forest.h"
#include "core/json.h"
#include "imaging/preview.h"
#include "inspect_line_harness.h"
#include "media/picture_writer.h"
#include "one_block.h"
#include "support/test_util.h"
#include "training/training_slot.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
namespace fs = std::filesystem;

constexpr uint32_t kW = 40, kH = 32;

// A dark textured scene with one bright square at (x, y), and its painted mask.
struct Scene {
  std::vector<uint8_t> rgb, mask;
  Scene(uint32_t sx, uint32_t sy, uint32_t side = 10) : rgb(size_t(kW) * kH * 3), mask(size_t(kW) * kH * 3) {
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const bool in = x >= sx && x < sx + side && y >= sy && y < sy + side;
        const size_t i = size_t(y) * kW + x;
        const auto texture = uint8_t((x * 7 + y * 13) % 17);
        rgb[3 * i] = uint8_t((in ? 190 : 40) + texture);
        rgb[3 * i + 1] = uint8_t((in ? 170 : 60) + texture);
        rgb[3 * i + 2] = uint8_t((in ? 60 : 90) + texture);
        mask[3 * i] = mask[3 * i + 1] = mask[3 * i + 2] = in ? 255 : 0;
      }
  }
  Frame frame(uint64_t seq) const {
    std::vector<uint8_t> px = rgb;
    return Frame::make("cam", seq, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
  }
};

// "test.gate": records what reaches "in"; at the first packet `trip` accepts it stops taking
// packets, so the sender is held once the queue is full, and reports it to the test.
struct Gate {
  std::function<bool(const Packet&)> trip;
  std::mutex mutex;
  std::condition_variable changed;
  bool tripped = false;

  bool wait_tripped() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, zorq::test::kRunDeadline, [&] { return tripped; });
  }
};

class GateNode final : public runtime::Node {
 public:
  explicit GateNode(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void run(NodeContext& ctx) override {
    auto in = ctx.input("in");
    while (auto p = in->recv()) {
      if (!gate_->trip || !gate_->trip(*p)) continue;
      {
        std::lock_guard lock(gate_->mutex);
        gate_->tripped = true;
      }
      gate_->changed.notify_all();
      eventually([&] { return ctx.stopped(); });
      return;
    }
  }

 private:
  std::shared_ptr<Gate> gate_;
};

runtime::NodeKind gate_kind(std::shared_ptr<Gate> gate) {
  return runtime::NodeKind::make(
      NodeSpec::make("test.gate", NodeCategory::Output, "Gate", "").input(PortSpec::required("in", PortKind::Any)),
      [gate](runtime::BuildContext&) { return std::make_unique<GateNode>(gate); });
}

// A training event of the given kind (and progress label, when given).
std::function<bool(const Packet&)> event_is(std::string kind, std::string label = "") {
  return [kind = std::move(kind), label = std::move(label)](const Packet& p) {
    const auto* e = std::get_if<SharedEvent>(&p);
    if (!e || (*e)->kind != kind) return false;
    return label.empty() || (*e)->data.value("label", "") == label;
  };
}

// Uses `flag` as the application's training slot for the scope.
struct SlotFor {
  explicit SlotFor(std::atomic<bool>& flag) { training::set_training_slot(&flag); }
  ~SlotFor() { training::set_training_slot(nullptr); }
};

class TrainBlockGraph : public ::testing::Test {
 protected:
  TrainBlockGraph() {
    fs::create_directories(images());
    fs::create_directories(targets());
    options.project = dir / "project";
    fs::create_directories(options.project);
    const fs::path tools = fs::path(ZORQ_SOURCE_DIR) / "resources/training";
    options.training = runtime::TrainingSetup{{tools, "/no/such/uv", dir / "training-data"}, {{tools / "recipes", "built-in"}}};
  }

  fs::path images() const { return dir / "pictures"; }
  fs::path targets() const { return dir / "masks"; }
  fs::path model() const { return dir / "project" / "models" / "forest"; }

  // Pairs 1..n named by number, the square moving from picture to picture.
  void write_pairs(int n) {
    for (int k = 1; k <= n; ++k) {
      const Scene s(uint32_t(3 + 3 * k % 25), uint32_t(2 + 5 * k % 18));
      const std::string name = std::to_string(k) + ".png";
      media::save_picture(images() / name, imaging::RgbImage{s.rgb, kW, kH});
      media::save_picture(targets() / name, imaging::RgbImage{s.mask, kW, kH});
    }
  }

  Json train_params(int trees) const {
    const Json settings{{"scales", "1"}, {"samples", 150}, {"trees", trees}, {"depth", 8}};
    return Json{{"recipe", "pixel-forest"}, {"settings", dump_json(settings)}, {"out", "models/forest"}};
  }

  // Two picture folders feeding a Train Model block "train"; its events go to `events_to`.
  void folders_to_train(World& w, int trees, const std::string& events_to) {
    w.node("imgs", "source.folder", Json{{"folder", images().string()}})
        .node("tgts", "source.folder", Json{{"folder", targets().string()}})
        .node("train", "ai.train", train_params(trees));
    w.edge("imgs", "frames", "train", "images").edge("tgts", "frames", "train", "targets");
    w.edge("train", "events", events_to, "in");
  }

  // The model folder's files and their bytes.
  std::map<std::string, std::string> model_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(model())) out[e.path().filename().string()] = zorq::test::read_file(e.path());
    return out;
  }

  // Only the model folder itself: no ".partial" or ".old" left beside it.
  std::vector<std::string> beside_model() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(model().parent_path())) out.push_back(e.path().filename().string());
    return out;
  }

  // A first, complete training of `trees` trees into the model folder.
  void train_once(int trees) {
    World w;
    folders_to_train(w, trees, "ev");
    w.collect_node("ev");
    w.start(options);
    ASSERT_EQ(run_error(w), "");
    ASSERT_EQ(classifiers::load_pixel_forest(model()).trees.size(), size_t(trees));
  }

  zorq::test::TempDir dir;
  runtime::RunOptions options = runtime::RunOptions::make();
};

TEST_F(TrainBlockGraph, FoldersTrainAForestThatThePixelClassifierRuns) {
  write_pairs(6);
  World w;
  folders_to_train(w, 12, "ev");
  w.collect_node("ev");
  w.feed_node("cam").node("pc", "ai.pixel_classify", Json::object()).collect_node("out").collect_node("out_mask");
  w.edge("train", "model", "pc", "model").edge("cam", "frames", "pc", "frames");
  w.edge("pc", "frames", "out", "in").edge("pc", "mask", "out_mask", "in");
  w.start(options);

  // A scene the training never saw: the square somewhere new.
  const uint32_t sx = 17, sy = 13, side = 11;
  w.feed("cam").frame(Scene(sx, sy, side).frame(1));
  ASSERT_TRUE(w.collected().wait_count("out_mask", 1));
  const Frame mask = w.collected().all<Frame>("out_mask").at(0);
  ASSERT_EQ(mask.width, kW);
  ASSERT_EQ(mask.height, kH);
  const std::vector<uint8_t> marked = white_of(mask);
  size_t inside = 0, inside_marked = 0, outside = 0, outside_marked = 0;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const bool core = x >= sx + 2 && x + 2 < sx + side && y >= sy + 2 && y + 2 < sy + side;
      const bool far = x + 3 < sx || x >= sx + side + 3 || y + 3 < sy || y >= sy + side + 3;
      const uint8_t m = marked[size_t(y) * kW + x];
      if (core) ++inside, inside_marked += m;
      if (far) ++outside, outside_marked += m;
    }
  EXPECT_EQ(inside_marked, inside);
  EXPECT_EQ(outside_marked, 0u);
  EXPECT_EQ(run_error(w), "");

  // Six pairs collected under their file names, trained, and the model sent on.
  EXPECT_EQ(classifiers::load_pixel_forest(model()).trees.size(), 12u);
  EXPECT_TRUE(fs::is_regular_file(model() / "zorq-run.json"));
  EXPECT_EQ(beside_model(), std::vector<std::string>{"forest"});
  std::vector<std::string> kinds;
  for (const auto& e : w.collected().all<SharedEvent>("ev")) kinds.push_back(e->kind);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "training_started");
  EXPECT_EQ(kinds.back(), "training_done");
  const auto events = w.collected().all<SharedEvent>("ev");
  EXPECT_EQ(events.front()->data["inputs"], (Json{"6 images", "6 targets"}));
  EXPECT_EQ(events.back()->data["stopped"], false);
  const auto lines = w.events().texts("train");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Trained in ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("saved in models/forest"), std::string::npos) << lines.back();
}

TEST_F(TrainBlockGraph, StoppingWhileCollectingEndsWithoutTrainingAndKeepsTheEarlierModel) {
  write_pairs(3);
  train_once(4);
  const auto earlier = model_files();

  World w;
  w.feed_node("imgs").feed_node("tgts").node("train", "ai.train", train_params(4)).collect_node("ev").collect_node("m");
  w.edge("imgs", "frames", "train", "images").edge("tgts", "frames", "train", "targets");
  w.edge("train", "events", "ev", "in").edge("train", "model", "m", "in");
  w.start(options);
  for (uint64_t k = 1; k <= 2; ++k) {
    const Scene s(4, 4);
    w.feed("imgs").frame(s.frame(k));
    w.feed("tgts").frame(Frame::make("cam", k, kW, kH, size_t(kW) * 3, PixelFormat::Rgb8, own_pixels(std::vector<uint8_t>(s.mask))));
  }
  // The feeds stay open, like a camera's.
  ASSERT_TRUE(w.events().wait_for([](const RuntimeEvent& e) {
    const auto* l = e.as<RuntimeEvent::Log>();
    return l && l->node == "train" && l->message == "Collecting \u00b7 images 2 \u00b7 targets 2";
  }));
  w.stop();
  ASSERT_TRUE(w.events().wait_stopped());
  EXPECT_FALSE(w.events().stopped()->error);
  EXPECT_TRUE(w.collected().of("ev").empty());
  EXPECT_TRUE(w.collected().of("m").empty());
  EXPECT_EQ(model_files(), earlier);
  EXPECT_EQ(beside_model(), std::vector<std::string>{"forest"});
}

// The trainer is held on its full events queue at the gate's event, then the run is stopped.
TEST_F(TrainBlockGraph, StoppingWhileTraining) {
  write_pairs(8);
  train_once(4);
  const auto earlier = model_files();
  struct Case {
    const char* name;
    const char* label;  // the progress the stop follows
    bool replaced;      // the model so far took the earlier one's place
    const char* status;  // the block's last status line begins so
  };
  // While the pictures' features are computed there is no model yet; once trees grow, the
  // trees so far are the model. Either way the run ends without an error: a stop is no failure.
  const Case cases[] = {
      {"gathering", "images", false, "Stopped before training began; the model folder is as it was"},
      {"growing trees", "trees", true, "Stopped; kept the model so far in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    gate->trip = event_is("training_progress", c.label);
    World w;
    w.add_kind(gate_kind(gate));
    folders_to_train(w, 200, "gate");
    w.node("gate", "test.gate");
    w.start(options);
    ASSERT_TRUE(gate->wait_tripped());
    w.stop();
    ASSERT_TRUE(w.events().wait_stopped());
    const auto stopped = w.events().stopped();
    EXPECT_EQ(stopped->error.value_or(""), "");
    EXPECT_EQ(beside_model(), std::vector<std::string>{"forest"});
    const auto lines = w.events().texts("train");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(c.status, 0), 0u) << lines.back();
    if (!c.replaced) {
      EXPECT_EQ(model_files(), earlier);
      continue;
    }
    const size_t trees = classifiers::load_pixel_forest(model()).trees.size();
    EXPECT_GE(trees, 1u);
    EXPECT_LT(trees, 200u);
    const Json run = Json::parse(zorq::test::read_file(model() / "zorq-run.json"));
    EXPECT_EQ(run["stopped"], true);
  }
}

TEST_F(TrainBlockGraph, HoldsTheOneTrainingSlotWhileItTrains) {
  write_pairs(8);
  std::atomic<bool> busy{false};
  SlotFor slot(busy);
  {
    auto gate = std::make_shared<Gate>();
    gate->trip = event_is("training_progress");
    World w;
    w.add_kind(gate_kind(gate));
    folders_to_train(w, 4, "gate");
    w.node("gate", "test.gate");
    w.start(options);
    ASSERT_TRUE(gate->wait_tripped());
    // A training command asking for the slot now is refused.
    EXPECT_TRUE(training::training_slot()->exchange(true));
    w.stop();
    ASSERT_TRUE(w.events().wait_stopped());
    EXPECT_FALSE(busy.load());
  }
  // Another training holds it: the block refuses once its pictures are in, writes no model
  // and leaves the other's slot alone.
  busy = true;
  World w;
  folders_to_train(w, 4, "ev");
  w.collect_node("ev");
  w.start(options);
  EXPECT_EQ(run_error(w), "train: a model is already being trained");
  EXPECT_TRUE(busy.load());
  EXPECT_TRUE(w.collected().of("ev").empty());
  EXPECT_FALSE(fs::exists(model()));
}

}  // namespace
}  // namespace zorq::nodes
