/*
 * Checks how the program finds and prepares its data folder at start, when it puts an installed
 * GPU pack on PATH, and how a folder tree is copied. The environment is the main input, so tests
 * set or unset variables through scoped guards and point them into temporary folders. The start-up
 * tests call runtime_env_setup and then inspect both the paths it returns and the variables it
 * changed in the process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "app/env_guard.h"
#include "app/runtime_env.h"
#include "core/error.h"
#include "infer/engine_cache.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

TEST(DataDir, EnvironmentValueWinsUnlessEmpty) {
  TempDir dir;
  const fs::path exe = dir / "bin" / "zorq-studio";
  fs::create_directories(exe.parent_path());
  {
    // The inner scope ends this guard before the next one sets the same variable, so the two do
    // not overlap.
    EnvGuard data("ZORQ_DATA_DIR", "/somewhere/else");
    EXPECT_EQ(data_dir_resolve(exe), fs::path("/somewhere/else"));
    EXPECT_FALSE(fs::exists(dir / "bin" / "data")) << "the value is used as it is, nothing is made";
  }
  // An empty value counts as not set: the folder beside the program is chosen and, unlike with a
  // given value, created.
  EnvGuard empty("ZORQ_DATA_DIR", "");
  EXPECT_EQ(data_dir_resolve(exe), dir / "bin" / "data");
  EXPECT_TRUE(fs::is_directory(dir / "bin" / "data"));
  // The file used to try out writing must not be left behind in the user's folder.
  EXPECT_FALSE(fs::exists(dir / "bin" / "data" / ".write-test"));
}

TEST(DataDir, FallsBackToThePerUserFolderWhenBesideTheProgramFails) {
  TempDir dir;
  EnvGuard data("ZORQ_DATA_DIR", nullptr);
  EnvGuard xdg("XDG_DATA_HOME", (dir / "user").c_str());
  const fs::path exe = dir / "bin" / "zorq-studio";
  fs::create_directories(exe.parent_path());
  // A plain file of that name makes creating the folder fail even for root, whom read-only
  // permissions would not stop.
  test::write_file(dir / "bin" / "data", "a file where the folder would go");
  EXPECT_EQ(data_dir_resolve(exe), dir / "user" / "ZORQ");
  // Without a known program path there is no folder beside it to try, so the per-user one is used
  // directly.
  EXPECT_EQ(data_dir_resolve(std::nullopt), dir / "user" / "ZORQ");
}

TEST(DataDir, LegacyFolderWithoutAnyUserFolderIsInTheTemporaryFolder) {
  TempDir dir;
  EnvGuard xdg("XDG_DATA_HOME", nullptr);
  EnvGuard home("HOME", nullptr);
  EnvGuard tmp("TMPDIR", dir.path().c_str());
  EXPECT_EQ(legacy_data_dir(), dir / "ZORQ");
}

TEST(RegistryCache, NameHashesVersionPackAndPluginFolder) {
  // Pins the exact name, so a change to what is hashed or how shows up here. The two lines below
  // check that the flag and the pack's record each lead to a different cache file.
  EXPECT_EQ(registry_cache_name("", false), "gstreamer-registry-764c38970959893b.bin");
  EXPECT_NE(registry_cache_name("", true), registry_cache_name("", false));
  EXPECT_NE(registry_cache_name("{\"version\":1}", false), registry_cache_name("", false));
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
}

TEST(RuntimeEnv, PreparesTheDataFolderAndMediaCache) {
  TempDir dir;
  EnvGuard data("ZORQ_DATA_DIR", (dir / "data").c_str());
  EnvGuard path("PATH", "/usr/bin:/bin");
  // Starts without the variable so that a value found later must come from the setup; the guard
  // also removes that value again at the end.
  EnvGuard registry("GST_REGISTRY", nullptr);
  const ipc::AppPaths paths = runtime_env_setup();
  EXPECT_EQ(paths.data, dir / "data");
  EXPECT_EQ(paths.gpu_runtime, dir / "data" / "gpu-runtime");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "projects"));
  EXPECT_FALSE(paths.gpu_pack_active);
  EXPECT_FALSE(paths.models.has_value());
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
  // Has to stop the test on null, because the next lines build paths from the pointer.
  ASSERT_NE(std::getenv("GST_REGISTRY"), nullptr);
  EXPECT_EQ(fs::path(std::getenv("GST_REGISTRY")).parent_path(), dir / "data");
  EXPECT_EQ(fs::path(std::getenv("GST_REGISTRY")).filename().string().rfind("gstreamer-registry-", 0), 0u);
  // TensorRT engines are cached in the data folder only (set once per process).
  EXPECT_EQ(infer::trt_cache_root(), dir / "data" / "trt-cache");
}

TEST(RuntimeEnv, OnlyAVerifiedPackGoesFirstOnThePath) {
  struct Case {
    std::string pack;  // "": no pack.json
    const char* path;  // nullptr: PATH unset
    const char* library;  // the library's content; nullptr: missing
    bool active;
    std::string expected_tail;
  };
  // Computed with the system's sha256sum, so the expected digest does not depend on the hashing
  // code under test. The tool prints the digest first and the file name after it, hence the cut to
  // 64 characters.
  std::string digest;
  {
    TempDir d;
    test::write_file(d / "f", "lib");
    test::run_program({"sha256sum", (d / "f").string()}, &digest);
    digest = digest.substr(0, 64);
  }
  const std::string record = R"({"version":"12.4","files":{"libx.so.1":")" + digest + R"("}})";
  // The first two rows are accepted: the record parses and the library matches its digest. In the
  // others one thing is wrong at a time, and PATH must then stay as it was.
  const Case cases[] = {
      {record, "/usr/bin", "lib", true, ":/usr/bin"},
      {record, nullptr, "lib", true, ""},                   // no empty entry: it would search the working folder
      {record, "/usr/bin", "tampered", false, ""},          // a library changed since it was verified
      {record, "/usr/bin", nullptr, false, ""},
      {R"({"version":"12.4"})", "/usr/bin", "lib", false, ""},  // a record without digests proves nothing
      {"not json at all", "/usr/bin", "lib", false, ""},
      {"", "/usr/bin", "lib", false, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EnvGuard data("ZORQ_DATA_DIR", (dir / "data").c_str());
    EnvGuard path("PATH", c.path);
    fs::create_directories(dir / "data" / "gpu-runtime" / "bin");
    if (!c.pack.empty()) test::write_file(dir / "data" / "gpu-runtime" / "pack.json", c.pack);
    if (c.library) test::write_file(dir / "data" / "gpu-runtime" / "bin" / "libx.so.1", c.library);
    const auto paths = runtime_env_setup();
    EXPECT_EQ(paths.gpu_pack_active, c.active) << c.pack;
    const std::string bin = (dir / "data" / "gpu-runtime" / "bin").string();
    const char* now = std::getenv("PATH");
    if (c.active) {
      ASSERT_NE(now, nullptr);
      // Exact equality puts the pack's folder first and the old value, if there was one, behind
      // it.
      EXPECT_EQ(std::string(now), bin + c.expected_tail) << c.pack;
    } else {
      EXPECT_STREQ(now, c.path);
    }
  }
}

TEST(CopyDirRecursive, CopiesATreeReportingEveryChunk) {
  TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "empty");
  fs::create_directories(src / "sub");
  test::write_file(src / "a.bin", std::string(5u << 20, 'x'));  // more than one 4 MiB chunk
  test::write_file(src / "sub" / "b.txt", "hello");
  test::write_file(src / "sub" / "zero", "");
  // Two days back, so the time on the copy can match only if it was carried over, not by being
  // freshly written.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(src / "sub" / "b.txt", old_time);

  std::vector<uint64_t> chunks;
  // The callback receives the size of the piece just copied and not a running total, so the pieces
  // have to be added up.
  copy_dir_recursive(src, dir / "dst", [&](uint64_t n) { chunks.push_back(n); });

  EXPECT_EQ(test::read_file(dir / "dst" / "a.bin"), std::string(5u << 20, 'x'));
  EXPECT_EQ(test::read_file(dir / "dst" / "sub" / "b.txt"), "hello");
  EXPECT_TRUE(fs::is_directory(dir / "dst" / "empty"));
  EXPECT_TRUE(fs::exists(dir / "dst" / "sub" / "zero"));
  EXPECT_EQ(fs::file_size(dir / "dst" / "sub" / "zero"), 0u);
  uint64_t total = 0;
  for (auto n : chunks) {
    EXPECT_GT(n, 0u) << "an empty file reports nothing";
    EXPECT_LE(n, 4u << 20);
    total += n;
  }
  // 5 MiB for a.bin plus 5 bytes for "hello" and nothing for the empty file: 5242880 + 5 =
  // 5242885. As a piece is at most 4 MiB, a.bin alone takes at least two calls.
  EXPECT_EQ(total, (5u << 20) + 5);
  EXPECT_EQ(fs::last_write_time(dir / "dst" / "sub" / "b.txt"), old_time);
}

TEST(CopyDirRecursive, AMissingSourceIsAnError) {
  TempDir dir;
  EXPECT_THROW(copy_dir_recursive(dir / "missing", dir / "dst", [](uint64_t) {}), Error);
}

}  // namespace
}  // namespace zorq::app
