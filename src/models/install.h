#pragma once
// Installing a catalog model into the models folder (download, check, unpack, swap) and
// removing a folder the store made.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/catalog.h"
#include "models/download.h"

namespace zorq::models {

struct InstallOptions {
  DownloadLimits download;
  // The most bytes an archive may inflate to, whatever its directory claims.
  uint64_t max_unpacked = 16ull << 30;
};

// The archive entry's stored name as a relative path inside the unpack folder, or none when it
// is unsafe: NUL, "..", an absolute name or drive, a character Windows refuses, a name ending
// in a space or dot, a device name (CON, NUL, COM1, ...), a part of 256 UTF-16 units or more.
std::optional<std::filesystem::path> safe_archive_path(std::string_view name);

// Unpacks the zip archive into `folder` (created); throws "the model archive is not a valid
// zip file", "the model archive has an unsafe path; not unpacking it", or
// "the model archive unpacks to more than {} bytes; not unpacking it".
void unpack_model_archive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                          uint64_t max_unpacked);

// Returns the model folder "{models}/{id}".
std::filesystem::path install_catalog_model(const Catalog& catalog, std::string_view id,
                                            const std::filesystem::path& models, const ProgressFn& progress,
                                            const std::atomic<bool>& cancel, const InstallOptions& options = {});

// What killed installs, imports and removals left in `models`: a committed ".{id}.partial" swap
// is finished, an unfinished one removed, a ".{id}.deleting" folder removed; only folders with
// ZORQ's marks (or empty ones) go, a look-alike folder of the user's stays.
void sweep_model_leftovers(const std::filesystem::path& models);

void uninstall_catalog_model(const std::filesystem::path& models, std::string_view id);

}  // namespace zorq::models
