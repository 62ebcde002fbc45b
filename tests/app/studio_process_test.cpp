// The real program, started as a user would, with a data folder of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/crash.h"
#include "app/session.h"
#include "app/studio_line.h"
#include "app/studio_process.h"
#include "shell/test_client.h"
#include "support/escaping_script.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {

namespace fs = std::filesystem;
using test::EditorClient;
using test::exited_cleanly;
using test::recorded_frames;
using test::write_pictures;
using test::StudioProcess;
using test::TempDir;

std::optional<Session> marker(const fs::path& data) {
  if (!fs::exists(data / "session.json")) return std::nullopt;
  return parse_session(test::read_file(data / "session.json"));
}

TEST(StudioProcess, StartsAnswersRunsAGraphAndEndsCleanlyOnSigterm) {
  TempDir dir;
  const fs::path data = dir / "data";
  StudioProcess studio(data);
  const auto launch = studio.launch();
  ASSERT_TRUE(launch) << studio.stderr_text();

  EXPECT_TRUE(fs::is_directory(data / "projects"));
  const auto session = marker(data);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->pid, uint32_t(studio.pid()));
  const std::string log = test::read_file(data / "logs" / "zorq.log");
  EXPECT_NE(log.find(" info zorq_studio::crash: ZORQ Studio 0.2.7 starting (linux x86_64)"), std::string::npos) << log;
  EXPECT_EQ(log.find(launch->secret), std::string::npos) << "the secret never reaches the log";

  EditorClient page(launch->port, launch->secret);
  ASSERT_TRUE(page.open_stream());
  EXPECT_EQ(page.invoke("data_move_status"), Json::parse(R"({"id":1,"ok":true,"result":null})"));
  const Json registry = page.invoke("node_registry");
  EXPECT_TRUE(registry["result"]["specs"].is_object());
  const std::string empty = R"({"version":1,"nodes":[],"edges":[]})";
  EXPECT_EQ(page.invoke("validate_graph", Json{{"json", empty}})["result"], Json::array());
  const Json unsupported = page.invoke("validate_graph", Json{{"json", R"({"version":2,"nodes":[],"edges":[]})"}});
  EXPECT_TRUE(unsupported["error"]["node"].is_null());

  // A picture folder beside the project, shown by a preview block.
  write_pictures(dir / "line" / "pics", 3);
  const std::string graph = R"({"version":1,"nodes":[
      {"id":"folder","kind":"source.folder","params":{"folder":"pics"}},
      {"id":"preview","kind":"out.preview","params":{}}],
    "edges":[{"from":{"node":"folder","port":"frames"},"to":{"node":"preview","port":"frames"}}]})";
  EXPECT_EQ(page.invoke("validate_graph", Json{{"json", graph}})["result"], Json::array({"folder", "preview"}));
  const Json started = page.invoke("run_graph", Json{{"json", graph}, {"projectPath", (dir / "line" / "line.zorq").string()}});
  EXPECT_EQ(started["ok"], true) << started;
  const auto events = page.wait_events([](const std::vector<Json>& e) {
    return !e.empty() && e.back()["payload"]["type"] == "stopped";
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Json::parse(R"({"event":"zorq://run","payload":{"type":"stopped","error":null,"node":null,"run":1}})"));
  bool preview = false;
  uint64_t folder_frames = 0;
  for (const auto& e : events) {
    const Json& p = e["payload"];
    if (p["type"] == "preview" && p["node"] == "preview") {
      preview = p["image"].get<std::string>().rfind("data:image/jpeg;base64,", 0) == 0;
    }
    if (p["type"] == "stats") {
      for (const auto& n : p["nodes"]) {
        if (n["node"] == "folder") folder_frames = n["frames"].get<uint64_t>();
      }
    }
  }
  EXPECT_TRUE(preview) << "the preview block's pictures reach the page";
  EXPECT_EQ(folder_frames, 3u);
  EXPECT_EQ(page.invoke("stop_graph")["ok"], true);
  const Json grabbed = page.invoke("grab_frame", Json{{"json", graph},
                                                      {"node", "preview"},
                                                      {"projectPath", (dir / "line" / "line.zorq").string()},
                                                      {"atSeconds", nullptr}});
  ASSERT_EQ(grabbed["ok"], true) << grabbed;
  EXPECT_EQ(grabbed["result"]["width"], 64);
  EXPECT_EQ(grabbed["result"]["height"], 48);
  EXPECT_EQ(grabbed["result"]["image"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_TRUE(grabbed["result"]["at_seconds"].is_null());
  EXPECT_EQ(page.invoke("zorq_folders")["result"]["data"], data.string());

  studio.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(studio));
  EXPECT_TRUE(page.wait_ended());
  EXPECT_FALSE(fs::exists(data / "session.json")) << "a clean exit removes the marker";
  EXPECT_NE(test::read_file(data / "logs" / "zorq.log").find("ZORQ Studio ended"), std::string::npos);
  EXPECT_TRUE(read_crash_reports(data / "crash-reports").empty());
}

// The quit signal arrives while the graph's threads are still sending frames and events: the
// run ends before the shell it reports to, and the program exits cleanly.
TEST(StudioProcess, EndsCleanlyOnAQuitSignalWhileAGraphRuns) {
  struct Case {
    int sig;
    const char* source;  // the first block
    const char* middle;  // the block between it and the preview
    bool record;         // the middle block's frames are also recorded to an MP4 file
  };
  const char* folder = R"({"id":"src","kind":"source.folder","params":{"folder":"pics","loop":true}})";
  const char* stream = R"({"id":"src","kind":"source.media","params":{"source":"test:64x48"}})";
  const char* blur = R"({"id":"mid","kind":"transform.blur","params":{}})";
  const Case cases[] = {
      {SIGTERM, folder, blur, false},
      {SIGINT, folder, R"({"id":"mid","kind":"transform.grabcut","params":{"rounds":1}})", false},
      {SIGTERM, stream, blur, false},
      {SIGINT, stream, blur, false},
      // The terminal of a program without a window closed, or the desktop session ended.
      {SIGHUP, folder, blur, false},
      {SIGHUP, stream, blur, true},
      {SIGTERM, stream, blur, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.sig << ", " << c.source << " -> " << c.middle
                                    << (c.record ? " (recorded)" : ""));
    TempDir dir;
    const fs::path data = dir / "data";
    write_pictures(dir / "line" / "pics", 3);
    StudioProcess studio(data);
    const auto launch = studio.launch();
    ASSERT_TRUE(launch) << studio.stderr_text();
    EditorClient page(launch->port, launch->secret);
    ASSERT_TRUE(page.open_stream());
    const std::string recorder = c.record ? R"(,{"id":"rec","kind":"out.record","params":{"path":"clip.mp4","encoder":"cpu"}})" : "";
    const std::string recorded = c.record ? R"(,{"from":{"node":"mid","port":"frames"},"to":{"node":"rec","port":"frames"}})" : "";
    const std::string graph = fmt::format(R"({{"version":1,"nodes":[{},{},
        {{"id":"preview","kind":"out.preview","params":{{}}}}{}],
      "edges":[{{"from":{{"node":"src","port":"frames"}},"to":{{"node":"mid","port":"frames"}}}},
               {{"from":{{"node":"mid","port":"frames"}},"to":{{"node":"preview","port":"frames"}}}}{}]}})",
                                          c.source, c.middle, recorder, recorded);
    const Json started =
        page.invoke("run_graph", Json{{"json", graph}, {"projectPath", (dir / "line" / "line.zorq").string()}});
    ASSERT_EQ(started["ok"], true) << started;
    // Pictures keep reaching the page: the run is in full flow when the signal comes.
    const auto events = page.wait_events([](const std::vector<Json>& e) {
      size_t previews = 0;
      for (const auto& x : e) previews += x["payload"]["type"] == "preview";
      return previews >= 3;
    });
    size_t previews = 0;
    for (const auto& x : events) {
      ASSERT_NE(x["payload"]["type"], "stopped") << x;
      previews += x["payload"]["type"] == "preview";
    }
    ASSERT_GE(previews, 3u);

    studio.signal(c.sig);
    EXPECT_TRUE(exited_cleanly(studio));
    EXPECT_TRUE(read_crash_reports(data / "crash-reports").empty());
    EXPECT_FALSE(fs::exists(data / "session.json"));
    EXPECT_NE(test::read_file(data / "logs" / "zorq.log").find("ZORQ Studio ended"), std::string::npos);
    if (c.record) {
      EXPECT_GT(recorded_frames(dir / "line" / "clip.mp4"), 0u) << "the recording plays";
    }
  }
}

