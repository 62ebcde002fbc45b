#pragma once
// The two pieces of YOLO folders that readers of labels share: the class list found beside the
// labels and the numbers of one label line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::datasets {

// Class names from "classes.txt" (its non-empty trimmed lines) or the `names:` entry of
// "data.yaml", looked for in the folder and then its parent; empty when neither has them.
// Never fails: unreadable files count as absent.
std::vector<std::string> yolo_class_names(const std::filesystem::path& folder);

// The words of the line (split at white space) that read as 32-bit floats, in order.
std::vector<float> parse_number_fields(std::string_view line);

}  // namespace zorq::datasets
