#pragma once
// The scan of a folder of pictures before training (which subfolders hold pictures, and which
// look like defects or masks), and the checks of a training's output folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zorq::anomaly {

struct PictureFolder {
  std::string path;  // relative to the root, "/" between names; "" for the root
  uint64_t pictures = 0;
  bool looks_bad = false;
  Json to_json() const;
  bool operator==(const PictureFolder&) const = default;
};

// Folders down to six levels below the root that hold pictures directly, by path in byte
// order. Links are counted by name, never entered. Error: "{} is not a folder".
std::vector<PictureFolder> list_picture_folders(const std::filesystem::path& root);

bool looks_like_defect_folder(std::string_view path);

// Missing, unlistable or empty, or holding an earlier model ("model.json") or set ("products.json").
bool folder_can_hold_model(const std::filesystem::path& folder);

// What a model may go into, or else a folder that holds only anomaly models (a product set's
// products, copied there before the set is made).
bool folder_can_hold_product_set(const std::filesystem::path& folder);

// Removes "products.json"; every failure is ignored.
void remove_products_file(const std::filesystem::path& folder);

}  // namespace zorq::anomaly