// A stand-in training script: it starts a helper process of its own, says who they are, and
// works until stopped; one honours the stop file (and saves before it ends), the other does not.
std::string slow_script(bool honours_stop) {
  return fmt::format(R"(import json, os, subprocess, sys, time
s = json.load(open(sys.argv[-1]))
helper = subprocess.Popen(["/bin/sleep", "600"])
with open(os.path.join(s["work"], "pids.partial"), "w") as f:
    f.write("%d %d" % (os.getpid(), helper.pid))
os.rename(os.path.join(s["work"], "pids.partial"), os.path.join(s["work"], "pids"))
while True:
    if {} and os.path.exists(s["stop_file"]):
        open(os.path.join(s["work"], "saved"), "w").close()
        print(json.dumps({{"event": "done", "summary": {{}}, "stopped": True}}), flush=True)
        sys.exit(0)
    time.sleep(0.05)
)",
                     honours_stop ? "True" : "False");
}

bool wait_file(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The quit signal arrives while a training job runs: the job is stopped as the user's Stop
// would, a training child that ignores its stop file is ended, and the program exits cleanly
// in time, with no process of the job left.
TEST(StudioProcess, EndsCleanlyOnAQuitSignalWhileATrainingJobRuns) {
  struct Case {
    const char* name;
    int sig;
    bool installer_hangs;  // else the environment is made and the script runs
    bool honours_stop;
  };
  const Case cases[] = {
      {"the environment's installer hangs", SIGTERM, true, false},
      {"the script honours its stop file", SIGINT, false, true},
      {"the script ignores its stop file", SIGTERM, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path project = dir / "line" / "line.zorq";
    const fs::path recipe = dir / "line" / "recipes" / "slow";
    fs::create_directories(recipe);
    test::write_file(project, "{}");
    test::write_file(recipe / "recipe.json", R"({"name":"Slow","produces":{"node":"ai.classify"}})");
    test::write_file(recipe / "train.py", slow_script(c.honours_stop));
    const fs::path installer_record = dir / "installer-started";
    std::map<std::string, std::string> env{{"ZORQ_UV", (fs::path(ZORQ_SOURCE_DIR) / "tests/training/fixtures/uv").string()},
                                           {"FAKE_UV_RECORD", installer_record.string()}};
    if (c.installer_hangs) env["FAKE_UV_MODE"] = "hang";
    StudioProcess studio(data, {"--no-window", "--port", "0"}, env);
    const auto launch = studio.launch();
    ASSERT_TRUE(launch) << studio.stderr_text();
    EditorClient page(launch->port, launch->secret);
    ASSERT_TRUE(page.open_stream());
    ASSERT_EQ(page.invoke("confirm_recipe_script", Json{{"id", "slow"}, {"projectPath", project.string()}})["ok"], true);
    const Json call{{"id", "slow"}, {"params", Json::object()}, {"out", "models/slow"}, {"projectPath", project.string()}};
    ASSERT_EQ(page.post("run_recipe", call, page.next_id()), 202);

    const fs::path pids_file = data / "training" / "recipes" / "slow" / "pids";
    ASSERT_TRUE(wait_file(c.installer_hangs ? installer_record : pids_file)) << studio.stderr_text();
    std::vector<pid_t> job_processes;
    if (!c.installer_hangs) {
      std::istringstream pids(test::read_file(pids_file));
      for (long pid = 0; pids >> pid;) job_processes.push_back(static_cast<pid_t>(pid));
      ASSERT_EQ(job_processes.size(), 2u);
    }

    studio.signal(c.sig);
    // Well before the shut-down's own limit would end the program with the signal's status.
    const auto status = studio.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running 30 s after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << studio.stderr_text();
    EXPECT_TRUE(read_crash_reports(data / "crash-reports").empty());
    EXPECT_FALSE(fs::exists(data / "session.json"));
    EXPECT_NE(test::read_file(data / "logs" / "zorq.log").find("ZORQ Studio ended"), std::string::npos);
    for (const pid_t pid : job_processes) EXPECT_TRUE(test::wait_process_ended(pid)) << "process " << pid << " is left";
    EXPECT_EQ(fs::exists(data / "training" / "recipes" / "slow" / "saved"), c.honours_stop)
        << "a script that honours the stop gets to finish it";
  }
}

// A project whose own recipe takes a graph's pictures: Image Folder (3 pictures) feeds Train
// Model, whose script runs in the training environment made by the stand-in uv.
struct TrainingLine {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path project = dir / "line" / "line.zorq";
  std::string recipe;
  std::map<std::string, std::string> env{
      {"ZORQ_UV", (fs::path(ZORQ_SOURCE_DIR) / "tests/training/fixtures/uv").string()}};

  TrainingLine(std::string id, const std::string& script) : recipe(std::move(id)) {
    const fs::path folder = dir / "line" / "recipes" / recipe;
    fs::create_directories(folder);
    test::write_file(project, "{}");
    test::write_file(folder / "recipe.json",
                     R"({"name":"Line","inputs":{"images":{"label":"pictures","required":true}},"produces":{"node":"ai.classify"}})");
    test::write_file(folder / "train.py", script);
    write_pictures(dir / "line" / "pics", 3);
  }

  // Confirms the recipe and starts the graph.
  testing::AssertionResult start(EditorClient& page) const {
    const Json confirmed = page.invoke("confirm_recipe_script", Json{{"id", recipe}, {"projectPath", project.string()}});
    if (confirmed["ok"] != true) return testing::AssertionFailure() << confirmed;
    const std::string graph = fmt::format(R"({{"version":1,"nodes":[
        {{"id":"src","kind":"source.folder","params":{{"folder":"pics"}}}},
        {{"id":"train","kind":"ai.train","params":{{"recipe":"{}","out":"models/line"}}}}],
      "edges":[{{"from":{{"node":"src","port":"frames"}},"to":{{"node":"train","port":"images"}}}}]}})",
                                          recipe);
    const Json started = page.invoke("run_graph", Json{{"json", graph}, {"projectPath", project.string()}});
    if (started["ok"] != true) return testing::AssertionFailure() << started;
    return testing::AssertionSuccess();
  }

  // The block's work folder, where the script leaves what it wants the test to know.
  fs::path work() const { return data / "training" / "recipes" / (recipe + "-train"); }

  // The numbers the script wrote into these files of the work folder, waiting for each.
  std::vector<pid_t> pids(std::initializer_list<const char*> files) const {
    std::vector<pid_t> found;
    for (const char* file : files) {
      if (!wait_file(work() / file)) break;
      std::istringstream text(test::read_file(work() / file));
      for (long pid = 0; text >> pid;) found.push_back(static_cast<pid_t>(pid));
    }
    return found;
  }
};

