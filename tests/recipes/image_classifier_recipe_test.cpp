// The shipped image-classifier recipe, run for real by the recipe runner in the environment
// made from the system's PyTorch, on a few dozen small generated pictures; the model it leaves
// runs in a graph's Classify block. MobileNetV2 starts from the weights the build converts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include "classifiers/classifier.h"
#include "classifiers/embedding_classifier.h"
#include "core/error.h"
#include "media/picture_writer.h"
#include "nodes/one_block.h"
#include "training/recipe_runner.h"
#include "recipe_tools.h"
#include "support/pipe_waits.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;
using nodes::line_test::OneBlock;
using nodes::line_test::rgb_frame;
using nodes::line_test::run_error;
using zorq::test::ScopedEnv;

// One number serves as the side of the generated pictures, the recipe's resolution setting and the
// size of the frames pushed into the Classify block, so what the network trains on and what it
// later classifies have the same size.
constexpr uint32_t kSide = 64;

struct Colour {
  const char* name;
  std::array<uint8_t, 3> rgb;
};
// In each colour one channel leads the others by at least 130 (green: 190 against 60), 13 times
// the noise's deviation, so a few epochs can tell them apart. The order matters: SetUp lists red
// first, and the first test matches events to it by index.
const Colour kClasses[] = {{"red", {200, 40, 40}}, {"green", {40, 190, 60}}, {"blue", {40, 50, 200}}};

// A kSide square of the colour with pixel noise.
imaging::RgbImage noisy_square(const Colour& c, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 10.0);
  imaging::RgbImage image{std::vector<uint8_t>(size_t(kSide) * kSide * 3), kSide, kSide};
  // Channels are interleaved, so i % 3 picks the colour channel of byte i. The clamp must come
  // before the cast, since converting a double outside the range of uint8_t is undefined: 40 with
  // noise of -45 becomes 0.
  for (size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = uint8_t(std::clamp(double(c.rgb[i % 3]) + noise(rng), 0.0, 255.0));
  return image;
}

// A test joins recipe(), write_list() and args() into one run, then checks its result and the
// recorded events. The arguments hold pointers to this fixture and its cancel flag, so the run has
// to end before the fixture does.
class ImageClassifierRecipe : public ::testing::Test {
 protected:
  test::TrainingPlaces places;
  // Few threads: the suite shares the machine, and a crowded processor stalls every step.
  ScopedEnv threads{"OMP_NUM_THREADS", "2"};
  std::atomic<bool> cancel{false};
  // Held by the recorder in args() while it appends and by count() while it reads; a test that
  // walks events itself has to take it too.
  std::mutex events_mutex;
  std::vector<Event> events;
  std::vector<classifier::ClassifierPicture> pictures;

  void SetUp() override {
    // No uv here: the environment is made from the system's packages.
    places.env.uv = places.dir / "no-uv";
    test::add_built_weights(places.env);
    const fs::path folder = places.dir / "pictures";
    // The fixed seed gives every test the same noise.
    std::mt19937 rng(7);
    for (const Colour& c : kClasses) {
      fs::create_directories(folder / c.name);
      for (int i = 0; i < 12; ++i) {
        const fs::path file = folder / c.name / ("p" + std::to_string(i) + ".png");
        media::save_picture(file, noisy_square(c, rng));
        // The last field holds a picture back from training. Of i = 0 to 11 it is set for 3, 7 and
        // 11, so each class gives 9 pictures to training and 3 to the test split: 27 and 9 in all.
        pictures.push_back({file, c.name, i % 4 == 3});
      }
    }
  }

  // Kept as a member because recipe() returns a reference into it and args() stores that address.
  // Another call of recipe() replaces the list, so a reference from an earlier call must not be
  // used after it.
  RecipeList list;

  const Recipe& recipe() {
    list = list_recipes({{places.dir / "project" / "recipes", "project"}, {places.env.tools / "recipes", "built-in"}});
    for (const Recipe& r : list.recipes)
      if (r.id == "image-classifier") return r;
    throw Error("the image-classifier recipe is not listed");
  }

