#include "media/env.h"

#include <gst/gst.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"
#include "core/redact.h"
#include "media/gst_support.h"
#include "platform/thread.h"

namespace zorq::media {
namespace {

void set_variable(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) throw Error(fmt::format("cannot set environment variable {}", name));
}

void remove_variable(const char* name) {
  if (::unsetenv(name) != 0) throw Error(fmt::format("cannot remove environment variable {}", name));
}

// GStreamer's own debug output, with stream passwords masked (elements log their addresses).
// Formats like the default printer, which takes no object lock (a logger may hold one).
void redacting_log(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                   gint line, GObject* object, GstDebugMessage* message, gpointer) {
  if (level > gst_debug_category_get_threshold(category)) return;
  detail::GString text(gst_debug_log_get_line(category, level, file, function, line, object, message));
  if (!text) return;
  const std::string masked = redact_secrets(text.get());
  std::fwrite(masked.data(), 1, masked.size(), stderr);
}

GstPluginFeature* find_feature(GstRegistry* registry, std::string_view name) {
  return gst_registry_lookup_feature(registry, std::string(name).c_str());
}

bool has_feature(GstRegistry* registry, std::string_view name) {
  detail::ObjectRef<GstPluginFeature> f(find_feature(registry, name));
  return f != nullptr;
}

void set_rank_if_installed(GstRegistry* registry, std::string_view name, unsigned rank) {
  detail::ObjectRef<GstPluginFeature> f(find_feature(registry, name));
  if (f) gst_plugin_feature_set_rank(f.get(), rank);
}

std::mutex flag_mutex;
bool cpu_flag = false;

std::atomic<bool> starting{false};

}  // namespace

void configure_gstreamer_env(const std::optional<std::filesystem::path>& plugin_dir,
                             const std::filesystem::path& registry_file) {
  if (plugin_dir) {
    set_variable("GST_PLUGIN_SYSTEM_PATH_1_0", plugin_dir->string());
    set_variable("GST_PLUGIN_SYSTEM_PATH", plugin_dir->string());
    remove_variable("GST_PLUGIN_PATH_1_0");
    remove_variable("GST_PLUGIN_PATH");
    set_variable("GST_REGISTRY_FORK", "no");
  }
  set_variable("GST_REGISTRY_1_0", registry_file.string());
  set_variable("GST_REGISTRY", registry_file.string());
}

void ensure_gstreamer() {
  // Held through the initialisation: a second caller waits for the first. Trivially destroyed,
  // so the start-up thread may still hold it while the program ends.
  static std::mutex m;
  std::lock_guard lock(m);
  static bool done = false;
  if (done) return;
  GError* raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw)) {
    detail::GErrorRef err(raw);
    throw Error(err ? err->message : "unknown error");
  }
  // Replace the default printer so that GST_DEBUG output never shows a password.
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(redacting_log, nullptr, nullptr);
  done = true;
}

void start_gstreamer() {
  if (starting.exchange(true)) return;
  // Taken here: the thread may end while the program does, after the logger table is gone.
  auto log = logger("zorq_media");
  // Detached: the initialisation cannot be cut short, and the program's end never waits for it.
  // GStreamer writes its registry to a temporary file that it renames into place once whole.
  try {
    std::thread([log] {
      platform::set_current_thread_name("gst-registry");
      const auto begun = std::chrono::steady_clock::now();
      try {
        ensure_gstreamer();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        log->info("video plugins ready in {} ms", ms.count());
      } catch (const std::exception& e) {
        log->warn("the video plugins could not be prepared: {}", error_text(e));
      }
      starting = false;
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the first use builds the registry itself, as without this call.
    starting = false;
    log->warn("the video plugins could not be prepared at start: {}", e.what());
  }
}

bool gstreamer_starting() { return starting.load(); }

bool gpu_decode_available() {
  with_context([] { return std::string("GStreamer failed to initialise"); }, ensure_gstreamer);
  GstRegistry* registry = gst_registry_get();
  return has_feature(registry, "nvh264dec") && has_feature(registry, "cudaconvertscale");
}

void set_decoder_ranks(bool cpu) {
  with_context([] { return std::string("GStreamer failed to initialise (are the GStreamer plug-ins installed?)"); },
               ensure_gstreamer);
  GstRegistry* registry = gst_registry_get();
  if (cpu) {
    for (auto name : NVIDIA_DECODERS) set_rank_if_installed(registry, name, 0);
    for (auto name : OTHER_HARDWARE_DECODERS) set_rank_if_installed(registry, name, 0);
    return;
  }
  if (!has_feature(registry, "nvh264dec") || !has_feature(registry, "cudaconvertscale")) {
    throw Error(
        "GPU decode is not available: it needs an NVIDIA GPU and the NVIDIA acceleration pack (CUDA's NVRTC "
        "library). Set Decode to auto or cpu.");
  }
  for (auto name : NVIDIA_DECODERS) set_rank_if_installed(registry, name, GPU_DECODER_RANK);
  for (auto name : OTHER_HARDWARE_DECODERS) set_rank_if_installed(registry, name, 0);
}

bool apply_auto_decode() {
  const bool available = gpu_decode_available();
  set_decoder_ranks(!available);
  return !available;
}

bool cpu_decode_fallback() {
  std::lock_guard lock(flag_mutex);
  return cpu_flag;
}

void store_cpu_decode_fallback(bool cpu) {
  std::lock_guard lock(flag_mutex);
  cpu_flag = cpu;
}

}  // namespace zorq::media
