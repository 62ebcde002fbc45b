#pragma once
// The NVIDIA runtime pack: its manifest, the status the editor asks for, and its installation
// into "gpu-runtime" of the data folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "models/download.h"
#include "platform/gpu_probe.h"

namespace zorq::ipc {
class CommandTable;
}

namespace zorq::app {

// The platform entry this build installs.
inline constexpr std::string_view GPU_PACK_PLATFORM = "linux-x86_64";

struct GpuArchive {
  std::string name, url, sha256;
  uint64_t size = 0;
  std::string format;  // "zip", "whl" or "xz"
  std::vector<std::string> files;
  std::optional<std::string> per_gpu_arch;
};

struct GpuManifest {
  std::string version;
  std::map<std::string, std::vector<GpuArchive>> platforms;
};

// The manifest built into the program ("gpu-pack.json").
std::string_view builtin_gpu_manifest();
// Throws Error with the reader's reason.
GpuManifest parse_gpu_manifest(std::string_view text);

// Whether every archive has a size and a real SHA-256, so the pack can be installed checked.
bool gpu_pack_installable(const std::vector<GpuArchive>& archives);

// Whether an archive member's file name is taken, by the archive's patterns and, for
// per-architecture libraries, the GPU's architecture.
bool gpu_file_selected(const GpuArchive& archive, const std::optional<std::string>& arch, std::string_view file_name);

// {"supported", "gpu", "installed", "active", "source", "available", "download_bytes"}
Json gpu_pack_probe(const std::filesystem::path& pack, bool active_at_start, std::string_view manifest_text,
                    const std::optional<platform::GpuInfo>& gpu);

// True when "pack.json" lists its libraries and each one in "bin" has the recorded SHA-256.
bool gpu_pack_verified(const std::filesystem::path& pack);
// Loads the pack's libraries by absolute path, so the GPU providers find them by name later.
void gpu_pack_preload(const std::filesystem::path& pack);

using GpuProgressFn = std::function<void(const Json&)>;  // {"stage", "archive", "done", "total"}

// Downloads, verifies and unpacks the archives into the staging folder, writes "pack.json" and
// swaps it in as the pack folder. Throws Error with the failure's chain.
void gpu_pack_install(const std::string& version, const std::vector<GpuArchive>& archives,
                      const std::filesystem::path& pack, const std::filesystem::path& downloads,
                      const GpuProgressFn& progress, const std::optional<std::string>& arch,
                      const models::DownloadLimits& limits = {});

// `gpu_pack_status` and `install_gpu_pack` over this manifest text.
void add_gpu_pack_commands(ipc::CommandTable& table, std::string manifest_text = std::string(builtin_gpu_manifest()),
                           models::DownloadLimits limits = {});

}  // namespace zorq::app