  // Gives the settings the tests share; each test changes its own copy afterwards. No network is
  // named here, so a test that doesn't set one runs with the recipe's own choice.
  RecipeRunArgs args(const Recipe& r, const fs::path& list) {
    RecipeRunArgs a;
    a.recipe = &r;
    a.settings = Json{{"list", list.string()}, {"folder", (places.dir / "pictures").string()}, {"epochs", 2},
                      {"resolution", kSide}, {"batch", 8}};
    a.settings_folder = places.dir.path();
    a.out = places.dir / "model";
    a.work = places.env.data / "recipes" / "image-classifier";
    a.env = places.env;
    a.cancel = &cancel;
    // Captures the fixture, not a copy of the events, so what is recorded during the run can be
    // read after it.
    a.on_event = [this](const Event& e) {
      std::lock_guard lock(events_mutex);
      events.push_back(e);
    };
    return a;
  }

  fs::path write_list(const std::vector<classifier::ClassifierPicture>& rows) {
    // The same path on every call, inside the recipe's work folder. Its parent has to be made
    // first, since no run may have created it yet.
    const fs::path list = places.env.data / "recipes" / "image-classifier" / "pictures.csv";
    fs::create_directories(list.parent_path());
    classifier::write_pictures_csv(rows, list);
    return list;
  }

  template <class T>
  size_t count() {
    // Takes the lock itself, and std::mutex is not recursive, so a caller must not hold
    // events_mutex. The count covers everything recorded since the fixture was made, across
    // several runs.
    std::lock_guard lock(events_mutex);
    return size_t(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.as<T>() != nullptr; }));
  }
};

// The trained start and one from scratch.
TEST_F(ImageClassifierRecipe, TrainsAModelTheClassifyBlockRuns) {
  const Recipe& r = recipe();
  EXPECT_EQ(r.origin, "built-in");
  ASSERT_TRUE(r.manifest.produces);
  EXPECT_EQ(r.manifest.produces->node, "ai.classify");

  struct Case {
    const char* network;
    int epochs;  // the trained start's new head learns from the few steps of a tiny set more slowly
  };
  for (const Case c : {Case{"mobilenet_v2", 4}, Case{"resnet18", 2}}) {
    SCOPED_TRACE(c.network);
    RecipeRunArgs a = args(r, write_list(pictures));
    a.settings["network"] = c.network;
    a.settings["epochs"] = c.epochs;
    const RecipeRun run = run_training_recipe(a);
    EXPECT_FALSE(run.stopped);
    // 36 pictures less the 9 held back.
    EXPECT_EQ(run.summary["training pictures"], 27);
    EXPECT_EQ(run.summary["unreadable"], 0);
    ASSERT_TRUE(run.metrics.count("train_loss")) << metric_table_json(run.metrics).dump();
    // One value is recorded per epoch, so the count shows that no epoch was left out: 4 for
    // mobilenet_v2, 2 for resnet18.
    EXPECT_EQ(run.metrics.at("train_loss").count, size_t(c.epochs));
    EXPECT_EQ(run.metrics.at("val_accuracy").count, size_t(c.epochs));
    EXPECT_GT(count<Event::Installing>(), 0u);
    EXPECT_GT(count<Event::Progress>(), 0u);
    EXPECT_TRUE(fs::is_regular_file(run.dir / "training-curves.json"));

    const classifier::Header header = classifier::read_classifier_meta(run.dir);
    EXPECT_EQ(header.family, "classifier");
    EXPECT_EQ(header.kind, "network");
    // The names come back in alphabetical order, not in the order of kClasses or of the list's
    // rows.
    EXPECT_EQ(header.names(), (std::vector<std::string>{"blue", "green", "red"}));
    ASSERT_TRUE(header.validation);
    EXPECT_EQ(header.validation->on, "test split");
    EXPECT_EQ(header.validation->pictures, 9u);
    // One row for each class.
    EXPECT_EQ(header.validation->confusion.size(), 3u);

    OneBlock b("ai.classify", {{"model", run.dir.string()}, {"device", "cpu"}}, {"events"});
    std::mt19937 rng(99);  // pictures the network has not seen
    for (const Colour& c : kClasses) {
      const imaging::RgbImage image = noisy_square(c, rng);
      std::vector<nodes::line_test::Rgb> px;
      // Packs three bytes into one pixel: 12288 bytes become the 4096 pixels of a 64 × 64 frame.
      for (size_t i = 0; i < image.pixels.size(); i += 3) px.push_back({image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]});
      b.one(rgb_frame(px, kSide, kSide));
    }
    EXPECT_EQ(run_error(b.w), "");
    const auto classified = b.w.collected().all<SharedEvent>("out_events");
    // Has to stop the test on a mismatch, because the loop below reads indices 0 to 2. Frames went
    // in in the order of kClasses, so event i belongs to class i.
    ASSERT_EQ(classified.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(classified[i]->data["best"], kClasses[i].name) << classified[i]->data.dump();
  }
}

