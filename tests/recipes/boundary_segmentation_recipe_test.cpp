// The built-in boundary-segmentation recipe: its script run by the system's Python exactly as
// the runner starts it, on generated picture/mask pairs; the model it writes run by a Segment
// block in a real graph, and a Train Model block with its default recipe feeding Segment.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "infer/model_meta.h"
#include "media/picture_writer.h"
#include "nodes/one_block.h"
#include "support/test_util.h"
#include "training/recipe_runner.h"
#include "training/recipes.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;
using nodes::line_test::OneBlock;
using nodes::line_test::run_error;
using nodes::line_test::white_of;
using nodes::line_test::World;

const fs::path kRecipe = fs::path(ZORQ_SOURCE_DIR) / "resources/training/recipes/boundary-segmentation";

// Bright discs on a dark textured ground, and the mask of the discs.
struct Scene {
  uint32_t width, height;
  std::vector<uint8_t> rgb, mask;

  // The same size and seed give the same scene, since the random numbers come from a small
  // generator whose unsigned state wraps at 32 bits. Its low 8 bits are dropped because the low
  // bits of such generators repeat quickly.
  Scene(uint32_t w, uint32_t h, uint32_t seed) : width(w), height(h), rgb(size_t(w) * h * 3), mask(size_t(w) * h * 3) {
    uint32_t state = seed * 2654435761u + 12345u;
    const auto next = [&](uint32_t below) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % below;
    };
    struct Disc {
      int x, y, r;
    };
    std::vector<Disc> discs;
    for (int i = 0; i < 2; ++i) {
      // The radius is 5 to 11 and the centre keeps that distance from the edges, so a disc lies
      // wholly inside. With w = 64 and r = 11, x runs from 11 to 52. Both sides must be larger
      // than 22, or the range passed to next could reach zero or wrap.
      const int r = 5 + int(next(7));
      discs.push_back({r + int(next(w - 2 * r)), r + int(next(h - 2 * r)), r});
    }
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        bool in = false;
        for (const Disc& d : discs) in |= (int(x) - d.x) * (int(x) - d.x) + (int(y) - d.y) * (int(y) - d.y) <= d.r * d.r;
        const size_t i = 3 * (size_t(y) * w + x);
        // One grain of 0 to 39 is shared by the three channels, so the texture changes brightness
        // more than colour. Red is 180 to 219 in a disc and 50 to 89 outside, so the sums stay
        // within a byte and the two ranges do not meet.
        const auto grain = uint8_t(next(40));
        rgb[i] = uint8_t((in ? 180 : 50) + grain);
        rgb[i + 1] = uint8_t((in ? 160 : 60) + grain);
        rgb[i + 2] = uint8_t((in ? 90 : 70) + grain / 2);
        mask[i] = mask[i + 1] = mask[i + 2] = in ? 255 : 0;
      }
  }

  Frame frame() const {
    // The pixels are copied because the frame takes ownership of its buffer, while the scene keeps
    // its own for later use.
    std::vector<uint8_t> px = rgb;
    return Frame::make("cam", 1, width, height, size_t(width) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
  }
};

// F1 of the white pixels of a mask against the scene's discs.
double disc_f1(const Scene& scene, const Frame& mask) {
  // There is one entry per pixel here but three equal bytes per pixel in scene.mask, hence the 3 *
  // i below. The mask must have the scene's size, which callers assert first.
  const std::vector<uint8_t> marked = white_of(mask);
  size_t both = 0, predicted = 0, truth = 0;
  for (size_t i = 0; i < marked.size(); ++i) {
    const bool t = scene.mask[3 * i] != 0;
    both += marked[i] && t;
    predicted += marked[i];
    truth += t;
  }
  EXPECT_GT(truth, 100u);
  // With 300 disc pixels, 280 marked and 250 in both, this gives 500 / 580, about 0.86. A mask
  // with nothing marked scores 0.
  return 2.0 * double(both) / double(predicted + truth);
}

// What one run left behind: result is set when the runner returned, error when it threw, and
// events holds what the sink received in either case.
struct Outcome {
  std::optional<ScriptOutcome> result;
  std::string error;
  std::vector<Event> events;

  // The pointers lead into events, so they hold as long as this Outcome lives and its events are
  // not changed.
  std::vector<const Event::Metric*> metrics(const std::string& name) const {
    std::vector<const Event::Metric*> out;
    for (const Event& e : events)
      if (const auto* m = e.as<Event::Metric>(); m && m->name == name) out.push_back(m);
    return out;
  }
};

