#include "media/env.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/held_scanner.h"
#include "support/test_util.h"

namespace zorq::media {
namespace {

const char* const kVariables[] = {"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_PATH_1_0",
                                  "GST_PLUGIN_PATH",            "GST_REGISTRY_FORK",      "GST_REGISTRY_1_0",
                                  "GST_REGISTRY"};

std::optional<std::string> get_env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Puts the GStreamer variables back, so later tests in this process find the real plug-ins.
class EnvGuard {
 public:
  EnvGuard() {
    for (auto* n : kVariables) saved_[n] = get_env(n);
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(GstreamerEnv, PluginFolderReplacesSystemPluginsAndDropsUserFolders) {
  EnvGuard guard;
  ::setenv("GST_PLUGIN_PATH", "/user/plugins", 1);
  ::setenv("GST_PLUGIN_PATH_1_0", "/user/plugins10", 1);
  configure_gstreamer_env(std::filesystem::path("/opt/zorq/gstreamer/plugins"), "/data/gstreamer-registry-1.bin");
  EXPECT_EQ(get_env("GST_PLUGIN_SYSTEM_PATH_1_0"), "/opt/zorq/gstreamer/plugins");
  EXPECT_EQ(get_env("GST_PLUGIN_SYSTEM_PATH"), "/opt/zorq/gstreamer/plugins");
  EXPECT_EQ(get_env("GST_PLUGIN_PATH"), std::nullopt);
  EXPECT_EQ(get_env("GST_PLUGIN_PATH_1_0"), std::nullopt);
  EXPECT_EQ(get_env("GST_REGISTRY_FORK"), "no");
  EXPECT_EQ(get_env("GST_REGISTRY_1_0"), "/data/gstreamer-registry-1.bin");
  EXPECT_EQ(get_env("GST_REGISTRY"), "/data/gstreamer-registry-1.bin");
}

TEST(GstreamerEnv, WithoutPluginFolderOnlyTheRegistryIsSet) {
  EnvGuard guard;
  ::setenv("GST_PLUGIN_PATH", "/user/plugins", 1);
  ::unsetenv("GST_PLUGIN_SYSTEM_PATH");
  ::unsetenv("GST_REGISTRY_FORK");
  configure_gstreamer_env(std::nullopt, "/data/reg.bin");
  EXPECT_EQ(get_env("GST_PLUGIN_PATH"), "/user/plugins");
  EXPECT_EQ(get_env("GST_PLUGIN_SYSTEM_PATH"), std::nullopt);
  EXPECT_EQ(get_env("GST_REGISTRY_FORK"), std::nullopt);
  EXPECT_EQ(get_env("GST_REGISTRY"), "/data/reg.bin");
  EXPECT_EQ(get_env("GST_REGISTRY_1_0"), "/data/reg.bin");
}

// ---- the registry built at start ----
// GStreamer initialises once per process: each case runs in a process of its own (the test
// program run again for it), with a fresh registry location and the plug-in scanner held back.

namespace fs = std::filesystem;

// One folder for the test and for the process its death test runs in.
class SharedDir {
 public:
  SharedDir() {
    if (const char* d = ::getenv(kVariable)) {
      path_ = d;
      return;
    }
    own_.emplace();
    path_ = own_->path();
    ::setenv(kVariable, path_.c_str(), 1);
  }
  ~SharedDir() {
    if (own_) ::unsetenv(kVariable);
  }
  const fs::path& path() const { return path_; }

 private:
  static constexpr const char* kVariable = "ZORQ_TEST_REGISTRY_DIR";
  std::optional<test::TempDir> own_;
  fs::path path_;
};

// Starts the build with the scanner held and the registry at `dir`/registry.bin.
void start_held_build(const fs::path& dir, const test::HeldScanner& scanner) {
  ::setenv("GST_PLUGIN_SCANNER_1_0", scanner.program().c_str(), 1);
  ::unsetenv("GST_REGISTRY_FORK");
  configure_gstreamer_env(std::nullopt, dir / "registry.bin");
  start_gstreamer();
}

[[noreturn]] void first_use_while_the_build_is_held(const fs::path& dir) {
  bool ok = true;
  auto check = [&](bool cond, const char* what) {
    if (!cond) std::cerr << "FAILED: " << what << "\n";
    ok = ok && cond;
  };
  const test::HeldScanner scanner(dir);
  start_held_build(dir, scanner);
  check(gstreamer_starting(), "the start-up build is under way once started");
  check(scanner.wait_started(), "the build scans the plug-ins with nobody asking for GStreamer");

  // The first use comes while the scan is held: it waits for that build and then finds the
  // registry written, rather than returning early or building one of its own.
  std::atomic<bool> entered = false;
  std::atomic<bool> written_when_returned = false;
  std::thread caller([&] {
    entered = true;
    ensure_gstreamer();
    written_when_returned = fs::exists(dir / "registry.bin");
  });
  while (!entered) std::this_thread::yield();
  check(!fs::exists(dir / "registry.bin"), "no registry while the scan is held");
  scanner.open();
  caller.join();
  check(written_when_returned, "the caller returned before the registry was written");
  check(gst_is_initialized(), "GStreamer is initialised");
  check(scanner.starts() == 1, "one scan, the start-up build's");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gstreamer_starting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  check(!gstreamer_starting(), "the start-up build reports its end");
  std::_Exit(ok ? 0 : 1);
}

[[noreturn]] void exit_while_the_build_is_held(const fs::path& dir) {
  const test::HeldScanner scanner(dir);
  start_held_build(dir, scanner);
  if (!scanner.wait_started()) std::_Exit(2);
  std::exit(0);  // the program's own end: static destructors and all, the scan still held
}

TEST(GstreamerStartDeathTest, TheFirstUseWaitsForTheStartUpBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedDir dir;
  EXPECT_EXIT(first_use_while_the_build_is_held(dir.path()), testing::ExitedWithCode(0), "");
}

// The program ends while the build is held: the end neither waits for it nor crashes, and no
// registry file is left for the next start to trust.
TEST(GstreamerStartDeathTest, TheProgramEndsWhileTheBuildIsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedDir dir;
  EXPECT_EXIT(exit_while_the_build_is_held(dir.path()), testing::ExitedWithCode(0), "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("registry.bin")) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

// ---- decoder ranks ----

void standin_class_init(gpointer klass, gpointer) {
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test stand-in", "Testing",
                                        "Stands in for a decoder this machine lacks", "zorq");
}

GType standin_type(const std::string& name) {
  const std::string type_name = "ZorqStandIn_" + name;
  if (GType t = g_type_from_name(type_name.c_str())) return t;
  return g_type_register_static_simple(GST_TYPE_ELEMENT, g_intern_string(type_name.c_str()),
                                       sizeof(GstElementClass), standin_class_init, sizeof(GstElement), nullptr,
                                       GTypeFlags(0));
}

unsigned rank_of(const char* name) {
  GstPluginFeature* f = gst_registry_lookup_feature(gst_registry_get(), name);
  if (!f) return 9999;
  const unsigned r = gst_plugin_feature_get_rank(f);
  gst_object_unref(f);
  return r;
}

// Registers element factories (no pads, so nothing ever plugs them) under hardware decoder
// names, as the machine has no such hardware, and removes them again.
class DecoderRanks : public ::testing::Test {
 protected:
  void SetUp() override { ensure_gstreamer(); }
  void TearDown() override {
    for (auto& name : added_) {
      if (GstPluginFeature* f = gst_registry_lookup_feature(gst_registry_get(), name.c_str())) {
        gst_registry_remove_feature(gst_registry_get(), f);
        gst_object_unref(f);
      }
    }
  }
  void add(const std::vector<std::string>& names, unsigned rank = GST_RANK_PRIMARY) {
    for (auto& n : names) {
      ASSERT_EQ(rank_of(n.c_str()), 9999u) << n << " is really installed";
      ASSERT_TRUE(gst_element_register(nullptr, n.c_str(), rank, standin_type(n)));
      added_.push_back(n);
    }
  }
  std::vector<std::string> added_;
};

TEST_F(DecoderRanks, ThisMachineDecodesOnTheCpu) {
  const unsigned software = rank_of("avdec_h264");
  EXPECT_FALSE(gpu_decode_available());
  EXPECT_NO_THROW(set_decoder_ranks(true));
  EXPECT_TRUE(apply_auto_decode());
  try {
    set_decoder_ranks(false);
    FAIL() << "GPU decoding was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "GPU decode is not available: it needs an NVIDIA GPU and the NVIDIA acceleration pack (CUDA's NVRTC "
              "library). Set Decode to auto or cpu.");
  }
  EXPECT_EQ(rank_of("avdec_h264"), software);
}

TEST_F(DecoderRanks, GpuModeWithoutCudaConverterChangesNoRank) {
  add({"nvh264dec", "nvh265dec", "d3d11h264dec"});
  EXPECT_FALSE(gpu_decode_available());
  EXPECT_THROW(set_decoder_ranks(false), Error);
  for (auto* n : {"nvh264dec", "nvh265dec", "d3d11h264dec"}) EXPECT_EQ(rank_of(n), unsigned(GST_RANK_PRIMARY)) << n;
}

TEST_F(DecoderRanks, GpuModePutsNvidiaFirstAndCpuModeSilencesAllHardware) {
  add({"nvh264dec", "nvh265dec", "cudaconvertscale", "d3d11h264dec", "vah264dec"});
  ASSERT_TRUE(gpu_decode_available());

  set_decoder_ranks(false);
  EXPECT_EQ(rank_of("nvh264dec"), GPU_DECODER_RANK);
  EXPECT_EQ(rank_of("nvh265dec"), GPU_DECODER_RANK);
  EXPECT_EQ(rank_of("d3d11h264dec"), 0u);
  EXPECT_EQ(rank_of("vah264dec"), 0u);
  EXPECT_EQ(rank_of("cudaconvertscale"), unsigned(GST_RANK_PRIMARY));

  set_decoder_ranks(true);
  for (auto* n : {"nvh264dec", "nvh265dec", "d3d11h264dec", "vah264dec"}) EXPECT_EQ(rank_of(n), 0u) << n;

  EXPECT_FALSE(apply_auto_decode());
  EXPECT_EQ(rank_of("nvh265dec"), GPU_DECODER_RANK);
  EXPECT_EQ(rank_of("vah264dec"), 0u);
}

}  // namespace
}  // namespace zorq::media
