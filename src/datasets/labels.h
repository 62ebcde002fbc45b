#pragma once
// Review edits of a dataset: boxes, verdicts and the reviewed flag of pictures, the class
// list, and removing pictures. Every operation holds the folder's edit lock while it runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "datasets/dataset.h"

namespace zorq::datasets {

// The box with its corners ordered, clamped to the picture and rounded; none when it is then
// under 2 pixels wide or high, or a corner is not a number. Label, class and score are kept.
std::optional<LabelBox> normalise_box_corners(const LabelBox& box, float width, float height);

// Normalises the boxes against the picture's size (corners ordered, clamped, boxes under 2
// pixels dropped, labels trimmed, corners rounded), appends new confirmed class names to the
// manifest and writes the record.
dataset::Record save_picture_labels(const std::filesystem::path& dir, std::string_view id, const std::vector<LabelBox>& boxes,
                                    const std::optional<std::string>& verdict, bool reviewed);

// The names trimmed and without repeats, plus every class a confirmed box still uses.
std::vector<std::string> set_dataset_classes(const std::filesystem::path& dir, const std::vector<std::string>& names);

struct RenameOutcome {
  std::vector<std::string> classes;
  uint64_t changed = 0;  // pictures whose boxes were relabelled
};
RenameOutcome rename_dataset_class(const std::filesystem::path& dir, const std::string& from, const std::string& to);

// The changed entries in the order of `ids`; stops at the first failure.
std::vector<DatasetEntry> set_picture_verdicts(const std::filesystem::path& dir, const std::vector<std::string>& ids,
                                               const std::optional<std::string>& verdict);

// Deletes each picture's label, picture and thumbnail; returns how many ids were processed.
// Only "images/{id}.jpg" or "images/{id}.png" is ever deleted as the picture, and only as a
// regular file reached through no link, whatever the label names.
uint64_t remove_dataset_pictures(const std::filesystem::path& dir, const std::vector<std::string>& ids);

}  // namespace zorq::datasets
