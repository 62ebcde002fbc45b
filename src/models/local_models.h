#pragma once
// The model folders already on this computer: the imported models of the models folder, and
// the folders that suit one block kind under the search roots.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/catalog.h"
#include "models/installed.h"
#include "models/lookup.h"

namespace zorq::models {

struct LocalModel {
  Installed record;  // always with a `source`
  std::filesystem::path path;
  std::optional<std::string> block;
  uint64_t bytes = 0;
};

// Imported models directly in `models`, sorted by lower-case title (stable).
std::vector<LocalModel> list_local_models(const Catalog& catalog, const std::filesystem::path& models);

// One entry of the models folder, or none when it is no imported model.
std::optional<LocalModel> describe_local_model(const std::filesystem::path& models, const Catalog& catalog,
                                               const std::filesystem::directory_entry& entry);

// Bytes of the files below `folder`, following links to folders (each real folder counted once,
// so a loop ends).
uint64_t model_folder_bytes(const std::filesystem::path& folder);

// Descriptions of the folders directly in "{root}/models" of every root whose block is `kind`,
// newest first, then by path; a path reached twice is listed once.
std::vector<ModelFolderInfo> list_model_folders(const std::vector<std::filesystem::path>& roots, std::string_view kind);

}  // namespace zorq::models
