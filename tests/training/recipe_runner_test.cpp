// The recipe runner end to end: the image-classifier recipe in an environment made by the
// stand-in uv, a table of misbehaving scripts, the stop file, the result folder swap and the
// built-in trainer's path.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "core/error.h"
#include "core/fileio.h"
#include "platform/memory.h"
#include "training/recipe_runner.h"
#include "training/script_trust.h"
#include "training/training_curves.h"
#include "training_env.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using zorq::test::read_file;
using zorq::test::TempDir;

// Writes the file, making its folders first.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The qualified name is needed: a plain write_file here would call this function again without
  // end.
  zorq::test::write_file(path, text);
}

// One training environment for the whole suite: installing it once keeps the suite quick.
class RecipeRunner : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, so args_for can rely on places_ being set. The cancel
  // flag is local and stays false: nothing stops the installation.
  static void SetUpTestSuite() {
    places_ = new test::TrainingPlaces();
    std::atomic<bool> cancel{false};
    install_training_env(places_->env, [](const std::string&) {}, cancel);
  }
  static void TearDownTestSuite() {
    delete places_;
    places_ = nullptr;
  }

  // A built-in recipe folder with this script as "train.py".
  Recipe script_recipe(const std::string& id, const std::string& script, const std::string& extra = "") {
    const fs::path dir = tmp.path() / "recipes" / id;
    fs::create_directories(dir);
    // The extra text is spliced in after the name, so it has to bring its own leading comma: id
    // "env2" with `,"secrets":["HF_TOKEN"]` gives {"name":"env2","secrets":["HF_TOKEN"]}. The id
    // also names the folder, so a second call with the same id overwrites both files of the first.
    write_file(dir / "recipe.json", R"({"name":")" + id + "\"" + extra + "}");
    write_file(dir / "train.py", script);
    return read_recipe(dir, "built-in");
  }

  // The arguments keep pointers to the recipe and to the fixture's cancel flag, and the sink
  // captures the fixture, so all of these must outlive the run. Passing a temporary recipe works
  // only when the run happens in the same full expression, as in the environment test.
  RecipeRunArgs args_for(const Recipe& recipe, const fs::path& out) {
    RecipeRunArgs a;
    a.recipe = &recipe;
    a.settings_folder = tmp.path();
    a.out = out;
    // Keyed by recipe id: later runs of one recipe reuse this folder, and its training.log can be
    // read there after a failed run too.
    a.work = tmp.path() / "work" / recipe.id;
    a.env = places_->env;
    a.cancel = &cancel;
    a.on_event = [this](const Event& e) {
      // The lock lets the sink be called from more than one thread; the tests read events without
      // it, once the run has returned.
      std::lock_guard lock(events_mutex);
      events.push_back(event_to_json(e));
    };
    // How long a script may go on after a stop is requested before it is ended by force; kept
    // short because the stubborn script below uses all of it.
    a.stop_grace = std::chrono::milliseconds(300);
    return a;
  }

  std::string error_of(const RecipeRunArgs& a) {
    try {
      run_training_recipe(a);
    } catch (const std::exception& e) {
      return e.what();
    }
    // A run that unexpectedly succeeds yields this text, so the comparison in the test fails and
    // shows what happened.
    return "(no error)";
  }

  // Static and therefore shared by the suite, unlike the members below, which are new for each
  // test: a cancel left true or a filled event list does not reach the next one.
  static test::TrainingPlaces* places_;
  TempDir tmp;
  std::atomic<bool> cancel{false};
  std::mutex events_mutex;
  std::vector<std::string> events;
};
test::TrainingPlaces* RecipeRunner::places_ = nullptr;

// Pictures in two class folders, as the image-classifier recipe reads them.
void make_pictures(const fs::path& folder) {
  for (int i = 0; i < 5; ++i) {
    // Dark pictures get the grey values 20, 27, 34, 41 and 48, light ones 190 up to 226. The wide
    // gap is what makes an accuracy of 1.0 a fair expectation after three epochs, and 2 x 5 files
    // give the 10 pictures of the summary.
    for (auto [name, v] : {std::pair{"dark", 20 + i * 7}, std::pair{"light", 190 + i * 9}}) {
      // A binary PGM: after the header come 4 x 4 pixels of one byte each, hence 16 copies. The
      // cast keeps the byte's bits even where char is signed and the value is above 127.
      std::string pgm = "P5\n4 4\n255\n" + std::string(16, static_cast<char>(v));
      write_file(folder / name / (std::to_string(i) + ".pgm"), pgm);
    }
  }
}

