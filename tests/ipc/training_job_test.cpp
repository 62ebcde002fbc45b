/*
 * Checks how a long job takes and gives back the single slot in AppState, and the path and
 * progress helpers such jobs use. A TrainingJob claims the slot in its constructor and frees it
 * when it goes out of scope, so the tests use inner blocks to set the job's lifetime. The stop
 * request is shared state, seen both through the job's cancel() and in AppState. Folder checks run
 * against real files in temporary folders.
 */
#include "ipc/training_job.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "fixture.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because ofstream does not create them. The temporary stream closes at
// the end of its statement, so the file is complete on return.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Turns a throw into its message, so a comparison with "" below means that nothing was thrown.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TrainingJob, OneJobAtATimeAndTheStopRequestResetOnlyByATakenJob) {
  test::CommandFixture f;
  AppState& s = f.state;
  // Set before the job exists, so the cancel() check below can tell a reset from a flag that was
  // never raised.
  s.stop = true;
  {
    TrainingJob job(s, JobKind::Trainer);
    EXPECT_TRUE(s.busy);
    EXPECT_FALSE(job.cancel()) << "taking the job resets the stop request";
    EXPECT_EQ(f.ok("stop_training"), nullptr);
    EXPECT_TRUE(job.cancel());
    // The refusal follows the kind being asked for, not the one running: a trainer holds the slot
    // in both cases, yet the texts differ.
    EXPECT_EQ(error_text([&] { TrainingJob second(s, JobKind::Trainer); }), kBusyTrainer);
    EXPECT_EQ(error_text([&] { TrainingJob second(s, JobKind::Analysis); }), kBusyAnalysis);
    EXPECT_TRUE(s.busy) << "a refused job leaves the running one's slot";
    EXPECT_TRUE(s.stop) << "a refused job does not clear the stop request";
  }
  EXPECT_FALSE(s.busy);
  try {
    TrainingJob job(s, JobKind::Trainer);
    // Unwinding destroys the job before the handler runs, which is the release checked below.
    throw Error("trainer failed");
  } catch (const Error&) {
  }
  EXPECT_FALSE(s.busy) << "a failing job releases the slot";
}

// The program ending stops the job that runs, the installs in progress, and a job taken
// afterwards (one whose command was already under way), which would otherwise reset the request.
TEST(TrainingJob, TheProgramEndingStopsEveryLongJob) {
  test::CommandFixture f;
  AppState& s = f.state;
  // Shared between the map and the test, so the test can read the flag that stop_long_jobs raises.
  auto install = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(s.installs_mutex);
    s.installs.emplace("net", install);
  }
  {
    TrainingJob running(s, JobKind::Trainer);
    // A wait of zero asks for the state right now, without blocking the test while the job holds
    // the slot.
    EXPECT_FALSE(s.wait_no_job(std::chrono::milliseconds(0)));
    s.stop_long_jobs();
    EXPECT_TRUE(running.cancel());
    EXPECT_TRUE(install->load());
  }
  EXPECT_TRUE(s.wait_no_job(std::chrono::milliseconds(0)));
  for (const JobKind kind : {JobKind::Trainer, JobKind::Analysis}) {
    // Destroyed at the end of each pass, so the second kind finds the slot free.
    TrainingJob late(s, kind);
    EXPECT_TRUE(late.cancel());
  }
}

TEST(TrainingJob, OutputTextAndFolder) {
  const ProjectRoots roots{"/work/project", {"/data"}};
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks; a text of
  // blanks alone counts as empty.
  EXPECT_EQ(error_text([] { trimmed_out(" \t\u3000 "); }), "choose a folder for the model");
  EXPECT_EQ(error_text([] { trimmed_out("", "choose a recipe output"); }), "choose a recipe output");
  EXPECT_EQ(trimmed_out("  models/part \n"), "models/part");
  // A relative folder is placed under the project root, while an absolute one is kept as given.
  EXPECT_EQ(output_folder(roots, "models/part"), fs::path("/work/project/models/part"));
  EXPECT_EQ(output_folder(roots, "/abs/model"), fs::path("/abs/model"));
}

TEST(TrainingJob, OutputFolderMayBeNewEmptyOrHoldAnEarlierResult) {
  zorq::test::TempDir dir;
  // The caller decides what counts as an earlier result; here either of the two files is enough.
  auto holds_model = [](const fs::path& p) { return fs::exists(p / "model.json") || fs::exists(p / "products.json"); };
  fs::create_directories(dir / "empty");
  touch(dir / "earlier" / "model.json");
  touch(dir / "earlier" / "bank.bin");
  touch(dir / "set" / "products.json");
  touch(dir / "other" / "notes.txt");
  touch(dir / "a-file");
  // The folder "earlier" also holds bank.bin, which is accepted because model.json is beside it;
  // "other" has no such marker and is refused.
  for (const char* ok : {"missing", "empty", "earlier", "set"})
    EXPECT_EQ(error_text([&] { check_output_folder(dir / ok, holds_model, true); }), "") << ok;
  EXPECT_EQ(error_text([&] { check_output_folder(dir / "other", holds_model, true); }),
            display_path(dir / "other") + " already has other files in it; choose an empty or new folder");
  // The last argument decides about a path that cannot be listed: true lets it pass, false makes
  // it an error.
  EXPECT_EQ(error_text([&] { check_output_folder(dir / "a-file", holds_model, true); }), "");
  EXPECT_NE(error_text([&] { check_output_folder(dir / "a-file", holds_model, false); }), "")
      << "a path that cannot be listed fails where the job says so";
}

TEST(TrainingJob, BackboneLookupPrefersTheProjectThenTheRootsInOrder) {
  zorq::test::TempDir dir;
  const fs::path project = dir / "project", data = dir / "data", res = dir / "res";
  const ProjectRoots roots{project, {data, res}};
  EXPECT_EQ(error_text([&] { find_anomaly_backbone(roots); }),
            "the anomaly backbone (models/anomaly-resnet18) is missing from this installation");
  fs::create_directories(data / "models/anomaly-resnet18");  // a folder without the file is no backbone
  // Files are added from the lowest priority to the highest, so every new one must change the
  // answer while the earlier ones still exist.
  touch(res / "models/anomaly-resnet18/backbone.onnx");
  EXPECT_EQ(find_anomaly_backbone(roots), res / "models/anomaly-resnet18");
  touch(data / "models/anomaly-resnet18/backbone.onnx");
  EXPECT_EQ(find_anomaly_backbone(roots), data / "models/anomaly-resnet18");
  touch(project / "models/anomaly-resnet18/backbone.onnx");
  EXPECT_EQ(find_anomaly_backbone(roots), project / "models/anomaly-resnet18");
}

TEST(TrainingJob, ProgressGoesOutAsTheJobsEvent) {
  test::RecordingSink sink;
  // job_progress returns a callable bound to the sink and event name; calling it with a JSON value
  // emits that value as the payload.
  job_progress(sink, "zorq://train")(Json{{"stage", "features"}});
  const auto events = sink.wait([](const auto& e) { return e.size() == 1; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "zorq://train");
  EXPECT_EQ(events[0].payload["stage"], "features");
}

}  // namespace
}  // namespace zorq::ipc