// The quit signal arrives while a graph's Train Model runs a script that ignores its stop file:
// the block's stop is bounded as a training job's is when the program ends, so the program
// exits cleanly in time and no process of the script is left.
TEST(StudioProcess, EndsCleanlyOnAQuitSignalWhileAGraphTrains) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(testing::Message() << "signal " << sig);
    TrainingLine line("slow", slow_script(false));
    StudioProcess studio(line.data, {"--no-window", "--port", "0"}, line.env);
    const auto launch = studio.launch();
    ASSERT_TRUE(launch) << studio.stderr_text();
    EditorClient page(launch->port, launch->secret);
    ASSERT_TRUE(page.open_stream());
    ASSERT_TRUE(line.start(page));
    const std::vector<pid_t> script = line.pids({"pids"});
    ASSERT_EQ(script.size(), 2u) << studio.stderr_text();

    studio.signal(sig);
    // Well before the shut-down's own limit would end the program with the signal's status.
    const auto status = studio.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running 30 s after the signal";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << studio.stderr_text();
    EXPECT_TRUE(read_crash_reports(line.data / "crash-reports").empty());
    EXPECT_FALSE(fs::exists(line.data / "session.json"));
    EXPECT_NE(test::read_file(line.data / "logs" / "zorq.log").find("ZORQ Studio ended"), std::string::npos);
    for (const pid_t pid : script) EXPECT_TRUE(test::wait_process_ended(pid)) << "process " << pid << " is left";
  }
}

