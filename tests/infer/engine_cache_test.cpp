/*
 * Checks how engine cache folders are named per model version, when outdated ones are deleted, and
 * when a load has to build a TensorRT engine. A model folder's path hash and file fingerprint
 * together form the cache folder name, so changing a model file leads to a new folder, and asking
 * for it clears the old one. The build check then looks in that folder for an engine file of the
 * wanted precision. The cache root is state shared by these tests, so each one sets it and clears
 * it again.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <regex>
#include <string>

#include "infer/engine_cache.h"
#include "infer_fixtures.h"

namespace zorq::infer {
namespace {
namespace fs = std::filesystem;

// Members initialise in declaration order: dir must stay first because root and model are built
// from it. The model sits under `a` so that a test can create a second folder, also called `m`,
// under `b`.
struct EngineCacheTest : ::testing::Test {
  zorq::test::TempDir dir;
  fs::path root = dir / "trt-cache";
  fs::path model = test::model_folder(dir / "a", "m", "detector.onnx", test::meta_json("rf-detr", 16, "[]"));
  void SetUp() override { detail::override_trt_cache_root(root); }
  void TearDown() override { detail::override_trt_cache_root(std::nullopt); }

  // Shifts the write time from its present value instead of setting it to now, so the time differs
  // even when the file was written a moment ago.
  static void touch(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
  }
};

TEST_F(EngineCacheTest, FingerprintFollowsTheModelFilesOnly) {
  const uint64_t before = model_fingerprint(model);
  EXPECT_EQ(model_fingerprint(model), before);
  // None of these may alter the fingerprint: an unrelated file, a name differing from model.json
  // in case, and a subfolder.
  zorq::test::write_file(model / "notes.txt", "x");
  zorq::test::write_file(model / "MODEL.JSON", "x");
  fs::create_directories(model / "trt-cache");
  EXPECT_EQ(model_fingerprint(model), before);
  // The content stays the same here, so the changed fingerprint comes from the write time alone.
  touch(model / "model.onnx", 5);
  const uint64_t touched = model_fingerprint(model);
  EXPECT_NE(touched, before);
  zorq::test::write_file(model / "extra.onnx", "x");
  EXPECT_NE(model_fingerprint(model), touched);
  // This is the FNV-1a 64 starting value: a folder that doesn't exist contributes no bytes to the
  // hash.
  EXPECT_EQ(model_fingerprint(dir / "nowhere"), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);  // the published FNV-1a 64 value
}

TEST_F(EngineCacheTest, OneFolderPerVersionOlderOnesGo) {
  const fs::path first = *trt_cache_dir(model);
  const std::string name = first.filename().string();
  // The hash is taken over the canonical path, so the expected name has to be built from
  // fs::canonical too.
  const uint64_t path_hash = fnv1a64(fs::canonical(model).string());
  EXPECT_EQ(name, fmt::format("m-{:016x}-{:016x}", path_hash, model_fingerprint(model)));
  EXPECT_EQ(first.parent_path(), root);
  EXPECT_FALSE(fs::exists(first));  // not made here

  fs::create_directories(first);
  zorq::test::write_file(first / "fp16_x.engine", "e");
  // A folder of the same name elsewhere, and older-scheme folders: only "m-" + 16 hex digits goes.
  const fs::path other = test::model_folder(dir / "b", "m", "detector.onnx", test::meta_json("rf-detr", 16, "[]"));
  const fs::path other_cache = *trt_cache_dir(other);
  EXPECT_NE(other_cache, first);
  fs::create_directories(other_cache);
  // The first name has exactly 16 hex digits, the last in upper case, and is removed below. The
  // others stay: 17 digits, 4 digits, and a different prefix.
  for (auto n : {"m-0123456789abcdeF", "m-0123456789abcdef0", "m-1234", "mm-0123456789abcdef"})
    fs::create_directories(root / n);

  // A new write time changes the fingerprint half of the name but not the path half. The next call
  // therefore returns a new folder and deletes `first`, while other_cache, with another path hash,
  // survives.
  touch(model / "model.onnx", 5);
  const fs::path second = *trt_cache_dir(model);
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(other_cache));
  EXPECT_FALSE(fs::exists(root / "m-0123456789abcdeF"));
  EXPECT_TRUE(fs::exists(root / "m-0123456789abcdef0"));
  EXPECT_TRUE(fs::exists(root / "m-1234"));
  EXPECT_TRUE(fs::exists(root / "mm-0123456789abcdef"));
  // Asking again while the folder exists deletes nothing.
  fs::create_directories(second);
  EXPECT_EQ(*trt_cache_dir(model), second);
  EXPECT_TRUE(fs::exists(other_cache));

  // Without a root there is no cache folder at all, never one inside the model folder.
  detail::override_trt_cache_root(std::nullopt);
  EXPECT_FALSE(trt_cache_dir(model));
  EXPECT_FALSE(fs::exists(model / "trt-cache"));
}

TEST_F(EngineCacheTest, RemoveOldEnginesSkipsFilesAndLinks) {
  fs::create_directories(dir / "p" / "keep-1");
  fs::create_directories(dir / "p" / "keep-2");
  fs::create_directories(dir / "p" / "other");
  fs::create_directories(dir / "target");
  zorq::test::write_file(dir / "target" / "f", "x");
  zorq::test::write_file(dir / "p" / "keep-file", "x");
  // The link matches the prefix and points to a folder. Had the removal followed it, target/f
  // would be gone, which is what the check on that file would reveal.
  fs::create_directory_symlink(dir / "target", dir / "p" / "keep-link");
  remove_old_trt_engines(dir / "p", dir / "p" / "keep-1", "keep-");
  EXPECT_TRUE(fs::exists(dir / "p" / "keep-1"));
  EXPECT_FALSE(fs::exists(dir / "p" / "keep-2"));
  EXPECT_TRUE(fs::exists(dir / "p" / "other"));
  EXPECT_TRUE(fs::exists(dir / "p" / "keep-file"));
  EXPECT_TRUE(fs::exists(dir / "target" / "f"));
  remove_old_trt_engines(dir / "missing", dir / "x", "");  // nothing to list: nothing happens
}

TEST_F(EngineCacheTest, BuildNeededOnlyWhereTensorRtLoads) {
  test::FakeProviders fake;
  // Declared after `fake`, so it is destroyed first and the fake outlives its use as the seam.
  ScopedProviderSeam seam(fake);
  // This machine without TensorRT: never a build notice, whatever the choice.
  EXPECT_FALSE(trt_build_needed(model, DeviceChoice::automatic()));
  EXPECT_FALSE(trt_build_needed(model, DeviceChoice::tensorrt(Precision::Fp16)));
  // Asking whether a build is needed must not create the cache root as a side effect.
  EXPECT_FALSE(fs::exists(root));

  fake.tensorrt_ok = true;
  EXPECT_FALSE(trt_build_needed(model, DeviceChoice::cuda()));
  EXPECT_FALSE(trt_build_needed(model, DeviceChoice::cpu()));
  // With TensorRT loadable, a folder that holds no model still gives no build notice.
  EXPECT_FALSE(trt_build_needed(dir / "no-model", DeviceChoice::automatic()));
  EXPECT_TRUE(trt_build_needed(model, DeviceChoice::automatic()));
  const fs::path cache = *trt_cache_path(model);
  fs::create_directories(cache);
  // Neither file satisfies the default choice: one engine has the other precision, and the fp16
  // file is a profile, not an engine. The Fp32 choices below do find their engine.
  zorq::test::write_file(cache / "fp32_abc.engine", "e");
  zorq::test::write_file(cache / "fp16_abc.profile", "e");
  EXPECT_TRUE(trt_build_needed(model, DeviceChoice::automatic()));
  EXPECT_FALSE(trt_build_needed(model, DeviceChoice::automatic(Precision::Fp32)));
  EXPECT_FALSE(trt_build_needed(model, DeviceChoice::tensorrt(Precision::Fp32)));
  zorq::test::write_file(cache / "fp16_abc.engine", "e");
  EXPECT_FALSE(trt_build_needed(model, DeviceChoice::automatic()));

  // A dynamic batch names its engines fp16-b1-16_…; the model.json change is a new version.
  zorq::test::write_file(model / "model.json", test::meta_json("rf-detr", 16, "[]", R"(, "batch": "dynamic")"));
  // Moves the write time on explicitly, so the new version doesn't depend on the rewrite landing
  // on a later timestamp.
  touch(model / "model.json", 5);
  const fs::path dynamic_cache = *trt_cache_path(model);
  fs::create_directories(dynamic_cache);
  // A fixed-batch engine name must not count for a dynamic model, even in the right folder and
  // precision.
  zorq::test::write_file(dynamic_cache / "fp16_abc.engine", "e");
  EXPECT_TRUE(trt_build_needed(model, DeviceChoice::automatic()));
  zorq::test::write_file(dynamic_cache / "fp16-b1-16_abc.engine", "e");
  EXPECT_FALSE(trt_build_needed(model, DeviceChoice::automatic()));
  EXPECT_EQ(engine_prefix(Precision::Fp32, true), "fp32-b1-16");

  // No root: nothing is cached, so every load with TensorRT builds.
  detail::override_trt_cache_root(std::nullopt);
  EXPECT_TRUE(trt_build_needed(model, DeviceChoice::automatic()));
}

TEST(EngineCacheRoot, SetOnce) {
  // Clears whatever root was set before; otherwise the first call below would not be the one that
  // counts. The override at the end does the same for later tests.
  detail::override_trt_cache_root(std::nullopt);
  set_trt_cache_root("/data/trt-cache");
  set_trt_cache_root("/elsewhere");
  EXPECT_EQ(trt_cache_root(), fs::path("/data/trt-cache"));
  detail::override_trt_cache_root(std::nullopt);
}

}  // namespace
}  // namespace zorq::infer
