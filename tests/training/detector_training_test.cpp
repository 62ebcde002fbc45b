/*
 * Trains a detector from end to end with the fixture script and checks what is left on disk and
 * what the callback hears. A run exports the dataset to the work folder, installs the environment
 * if it is not ready, starts the script, logs its lines, passes on its progress records and puts
 * the model and curves in the output folder. FAKE_DETECTOR chooses the script's behaviour, so it
 * has to be set before the run starts. The fixture's list of record tags is shared with a second
 * thread in the stop test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "datasets/dataset.h"
#include "training/detector_training.h"
#include "../datasets/picture_maker.h"
#include "training_env.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A labelled dataset of 12 reviewed pictures, the training places with the stand-in detector
// script in the tools folder and an environment that reads as installed.
struct DetectorFixture : test::TrainingPlaces {
  fs::path dataset = dir / "set";
  fs::path out = dir / "project" / "models" / "detector";
  fs::path work;
  std::vector<std::string> tags;

  explicit DetectorFixture(bool installed = true) {
    work = env.data / "work";
    fs::copy_file(test::fixtures() / "train_detector.py", env.tools / "train_detector.py");
    datasets::test::write_dent_dataset(dataset, 12);
    // Ready means an interpreter in place and an installed.lock equal to the tools' lock file.
    // Making both by hand lets a run start the script without an install.
    if (installed) {
      fs::create_directories(env.data / "env" / "bin");
      fs::create_symlink("/usr/bin/python3", training_python(env));
      zorq::test::write_file(env.data / "installed.lock", read_uv_lock(env));
    }
  }

  // The epochs are set to 2 whatever the caller passes, and the summary and the recorded arguments
  // are checked against that. The call blocks until training ends, so cancelling needs another
  // thread or a flag set beforehand.
  DetectorTrainingSummary run(const std::atomic<bool>& cancel, DetectorTrainingOptions options = detector_training_defaults()) {
    options.epochs = 2;
    return run_detector_training(dataset, out, work, env, options, [this](const Progress& p) { record(p); }, cancel);
  }
  DetectorTrainingSummary run() {
    std::atomic<bool> cancel{false};
    return run(cancel);
  }
  // Gives the error text, or (trained) on success, so one comparison covers both outcomes. Only
  // Error is caught; another exception escapes and fails the test.
  std::string failure() {
    try {
      run();
    } catch (const Error& e) {
      return e.what();
    }
    return "(trained)";
  }
  // The tag is added under the lock and waiters are woken, because the stop test reads the list
  // from another thread during the run. Once the run has returned, the tests read tags without the
  // lock.
  void record(const Progress& p) {
    std::lock_guard lock(mutex);
    tags.push_back(progress_to_json(p)["event"].get<std::string>());
    changed.notify_all();
  }
  std::string log() const { return zorq::test::read_file(work / "training.log"); }

  std::mutex mutex;
  std::condition_variable changed;
};

TEST(DetectorTraining, ASuccessfulRunKeepsTheBestScoresCurvesAndModel) {
  DetectorFixture f;
  ScopedEnv mode("FAKE_DETECTOR", "done");
  ScopedEnv record("FAKE_DETECTOR_RECORD", (f.dir / "argv.json").string());
  const DetectorTrainingSummary s = f.run();
  EXPECT_EQ(s.dir, f.out);
  EXPECT_EQ(s.classes, std::vector<std::string>{"dent"});
  EXPECT_EQ(s.train + s.valid, 12u);
  EXPECT_EQ(s.epochs, 2u);
  EXPECT_EQ(s.map50, 0.5);
  EXPECT_EQ(s.map, 0.3);
  EXPECT_FALSE(s.stopped);
  EXPECT_EQ(s.log, f.work / "training.log");
  EXPECT_TRUE(fs::is_regular_file(f.out / "model.json"));
  EXPECT_FALSE(fs::exists(f.work / "run" / "checkpoints"));
  // Plain text and an unknown tag stay in the log; every record reaches the callback.
  EXPECT_EQ(f.tags, (std::vector<std::string>{"exported", "loading", "setup", "epoch", "epoch", "exporting", "done"}));
  EXPECT_NE(f.log().find("plain text from the tool\n"), std::string::npos);
  EXPECT_NE(f.log().find("\"unheard\""), std::string::npos);
  const auto curves = read_training_curves(f.out);
  ASSERT_TRUE(curves.has_value());
  ASSERT_EQ(curves->series.size(), 3u);
  EXPECT_EQ(curves->series[0].name, "loss");
  EXPECT_EQ(curves->series[1].name, "mAP50");
  EXPECT_EQ(curves->series[1].points.size(), 2u);
  EXPECT_EQ(curves->series[2].name, "mAP50-95");
  // Two epochs were reported but there is one point here: an epoch may lack this score and then
  // adds nothing to its curve.
  EXPECT_EQ(curves->series[2].points.size(), 1u);

  const Json argv = Json::parse(zorq::test::read_file(f.dir / "argv.json"));
  EXPECT_EQ(argv["utf8"], "1");
  const std::vector<std::string> args = argv["argv"];
  EXPECT_EQ(args[0], "--dataset");
  EXPECT_EQ(args[1], (f.work / "coco").string());
  // Skips the first six arguments, of which only the dataset pair is checked above. The 2 for the
  // epochs comes from run().
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
            (std::vector<std::string>{"--variant", "small", "--epochs", "2", "--batch-size", "4", "--grad-accum", "4"}));
}

// The script's records decide the outcome, not its exit code: vanish ends with code 0 and still
// fails. The message then quotes the end of the standard-error text, joined with bars; of the many
// lines noisy writes, only 51 to 54 are quoted.
TEST(DetectorTraining, OutcomesFollowTheScriptsRecords) {
  struct Case {
    const char* mode;
    std::string expected;  // "" for a successful run
  };
  const Case cases[] = {
      {"error-then-done", ""},
      {"done-exit-1", ""},
      {"error", "CUDA failed (details in {log})"},
      {"vanish", "training ended unexpectedly (exit code 0): Traceback (most recent call last): |   half written "
                 "(details in {log})"},
      {"noisy", "training ended unexpectedly (exit code 0): trace line 51 | trace line 52 | trace line 53 | trace "
                "line 54 (details in {log})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    DetectorFixture f;
    // An earlier model: a failed run must leave it as it was.
    fs::create_directories(f.out);
    zorq::test::write_file(f.out / "model.json", "earlier");
    ScopedEnv mode("FAKE_DETECTOR", c.mode);
    std::string expected = c.expected;
    if (const size_t at = expected.find("{log}"); at != std::string::npos)
      expected.replace(at, 5, (f.work / "training.log").string());
    EXPECT_EQ(c.expected.empty() ? "(trained)" : expected, f.failure());
    const std::string model = zorq::test::read_file(f.out / "model.json");
    // The two sides must agree: the earlier text survives exactly when a failure was expected.
    EXPECT_EQ(model == "earlier", !c.expected.empty()) << model;
    EXPECT_TRUE(fs::is_empty(f.out.parent_path()) || !fs::exists(f.out.parent_path() / ".detector.partial"));
  }
  DetectorFixture f;
  ScopedEnv mode("FAKE_DETECTOR", "noisy");
  f.failure();
  std::istringstream lines(f.log());
  size_t indented = 0;
  // rfind with position 0 matches only at the start of the line, so this counts the lines indented
  // by two blanks.
  for (std::string line; std::getline(lines, line);) indented += line.rfind("  ", 0) == 0;
  EXPECT_EQ(indented, 60u);  // every standard-error line, blank ones too
}

TEST(DetectorTraining, StopsThroughTheStopFileAndKeepsTheModelSoFar) {
  DetectorFixture f;
  ScopedEnv mode("FAKE_DETECTOR", "stop");
  ScopedEnv record("FAKE_DETECTOR_RECORD", (f.dir / "argv.json").string());
  // A stop file an earlier stopped run left behind must not stop this one.
  fs::create_directories(f.work / "run");
  zorq::test::write_file(f.work / "run" / "stop", "stop");
  std::atomic<bool> cancel{false};
  // Waits for a step record, so that cancel is raised only when the script is at work. The
  // condition is tested under the lock, so a step that arrives before the wait begins is not
  // missed.
  std::thread stopper([&] {
    std::unique_lock lock(f.mutex);
    f.changed.wait(lock, [&] { return std::find(f.tags.begin(), f.tags.end(), "step") != f.tags.end(); });
    cancel = true;
  });
  const DetectorTrainingSummary s = f.run(cancel);
  stopper.join();
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(f.tags.back(), "done");
  EXPECT_NE(std::find(f.tags.begin(), f.tags.end(), "stopping"), f.tags.end());
  // The recorded false shows that the old stop file was gone when the script looked. The one read
  // below was written for this run.
  EXPECT_EQ(Json::parse(zorq::test::read_file(f.dir / "argv.json"))["stop_file_there"], false);
  EXPECT_EQ(zorq::test::read_file(f.work / "run" / "stop"), "stop");
  EXPECT_TRUE(fs::is_regular_file(f.out / "model.json"));
}

// Training again into the model's folder replaces the model's files and keeps the user's.
TEST(DetectorTraining, RetrainingKeepsTheOtherFilesOfTheFolder) {
  DetectorFixture f;
  ScopedEnv mode("FAKE_DETECTOR", "done");
  fs::create_directories(f.out / "samples");
  // An existing model.json is what lets training go into a folder with other files in it; with
  // notes.txt alone the run is refused, as the next test shows.
  zorq::test::write_file(f.out / "model.json", "{\"name\": \"the earlier detector\"}");
  zorq::test::write_file(f.out / "notes.txt", "the user's notes");
  zorq::test::write_file(f.out / "samples" / "a.jpg", "a picture");
  f.run();
  EXPECT_EQ(Json::parse(zorq::test::read_file(f.out / "model.json"))["name"], "stand-in detector");
  EXPECT_TRUE(read_training_curves(f.out).has_value());
  EXPECT_EQ(zorq::test::read_file(f.out / "notes.txt"), "the user's notes");
  EXPECT_EQ(zorq::test::read_file(f.out / "samples" / "a.jpg"), "a picture");
  EXPECT_FALSE(fs::exists(f.out.parent_path() / ".detector.partial"));
}

TEST(DetectorTraining, RefusalsBeforeTheScriptStarts) {
  {
    DetectorFixture f;
    fs::create_directories(f.out);
    zorq::test::write_file(f.out / "notes.txt", "mine");
    EXPECT_EQ(f.failure(), f.out.string() + " already has other files in it; choose an empty or new folder");
    EXPECT_FALSE(fs::exists(f.work / "coco"));
  }
  {
    DetectorFixture f;
    fs::remove(f.env.tools / "train_detector.py");
    EXPECT_EQ(f.failure(), "this installation has no detector training script");
    EXPECT_FALSE(fs::exists(f.work / "coco"));
  }
  {
    // With cancel set from the start the dataset is still exported, but the run stops before the
    // script, so there is no log.
    DetectorFixture f;
    std::atomic<bool> cancel{true};
    try {
      f.run(cancel);
      ADD_FAILURE() << "trained";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "training stopped");
    }
    EXPECT_TRUE(fs::exists(f.work / "coco" / "train"));
    EXPECT_FALSE(fs::exists(f.work / "training.log"));
  }
}

TEST(DetectorTraining, InstallsTheEnvironmentFirstWhenItIsNotReady) {
  DetectorFixture f(false);
  ScopedEnv mode("FAKE_DETECTOR", "done");
  EXPECT_EQ(f.failure(), "(trained)");
  // Guards the two indexes below. The dataset is exported first and the environment installed
  // after it.
  ASSERT_GE(f.tags.size(), 3u);
  EXPECT_EQ(f.tags[0], "exported");
  EXPECT_EQ(f.tags[1], "installing");
  EXPECT_TRUE(training_env_ready(f.env));
}

}  // namespace
}  // namespace zorq::training
