#pragma once
// Reading back the "detections.json" of a result folder for the results view.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "evaluation/detection_eval.h"

namespace zorq::evaluation {

// The report in `folder`. Errors: "no detection results in {folder} yet: run the graph" (file
// missing, unreadable or not UTF-8), "{file} is damaged" (over the reader's error),
// "{file} is not a detection evaluation" (another format).
Report read_detection_report(const std::filesystem::path& folder);

// The file a report's `picture` names, only when it lies inside the result folder: a relative
// path without "..", which after links are resolved still lies under the folder. None otherwise.
std::optional<std::filesystem::path> report_picture_file(const std::filesystem::path& folder,
                                                         std::string_view picture);

// Record readers at a node of a read document.
Report deserialize_report(const JsonText& doc, const JsonNode& node);
AtConfidence deserialize_at_confidence(const JsonText& doc, const JsonNode& node);
std::optional<AtConfidence> deserialize_option_at_confidence(const JsonText& doc, const JsonNode& node);

}  // namespace zorq::evaluation
