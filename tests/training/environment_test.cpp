// Where training runs and the environment installed from the tools' lock file, with the
// stand-in `uv`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/error.h"
#include "training/environment.h"
#include "training/recipe_runner.h"
#include "training_env.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TrainingPlaces;
using zorq::test::read_file;
using zorq::test::TempDir;
using zorq::test::write_file;

TEST(TrainingEnvironment, FindsTheThreePlaces) {
  TempDir tmp;
  const fs::path resources = tmp / "res";
  const fs::path data = tmp / "data";
  // Both variables are unset, so that settings on the machine running the test cannot change the
  // places found.
  ScopedEnv uv("ZORQ_UV", std::nullopt);
  ScopedEnv dir("ZORQ_TRAINING_DIR", std::nullopt);

  auto missing = [&](const std::optional<fs::path>& res) {
    try {
      training_environment(res, data);
      return false;
    } catch (const Error& e) {
      return e.what() == TOOLS_MISSING;
    }
  };
  EXPECT_TRUE(missing(std::nullopt));
  EXPECT_TRUE(missing(resources));
  fs::create_directories(resources / "training" / "pyproject.toml");
  EXPECT_TRUE(missing(resources));  // a folder of that name does not count
  // Without the tools only the project's recipes are listed; this is no error here, unlike in
  // training_environment.
  EXPECT_EQ(recipe_roots(tmp / "proj", resources, data).size(), 1u);

  fs::remove(resources / "training" / "pyproject.toml");
  // An empty pyproject.toml is enough to mark the tools folder, as long as it is a file.
  write_file(resources / "training" / "pyproject.toml", "");
  TrainingEnv env = training_environment(resources, data);
  EXPECT_EQ(env.tools, resources / "training");
  EXPECT_EQ(env.uv, fs::path("uv"));
  EXPECT_EQ(env.data, data / "training");

  write_file(resources / "uv", "");
  // A uv among the resources is preferred to the bare name, which was the answer while there was
  // none.
  EXPECT_EQ(training_environment(resources, data).uv, resources / "uv");
  {
    // The variables win over the resources and are taken as they are: /no/such/uv need not exist,
    // and no training folder is added to ZORQ_TRAINING_DIR. Neither moves the tools. The settings
    // last until the end of this block.
    ScopedEnv uv_set("ZORQ_UV", "/no/such/uv");
    ScopedEnv dir_set("ZORQ_TRAINING_DIR", "/elsewhere/training");
    env = training_environment(resources, data);
    EXPECT_EQ(env.uv, fs::path("/no/such/uv"));
    EXPECT_EQ(env.data, fs::path("/elsewhere/training"));
    EXPECT_EQ(env.tools, resources / "training");
  }
  // Project recipes come before the built-in ones, and both folders are listed although neither
  // has been created.
  const auto roots = recipe_roots(tmp / "proj", resources, data);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].folder, tmp / "proj" / "recipes");
  EXPECT_EQ(roots[0].source, "project");
  EXPECT_EQ(roots[1].folder, resources / "training" / "recipes");
  EXPECT_EQ(roots[1].source, "built-in");
}

TEST(TrainingEnvironment, ReadyOnlyWithTheInterpreterAndTheSameLock) {
  TrainingPlaces p;
  const std::string lock = read_file(p.env.tools / "uv.lock");
  EXPECT_FALSE(training_env_ready(p.env));
  fs::create_directories(training_python(p.env));  // a folder in its place
  write_file(p.env.data / "installed.lock", lock);
  EXPECT_FALSE(training_env_ready(p.env));
  fs::remove(training_python(p.env));
  write_file(training_python(p.env), "");
  EXPECT_TRUE(training_env_ready(p.env));
  // The lock is compared byte by byte: one newline more, one character less, or a byte that is not
  // valid UTF-8 each make the environment not ready, without an error.
  for (const std::string& other : {lock + "\n", lock.substr(0, lock.size() - 1), std::string("\xff")}) {
    write_file(p.env.data / "installed.lock", other);
    EXPECT_FALSE(training_env_ready(p.env));
  }
  fs::remove(p.env.data / "installed.lock");
  EXPECT_FALSE(training_env_ready(p.env));
  // The record is put back first, so that the missing lock in the tools is the one reason for the
  // last refusal.
  write_file(p.env.data / "installed.lock", lock);
  fs::remove(p.env.tools / "uv.lock");
  EXPECT_FALSE(training_env_ready(p.env));
}