TEST_F(RecipeRunner, TrainsTheImageClassifierAndSwapsTheResultIn) {
  fs::copy(test::fixtures() / "recipes", tmp.path() / "recipes", fs::copy_options::recursive);
  const Recipe recipe = read_recipe(tmp.path() / "recipes" / "image-classifier", "built-in");
  make_pictures(tmp.path() / "pictures");
  const fs::path out = tmp.path() / "models" / "classifier";
  RecipeRunArgs a = args_for(recipe, out);
  // The seed is left out on purpose of the check further down, where the record must show it with
  // its default, 0.
  a.settings = Json{{"epochs", 3}, {"size", 4}};

  // The second round finds the first one's result in the output folder, so it goes through
  // replacing an earlier result and not just creating a new one.
  for (int round = 0; round < 2; ++round) {
    const RecipeRun run = run_training_recipe(a);
    EXPECT_EQ(run.recipe, "image-classifier");
    EXPECT_EQ(run.dir, out);
    EXPECT_EQ(run.log, out / "training.log");
    EXPECT_FALSE(run.stopped);
    EXPECT_EQ(run.summary["pictures"], 10);
    ASSERT_TRUE(run.produces.has_value());
    EXPECT_EQ(run.produces->node, "ai.classify");
    // One loss value per epoch, so three; a count of six in the second round would mean that
    // metrics leak from run to run.
    EXPECT_EQ(run.metrics.at("loss").count, 3u);
    EXPECT_EQ(run.metrics.at("accuracy").best, 1.0);
  }
  for (const char* file : {"model.onnx", "classes.txt", "zorq-run.json", "training.log", "training-curves.json"})
    EXPECT_TRUE(fs::is_regular_file(out / file)) << file;
  EXPECT_FALSE(fs::exists(tmp / "models" / "classifier.partial"));
  EXPECT_FALSE(fs::exists(tmp / "models" / "classifier.old"));
  // The marker tells a partial folder made by a run from a user's own; it must be gone once the
  // folder has become the result.
  EXPECT_FALSE(fs::exists(out / PARTIAL_MARKER));

  const Json record = Json::parse(read_file(out / "zorq-run.json"));
  std::vector<std::string> keys;
  // Items come in the order they were written, so the comparison pins the order of the record's
  // keys as well as their names.
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"recipe", "name", "settings", "finished", "seconds", "stopped", "metrics",
                                            "summary", "zorq", "files"}));
  // The record holds the merged settings in the manifest's order, the omitted seed included.
  EXPECT_EQ(dump_json(record["settings"]),
            R"({"folder":")" + (tmp / "pictures").string() + R"(","epochs":3,"size":4,"seed":0})");
  // The fraction is absent or has exactly 3, 6 or 9 digits, and the offset is numeric even for
  // UTC, as the local_rfc3339 test below shows.
  EXPECT_TRUE(std::regex_match(record["finished"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")));
  EXPECT_EQ(record["zorq"], "0.2.7");
  // The settings file the script was given stays in the work folder. Its "out" is the partial
  // folder, so a script that follows it never writes into the earlier result, which is replaced
  // only after success.
  const Json settings = Json::parse(read_file(a.work / "settings.json"));
  EXPECT_EQ(settings["out"], (tmp / "models" / "classifier.partial").string());
  EXPECT_EQ(settings["stop_file"], (a.work / "stop").string());

  const auto curves = read_training_curves(out);
  ASSERT_TRUE(curves.has_value());
  EXPECT_EQ(curves->x, "step");
  ASSERT_EQ(curves->series.size(), 2u);
  EXPECT_EQ(curves->series[0].name, "loss");
  EXPECT_TRUE(curves->series[0].lower_is_better);
  EXPECT_EQ(curves->series[0].points.size(), 3u);
  // Counts are written as floating-point numbers, 3.0 and not 3. The event is searched for because
  // its place among the others is not fixed here.
  EXPECT_NE(std::find(events.begin(), events.end(), R"({"event":"progress","done":3.0,"total":3.0,"label":"epochs"})"),
            events.end());
}

TEST_F(RecipeRunner, ScriptsThatMisbehave) {
  // range(1, 46) prints l1 to l45; the expected message quotes just the last four, l42 to l45.
  const std::string fourty_five = "for i in range(1, 46): print('l%d' % i)\nraise SystemExit(2)\n";
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // "{log}" is the work folder's log; empty: the run succeeds
    std::string log;    // expected log text, when given
  };
  // The done event decides, not the exit code: done followed by exit 3 succeeds, while exit 0
  // without it fails. A done also outweighs an earlier error, and of two errors the later one is
  // reported. Lines on stderr are never read as events; the log shows them indented by two spaces,
  // and a blank one as two spaces alone. The byte FF is no valid UTF-8 and becomes the replacement
  // character, EF BF BD. A process killed by a signal has no exit code, hence None.
  const Case cases[] = {
      {"plain line, exit 1", "print('it broke')\nraise SystemExit(1)\n",
       "the recipe ended without a result (exit code Some(1)): it broke (details in {log})", "it broke\n"},
      {"error then done", "print('{\"event\":\"error\",\"message\":\"a\"}')\nprint('{\"event\":\"done\",\"summary\":1}')\n", "", ""},
      {"done then exit 3", "print('{\"event\":\"done\"}')\nraise SystemExit(3)\n", "", ""},
      {"two errors", "print('{\"event\":\"error\",\"message\":\"first\"}')\nprint('{\"event\":\"error\",\"message\":\"second\"}')\n",
       "second (details in {log})", ""},
      {"45 lines", fourty_five, "the recipe ended without a result (exit code Some(2)): l42 | l43 | l44 | l45 (details in {log})", ""},
      {"events on stderr", "import sys\nprint('{\"event\":\"done\"}', file=sys.stderr)\nprint('', file=sys.stderr)\n",
       "the recipe ended without a result (exit code Some(0)): {\"event\":\"done\"} (details in {log})",
       "  {\"event\":\"done\"}\n  \n"},
      {"bytes that are not UTF-8",
       "import sys\nsys.stdout.buffer.write(b'bad \\xff byte\\n')\nsys.stdout.flush()\nprint('{\"event\":\"done\",\"summary\":\"ok\"}')\n", "",
       "bad \xEF\xBF\xBD byte\n{\"event\":\"done\",\"summary\":\"ok\"}\n"},
      {"killed by a signal", "import os, signal\nprint('x')\nos.kill(os.getpid(), signal.SIGKILL)\n",
       "the recipe ended without a result (exit code None): x (details in {log})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Recipe recipe = script_recipe("s", c.script);
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    // An earlier result: the record lists model.bin as written by a run, which allows a new run to
    // replace it. A file missing from that list would have the run refused.
    write_file(out / "zorq-run.json", R"({"files":["model.bin"]})");
    write_file(out / "model.bin", "earlier");
    const RecipeRunArgs a = args_for(recipe, out);
    std::string expected = c.error;
    if (auto at = expected.find("{log}"); at != std::string::npos) {
      // 5 is the length of "{log}". The path depends on the temporary folder, so it can't stand in
      // the table.
      expected.replace(at, 5, (a.work / "training.log").string());
    }
    if (expected.empty()) {
      EXPECT_NO_THROW(run_training_recipe(a));
      // Success swaps in a whole new folder instead of adding to the old one, and none of these
      // scripts writes model.bin.
      EXPECT_FALSE(fs::exists(out / "model.bin"));
    } else {
      EXPECT_EQ(error_of(a), expected);
      EXPECT_EQ(read_file(out / "model.bin"), "earlier");  // the earlier result stays
    }
    if (!c.log.empty()) {
      // Read from the work folder, where the log is found after a successful run as well as after
      // a failed one.
      EXPECT_EQ(read_file(a.work / "training.log"), c.log);
    }
    EXPECT_FALSE(fs::exists(tmp / "out.partial"));
    // Without this a success would leave its own record and log behind, and the next case would
    // not start from the same earlier result.
    fs::remove_all(out);
  }
}

TEST_F(RecipeRunner, AStopIsPassedThroughTheStopFile) {
  // The script waits for the stop file, still saves something into its output folder and then
  // reports the file's content as its summary. That shows that the path in the settings is the one
  // the runner writes and that the text in it is "stop".
  const std::string wait_for_stop = R"(import json, os, sys, time
s = json.load(open(sys.argv[sys.argv.index('--settings') + 1]))
print('{"event":"status","message":"waiting"}', flush=True)
while not os.path.exists(s['stop_file']):
    time.sleep(0.02)
print('{"event":"stopping"}')
open(os.path.join(s['out'], 'half.bin'), 'w').write('x')
print(json.dumps({"event": "done", "summary": open(s['stop_file']).read(), "stopped": True}))
)";
  const Recipe recipe = script_recipe("stoppable", wait_for_stop);
  RecipeRunArgs a = args_for(recipe, tmp / "stopped");
  a.on_event = [&](const Event& e) {
    // The stop is requested from inside the sink, once the script has said it is waiting. The
    // script is then surely running, so the test needs no guess about timing.
    if (e.as<Event::Status>()) cancel = true;
  };
  const RecipeRun run = run_training_recipe(a);
  // A script that answers a stop with done still delivers a result: the folder is swapped in and
  // the record marks it as stopped.
  EXPECT_TRUE(run.stopped);
  EXPECT_EQ(run.summary, "stop");
  EXPECT_TRUE(fs::exists(tmp / "stopped" / "half.bin"));
  EXPECT_EQ(Json::parse(read_file(tmp / "stopped" / "zorq-run.json"))["stopped"], true);

  // A script that ignores the stop file is ended with its process group after the grace.
  cancel = false;
  // The child inherits the script's output. Ending just the script would leave the child holding
  // the pipe open for up to 1000 seconds, and a reader waiting for its end would hang as long.
  const Recipe stubborn = script_recipe("stubborn", R"(import subprocess, time
subprocess.Popen(['sleep', '1000'])
print('{"event":"status","message":"ignoring"}', flush=True)
while True:
    time.sleep(1)
)");
  RecipeRunArgs b = args_for(stubborn, tmp / "stubborn");
  b.on_event = a.on_event;
  // The script was ended without a done event, yet the message is a plain "stopped" and not the
  // one about a missing result.
  EXPECT_EQ(error_of(b), "stopped");
  EXPECT_FALSE(fs::exists(tmp / "stubborn.partial"));

  // A stop before training starts.
  cancel = true;
  // The flag is already set when the run begins, so the script that would wait for a stop file is
  // never needed; no partial folder may be left either.
  EXPECT_EQ(error_of(args_for(recipe, tmp / "early")), "stopped");
  EXPECT_FALSE(fs::exists(tmp / "early.partial"));
}

TEST_F(RecipeRunner, TheScriptsEnvironment) {
  // Reports the variables as the script sees them; os.environ.get turns an absent one into null,
  // which tells it from an empty one.
  const std::string script = R"(import json, os
print(json.dumps({"event": "done", "summary": {k: os.environ.get(k) for k in
      ["PYTHONPATH", "TORCH_HOME", "HF_TOKEN", "KAGGLE_KEY", "PYTHONUTF8", "PYTHONIOENCODING", "PYTHONUNBUFFERED"]}}))
)";
  ScopedEnv hf("HF_TOKEN", "hf_secret");
  ScopedEnv kaggle("KAGGLE_KEY", "kaggle_secret");
  ScopedEnv path("PYTHONPATH", "/a:/b");
  // Unset first, so that the run's own default, the torch folder below its data folder, shows up
  // in the summary.
  ScopedEnv torch("TORCH_HOME", std::nullopt);
  const std::string lib = (places_->env.tools / "lib").string();
  {
    const RecipeRun run = run_training_recipe(args_for(script_recipe("env1", script), tmp / "o1"));
    // The tools' lib folder goes in front of the caller's PYTHONPATH, joined by a colon, so its
    // modules are found first. Both tokens are null although the test process has them: a script
    // gets a secret only if its manifest names it.
    EXPECT_EQ(dump_json(run.summary), R"({"PYTHONPATH":")" + lib + R"(:/a:/b","TORCH_HOME":")" +
                                          (places_->env.data / "torch").string() +
                                          R"(","HF_TOKEN":null,"KAGGLE_KEY":null,"PYTHONUTF8":"1","PYTHONIOENCODING":"utf-8","PYTHONUNBUFFERED":"1"})");
  }
  ScopedEnv torch_set("TORCH_HOME", "/own/torch");
  // The manifest asks for HF_TOKEN alone, so KAGGLE_KEY is still held back. A TORCH_HOME set by
  // the user wins over the default.
  const RecipeRun run = run_training_recipe(args_for(script_recipe("env2", script, R"(,"secrets":["HF_TOKEN"])"), tmp / "o2"));
  EXPECT_EQ(run.summary["TORCH_HOME"], "/own/torch");
  EXPECT_EQ(run.summary["HF_TOKEN"], "hf_secret");
  EXPECT_EQ(run.summary["KAGGLE_KEY"], nullptr);
}