// Without its converted weights the trained start is refused by name before a picture is read.
TEST_F(ImageClassifierRecipe, RefusesTheTrainedStartWithoutItsWeights) {
  // Removes only the link that add_built_weights made; fs::remove doesn't follow it, so the
  // build's own weights stay for the other tests.
  fs::remove(places.env.tools / "weights");
  const fs::path weights = places.env.tools / "weights" / "mobilenet_v2.npz";
  RecipeRunArgs a = args(recipe(), write_list(pictures));
  a.settings["network"] = "mobilenet_v2";
  try {
    run_training_recipe(a);
    ADD_FAILURE() << "trained";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("the trained weights " + weights.string() + " are missing"), std::string::npos)
        << e.what();
  }
  // No progress event and no model folder: the refusal came before any training.
  EXPECT_EQ(count<Event::Progress>(), 0u);
  EXPECT_FALSE(fs::exists(places.dir / "model"));
}

TEST_F(ImageClassifierRecipe, AStoppedRunStillLeavesAModel) {
  // Replaces the fixture's 2 threads for this test; the status message checked at the end names
  // the one thread.
  ScopedEnv one{"OMP_NUM_THREADS", "1"};
  const Recipe& r = recipe();
  RecipeRunArgs a = args(r, write_list(pictures));
  // Far more epochs than the run should reach, so that the stop comes in the middle of training.
  a.settings["epochs"] = 50;
  // Copied before on_event is replaced, since the new callback still records through it.
  const EventSink record = a.on_event;
  a.on_event = [&](const Event& e) {
    record(e);
    // The space after the 2 keeps "epoch 20" from matching. Waiting for the second epoch lets
    // training get under way before the stop is asked for.
    if (const auto* p = e.as<Event::Progress>(); p && p->label.rfind("epoch 2 ", 0) == 0) cancel = true;
  };
  const RecipeRun run = run_training_recipe(a);
  EXPECT_TRUE(run.stopped);
  EXPECT_EQ(count<Event::Stopping>(), 1u);
  EXPECT_LT(run.metrics.at("train_loss").count, 50u);
  EXPECT_EQ(classifier::read_classifier_meta(run.dir).kind, "network");
  // Taken only after the calls of count(), which lock the same mutex and would otherwise deadlock.
  std::lock_guard lock(events_mutex);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) {
    const auto* s = e.as<Event::Status>();
    return s && s->message.starts_with("training ") && s->message.ends_with(" held back, 1 processor thread");
  }));
}

