#pragma once
// Importing a classifier from the model hub: the chosen ONNX file and its external data are
// fetched at the looked-up commit, checked against the published sizes and digests, and handed
// to the ONNX classifier import.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/download.h"
#include "models/hub_lookup.h"
#include "models/onnx_import.h"

namespace zorq::models {

// The repository's download name: its last part, lower-cased, other characters as "-"
// ("owner/ViT_Base+1" -> "vit_base-1"); "imported-model" when nothing is left.
std::string hub_download_name(std::string_view repo);

// ".downloads/hf-{name}/{first 12 characters of the revision}" inside the models folder.
std::filesystem::path hub_download_folder(const std::filesystem::path& models_dir, const HubModel& model);

// Whether the copy is complete and matches the published size and digest. Errors: a copy that
// cannot be read, and "stopped" when the cancel flag is raised while hashing.
bool hub_file_complete(const HubFile& file, const std::filesystem::path& copy, const DownloadJob& job,
                       const ProgressFn& progress, const std::atomic<bool>& cancel);

// Downloads (resuming) and imports; gives the new model folder. The download folder is kept
// after a failure, so the next attempt reuses what arrived, and removed after a success unless
// another import of the same commit is still using it.
std::filesystem::path import_hub_model(const HubModel& model, const std::string& file, const ImportRequest& request,
                                       const std::optional<std::string>& token,
                                       const std::filesystem::path& models_dir, const ProgressFn& progress,
                                       const std::atomic<bool>& cancel);

// How many imports hold the download folder now (tests and diagnostics).
int hub_download_folder_users(const std::filesystem::path& folder);

}  // namespace zorq::models
