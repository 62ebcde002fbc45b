#pragma once
// Small builders shared by the dataset tests.
#include <string>

#include "datasets/dataset.h"

namespace zorq::datasets {

inline dataset::Record test_record(std::string image, uint32_t width = 640, uint32_t height = 480) {
  dataset::Record r;
  r.image = std::move(image);
  r.width = width;
  r.height = height;
  r.source = "cam";
  r.frame = 1;
  r.time = "2026-01-01T00:00:00Z";
  r.node = "n";
  r.reason = "test";
  return r;
}

// A dataset folder with a manifest, "labels" and "images".
inline void make_test_dataset(const std::filesystem::path& dir, std::vector<std::string> classes = {}) {
  std::filesystem::create_directories(dir / "labels");
  std::filesystem::create_directories(dir / "images");
  write_dataset_manifest(dir, dataset::Manifest{"zorq-dataset", 1, "2026-01-01T00:00:00Z", std::move(classes)});
}

}  // namespace zorq::datasets
