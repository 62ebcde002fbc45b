#pragma once
// Importing a folder of pictures labelled in the YOLO manner ("{stem}.txt" beside the pictures
// or in a "labels" folder next to them, class names in "classes.txt" or "data.yaml") into a
// dataset: pictures with a label file arrive reviewed with their boxes, the others unreviewed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "datasets/dataset.h"

namespace zorq::datasets {

struct YoloImportReport {
  uint64_t pictures = 0;
  uint64_t boxes = 0;
  uint64_t unlabelled = 0;
  std::vector<std::string> skipped;  // "{path}: {reading error}"
  std::vector<std::string> classes;  // the dataset's whole class list afterwards
};

YoloImportReport import_yolo(const std::filesystem::path& dataset_dir, const std::filesystem::path& picture_dir,
                             std::string_view pattern);

// {pictures, boxes, unlabelled, skipped, classes}.
Json yolo_import_report_json(const YoloImportReport& report);

// The trimmed pattern against the file name, ignoring case; "*" stands for any run of
// characters and an empty pattern takes every name.
bool matches_file_pattern(std::string_view pattern, const std::filesystem::path& path);

// The boxes of one label file's text on a W x H picture, labelled from `names` (or by their
// class number). Boxes are normalised as label editing does: corners ordered and clamped to
// the picture, boxes under 2 pixels dropped.
std::vector<LabelBox> yolo_label_boxes(std::string_view text, const std::vector<std::string>& names, uint32_t width,
                                       uint32_t height);

}  // namespace zorq::datasets