TEST_F(ImageClassifierRecipe, RefusesAListOfOneClass) {
  // SetUp adds the pictures class by class, so the first 12 are all the red ones, both the
  // training and the held-back ones.
  std::vector<classifier::ClassifierPicture> reds(pictures.begin(), pictures.begin() + 12);
  try {
    run_training_recipe(args(recipe(), write_list(reds)));
    ADD_FAILURE() << "trained";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("a classifier needs at least two classes to tell apart (found 1)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(places.dir / "model"));
}

// Entries of a list that are no pictures to read: gone, damaged, a header claiming 60000 ×
// 60000 (the reader refuses to decode that many pixels), a named pipe (opening it would wait
// for a writer) and a link to /dev/zero (reading it never ends).
struct Unreadable {
  fs::path gone, damaged, bomb, pipe, zero;

  explicit Unreadable(const fs::path& folder) {
    fs::create_directories(folder);
    // Only named, not created.
    gone = folder / "gone.png";
    damaged = folder / "damaged.png";
    zorq::test::write_file(damaged, "not a picture at all");
    bomb = folder / "bomb.ppm";
    // The header promises 3600000000 pixels but just 64 bytes follow, so the file stays tiny and
    // the refusal rests on the claimed size.
    zorq::test::write_file(bomb, "P6\n60000 60000\n255\n" + std::string(64, '\x80'));
    pipe = folder / "pipe.png";
    if (::mkfifo(pipe.c_str(), 0600) != 0) throw Error("cannot make the named pipe");
    zero = folder / "zero.png";
    fs::create_symlink("/dev/zero", zero);
  }
  // The missing file comes first; the test of a wholly unreadable list expects it as the first
  // picture named in the error.
  std::vector<fs::path> all() const { return {gone, damaged, bomb, pipe, zero}; }
};

// The run, or its error; `waited` when the script sat in opening the named pipe.
struct Outcome {
  std::optional<RecipeRun> run;
  std::string error;
  bool waited = false;
};
// Errors are caught inside the callback and turned into a value, so a failed run still reports
// whether it waited on the pipe. That flag is known only once the helper returns, so it is filled
// in last.
Outcome run_beside_pipe(const RecipeRunArgs& a, const fs::path& pipe) {
  const auto out = zorq::test::run_unblocking_pipe(
      [&]() -> Outcome {
        try {
          return Outcome{run_training_recipe(a), "", false};
        } catch (const std::exception& e) {
          return Outcome{std::nullopt, e.what(), false};
        }
      },
      pipe, std::chrono::seconds(180));
  Outcome outcome = out.value;
  outcome.waited = out.waited;
  return outcome;
}

// One picture nobody can read never ends the training: each is skipped, named in the log and
// counted.
TEST_F(ImageClassifierRecipe, SkipsPicturesItCannotReadAndCountsThem) {
  const Unreadable bad(places.dir / "bad");
  std::vector<classifier::ClassifierPicture> rows = pictures;
  // All five are marked for training, which makes 41 rows. The count of training pictures must
  // still be 27, as skipped ones don't enter it.
  for (const fs::path& p : bad.all()) rows.push_back({p, "red", false});
  RecipeRunArgs a = args(recipe(), write_list(rows));
  a.settings["network"] = "resnet18";
  a.settings["epochs"] = 1;
  const Outcome out = run_beside_pipe(a, bad.pipe);
  EXPECT_FALSE(out.waited) << "the reader waited on the named pipe";
  ASSERT_TRUE(out.run) << out.error;
  EXPECT_EQ(out.run->summary["unreadable"], 5);
  EXPECT_EQ(out.run->summary["training pictures"], 27);
  {
    std::lock_guard lock(events_mutex);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) {
      const auto* s = e.as<Event::Status>();
      return s && s->message == "skipped 5 of 41 pictures that could not be read";
    }));
  }
  const std::string log = zorq::test::read_file(out.run->log);
  // The pipe and the link are refused for their file type, so neither gets as far as being read.
  for (const std::string& line :
       {"skipped " + bad.gone.string() + ": No such file or directory", "skipped " + bad.pipe.string() + ": not a regular file",
        "skipped " + bad.zero.string() + ": not a regular file",
        "skipped " + bad.bomb.string() + ": Image size (3600000000 pixels) exceeds limit"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(log.find("skipped " + bad.damaged.string() + ": cannot identify image file"), std::string::npos) << log;
}

// A list of which no picture can be read says so, not that it found no classes.
TEST_F(ImageClassifierRecipe, RefusesAListOfWhichNoPictureCanBeRead) {
  const Unreadable bad(places.dir / "bad");
  std::vector<classifier::ClassifierPicture> rows;
  // The size is read before the row is added, so the labels run green, red, green, red, green.
  // With two classes listed, the refusal can't be put down to a list of one class.
  for (const fs::path& p : bad.all()) rows.push_back({p, rows.size() % 2 ? "red" : "green", false});
  const Outcome out = run_beside_pipe(args(recipe(), write_list(rows)), bad.pipe);
  EXPECT_FALSE(out.waited) << "the reader waited on the named pipe";
  EXPECT_FALSE(out.run);
  EXPECT_NE(out.error.find("none of the 5 pictures could be read (the first: " + bad.gone.string() +
                           ": No such file or directory)"),
            std::string::npos)
      << out.error;
  EXPECT_FALSE(fs::exists(places.dir / "model"));
}

}  // namespace
}  // namespace zorq::training