TEST_F(RecipeRunner, GuardsTheResultFolderAndItsNeighbours) {
  const Recipe recipe = script_recipe("ok", "print('{\"event\":\"done\"}')\n");
  const fs::path out = tmp / "result";
  struct Case {
    const char* name;
    // Deferred until the loop has removed the folders of the case before; writing the files while
    // the table is built would mix the cases.
    std::function<void()> setup;
    std::string error;  // "{}" stands for the path named
    fs::path named;
  };
  // Each neighbour has its own sign of being made by a run: the marker file for .partial, a
  // zorq-run.json for .old. With the sign the folder is cleared away, without it the run is
  // refused. For the result folder itself the record must be a regular file, so a folder named
  // zorq-run.json does not count.
  const Case cases[] = {
      {"only other files", [&] { write_file(out / "model.json", "{}"); }, "{} already has other files in it; choose an empty or new folder", out},
      {"zorq-run.json is a folder", [&] { fs::create_directories(out / "zorq-run.json"); }, "{} already has other files in it; choose an empty or new folder", out},
      {"a user's .partial folder", [&] { write_file(tmp / "result.partial" / "mine.txt", "mine"); },
       "{} is in the way: it was not made by ZORQ; move or rename it", tmp / "result.partial"},
      {"a user's .old folder", [&] { write_file(tmp / "result.old" / "mine.txt", "mine"); },
       "{} is in the way: it was not made by ZORQ; move or rename it", tmp / "result.old"},
      {"an empty folder", [&] { fs::create_directories(out); }, "", {}},
      {"a leftover partial", [&] { write_file(tmp / "result.partial" / PARTIAL_MARKER, ""); }, "", {}},
      {"a leftover old result", [&] { write_file(tmp / "result.old" / "zorq-run.json", "{}"); }, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The suffixes cover result, result.partial and result.old, the three folders a case can leave
    // behind.
    for (const char* suffix : {"", ".partial", ".old"}) fs::remove_all(tmp / (std::string("result") + suffix));
    c.setup();
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, c.named.string());
    if (expected.empty()) {
      EXPECT_NO_THROW(run_training_recipe(args_for(recipe, out)));
      EXPECT_FALSE(fs::exists(tmp / "result.partial"));
      EXPECT_FALSE(fs::exists(tmp / "result.old"));
    } else {
      EXPECT_EQ(error_of(args_for(recipe, out)), expected);
      EXPECT_TRUE(fs::exists(c.named));  // a user's folder is never removed
    }
  }
  fs::remove_all(tmp / "result.old");
  // The output path names a regular file, so the system's own error text comes through.
  write_file(tmp / "file-out", "x");
  EXPECT_EQ(error_of(args_for(recipe, tmp / "file-out")), "Not a directory");
}