// A confirmed script that kills or stops its guard after leaving a grandchild in a session of
// its own: the run still ends by itself, nothing of it is left, and the program ends cleanly.
TEST(StudioProcess, AScriptThatSignalsItsGuardLeavesNothingBehind) {
  for (const char* sig : {"SIGKILL", "SIGSTOP"}) {
    SCOPED_TRACE(sig);
    TrainingLine line("esc", test::escaping_script(sig, false));
    StudioProcess studio(line.data, {"--no-window", "--port", "0"}, line.env);
    const auto launch = studio.launch();
    ASSERT_TRUE(launch) << studio.stderr_text();
    EditorClient page(launch->port, launch->secret);
    ASSERT_TRUE(page.open_stream());
    ASSERT_TRUE(line.start(page));
    const std::vector<pid_t> pids = line.pids({"guard", "script", "grandchild"});
    ASSERT_EQ(pids.size(), 3u) << studio.stderr_text();

    const auto stopped = [](const Json& e) { return e["payload"]["type"] == "stopped"; };
    const auto events = page.wait_events(
        [&](const std::vector<Json>& e) { return std::any_of(e.begin(), e.end(), stopped); }, std::chrono::seconds(60));
    const auto found = std::find_if(events.begin(), events.end(), stopped);
    if (found == events.end()) {
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);  // leaves nothing behind the failed test
    }
    ASSERT_NE(found, events.end()) << "the run did not end";
    const Json& end = (*found)["payload"];
    EXPECT_EQ(end["node"], "train");
    EXPECT_NE(end["error"].get<std::string>().find("the recipe ended without a result"), std::string::npos) << end;
    for (size_t i = 0; i < pids.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "the guard" : i == 1 ? "the script" : "the grandchild");
      const bool gone = test::wait_process_reaped(pids[i]);
      EXPECT_TRUE(gone);
      if (!gone) ::kill(pids[i], SIGKILL);
    }
    studio.signal(SIGTERM);
    EXPECT_TRUE(exited_cleanly(studio));
  }
}

