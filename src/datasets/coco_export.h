#pragma once
// The folder the external detector-training tool reads: "train", "valid" and "test", each with
// its pictures and a compact COCO "_annotations.coco.json". Only reviewed pictures take part;
// the hold-out split decides "valid", and "test" repeats it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "datasets/split.h"
#include "imaging/augment.h"

namespace zorq::datasets {

struct CocoExportSummary {
  std::vector<std::string> classes;  // category order, from id 1
  std::vector<uint64_t> boxes;       // per class, over "train" and "valid"
  uint64_t train = 0;
  uint64_t valid = 0;
  uint64_t augmented = 0;
};

inline constexpr uint64_t COCO_MIN_REVIEWED = 10;

// Rebuilds `export_dir` whole. The refusals that change nothing on disk come first. Training
// pictures get `augment.copies` changed copies ("{stem}.aug{k}.jpg") when the augmentation asks
// for a change; the copies depend only on the training pictures, the augmentation and `seed`.
CocoExportSummary export_coco(const std::filesystem::path& dataset_dir, const std::filesystem::path& export_dir,
                              SplitGrouping grouping, const imaging::AugmentSpec& augment = {}, uint64_t seed = 0);

// The class list of one export: the manifest's classes that boxes use, in manifest order, then
// the other used labels in byte order.
std::vector<std::string> coco_class_list(const std::vector<std::string>& manifest_classes,
                                         const std::vector<DatasetEntry>& reviewed);

}  // namespace zorq::datasets