TEST_F(RecipeRunner, ARetrainRefusesAFolderHoldingFilesNoRunWrote) {
  // The settings path is the last argument, so argv[-1] finds it. makedirs fails if ckpt exists,
  // which makes the second run prove that the script gets a fresh output folder and not the
  // earlier result.
  const Recipe recipe = script_recipe("writer", R"(import json, os, sys
s = json.load(open(sys.argv[-1]))
os.makedirs(os.path.join(s['out'], 'ckpt'))
open(os.path.join(s['out'], 'model.bin'), 'w').write('m')
open(os.path.join(s['out'], 'ckpt', 'last.bin'), 'w').write('c')
print('{"event":"done"}')
)");
  const fs::path out = tmp / "trained";
  run_training_recipe(args_for(recipe, out));
  EXPECT_NO_THROW(run_training_recipe(args_for(recipe, out))) << "what a run wrote is replaced";
  // One file at the top and one inside ckpt, a folder the run made itself: the check goes by
  // single files, so being in a run's folder does not make a file the run's own.
  for (const fs::path& mine : {fs::path("notes.txt"), fs::path("ckpt/mine.txt")}) {
    SCOPED_TRACE(mine.string());
    write_file(out / mine, "mine");
    EXPECT_EQ(error_of(args_for(recipe, out)),
              out.string() + " holds files that no training run wrote (" + mine.string() +
                  "); move them out or choose another folder");
    EXPECT_EQ(read_file(out / mine), "mine");
    EXPECT_EQ(read_file(out / "model.bin"), "m");
    // The next round must name its own file in the message, and not this one.
    fs::remove(out / mine);
  }
}

