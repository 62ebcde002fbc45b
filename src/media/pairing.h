#pragma once
// Pairing a picture with a second picture made for it (a mask of the area to measure, an
// expert's segmentation) by the number in the two file names: image_0012.png finds
// gt_region12.png whatever the letters and leading zeros around the number.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorq::media {

// The whole name against the whole pattern: "*" any run (the empty one too), "?" exactly one
// character, anything else itself, with A-Z equal to a-z. No escapes, no classes.
bool glob_match(std::string_view pattern, std::string_view name);

// The last run of ASCII digits in the stem of the name's last component, read with either
// "\" or "/" as separator. None without a digit, without a last ordinary component, or when
// the run exceeds 64 bits. Bytes that are not UTF-8 read as U+FFFD, never as digits.
std::optional<uint64_t> number_in_file_name(std::string_view name);

// The number a frame's picture name carries: its extension counts as part of the stem
// (the name followed by ".x"). A frame without a picture name has none.
std::optional<uint64_t> picture_number(const std::string* picture_name);

// Number -> path of the folder's files (not sub-folders) whose names match the pattern
// (trimmed of white space) and carry a number; of two files with one number the one listed
// last wins. Error "cannot read folder {}" when the folder cannot be listed.
std::unordered_map<uint64_t, std::filesystem::path> files_by_number(const std::filesystem::path& folder,
                                                                    std::string_view pattern);

// The picture at `path` as width * height bytes, 1 where its gray value (0.2126 R + 0.7152 G
// + 0.0722 B, rounded) is 128 or more. Errors "cannot read {}" and
// "{} is {}×{}, but the picture is {}×{}" for another size.
std::vector<uint8_t> load_matching_mask(const std::filesystem::path& path, size_t width, size_t height);

}  // namespace zorq::media
