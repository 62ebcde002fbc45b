/*
 * Checks what the detector training commands answer when something needed is absent, and how saved
 * training curves are read. The tests change one condition at a time: ScopedPath decides whether a
 * GPU tool can be found, ToolsFixture adds the training folder, and a script is copied in last. No
 * training is run; the refusals and the busy flag are what is compared. PATH belongs to the whole
 * process, so each change to it is tied to a scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "datasets/dataset.h"
#include "datasets/picture_maker.h"
#include "ipc/fixture.h"
#include "training/training_curves.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;

// PATH for the scope: a folder of its own in front, or the given value.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid after the change.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A fixture whose installation has the training tools (a copy of the shipped folder).
struct ToolsFixture : CommandFixture {
  ToolsFixture() {
    const fs::path resources = dir / "install";
    fs::create_directories(resources / "models");
    // Copied so that a test can add a script to the installation without touching the source tree.
    // The tools are found beside the models folder set below, so both share one parent.
    fs::copy(fs::path(ZORQ_SOURCE_DIR) / "resources/training", resources / "training", fs::copy_options::recursive);
    state.set_models_dir(resources / "models");
  }
};

// Prints a name and a number with a comma between them, and the status command reports the part
// before the comma. The file must be executable, or it cannot be started from PATH.
void write_fake_gpu_tool(const fs::path& folder) {
  fs::create_directories(folder);
  zorq::test::write_file(folder / "nvidia-smi", "#!/bin/sh\necho 'Stand-in RTX 4000, 8.9'\n");
  fs::permissions(folder / "nvidia-smi", fs::perms::owner_all);
}

TEST(DetectorTrainingCommands, StatusSaysWhatKeepsTrainingFromStarting) {
  {
    CommandFixture f;
    // This folder is never created, so no GPU tool is found, even on a machine that has one.
    ScopedPath none((f.dir / "empty-bin").string());
    const Json j = f.ok("detector_training_status");
    // Without the training files that is the problem reported, although no GPU can be found
    // either, and the root stays empty.
    EXPECT_EQ(j, Json::parse(R"({"installed":false,"download_gb":3.0,"disk_gb":6.0,"root":"","gpu":null,
      "problem":"the detector-training files are missing from this installation"})"));
  }
  ToolsFixture f;
  {
    ScopedPath none((f.dir / "empty-bin").string());
    const Json j = f.ok("detector_training_status");
    // The same text starts with a capital here and with a small letter when train_detector
    // refuses.
    EXPECT_EQ(j["problem"], "Training a detector needs an NVIDIA GPU (none was found)");
    EXPECT_EQ(j["root"], (f.dir / "training").string());
    EXPECT_EQ(j["installed"], false);
  }
  write_fake_gpu_tool(f.dir / "bin");
  ScopedPath gpu((f.dir / "bin").string() + ":/usr/bin:/bin");
  const Json j = f.ok("detector_training_status");
  EXPECT_EQ(j["gpu"], "Stand-in RTX 4000");
  // With the tools and a GPU in place, the script is the next thing found missing. Copying it in
  // clears the last problem.
  EXPECT_EQ(j["problem"], "this installation has no detector training script");
  fs::copy_file(fs::path(ZORQ_SOURCE_DIR) / "tests/training/fixtures/train_detector.py",
                f.dir / "install" / "training" / "train_detector.py");
  EXPECT_EQ(f.ok("detector_training_status")["problem"], nullptr);
}

// The shipped tools have no detector script: with a GPU the training is refused before the
// dataset is exported or the environment downloaded for it.
TEST(DetectorTrainingCommands, WithoutItsScriptADetectorTrainingDoesNoWork) {
  ToolsFixture f;
  const zorq::test::ScopedEnv uv("ZORQ_UV", (fs::path(ZORQ_SOURCE_DIR) / "tests/training/fixtures/uv").string());
  // No value for this scope, so the training folder is the one in the data folder, which is
  // checked below.
  const zorq::test::ScopedEnv data("ZORQ_TRAINING_DIR", std::nullopt);
  write_fake_gpu_tool(f.dir / "bin");
  ScopedPath gpu((f.dir / "bin").string() + ":/usr/bin:/bin");
  const fs::path set = f.dir / "set";
  datasets::test::write_dent_dataset(set, 12);
  EXPECT_EQ(f.refused("train_detector", Json{{"datasetDir", set.string()}, {"out", "models/det"}, {"epochs", 1}}),
            "this installation has no detector training script");
  // A refused training must give the job back, or the next one would be turned away as busy.
  EXPECT_FALSE(f.state.busy.load());
  EXPECT_FALSE(fs::exists(f.dir / "training")) << "nothing was exported or installed";
  // The predicate accepts at once, so this looks at the events so far. None may have been sent for
  // a refused call.
  EXPECT_TRUE(f.events.wait([](const auto&) { return true; }).empty());
}

TEST(DetectorTrainingCommands, TrainDetectorChecksInOrderAndReleasesTheJob) {
  // The dataset does not exist, and no refusal below mentions it: the other checks come first.
  const Json base = Json{{"datasetDir", "/nowhere"}, {"out", "models/det"}, {"epochs", 3}};
  {
    CommandFixture f;
    // The augmentation text is checked before the job is taken, even while another job runs.
    f.state.busy = true;
    Json args = base;
    args["augment"] = "sharpen";
    EXPECT_EQ(f.refused("train_detector", args).get<std::string>().rfind("`sharpen` is not a change ZORQ knows", 0), 0u);
    // The flag was set for another job, so a refused call must leave it set. Clearing it would let
    // two trainings run together.
    EXPECT_TRUE(f.state.busy.load());
    EXPECT_EQ(f.refused("train_detector", base), "a model is already being trained");
    EXPECT_TRUE(f.state.busy.load());
    f.state.busy = false;

    args = base;
    args["out"] = "   ";
    EXPECT_EQ(f.refused("train_detector", args), "choose a folder for the model");
    EXPECT_FALSE(f.state.busy.load());
    ScopedPath none((f.dir / "empty-bin").string());
    // Without tools and without a GPU the tools are reported: they are looked for first.
    EXPECT_EQ(f.refused("train_detector", base), "the detector-training files are missing from this installation");
    EXPECT_FALSE(f.state.busy.load());
  }
  ToolsFixture f;
  ScopedPath none((f.dir / "empty-bin").string());
  // With the tools present, the GPU is the next thing looked for, and the job is given back here
  // too.
  EXPECT_EQ(f.refused("train_detector", base), "training a detector needs an NVIDIA GPU (none was found)");
  EXPECT_FALSE(f.state.busy.load());
  EXPECT_EQ(f.refused("train_detector", Json{{"datasetDir", "/x"}, {"out", "m"}, {"epochs", -1}}).get<std::string>().rfind(
                "invalid args `epochs` for command `train_detector`", 0),
            0u);
}

TEST(TrainingCurvesCommand, RepliesTheCurvesOrNull) {
  CommandFixture f;
  const fs::path model = f.dir / "projects" / "models" / "det";
  fs::create_directories(model);
  // No file, a damaged file and a missing model all give null, not a refusal, so the caller has
  // one case to handle.
  EXPECT_EQ(f.ok("training_curves", Json{{"model", "models/det"}}), nullptr);
  zorq::test::write_file(model / "training-curves.json", "{damaged");
  EXPECT_EQ(f.ok("training_curves", Json{{"model", "models/det"}}), nullptr);
  EXPECT_EQ(f.ok("training_curves", Json{{"model", "models/none"}}), nullptr);
  training::Curves c{"epoch", {}};
  training::add_curve_point(c, "loss", 1.0, 0.5);
  training::add_curve_point(c, "mAP50", 1.0, 0.25);
  training::write_training_curves(model, c);
  // The blanks around the model name are dropped before the folder is looked up.
  EXPECT_EQ(f.ok("training_curves", Json{{"model", " models/det "}}), training::curves_to_json(c));
  // A model that exists only under a search root (the data folder) is read there.
  const fs::path in_data = f.dir / "models" / "only-here";
  fs::create_directories(in_data);
  training::write_training_curves(in_data, c);
  EXPECT_EQ(f.ok("training_curves", Json{{"model", "models/only-here"}})["x"], "epoch");
}

}  // namespace
}  // namespace zorq::ipc