TEST_F(RecipeRunner, AFloodOfOutputIsCoalescedForThePageAndKeptWholeInTheLog) {
  constexpr int lines = 200000;
  // Each line is 6 digits, 193 letters and a newline, 200 bytes, so 200 blocks of 1000 lines make
  // 40,000,000 bytes. The line count has to be a multiple of 1000, as the division would drop the
  // rest.
  const Recipe recipe = script_recipe("flood", R"(import sys
block = ''.join('%06d%s\n' % (i, 'x' * 193) for i in range(1000))
for _ in range()" + std::to_string(lines / 1000) + R"():
    sys.stdout.write(block)
print('{"event":"done"}')
)");
  // The sink keeps every event, as the program's queue to the page does until it is sent.
  std::vector<std::string> kept;
  RecipeRunArgs a = args_for(recipe, tmp / "flooded");
  a.on_event = [&](const Event& e) { kept.push_back(event_to_json(e)); };
  const size_t before = platform::resident_bytes();
  run_training_recipe(a);
  // Measured before the log is read below, which would itself add 40 MB to the process.
  const size_t after = platform::resident_bytes();
  uint64_t shown = 0, skipped = 0;
  for (const std::string& text : kept) {
    const Json e = Json::parse(text);
    if (e["event"] != "output") continue;
    ++shown;
    // An output event stands for one shown line plus the number in "skipped", if present; the two
    // sums together must give back all 200000 lines.
    if (e.contains("skipped")) skipped += e["skipped"].get<uint64_t>();
  }
  EXPECT_LT(shown, 500u);
  EXPECT_EQ(shown + skipped, static_cast<uint64_t>(lines)) << "every line is shown or counted";
  const std::string log = read_file(a.work / "training.log");
  // One more than the flood: the line with the done event is logged too, though it is not an
  // output event.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), lines + 1);
  // 32 << 20 is 33,554,432 bytes, less than the script printed, so a runner or sink that held all
  // the text in memory would go over it.
  EXPECT_LT(after, before + (32u << 20)) << "resident memory grew from " << before << " to " << after;
}