TEST(TrainingEnvironment, InstallsLockedWithTheStandInUv) {
  TrainingPlaces p;
  ScopedEnv token("HF_TOKEN", "hf_secret");  // the stand-in refuses to run when it sees it
  // Unset here, so the cache must land in the data folder; UV_PYTHON_INSTALL_DIR is set, so it
  // must be passed on unchanged. The recorded file below shows both.
  ScopedEnv cache("UV_CACHE_DIR", std::nullopt);
  ScopedEnv pythons("UV_PYTHON_INSTALL_DIR", "/opt/pythons");
  ScopedEnv record("FAKE_UV_RECORD", (p.dir / "uv-env.txt").string());
  std::vector<std::string> lines;
  std::atomic<bool> cancel{false};
  install_training_env(p.env, [&](const std::string& l) { lines.push_back(l); }, cancel);
  EXPECT_EQ(lines, (std::vector<std::string>{"Resolved 1 package", "Installed 1 package"}));
  EXPECT_TRUE(training_env_ready(p.env));
  EXPECT_EQ(read_file(p.env.data / "installed.lock"), read_file(p.env.tools / "uv.lock"));
  EXPECT_EQ(read_file(p.dir / "uv-env.txt"), "UV_PROJECT_ENVIRONMENT=" + (p.env.data / "env").string() +
                                                 "\nUV_CACHE_DIR=" + (p.env.data / "cache").string() +
                                                 "\nUV_PYTHON_INSTALL_DIR=/opt/pythons\n");
  // A changed lock file makes the environment stale at once.
  write_file(p.env.tools / "uv.lock", read_file(p.env.tools / "uv.lock") + "# changed\n");
  EXPECT_FALSE(training_env_ready(p.env));
}

// Each row breaks one thing and expects its exact error. A pyproject.toml given as uv exists but
// cannot be executed, so the start fails with permission denied and does not fall back to the
// system's Python, as a missing uv does.
TEST(TrainingEnvironment, InstallFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    bool remove_lock;
    std::string uv;
    bool stop;
    std::string error;  // "{t}" stands for the tools folder
  };
  const Case cases[] = {
      {"uv fails", "fail", false, "", false,
       "installing the training environment failed: Resolved 1 package | error: the lockfile needs to be updated, but "
       "--locked was given | hint: try again"},
      {"stopped", "hang", false, "", true, "installation stopped"},
      {"no lock", std::nullopt, true, "", false, "the training project is incomplete ({t}/uv.lock is missing)"},
      {"uv cannot start", std::nullopt, false, "{t}/pyproject.toml", false,
       "cannot run {t}/pyproject.toml: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainingPlaces p;
    ScopedEnv mode("FAKE_UV_MODE", c.mode);
    if (c.remove_lock) fs::remove(p.env.tools / "uv.lock");
    std::atomic<bool> cancel{false};
    // Replaces each {t}, 3 characters long, with the tools folder of this row; the folder differs
    // from row to row, so the table cannot hold it.
    auto tools_in = [&](std::string text) {
      for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, p.env.tools.string());
      return text;
    };
    if (!c.uv.empty()) p.env.uv = tools_in(c.uv);
    const std::string error = tools_in(c.error);
    try {
      // A line of output sets cancel in the row that stops, so the install is interrupted while uv
      // is already running. In the other rows the flag stays false.
      install_training_env(p.env, [&](const std::string&) { cancel = c.stop; }, cancel);
      ADD_FAILURE() << "installed";
    } catch (const Error& e) {
      if (c.remove_lock) EXPECT_EQ(e.message(), error);
      else EXPECT_EQ(e.what(), error);
    }
    EXPECT_FALSE(training_env_ready(p.env));
    // The other rows fail later and leave their data folder behind, though the environment in it
    // is not ready.
    EXPECT_EQ(fs::exists(p.env.data), !c.remove_lock);  // nothing is created without a lock file
  }
}

