#pragma once
// Private to the media module: the picture decoders behind read_picture.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/pixel_bytes.h"
#include "media/pictures.h"

namespace zorq::media::detail {

// The bytes make no picture (damaged, cut short, not the format they claim); the message is
// the reason in plain words, never a decoder's own function names.
class Undecodable : public Error {
 public:
  using Error::Error;
};

enum class SampleType : uint8_t { U8, U16, F32 };

// One of the ten decoded layouts: 8- or 16-bit gray, gray+alpha, RGB, RGBA; float RGB, RGBA.
// Only the vector of `type` is filled, width * height * channels samples, rows without gaps.
struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  SampleLayout layout = SampleLayout::Gray;
  SampleType type = SampleType::U8;
  PixelBytes u8;
  std::vector<uint16_t> u16;
  std::vector<float> f32;

  size_t sample_count() const noexcept { return size_t(width) * height * channel_count(layout); }
};

enum class PictureFormat : uint8_t { Jpeg, Png, Tiff, Bmp };

// The format by signature, else by the extension (lower-case, without the dot). Throws Error
// for a recognised but unsupported format (GIF, WebP...), Undecodable when neither tells.
PictureFormat identify_picture(std::span<const uint8_t> bytes, std::string_view extension);

// Throws Undecodable for data that makes no picture (a file that ends early included), Error
// for a picture beyond the memory limit. A JPEG's 8-bit samples go into `reuse`'s buffer.
Decoded decode_picture(std::span<const uint8_t> bytes, PictureFormat format, PixelBytes reuse = {});

}  // namespace zorq::media::detail
