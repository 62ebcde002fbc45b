#pragma once
// Adding pictures to a dataset: opening or creating the folder, fresh picture ids, the stored
// picture, its thumbnail and its label record; thumbnails made again when they are missing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame.h"
#include "datasets/dataset.h"
#include "imaging/preview.h"
#include "media/pictures.h"

namespace zorq::datasets {

// A dataset folder opened for adding pictures; used from one thread at a time.
struct DatasetWriter {
  std::filesystem::path folder;
  uint64_t count = 0;  // label files when opened, plus the pictures added since
};
// What a collecting block holds of its dataset.
using DatasetTarget = DatasetWriter;

inline constexpr uint32_t THUMBNAIL_WIDTH = 320;

// An existing dataset (validated, not rewritten), or an empty or missing folder made into a
// new one; "images", "labels" and "thumbs" are created when missing, and killed adds settled.
DatasetWriter open_or_create_dataset(const std::filesystem::path& folder);

// Stores the frame as a new picture ("{stamp}_{source}_{seq:06}", "-2", "-3"... when taken) with
// its thumbnail and label record, all or none even when the process is killed (see
// settle_dataset_adds). `count` rises on success only.
DatasetEntry add_dataset_picture(DatasetWriter& writer, const Frame& frame, const std::vector<LabelBox>& boxes,
                                 std::string_view node, std::string_view reason, bool lossless, uint8_t quality);

// Whether the id's label or its picture file of the format about to be written exists.
bool picture_id_taken(const std::filesystem::path& dir, bool lossless, std::string_view id);

// ASCII letters, digits and "-" kept; every other character (not byte) becomes one "_".
std::string file_name_safe(std::string_view text);

// The picture as 8-bit RGB (grey copied into all three channels, alpha dropped).
imaging::RgbImage picture_rgb(const media::Picture8& picture);

// JPEG (quality 80) of the picture, shrunk to 320 pixels wide when it is wider.
std::vector<uint8_t> make_thumbnail(const imaging::RgbImage& picture);

// The stored thumbnail, or one made from the picture (and stored, when that works).
std::vector<uint8_t> dataset_thumbnail_bytes(const std::filesystem::path& dir, std::string_view id);

}  // namespace zorq::datasets
