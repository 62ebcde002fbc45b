#pragma once
// Picture files (JPEG, PNG, TIFF, BMP): reading into 8-bit or full-depth pictures, and
// telling what a folder holds. Every read failure is Error "cannot read {path}" over its cause.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/pixel_bytes.h"

namespace zorq::media {

enum class SampleLayout : uint8_t { Gray, GrayAlpha, Rgb, Rgba };

constexpr unsigned channel_count(SampleLayout layout) noexcept { return unsigned(layout) + 1; }

// 8 bits per sample, rows from the top without gaps.
struct Picture8 {
  uint32_t width = 0;
  uint32_t height = 0;
  SampleLayout layout = SampleLayout::Gray;
  PixelBytes samples;
};

// One channel with up to 16 significant bits; a reading is raw * scale + offset.
struct DepthPicture {
  std::vector<uint16_t> values;
  double scale = 1.0;
  double offset = 0.0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bits = 16;
};

struct PictureListing {
  bool exists = false;
  uint64_t pictures = 0;
  std::vector<std::filesystem::path> first;
  uint64_t other_files = 0;
  std::vector<std::pair<std::string, uint64_t>> below;
};

// Decoders refuse pictures that would need more memory than this.
inline constexpr uint64_t PICTURE_MEMORY_LIMIT = 512ull << 20;

// A name not starting with "." whose extension, lower-cased, is jpg, jpeg, png, bmp, tif or tiff.
bool is_picture_file(const std::filesystem::path& path);

// 16-bit and floating-point samples are brought to 8 bits. A file that ends early (still
// being written) is a read error, never a half picture.
Picture8 read_picture(const std::filesystem::path& path);
// The same for bytes held in memory; the format is told by the bytes alone. Error on failure.
Picture8 decode_picture_bytes(std::span<const uint8_t> bytes);
// The same into `into`, whose sample buffer a JPEG reuses (no fresh memory per picture).
void decode_picture_bytes(std::span<const uint8_t> bytes, Picture8& into);
// A DepthPicture for 16-bit and floating-point files; 8-bit files come back as decoded.
std::variant<DepthPicture, Picture8> read_picture_full_depth(const std::filesystem::path& path);

// Never fails: an unreadable folder gives exists == false.
PictureListing list_picture_files(const std::filesystem::path& folder, size_t first_count);

// The significant bits (8, 10, 12, 14, 16) for a largest sample, and the matching 8-bit shift.
uint8_t significant_bits(uint32_t largest) noexcept;

}  // namespace zorq::media
