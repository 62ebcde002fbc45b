#include "media/env.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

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