class BoundarySegmentationRecipe : public ::testing::Test {
 protected:
  BoundarySegmentationRecipe() : recipe(read_recipe(kRecipe, "built-in")) {
    // The runner's interpreter is the training environment's; here it is the system's Python,
    // which has the same Debian packages.
    env.tools = fs::path(ZORQ_SOURCE_DIR) / "resources/training";
    env.data = dir / "training-data";
    fs::create_directories(env.data / "env" / "bin");
    // The link goes where training_python expects the interpreter, so its bin folder has to be
    // made first.
    fs::create_symlink(zorq::test::system_python(), training_python(env));
    fs::create_directories(pairs());
    fs::create_directories(dir / "work");
  }

  fs::path pairs() const { return dir / "pairs"; }
  fs::path out() const { return dir / "model.partial"; }

  // The number in the file names ties a picture to its mask and is also the scene's seed. Seeds
  // therefore run from 1 to n, well away from the 101 used for the picture the model is judged on.
  void write_pairs(int n, uint32_t side = 64) {
    for (int k = 1; k <= n; ++k) {
      const Scene s(side, side, uint32_t(k));
      media::save_picture(pairs() / ("image" + std::to_string(k) + ".png"), {s.rgb, side, side});
      media::save_picture(pairs() / ("mask" + std::to_string(k) + ".png"), {s.mask, side, side});
    }
  }

  // The script with the recipe's defaults under `given`; the cancel flag is raised at the first
  // event `stop_at` accepts.
  Outcome run(Json given, const RecipeInputs& inputs = {}, std::function<bool(const Event&)> stop_at = {}) {
    // given is taken by value, so the folder can be added without touching the caller's settings.
    given["folder"] = pairs().string();
    const Json settings = recipe_settings(recipe, given, dir.path());
    Outcome o;
    std::atomic<bool> cancel{false};
    const EventSink sink = [&](const Event& e) {
      o.events.push_back(e);
      // The flag is raised from inside the sink, while the runner is still at work and holds a
      // reference to it; this is how a test stops a script midway.
      if (stop_at && stop_at(e)) cancel = true;
    };
    // An existing folder is accepted here, so one test may call run several times.
    fs::create_directories(out());
    try {
      o.result = run_recipe_script(recipe, settings, inputs, out(), dir / "work", dir / "work" / "training.log", env,
                                   sink, cancel, std::chrono::seconds(120));
    } catch (const std::exception& e) {
      // The message is kept instead of letting the exception end the test, so that refusals can be
      // compared word for word.
      o.error = e.what();
    }
    return o;
  }

  // Declared first, so it is destroyed last, after the members that hold paths into it.
  zorq::test::TempDir dir;
  // The suite shares the machine with others.
  zorq::test::ScopedEnv threads{"OMP_NUM_THREADS", "2"};
  Recipe recipe;
  TrainingEnv env;
};

TEST_F(BoundarySegmentationRecipe, TrainsAModelThatTheSegmentBlockRuns) {
  ASSERT_TRUE(recipe.manifest.produces);
  EXPECT_EQ(recipe.manifest.produces->node, "ai.segment");
  write_pairs(30);
  // Two of the 30 pairs are held back for scoring, which leaves the 28 training images the summary
  // must report.
  const Outcome o = run(Json{{"validation", 2}, {"epochs", 2}, {"crops", 2}});
  ASSERT_TRUE(o.result) << o.error << "\n" << zorq::test::read_file(dir / "work" / "training.log");

  // Every line the script wrote was an event; the training is reported epoch by epoch.
  ASSERT_FALSE(o.events.empty());
  EXPECT_TRUE(o.events.front().as<Event::Status>());
  for (const Event& e : o.events) EXPECT_FALSE(e.as<Event::Output>() || e.as<Event::Error>()) << event_to_json(e);
  const auto losses = o.metrics("loss");
  const auto f1 = o.metrics("Held-back F1");
  ASSERT_EQ(losses.size(), 2u);
  ASSERT_EQ(f1.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(losses[i]->step, double(i + 1));
    EXPECT_EQ(f1[i]->step, double(i + 1));
  }
  std::vector<std::string> progress;
  for (const Event& e : o.events)
    if (e.as<Event::Progress>()) progress.push_back(event_to_json(e));
  EXPECT_EQ(progress, (std::vector<std::string>{R"({"event":"progress","done":1.0,"total":2.0,"label":"epochs"})",
                                                R"({"event":"progress","done":2.0,"total":2.0,"label":"epochs"})"}));
  EXPECT_TRUE(o.events.back().as<Event::Done>());
  EXPECT_EQ(o.result->metrics.at("loss").count, 2u);
  const Json& summary = o.result->summary;
  EXPECT_FALSE(o.result->stopped);
  EXPECT_EQ(summary["Training images"], 28);
  EXPECT_EQ(summary["Epochs"], 2);
  // The summary carries F1 to four decimals, so the last epoch's value is rounded the same way
  // before the comparison: 0.87654 becomes 0.8765.
  EXPECT_EQ(summary["F1"].get<double>(), std::round(*f1.back()->value * 10000) / 10000);

  const infer::ModelMeta meta = infer::load_model_meta(out());
  EXPECT_EQ(meta.family, "segmentation");
  EXPECT_EQ(meta.class_names, std::vector<std::string>{"boundary"});
  EXPECT_EQ(meta.channels, 1u);
  // The picture below is 75 by 53. These share no divisor above 1, so with a multiple of at least
  // 2 one side or both cannot fit it exactly.
  EXPECT_GT(meta.multiple, 1u);
  EXPECT_TRUE(meta.dynamic_batch());

  // A picture of a size the training never saw, not a multiple of the model's: the mask the
  // block draws covers the discs.
  const Scene held(75, 53, 101);
  OneBlock b("ai.segment", Json{{"model", out().string()}, {"device", "cpu"}}, {"mask"});
  b.one(held.frame());
  ASSERT_TRUE(b.w.collected().wait_count("out_mask", 1));
  const Frame mask = b.frames("out_mask").at(0);
  EXPECT_EQ(run_error(b.w), "");
  // These must stop the test on a mismatch, because disc_f1 walks the mask's pixels and uses their
  // index in the scene's mask.
  ASSERT_EQ(mask.width, held.width);
  ASSERT_EQ(mask.height, held.height);
  // Two discs cover at most 754 of the 3975 pixels, so a wholly white mask scores at most about
  // 0.32 and an empty one 0. Passing 0.7 takes a mask that follows the discs.
  EXPECT_GT(disc_f1(held, mask), 0.7);
}