TEST(StudioProcess, AKilledRunIsReportedOnceAtTheNextStart) {
  TempDir dir;
  const fs::path data = dir / "data";
  std::string killed_session;
  {
    StudioProcess first(data);
    ASSERT_TRUE(first.launch()) << first.stderr_text();
    killed_session = marker(data)->session;
    first.signal(SIGKILL);
    first.wait_exit();
  }
  ASSERT_TRUE(fs::exists(data / "session.json"));
  {
    StudioProcess second(data);
    ASSERT_TRUE(second.launch()) << second.stderr_text();
    const auto reports = read_crash_reports(data / "crash-reports");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "unclean_exit");
    EXPECT_EQ(reports[0].session, killed_session);
    EXPECT_NE(reports[0].log_tail.find("ZORQ Studio 0.2.7 starting"), std::string::npos) << "the killed run's log";
    EXPECT_TRUE(fs::exists(data / "logs" / "zorq.prev.log"));
    EXPECT_NE(marker(data)->session, killed_session);
    second.signal(SIGTERM);
    EXPECT_TRUE(exited_cleanly(second));
  }
  StudioProcess third(data);
  ASSERT_TRUE(third.launch()) << third.stderr_text();
  EXPECT_EQ(read_crash_reports(data / "crash-reports").size(), 1u) << "reported once";
  third.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(third));
}

