#pragma once
// The data folder and the process environment prepared once at start, before logging and
// before any other thread reads the environment.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/paths.h"

namespace zorq::app {

// ZORQ_DATA_DIR when set and not empty; else "data" beside the executable when it can be
// created and a ".write-test" probe written there; else legacy_data_dir(). Never fails.
std::filesystem::path data_dir_resolve();
// The same rule with the executable's path given (none: unknown).
std::filesystem::path data_dir_resolve(const std::optional<std::filesystem::path>& executable);

// "ZORQ" in the per-user data folder (the temporary folder when there is none). Touches nothing.
std::filesystem::path legacy_data_dir();

// 64-bit FNV-1a of the bytes.
uint64_t fnv1a64(std::string_view bytes) noexcept;

// "gstreamer-registry-{16 hex digits}.bin" for the pack record's text and whether the
// program's own plug-in folder exists.
std::string registry_cache_name(std::string_view pack_json, bool plugin_dir_exists);
// Removes what registry builds killed before their end left in the data folder: GStreamer
// writes "{registry}.tmpXXXXXX" and renames it once whole. Only while no other instance uses
// the folder.
void sweep_registry_leftovers(const std::filesystem::path& data);

// Chooses the data folder, creates it and "projects", puts an installed GPU pack's "bin" in
// front of PATH, points the media layer at its plug-ins and registry cache, and names the
// engine cache root. Never fails.
ipc::AppPaths runtime_env_setup();

// Copies a file or a folder tree (links followed) to `target`, calling `on_bytes` with the
// size of every chunk copied. Throws the first error; what was copied stays.
void copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                        const std::function<void(uint64_t)>& on_bytes);

}  // namespace zorq::app
