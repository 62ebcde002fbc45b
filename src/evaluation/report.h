#pragma once
// The result folder of a detection evaluation: "detections.json" (compact, replaced whole) and
// "classes.csv" (one row per class, for spreadsheets).
#include <filesystem>
#include <string>

#include "evaluation/detection_eval.h"

namespace zorq::evaluation {

inline constexpr const char* REPORT_FILE = "detections.json";
inline constexpr const char* CLASSES_FILE = "classes.csv";
inline constexpr const char* PICTURES_FOLDER = "pictures";

// The report as compact JSON; non-finite floats are null, `picture` is left out when absent.
std::string encode_detection_report(const Report& report);
std::string encode_classes_csv(const Report& report);

// Creates the folder, replaces "detections.json" whole ("cannot write {}" on failure, the old
// file kept) and then "classes.csv" (a failure there is ignored).
void write_detection_report(const std::filesystem::path& folder, const Report& report);

}  // namespace zorq::evaluation