// Writers killed in an earlier run: the start removes an install's marked unpack folder and a
// removal's marked folder, finishes a committed model swap and undoes an unfinished one, and
// leaves the user's look-alike folders alone.
TEST(StudioProcess, TheStartClearsWhatKilledWritersLeft) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path models = data / "models";
  const auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    test::write_file(p, text);
  };
  put(models / ".big.partial" / ".zorq-partial", "");
  put(models / ".big.partial" / "weights.onnx", std::string(1 << 16, 'w'));
  put(models / ".mine.partial" / "keep.txt", "the user's");
  put(models / ".gone.deleting" / ".zorq-partial", "");
  put(models / ".gone.deleting" / "gone" / "weights.onnx", "w");
  put(models / ".mine.deleting" / "keep.txt", "the user's");
  const fs::path project = dir / "project";
  put(project / "m" / "model.json", "v1");
  put(project / "m" / "notes.txt", "the user's notes");
  put(project / ".m.partial" / ".zorq-swap", "");
  put(project / ".m.partial" / "model.json", "v2");
  put(project / ".n.partial" / ".zorq-partial", "");
  put(project / ".n.partial" / "bank.bin", "half");
  put(data / "swaps" / "1.swap", (project / "m").string());
  put(data / "swaps" / "2.swap", (project / "n").string());
  StudioProcess studio(data);
  ASSERT_TRUE(studio.launch()) << studio.stderr_text();
  EXPECT_FALSE(fs::exists(models / ".big.partial"));
  EXPECT_EQ(test::read_file(models / ".mine.partial" / "keep.txt"), "the user's");
  EXPECT_FALSE(fs::exists(models / ".gone.deleting"));
  EXPECT_EQ(test::read_file(models / ".mine.deleting" / "keep.txt"), "the user's");
  EXPECT_EQ(test::read_file(project / "m" / "model.json"), "v2");
  EXPECT_EQ(test::read_file(project / "m" / "notes.txt"), "the user's notes");
  EXPECT_FALSE(fs::exists(project / ".m.partial"));
  EXPECT_FALSE(fs::exists(project / ".n.partial"));
  EXPECT_TRUE(fs::is_empty(data / "swaps"));
  studio.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(studio));
}

TEST(StudioProcess, ASecondStartLeavesTheRunningOneAlone) {
  TempDir dir;
  const fs::path data = dir / "data";
  StudioProcess first(data);
  const auto launch = first.launch();
  ASSERT_TRUE(launch) << first.stderr_text();
  const auto session = marker(data);

  StudioProcess second(data);
  const auto status = second.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(second.stderr_text().find("ZORQ Studio is already running with the data folder " + data.string()),
            std::string::npos)
      << second.stderr_text();

  EXPECT_EQ(marker(data)->session, session->session) << "the live run's marker is not taken";
  EXPECT_TRUE(read_crash_reports(data / "crash-reports").empty()) << "a live run is no crash";
  EXPECT_FALSE(fs::exists(data / "logs" / "zorq.prev.log")) << "its log is not moved";
  EditorClient page(launch->port, launch->secret);
  ASSERT_TRUE(page.open_stream());
  EXPECT_EQ(page.invoke("stop_training")["ok"], true);
  first.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(first));
}

TEST(StudioProcess, RestartRunsTheProgramAgainWithoutAReport) {
  TempDir dir;
  const fs::path data = dir / "data";
  StudioProcess studio(data);
  const auto launch = studio.launch();
  ASSERT_TRUE(launch) << studio.stderr_text();
  const auto before = marker(data);
  {
    EditorClient page(launch->port, launch->secret);
    ASSERT_TRUE(page.open_stream());
    const int64_t id = page.next_id();
    EXPECT_EQ(page.post("restart_app", Json::object(), id), 202);
    EXPECT_TRUE(page.wait_ended()) << "the old run's stream ends with it";
  }
  const auto again = studio.launch(1);
  ASSERT_TRUE(again) << studio.stderr_text();
  EXPECT_NE(again->secret, launch->secret) << "every launch has its own secret";
  const auto after = marker(data);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pid, uint32_t(studio.pid())) << "the same process runs the program again";
  EXPECT_NE(after->session, before->session);
  EXPECT_TRUE(read_crash_reports(data / "crash-reports").empty());
  EditorClient page(again->port, again->secret);
  ASSERT_TRUE(page.open_stream());
  EXPECT_EQ(page.invoke("data_move_status")["ok"], true);
  studio.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(studio));
}

