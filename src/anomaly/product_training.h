#pragma once
// The trainers behind the anomaly training commands: one model from a reviewed dataset, and
// one model (or one per product, joined into a product set) from ticked picture folders or
// from the products of a folder dataset.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "anomaly/training.h"

namespace zorq::anomaly {

AnomalyTrainSummary train_anomaly_from_dataset(const std::filesystem::path& dataset_dir,
                                               const std::filesystem::path& backbone_folder,
                                               const std::string& backbone_name, const std::filesystem::path& out,
                                               const AnomalyTrainSettings& settings, const AnomalyProgressFn& progress,
                                               const std::atomic<bool>& cancel);

struct ProductPictures {
  std::string name;
  std::vector<std::filesystem::path> pictures;
};

struct ProductProgress {
  uint64_t product = 0;
  uint64_t products = 1;
  std::string name;
  AnomalyProgress stage;
  // {product, products, name, then the stage's keys}.
  Json to_json() const;
};

struct TrainedProduct {
  std::string name;
  AnomalyTrainSummary summary;
};

struct ProductTrainResult {
  std::vector<TrainedProduct> products;
  bool set = false;  // a product set was written
};

using ProductProgressFn = std::function<void(const ProductProgress&)>;

ProductTrainResult train_products_from_folders(const std::filesystem::path& root, const std::vector<std::string>& ticked,
                                               bool per_product, const std::filesystem::path& backbone_folder,
                                               const std::string& backbone_name, const std::filesystem::path& out,
                                               const AnomalyTrainSettings& settings, const ProductProgressFn& progress,
                                               const std::atomic<bool>& cancel);

ProductTrainResult train_product_set(const std::vector<ProductPictures>& products, const std::string& source,
                                     const std::filesystem::path& backbone_folder, const std::string& backbone_name,
                                     const std::filesystem::path& out, const AnomalyTrainSettings& settings,
                                     const ProductProgressFn& progress, const std::atomic<bool>& cancel);

// The pictures directly in each ticked folder (a relative path of plain folder names below
// `root`), sorted by path. A ticked folder that leaves the root, or passes through a link,
// is refused: "{} is not a folder inside {}".
std::vector<std::filesystem::path> pictures_of_ticked_folders(const std::filesystem::path& root,
                                                              const std::vector<std::string>& ticked);

}  // namespace zorq::anomaly