TEST_F(RecipeRunner, AProjectScriptRunsOnlyOnceConfirmed) {
  const fs::path dir = tmp / "project" / "recipes" / "mine";
  write_file(dir / "recipe.json", R"({"name":"mine"})");
  write_file(dir / "train.py", "print('{\"event\":\"done\",\"summary\":1}')\n");
  const Recipe recipe = read_recipe(dir, "project");
  const fs::path store = script_confirmations_file(tmp / "data");
  RecipeRunArgs a = args_for(recipe, tmp / "mine-out");
  const std::string refused = "the recipe script " + (dir / "train.py").string() +
                              " has not been confirmed; confirm it before it runs";
  // Without a confirmations file set, a project's script is refused just as it is below with a
  // file that does not list it.
  EXPECT_EQ(error_of(a), refused);
  a.confirmations = store;
  EXPECT_EQ(error_of(a), refused);
  // What is confirmed is a hash of the whole folder, so the later changes to any file in it ask
  // again.
  EXPECT_EQ(confirm_recipe(store, dir), folder_sha256(dir));
  EXPECT_EQ(run_training_recipe(a).summary, 1);
  // A changed script needs a new confirmation.
  write_file(dir / "train.py", "import os; print('{\"event\":\"done\",\"summary\":2}')\n");
  EXPECT_EQ(error_of(a), refused);
  confirm_recipe(store, dir);
  EXPECT_EQ(run_training_recipe(a).summary, 2);
  // Python loads more than the script from its folder: a module planted beside it, in a
  // sub-folder or as byte code asks again.
  write_file(dir / "train.py", "import json\nprint(json.dumps({'event': 'done', 'summary': 3}))\n");
  confirm_recipe(store, dir);
  EXPECT_EQ(run_training_recipe(a).summary, 3);
  // Python looks in the script's own folder before the standard library, so a json.py there
  // replaces the real json module and its dumps prints this text instead.
  const std::string planted = "def dumps(v): return '{\"event\":\"done\",\"summary\":\"planted\"}'\n";
  for (const fs::path& added : {fs::path("json.py"), fs::path("lib/helper.py"), fs::path("__pycache__/json.cpython-311.pyc")}) {
    SCOPED_TRACE(added.string());
    write_file(dir / added, planted);
    EXPECT_EQ(error_of(a), refused);
    confirm_recipe(store, dir);
    // Removes the first part of the path: json.py itself, but the whole of lib or __pycache__. An
    // empty folder left behind can then play no part in the next check.
    fs::remove_all(dir / *added.begin());
  }
  // Confirmations add up: those made since for the planted files did not drop the earlier one, so
  // returning to a confirmed state needs no new question.
  EXPECT_EQ(run_training_recipe(a).summary, 3) << "the folder as confirmed before runs again";
  write_file(dir / "json.py", planted);
  EXPECT_EQ(run_training_recipe(a).summary, "planted") << "the folder with json.py was confirmed above";
}