// A named pipe that nobody writes: whatever opens it and reads waits forever, like a read from
// a share that hangs. The write end, once opened, stays open so the reader never sees its end.
class Wedge {
 public:
  explicit Wedge(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
  }
  ~Wedge() {
    if (fd_ >= 0) ::close(fd_);
  }
  const fs::path& path() const { return path_; }
  // True once some process has the pipe open for reading (and is now stuck in its read).
  bool wait_reader(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO while nobody reads
      if (fd_ < 0 && std::chrono::steady_clock::now() > deadline) return false;
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A crash whose report cannot be finished (here: the log whose tail goes into the report has
// been swapped for a pipe that nobody writes) still ends the process, by the fatal signal itself.
TEST(StudioProcess, ACrashEndsTheProcessEvenWhenItsReportHangs) {
  TempDir dir;
  const fs::path data = dir / "data";
  StudioProcess studio(data);
  ASSERT_TRUE(studio.launch()) << studio.stderr_text();
  const fs::path log = data / "logs" / "zorq.log";
  fs::rename(log, data / "logs" / "moved.log");  // the program keeps writing to it there
  Wedge wedge(log);

  studio.signal(SIGSEGV);
  ASSERT_TRUE(wedge.wait_reader()) << "the handler should be reading the log's tail";
  const auto status = studio.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "still running 30 s after the crash";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << *status;
  EXPECT_NE(studio.stderr_text().find("the crash report did not finish in time"), std::string::npos)
      << studio.stderr_text();
  fs::remove(wedge.path());
  EXPECT_TRUE(read_crash_reports(data / "crash-reports").empty()) << "the report never got its log tail";

  // The unfinished crash is not lost: the next start reports the run that did not end cleanly.
  StudioProcess again(data);
  ASSERT_TRUE(again.launch()) << again.stderr_text();
  const auto reports = read_crash_reports(data / "crash-reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "unclean_exit");
  again.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(again));
}

TEST(StudioProcess, LogFilterAndFailedStart) {
  struct Case {
    const char* filter;
    bool first_line;
  };
  for (const Case c : {Case{"warn", false}, Case{"nonsense level!", true}}) {
    TempDir dir;
    StudioProcess studio(dir / "data", {"--no-window", "--port", "0"}, {{"ZORQ_LOG", c.filter}});
    ASSERT_TRUE(studio.launch()) << studio.stderr_text();
    studio.signal(SIGTERM);
    EXPECT_TRUE(exited_cleanly(studio));
    const std::string log = test::read_file(dir / "data" / "logs" / "zorq.log");
    EXPECT_EQ(log.find("ZORQ Studio 0.2.7 starting") != std::string::npos, c.first_line) << c.filter << "\n" << log;
  }

  // A port someone else holds: the start fails with the reason and leaves no marker.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  TempDir dir;
  StudioProcess studio(dir / "data", {"--no-window", "--port", port});
  const auto status = studio.wait_exit();
  ::close(holder);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_NE(studio.stderr_text().find("ZORQ Studio failed to start: port " + port + " is in use by another program"),
            std::string::npos)
      << studio.stderr_text();
  EXPECT_FALSE(fs::exists(dir / "data" / "session.json"));
}

TEST(StudioProcess, ALogThatCannotBeKeptAsideIsAppendedTo) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "logs" / "zorq.prev.log" / "in-the-way");  // a folder: the rename fails
  test::write_file(data / "logs" / "zorq.log", "the previous run's lines\n");
  StudioProcess p(data);
  const auto launch = p.launch();
  ASSERT_TRUE(launch) << p.stderr_text();
  p.signal(SIGTERM);
  EXPECT_TRUE(exited_cleanly(p));
  const std::string log = test::read_file(data / "logs" / "zorq.log");
  EXPECT_EQ(log.rfind("the previous run's lines\n", 0), 0u) << log;
  EXPECT_NE(log.find("ZORQ Studio 0.2.7 starting"), std::string::npos) << log;
}

}  // namespace
}  // namespace zorq::app
