#pragma once
// GStreamer set-up: environment, initialisation, and the process-wide decoder choice.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zorq::media {

inline constexpr std::array<std::string_view, 5> NVIDIA_DECODERS{"nvh264dec", "nvh265dec", "nvav1dec", "nvvp9dec",
                                                                 "nvjpegdec"};
inline constexpr std::array<std::string_view, 12> OTHER_HARDWARE_DECODERS{
    "d3d11h264dec", "d3d11h265dec", "d3d11av1dec", "d3d11vp9dec", "d3d12h264dec", "d3d12h265dec",
    "d3d12av1dec",  "d3d12vp9dec",  "qsvh264dec",  "qsvh265dec",  "vah264dec",    "vah265dec"};

// Above every software decoder of primary rank (256).
inline constexpr unsigned GPU_DECODER_RANK = 356;

// Points GStreamer at the program's own plug-ins (when given) and registry cache. Must run
// before GStreamer is initialised; a variable the system refuses to set throws Error naming it.
void configure_gstreamer_env(const std::optional<std::filesystem::path>& plugin_dir,
                             const std::filesystem::path& registry_file);

// Initialises GStreamer once for the process; failures throw Error with GStreamer's message.
// Also makes GStreamer's own debug log mask passwords in stream addresses. The first call builds
// the plug-in registry when its cache file is missing or stale (seconds on a busy machine); a
// call while another thread does that waits for it.
void ensure_gstreamer();

// Begins ensure_gstreamer on a thread of its own and returns at once, so that the registry is
// ready before the first run needs it. Once per process, after configure_gstreamer_env. A
// failure is logged; the next ensure_gstreamer tries again and throws it.
void start_gstreamer();
// Whether start_gstreamer's thread is still at work: an ensure_gstreamer now would wait for it.
bool gstreamer_starting();

// Whether NVIDIA decoding with CUDA conversion is installed.
bool gpu_decode_available();
// Ranks the hardware decoders for CPU decoding (all 0) or GPU decoding (NVIDIA first).
void set_decoder_ranks(bool cpu);
// The "auto" choice; true when decoding fell back to the CPU.
bool apply_auto_decode();

// The process-wide CPU-decoding flag: false until the first decoder choice stores it.
bool cpu_decode_fallback();
void store_cpu_decode_fallback(bool cpu);

}  // namespace zorq::media