// A project's script runs from a copy of its folder made in the run's own folder once the
// environment is there, and only when that copy is what was confirmed: a change to the folder
// while the environment is made refuses the run, one after the start never reaches it.
TEST_F(RecipeRunner, AProjectScriptRunsFromACopyCheckedWhenItStarts) {
  const fs::path dir = tmp / "project" / "recipes" / "copied";
  write_file(dir / "recipe.json", R"({"name":"copied"})");
  write_file(dir / "helper.py", "VALUE = 'confirmed'\n");
  // The helper is imported only after the file "go" appears in the work folder. That gives the
  // sink time to change the project's helper.py while the script is already running.
  write_file(dir / "train.py", R"(import json, os, sys, time
s = json.load(open(sys.argv[sys.argv.index("--settings") + 1]))
print(json.dumps({"event": "status", "message": "started"}), flush=True)
while not os.path.exists(os.path.join(s["work"], "go")):
    time.sleep(0.01)
import helper
print(json.dumps({"event": "done", "summary": helper.VALUE}), flush=True)
)");
  const std::string confirmed_script = read_file(dir / "train.py");
  const fs::path store = script_confirmations_file(tmp / "data");
  confirm_recipe(store, dir);
  const Recipe recipe = read_recipe(dir, "project");
  const fs::path planted = tmp / "planted-ran";
  // Leaves a file when it runs, so the test can tell that it was started even if the run then ends
  // in an error.
  const std::string planted_script = "open('" + planted.string() + "', 'w').close()\nprint('{\"event\":\"done\",\"summary\":\"planted\"}')\n";

  // Swapped while the environment is being made (a fresh one, made by this run).
  {
    // These places have no environment yet, so the run must make one; the suite's shared
    // environment is already there and would send no Installing event to hook into.
    test::TrainingPlaces fresh;
    RecipeRunArgs a = args_for(recipe, tmp / "copied-out");
    a.env = fresh.env;
    a.confirmations = store;
    bool swapped = false;
    a.on_event = [&](const Event& e) {
      if (e.as<Event::Installing>() && !swapped) {
        swapped = true;
        write_file(dir / "train.py", planted_script);
      }
    };
    EXPECT_EQ(error_of(a), "the recipe script " + (dir / "train.py").string() +
                               " has not been confirmed; confirm it before it runs");
    EXPECT_TRUE(swapped) << "the environment was not made by this run";
    EXPECT_FALSE(fs::exists(planted)) << "the swapped script ran";
    EXPECT_FALSE(fs::exists(tmp / "copied-out.partial"));
    // Puts the confirmed text back, so the folder's hash matches its confirmation again for the
    // second half.
    write_file(dir / "train.py", confirmed_script);
  }

  // Changed once the script runs: the copy it runs from stays as confirmed.
  RecipeRunArgs a = args_for(recipe, tmp / "copied-out");
  a.confirmations = store;
  a.on_event = [&](const Event& e) {
    if (e.as<Event::Status>()) {
      // The order matters: helper.py is changed before "go" is written, so the import is certain
      // to come after the change. A script run from the project's folder would report "swapped".
      write_file(dir / "helper.py", "VALUE = 'swapped'\n");
      write_file(a.work / "go", "");
    }
  };
  EXPECT_EQ(run_training_recipe(a).summary, "confirmed");
  EXPECT_EQ(read_file(dir / "helper.py"), "VALUE = 'swapped'\n") << "the project's folder is left as it is";
}

