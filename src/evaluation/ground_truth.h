#pragma once
// Truth boxes for detection evaluation, from a COCO annotation file, a studio dataset (its
// reviewed pictures) or YOLO label folders, keyed by picture name.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "evaluation/detection_eval.h"

namespace zorq::evaluation {

struct DetectionTruth {
  std::vector<std::string> classes;
  std::string truth_from;
  // Picture key -> its truth boxes; present with no box: labelled, holds nothing.
  std::unordered_map<std::string, std::vector<Labelled>> pictures;
  // Further picture key -> its key in `pictures`: a dataset's saved picture names, whose labels
  // are stored under the original name.
  std::unordered_map<std::string, std::string> aliases;
};

DetectionTruth load_detection_truth(const std::filesystem::path& path);

// The file name without folders and without a short (1-5 ASCII letters or digits) extension,
// lower-cased: "images/Train/IMG_001.JPG" -> "img_001".
std::string truth_picture_key(std::string_view name);

// The truth boxes of a received picture, by its key or an alias of it; null when unlabelled.
const std::vector<Labelled>* truth_boxes(const DetectionTruth& truth, std::string_view name);

// Boxes per class name, ordered by name; classes without boxes are left out.
std::map<std::string, uint64_t> truth_class_counts(const DetectionTruth& truth);

// The truth's name for a detected class: a detector without names reports "class N" while
// truth without a class list names the same class "N"; those are one class.
std::string truth_class_name(const DetectionTruth& truth, std::string predicted);

}  // namespace zorq::evaluation
