#pragma once
// Product sets: "products.json" names one anomaly model per product; a folder without it is
// read as one model.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "anomaly/model_folder.h"

namespace zorq::anomaly {

struct SetEntry {
  std::string name;
  std::string model;  // folder of the product's model, relative to the set folder, "/" between names
  float border_scale = 1.0f;
  bool operator==(const SetEntry&) const = default;
};

struct SetFile {
  std::string family = "patchcore-set";
  uint32_t version = 1;
  std::vector<SetEntry> products;
  bool operator==(const SetFile&) const = default;
};

// One product ready for scoring: its threshold already carries the clamped border scale.
struct AnomalyProduct {
  std::string name;  // empty for a folder that holds a single model
  AnomalyModel model;
};

SetFile parse_set_file(std::string_view text);
std::string set_file_text(const SetFile& file);

std::vector<AnomalyProduct> read_product_set(const std::filesystem::path& folder);
void write_products_file(const std::filesystem::path& folder, const SetFile& file);
// A model folder outside the set folder is copied into it, under its product's name.
void combine_product_set(const std::filesystem::path& set_folder,
                         const std::vector<std::pair<std::string, std::filesystem::path>>& products);
std::vector<std::string> update_product_borders(const std::filesystem::path& folder,
                                                const std::vector<std::pair<std::string, float>>& borders);
void check_product_name(const std::string& name);

// The folder of an entry's `model` inside the set folder. Error when the text would leave it
// (a relative text with "..", a whole path elsewhere, empty): "product {}: {} points outside the
// product set {}".
std::filesystem::path product_model_folder(const std::filesystem::path& set_folder, const SetEntry& entry);

}  // namespace zorq::anomaly