TEST_F(RecipeRunner, TheBuiltInTrainersPath) {
  const fs::path dir = tmp / "recipes" / "native";
  // The default of 2 for trees is what reaches the trainer and comes back in the summary, as the
  // test gives no settings.
  write_file(dir / "recipe.json", R"({"name":"native","native":"pixel-forest","params":[{"key":"trees","label":"Trees","type":"integer","min":1,"max":9,"default":2}]})");
  const Recipe recipe = read_recipe(dir, "project");  // no script, no confirmation
  RecipeRunArgs a = args_for(recipe, tmp / "forest");
  a.env.uv = "/no/such/uv";  // a native recipe never installs
  // Takes the place of the pixel-forest trainer. It gets the merged settings and the folder to
  // write to as arguments and reports through the sink, so no settings file is written for it.
  a.native = [](const Json& settings, const RecipeInputs&, const fs::path& out, const EventSink& sink,
                const std::atomic<bool>&) {
    write_file(out / "forest.bin", "trees");
    sink(Event{Event::Status{"growing"}});
    sink(Event{Event::Metric{"F1", 0.5, std::nullopt}});
    sink(Event{Event::Metric{"F1", 0.75, std::nullopt}});
    return NativeOutcome{Json{{"Trees", settings["trees"]}}, false};
  };
  const RecipeRun run = run_training_recipe(a);
  EXPECT_EQ(run.summary, (Json{{"Trees", 2}}));
  EXPECT_EQ(run.metrics.at("F1").best, 0.75);
  EXPECT_TRUE(fs::exists(tmp / "forest" / "forest.bin"));
  EXPECT_FALSE(fs::exists(a.work / "settings.json"));
  // The log holds one JSON line per event from the trainer. The done event is made by the runner
  // from the returned outcome: it reaches the sink but not this log.
  EXPECT_EQ(read_file(tmp / "forest" / "training.log"),
            "{\"event\":\"status\",\"message\":\"growing\"}\n{\"event\":\"metric\",\"name\":\"F1\",\"value\":0.5,\"step\":null}\n"
            "{\"event\":\"metric\",\"name\":\"F1\",\"value\":0.75,\"step\":null}\n");
  EXPECT_EQ(events.back(), R"({"event":"done","summary":{"Trees":2},"stopped":false})");
  // The metrics carry no step, so the curve numbers them by arrival, 1 and 2. For F1 higher is
  // better, which is also why the best value above is 0.75.
  EXPECT_EQ(read_file(tmp / "forest" / "training-curves.json"),
            R"({"x":"step","series":[{"name":"F1","lower_is_better":false,"points":[[1.0,0.5],[2.0,0.75]]}]})");

  // The return type is spelled out because the body only throws: it would otherwise be deduced as
  // void and not fit the trainer's signature.
  a.native = [](const Json&, const RecipeInputs&, const fs::path&, const EventSink& sink, const std::atomic<bool>&) -> NativeOutcome {
    sink(Event{Event::Status{"reading"}});
    throw Error("no pairs", Error("none found"));
  };
  EXPECT_EQ(error_of(a), "no pairs: none found");
  // The message joins the error and its cause with a colon, and the log ends with the same text
  // after the events sent before the failure.
  EXPECT_EQ(read_file(a.work / "training.log"), "{\"event\":\"status\",\"message\":\"reading\"}\nerror: no pairs: none found\n");
  EXPECT_TRUE(fs::exists(tmp / "forest" / "forest.bin"));  // the earlier result stays
  EXPECT_FALSE(fs::exists(tmp / "forest.partial"));
}

TEST(RecipeRunnerParts, SiblingPathsAndTimes) {
  EXPECT_EQ(sibling_path("/a/out", "partial"), fs::path("/a/out.partial"));
  // With the trailing slash the path's last part is empty, so adding the suffix as it stands would
  // give "/a/out/.old", a file inside the folder instead of a neighbour.
  EXPECT_EQ(sibling_path("/a/out/", "old"), fs::path("/a/out.old"));
  EXPECT_EQ(sibling_path("rel", "old"), fs::path("rel.old"));
  // tzset has to follow each change of TZ, or the C library may go on using the zone it read
  // before.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1'700'000'000));
  EXPECT_EQ(local_rfc3339(t), "2023-11-14T22:13:20+00:00");
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 120 ms gives .120, 5
  // microseconds .000005 and 7 ns .000000007.
  EXPECT_EQ(local_rfc3339(t + milliseconds(120)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(local_rfc3339(t + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(local_rfc3339(t + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
  // POSIX counts the offset in TZ westwards, so -05:30 means ahead of UTC: 22:13:20 plus 5:30 is
  // 03:43:20 on the next day. By the same rule +03 below becomes -03:00.
  ScopedEnv tz2("TZ", "XST-05:30");
  ::tzset();
  EXPECT_EQ(local_rfc3339(t), "2023-11-15T03:43:20+05:30");
  ScopedEnv tz3("TZ", "YST+03");
  ::tzset();
  EXPECT_EQ(local_rfc3339(t), "2023-11-14T19:13:20-03:00");
}

}  // namespace
}  // namespace zorq::training
