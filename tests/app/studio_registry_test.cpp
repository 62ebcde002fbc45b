// GStreamer's plug-in registry in a fresh data folder: the real program builds it at start on a
// thread of its own, so the first recording finds it ready or waits for that build and says so,
// and a quit meanwhile ends cleanly and leaves no registry for the next start to trust.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/studio_line.h"
#include "app/studio_process.h"
#include "shell/test_client.h"
#include "support/held_scanner.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {

namespace fs = std::filesystem;
using test::EditorClient;
using test::HeldScanner;
using test::StudioProcess;
using test::TempDir;

constexpr const char* kPreparing = "preparing the video plugins\u2026";

// The files of the data folder whose names start with GStreamer's registry cache name.
std::vector<std::string> registry_files(const fs::path& data) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("gstreamer-registry-")) names.push_back(name);
  }
  return names;
}

bool registry_written(const fs::path& data) {
  for (const auto& name : registry_files(data)) {
    if (name.ends_with(".bin")) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The environment that holds the program's registry build at its plug-in scanner.
std::map<std::string, std::string> held_env(const HeldScanner& scanner) {
  return {{"GST_PLUGIN_SCANNER_1_0", scanner.program().string()}, {"GST_REGISTRY_FORK", "yes"}};
}

// Image Folder (3 pictures) -> Record Video, in a project beside the data folder.
struct RecordingLine {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path clip = dir / "line" / "clip.mp4";

  RecordingLine() { test::write_pictures(dir / "line" / "pics", 3); }

  testing::AssertionResult start(EditorClient& page) const {
    const std::string graph = R"({"version":1,"nodes":[
        {"id":"folder","kind":"source.folder","params":{"folder":"pics"}},
        {"id":"rec","kind":"out.record","params":{"path":"clip.mp4","encoder":"cpu"}}],
      "edges":[{"from":{"node":"folder","port":"frames"},"to":{"node":"rec","port":"frames"}}]})";
    const Json started =
        page.invoke("run_graph", Json{{"json", graph}, {"projectPath", (dir / "line" / "line.zorq").string()}});
    if (started["ok"] != true) return testing::AssertionFailure() << started;
    return testing::AssertionSuccess();
  }

  // The run's events up to its end: it ended without an error, with every picture in the clip.
  testing::AssertionResult ended_whole(const std::vector<Json>& events) const {
    if (!stopped(events)) return testing::AssertionFailure() << "the run has not ended";
    if (!events.back()["payload"]["error"].is_null()) return testing::AssertionFailure() << events.back();
    if (const uint64_t frames = test::recorded_frames(clip); frames != 3)
      return testing::AssertionFailure() << "the clip has " << frames << " frames";
    return testing::AssertionSuccess();
  }

  // Starts the run on a new page and waits for its end.
  testing::AssertionResult records_whole(const StudioProcess::Launch& launch) const {
    EditorClient page(launch.port, launch.secret);
    if (!page.open_stream()) return testing::AssertionFailure() << "no event stream";
    if (auto started = start(page); !started) return started;
    return ended_whole(page.wait_events(stopped));
  }

  static bool stopped(const std::vector<Json>& events) {
    return !events.empty() && events.back()["payload"]["type"] == "stopped";
  }
};

size_t preparing_lines(const std::vector<Json>& events) {
  size_t n = 0;
  for (const auto& e : events) {
    const Json& p = e["payload"];
    n += p["type"] == "log" && p["node"] == "rec" && p["message"] == kPreparing;
  }
  return n;
}

TEST(StudioRegistry, IsBuiltAtStartBeforeAnyRun) {
  RecordingLine line;
  StudioProcess studio(line.data);
  const auto launch = studio.launch();
  ASSERT_TRUE(launch) << studio.stderr_text();
  ASSERT_TRUE(eventually([&] { return registry_written(line.data); })) << "no registry without a run";
  EXPECT_TRUE(line.records_whole(*launch));

  studio.signal(SIGTERM);
  EXPECT_TRUE(test::exited_cleanly(studio));
  EXPECT_NE(test::read_file(line.data / "logs" / "zorq.log").find("video plugins ready in"), std::string::npos);
}

// The build is held (as on a busy machine) while the first recording comes: the block says it
// waits, once, and the recording ends whole once the build has. What a killed build left is
// swept at the start.
TEST(StudioRegistry, TheFirstRecordingWaitsForTheStartUpBuildAndSaysSo) {
  RecordingLine line;
  fs::create_directories(line.data);
  const std::string leftover = "gstreamer-registry-0123456789abcdef.bin.tmpAb12Cd";
  test::write_file(line.data / leftover, "half a registry");
  const HeldScanner scanner(line.dir.path());
  StudioProcess studio(line.data, {"--no-window", "--port", "0"}, held_env(scanner));
  const auto launch = studio.launch();
  ASSERT_TRUE(launch) << studio.stderr_text();
  ASSERT_TRUE(scanner.wait_started());

  EditorClient page(launch->port, launch->secret);
  ASSERT_TRUE(page.open_stream());
  ASSERT_TRUE(line.start(page));
  const auto waiting = page.wait_events([](const std::vector<Json>& e) { return preparing_lines(e) > 0; });
  ASSERT_EQ(preparing_lines(waiting), 1u) << "the block says it waits for the plug-ins";
  EXPECT_FALSE(RecordingLine::stopped(waiting));
  scanner.open();

  const auto events = page.wait_events(RecordingLine::stopped);
  EXPECT_TRUE(line.ended_whole(events));
  EXPECT_EQ(preparing_lines(events), 1u);
  EXPECT_EQ(scanner.starts(), 1u) << "one build, the start's";
  const auto files = registry_files(line.data);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_TRUE(registry_written(line.data));
  EXPECT_FALSE(fs::exists(line.data / leftover));

  studio.signal(SIGTERM);
  EXPECT_TRUE(test::exited_cleanly(studio));
}

// A quit while the build is held ends the program cleanly without waiting for the build and
// leaves no registry file; the next start builds it and records.
TEST(StudioRegistry, AQuitDuringTheStartUpBuildEndsCleanlyAndTheNextStartBuildsIt) {
  RecordingLine line;
  {
    const HeldScanner scanner(line.dir.path());
    StudioProcess studio(line.data, {"--no-window", "--port", "0"}, held_env(scanner));
    ASSERT_TRUE(studio.launch()) << studio.stderr_text();
    ASSERT_TRUE(scanner.wait_started());
    studio.signal(SIGTERM);
    EXPECT_TRUE(test::exited_cleanly(studio));
    const auto files = registry_files(line.data);
    EXPECT_TRUE(files.empty()) << files.front();
  }

  StudioProcess again(line.data);
  const auto launch = again.launch();
  ASSERT_TRUE(launch) << again.stderr_text();
  EXPECT_TRUE(line.records_whole(*launch));
  EXPECT_TRUE(registry_written(line.data));
  again.signal(SIGTERM);
  EXPECT_TRUE(test::exited_cleanly(again));
}

}  // namespace
}  // namespace zorq::app
