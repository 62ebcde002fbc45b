#pragma once
// Picture files written from RGB pictures, in the format the file's extension names, and
// always whole: the bytes go to "{file}.partial" first and are then renamed over the file.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "imaging/preview.h"

namespace zorq::media {

// PNG bytes of the picture (8-bit RGB). Error with the encoder's text.
std::vector<uint8_t> encode_png(const imaging::RgbImage& image);

// The file bytes for the extension (case ignored): png; jpg and jpeg at `jpeg_quality`; bmp.
// Error "no picture writer for .{ext} files" for any other extension.
std::vector<uint8_t> encode_picture_for(const std::filesystem::path& path, const imaging::RgbImage& image,
                                        uint8_t jpeg_quality = 90);

// Writes `bytes` whole (temporary name, then rename); Error "cannot write {path}" with the
// system's reason as cause. The folder must exist.
void write_picture_bytes(const std::filesystem::path& path, std::string_view bytes);

// encode_picture_for, then write_picture_bytes; an encoding failure is also reported as
// "cannot write {path}" with the encoder's text as cause.
void save_picture(const std::filesystem::path& path, const imaging::RgbImage& image, uint8_t jpeg_quality = 90);

}  // namespace zorq::media