// A uv that cannot reach its package index (a refused connection, no name service) leaves
// the environment to the system's interpreter, as where uv is missing, and the lines say so.
TEST(TrainingEnvironment, AnUnreachableIndexFallsBackToTheSystemPython) {
  for (const char* mode : {"unreachable", "no-name-service"}) {
    SCOPED_TRACE(mode);
    TrainingPlaces p;
    ScopedEnv fake_mode("FAKE_UV_MODE", mode);
    // Nothing listens on this port, so the connection is refused on the machine itself and the
    // test needs no network.
    ScopedEnv index("FAKE_UV_INDEX", "127.0.0.1:" + std::to_string(zorq::test::closed_port()));
    std::vector<std::string> lines;
    std::atomic<bool> cancel{false};
    install_training_env(p.env, [&](const std::string& l) { lines.push_back(l); }, cancel);
    // uv's own lines, then the reason for the other way.
    const std::string fallback =
        p.env.uv.string() + " cannot reach its package index: making the environment from the packages of /usr/bin/python3";
    const auto said = std::find(lines.begin(), lines.end(), fallback);
    ASSERT_NE(said, lines.end()) << ::testing::PrintToString(lines);
    // Needed before said - 1 is read, since the first line has none before it.
    ASSERT_NE(said, lines.begin());
    EXPECT_EQ((said - 1)->rfind("Caused by: ", 0), 0u) << *(said - 1);
    EXPECT_TRUE(training_env_ready(p.env));
    EXPECT_EQ(read_file(p.env.data / "installed.lock"), read_file(p.env.tools / "uv.lock"));
    // Both paths are resolved through links, so an interpreter that is a link to the system's
    // compares equal to it.
    EXPECT_EQ(fs::canonical(training_python(p.env)), fs::canonical(SYSTEM_PYTHON));
  }
}

// Where uv is not to be had, the environment comes from the system's interpreter, and a
// script run in it sees the system's PyTorch.
TEST(TrainingEnvironment, MadeFromTheSystemPythonWithoutUv) {
  TrainingPlaces p;
  const TempDir empty;
  // The search path holds one empty folder, so the bare name uv cannot be found.
  ScopedEnv path("PATH", empty.path().string());
  p.env.uv = "uv";
  const fs::path dir = p.dir / "recipes" / "torch-check";
  fs::create_directories(dir);
  write_file(dir / "recipe.json", R"({"name": "Torch check"})");
  // The import works only if the environment lets the system's packages through, so a version in
  // the summary proves that it does.
  write_file(dir / "train.py", "import json, torch\n"
                               "print(json.dumps({'event': 'done', 'summary': {'torch': torch.__version__}}))\n");
  const Recipe recipe = read_recipe(dir, "built-in");

  std::vector<std::string> installing;
  std::atomic<bool> cancel{false};
  // The arguments hold pointers to recipe and cancel, so both must live until the run has
  // returned.
  RecipeRunArgs a;
  a.recipe = &recipe;
  a.settings_folder = p.dir.path();
  a.out = p.dir / "out";
  a.work = p.dir / "work";
  a.env = p.env;
  a.cancel = &cancel;
  // Installing messages arrive through the same callback as the script's own events, so the other
  // kinds are passed over.
  a.on_event = [&](const Event& e) {
    if (const auto* i = e.as<Event::Installing>()) installing.push_back(i->message);
  };
  const RecipeRun run = run_training_recipe(a);
  ASSERT_FALSE(installing.empty());
  EXPECT_EQ(installing[0], "uv is not here: making the environment from the packages of /usr/bin/python3");
  EXPECT_TRUE(training_env_ready(p.env));
  EXPECT_EQ(fs::canonical(training_python(p.env)), fs::canonical(SYSTEM_PYTHON));
  ASSERT_TRUE(run.summary.contains("torch")) << run.summary.dump();
  EXPECT_FALSE(run.summary["torch"].get<std::string>().empty());
}

}  // namespace
}  // namespace zorq::training