// The folders a Train Model block hands over: pictures and masks under the same names.
TEST_F(BoundarySegmentationRecipe, AStopKeepsTheModelSoFar) {
  const fs::path images = dir / "inputs" / "images", targets = dir / "inputs" / "targets";
  fs::create_directories(images);
  fs::create_directories(targets);
  for (uint32_t k = 1; k <= 6; ++k) {
    const Scene s(48, 40, k);
    const std::string name = fmt::format("{:06}.png", k);
    media::save_picture(images / name, {s.rgb, s.width, s.height});
    media::save_picture(targets / name, {s.mask, s.width, s.height});
  }
  // run still names the pairs folder, but that is empty here, so the six training images counted
  // below have to come from the inputs. The first progress event raises the cancel flag, long
  // before 500 epochs are through.
  const Outcome o = run(Json{{"epochs", 500}, {"crops", 1}}, {{"images", images}, {"targets", targets}},
                        [](const Event& e) { return e.as<Event::Progress>(); });
  ASSERT_TRUE(o.result) << o.error;
  // A stop is not an error: the runner returns a result marked as stopped, with a summary of the
  // shorter training and a model that loads.
  EXPECT_TRUE(o.result->stopped);
  EXPECT_LT(o.result->summary["Epochs"].get<int>(), 500);
  EXPECT_EQ(o.result->summary["Training images"], 6);
  size_t stopping = 0;
  for (const Event& e : o.events) stopping += e.as<Event::Stopping>() != nullptr;
  EXPECT_EQ(stopping, 1u);
  EXPECT_EQ(infer::load_model_meta(out()).family, "segmentation");
  EXPECT_TRUE(fs::is_regular_file(out() / "model.onnx"));
}

