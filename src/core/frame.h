#pragma once
// The picture that travels between blocks: immutable once sent, cheap to clone.
#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/pixel_bytes.h"

namespace zorq {

// Shared, immutable text. A null pointer stands for "none" where a field is optional.
using SharedText = std::shared_ptr<const std::string>;
inline SharedText share_text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

enum class PixelFormat : uint8_t { Rgb8, Rgba8, Gray16 };

constexpr size_t bytes_per_pixel(PixelFormat f) noexcept {
  switch (f) {
    case PixelFormat::Rgb8: return 3;
    case PixelFormat::Rgba8: return 4;
    case PixelFormat::Gray16: return 2;
  }
  return 0;
}
std::string_view to_string(PixelFormat f) noexcept;

// What lies behind a frame's pixels; safe to read from several threads at once.
class PixelStorage {
 public:
  virtual ~PixelStorage() = default;
  // May be longer than the frame needs (a mapped buffer with padding).
  virtual std::span<const uint8_t> bytes() const noexcept = 0;
};

class OwnedPixels final : public PixelStorage {
 public:
  explicit OwnedPixels(std::vector<uint8_t> data) : data_(std::move(data)), view_(data_) {}
  explicit OwnedPixels(PixelBytes data) : fresh_(std::move(data)), view_(fresh_) {}
  std::span<const uint8_t> bytes() const noexcept override { return view_; }

 private:
  std::vector<uint8_t> data_;
  PixelBytes fresh_;
  std::span<const uint8_t> view_;
};

inline std::shared_ptr<const PixelStorage> own_pixels(std::vector<uint8_t> data) {
  return std::make_shared<const OwnedPixels>(std::move(data));
}
// A template only so that own_pixels({1, 2, 3}) keeps meaning the plain byte vector.
template <class Bytes>
  requires std::same_as<Bytes, PixelBytes>
std::shared_ptr<const PixelStorage> own_pixels(Bytes data) {
  return std::make_shared<const OwnedPixels>(std::move(data));
}

// Set/clear flags, one byte per pixel (1 = set, 0 = clear), rows packed: pixel (x, y) is
// at y * width + x. The image library's mask plane; defined here so a frame can carry one.
struct Mask {
  std::vector<uint8_t> pixels;
  size_t width = 0;
  size_t height = 0;
  uint8_t at(size_t x, size_t y) const { return pixels[y * width + x]; }
};

// How the raw codes of a Gray16 frame read as measured values.
struct ValueScale {
  SharedText unit = share_text("");
  double gain = 1.0;
  double offset = 0.0;
  uint8_t bits = 16;

  static ValueScale make(uint8_t bits) {
    ValueScale s;
    s.bits = bits;
    return s;
  }
  // The code shown as white: 2^bits - 1 (bits capped at 16), 1 when bits is 0.
  uint32_t max_code() const noexcept {
    if (bits == 0) return 1;
    unsigned b = bits > 16 ? 16 : bits;
    return (1u << b) - 1u;
  }
};

struct PixelCalibration {
  double pixel_size = 1.0;
  SharedText unit = share_text("");
};

using Box = std::array<float, 4>;  // x1, y1, x2, y2

class Frame {
 public:
  using Clock = std::chrono::steady_clock;

  SharedText source;
  uint64_t seq = 0;
  Clock::time_point captured_at{};
  std::optional<uint64_t> media_pts;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  PixelFormat format = PixelFormat::Rgb8;
  std::shared_ptr<const PixelStorage> pixels;
  SharedText picture_name;     // null: none
  SharedText dataset_product;  // null: none
  SharedText truth_label;      // null: none
  std::optional<PixelCalibration> calibration;
  std::optional<ValueScale> value_scale;  // present on Gray16 frames only
  // A frame made from a mask keeps that mask: exactly the flags the mask rule gives for its
  // pixels, so the next block takes them instead of extracting them again. Shared and never
  // changed; clones keep it, derive (new pixels) drops it. Null: none.
  std::shared_ptr<const Mask> carried_mask;

  Frame() = default;

  // Checks the buffer invariant; a violation throws Bug
  // "frame buffer too small for {}x{} {} with stride {}".
  static Frame make(SharedText source, uint64_t seq, uint32_t width, uint32_t height, size_t stride,
                    PixelFormat format, std::shared_ptr<const PixelStorage> pixels);
  static Frame make(std::string_view source, uint64_t seq, uint32_t width, uint32_t height, size_t stride,
                    PixelFormat format, std::shared_ptr<const PixelStorage> pixels) {
    return make(share_text(std::string(source)), seq, width, height, stride, format, std::move(pixels));
  }
  // The normal way a block emits processed pixels: keeps the parent's origin and attachments.
  static Frame derive(const Frame& parent, uint32_t width, uint32_t height, size_t stride, PixelFormat format,
                      std::shared_ptr<const PixelStorage> pixels);
  // Convenience: packed rows in a fresh vector.
  static Frame derive_packed(const Frame& parent, uint32_t width, uint32_t height, PixelFormat format,
                             std::vector<uint8_t> data) {
    return derive(parent, width, height, size_t(width) * bytes_per_pixel(format), format,
                  own_pixels(std::move(data)));
  }
  template <class Bytes>
    requires std::same_as<Bytes, PixelBytes>
  static Frame derive_packed(const Frame& parent, uint32_t width, uint32_t height, PixelFormat format, Bytes data) {
    return derive(parent, width, height, size_t(width) * bytes_per_pixel(format), format,
                  own_pixels(std::move(data)));
  }
  static Frame from_gray16(SharedText source, uint64_t seq, uint32_t width, uint32_t height,
                           std::span<const uint16_t> values, ValueScale scale);

  Frame with_picture_name(SharedText name) const&;
  Frame with_picture_name(SharedText name) &&;

  std::span<const uint8_t> bytes() const noexcept { return pixels->bytes(); }
  // Row y; a row ending past the storage throws Bug.
  std::span<const uint8_t> row(uint32_t y) const;
  size_t row_bytes() const noexcept { return size_t(width) * bytes_per_pixel(format); }
  bool is_packed() const noexcept { return stride == row_bytes(); }

  // The carried mask when it fits this frame's size, else null.
  std::shared_ptr<const Mask> mask_flags() const noexcept {
    const bool fits = carried_mask && carried_mask->width == width && carried_mask->height == height &&
                      carried_mask->pixels.size() == size_t(width) * height;
    return fits ? carried_mask : nullptr;
  }

  std::optional<std::vector<uint16_t>> gray16_values() const;
  Frame to_display_rgb8() const;
  std::vector<uint8_t> to_rgb8_bytes() const;
};

// Clamps x1,x2 into 0..=width and y1,y2 into 0..=height; NaN stays NaN.
Box clamp_box(Box box, float width, float height) noexcept;

}  // namespace zorq