TEST_F(BoundarySegmentationRecipe, RefusesPairsItCannotTrainOn) {
  write_pairs(3);
  // Writes a square mask of a single value, replacing the one write_pairs put under that name.
  const auto put_mask = [&](const std::string& name, uint32_t side, uint8_t value) {
    media::save_picture(pairs() / name, {std::vector<uint8_t>(size_t(side) * side * 3, value), side, side});
  };
  struct Case {
    const char* name;
    // Left empty where the three good pairs will do. Calling an empty std::function throws, so the
    // loop tests it first.
    std::function<void()> prepare;
    Json settings;
    RecipeInputs inputs;
    std::string error;
  };
  const std::string log = display_path(dir / "work" / "training.log");
  // The order matters, as the cases share one folder and changes stay. The first three need the
  // good masks; the fourth shrinks mask2.png to 8 by 8, and the fifth rewrites all three masks at
  // 64 by 64, which also undoes that size.
  const Case cases[] = {
      {"all held back", {}, Json{{"validation", 3}}, {}, "there are 3 pairs; hold back fewer than that for scoring"},
      {"no masks by that pattern", {}, Json{{"masks", "gt*.png"}}, {},
       "no image/mask pairs with matching numbers in " + pairs().string() + " (images: 'image*.png', masks: 'gt*.png')"},
      {"pictures from a Train Model block without masks", {}, Json::object(), {{"images", pairs()}},
       "connect the masks to the Train node's `targets` input"},
      {"a mask of another size", [&] { put_mask("mask2.png", 8, 255); }, Json::object(), {},
       (pairs() / "mask2.png").string() + " is 8\u00d78, but the picture is 64\u00d764"},
      {"masks without the class", [&] { for (int k = 1; k <= 3; ++k) put_mask("mask" + std::to_string(k) + ".png", 64, 0); },
       Json::object(), {}, "the masks need both white (the class to find) and black pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    const Outcome o = run(c.settings, c.inputs);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.error, c.error + " (details in " + log + ")");
    // run creates the output folder itself, so a refusal shows in the lack of model.json, not in
    // the lack of a folder.
    EXPECT_FALSE(fs::exists(out() / "model.json"));
  }
}

// A fresh training data folder and no uv, as on a Debian machine: the block's first run makes
// the environment from the system's packages, trains the block's default recipe on the pairs
// two picture folders send, and the Segment block wired to it segments a picture with the model.
TEST(BoundarySegmentationInAGraph, TrainModelFeedsSegment) {
  zorq::test::TempDir dir;
  zorq::test::ScopedEnv threads{"OMP_NUM_THREADS", "2"};
  const fs::path pictures = dir / "pictures", masks = dir / "masks", project = dir / "project";
  fs::create_directories(pictures);
  fs::create_directories(masks);
  fs::create_directories(project);
  for (uint32_t k = 1; k <= 24; ++k) {
    const Scene s(64, 64, k);
    // Two digits keep the order by name the same as the order by number, and a picture and its
    // mask get the same name in their folders.
    const std::string name = fmt::format("{:02}.png", k);
    media::save_picture(pictures / name, {s.rgb, s.width, s.height});
    media::save_picture(masks / name, {s.mask, s.width, s.height});
  }
  const fs::path tools = fs::path(ZORQ_SOURCE_DIR) / "resources/training";
  runtime::RunOptions options = runtime::RunOptions::make();
  options.project = project;
  // Neither no-uv nor training-data exists at this point; the second has to be filled by the run
  // itself.
  options.training = runtime::TrainingSetup{{tools, dir / "no-uv", dir / "training-data"}, {{tools / "recipes", "built-in"}}};

  World w;
  // The Train block takes its recipe settings as JSON text inside its own JSON, hence the
  // dump_json around them.
  w.node("imgs", "source.folder", Json{{"folder", pictures.string()}})
      .node("tgts", "source.folder", Json{{"folder", masks.string()}})
      .node("train", "ai.train", Json{{"settings", dump_json(Json{{"epochs", 2}, {"crops", 2}})}});
  w.edge("imgs", "frames", "train", "images").edge("tgts", "frames", "train", "targets");
  // Segment gets no model setting here. The model edge from the Train block is its source, so a
  // mask can come out only once training has delivered.
  w.feed_node("cam").node("seg", "ai.segment", Json{{"device", "cpu"}}).collect_node("out_mask");
  w.edge("train", "model", "seg", "model").edge("cam", "frames", "seg", "frames").edge("seg", "mask", "out_mask", "in");
  w.start(options);

  // Held by Segment until the model arrives.
  const Scene held(75, 53, 101);
  w.feed("cam").frame(held.frame());
  // The wait also ends when the run stops, so a failed training is reported at once by the
  // run_error check instead of after four minutes. That check comes before at(0), which would
  // throw if no mask had arrived.
  ASSERT_TRUE(zorq::test::eventually([&] { return !w.collected().of("out_mask").empty() || w.events().stopped().has_value(); },
                                     std::chrono::minutes(4)));
  ASSERT_EQ(run_error(w), "");
  const Frame mask = w.collected().all<Frame>("out_mask").at(0);
  ASSERT_EQ(mask.width, held.width);
  ASSERT_EQ(mask.height, held.height);
  EXPECT_GT(disc_f1(held, mask), 0.7);

  const fs::path model = project / "models" / "trained-model";
  EXPECT_EQ(infer::load_model_meta(model).family, "segmentation");
  // Asked with the same three paths the run was given, this shows that the environment was made in
  // the fresh data folder.
  EXPECT_TRUE(training_env_ready({tools, dir / "no-uv", dir / "training-data"}));
  const auto lines = w.events().texts("train");
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match just at the start, so this tests a prefix and leaves the rest
  // of the line free.
  EXPECT_EQ(lines.back().rfind("Trained in ", 0), 0u) << lines.back();
  const auto seg = w.events().texts("seg");
  // The class name was set nowhere in this graph, so Segment can show it only by having read the
  // trained model.
  EXPECT_NE(std::find(seg.begin(), seg.end(), "Running on CPU \u00b7 boundary"), seg.end());
}

}  // namespace
}  // namespace zorq::training
