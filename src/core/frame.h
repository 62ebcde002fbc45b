#pragma once
// The picture that travels between blocks: immutable once sent, cheap to clone.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  explicit OwnedPixels(std::vector<uint8_t> data) : data_(std::move(data)) {}
  std::span<const uint8_t> bytes() const noexcept override { return data_; }

 private:
  std::vector<uint8_t> data_;
};

inline std::shared_ptr<const PixelStorage> own_pixels(std::vector<uint8_t> data) {
  return std::make_shared<const OwnedPixels>(std::move(data));
}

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
  static Frame from_gray16(SharedText source, uint64_t seq, uint32_t width, uint32_t height,
                           std::span<const uint16_t> values, ValueScale scale);

  Frame with_picture_name(SharedText name) const&;
  Frame with_picture_name(SharedText name) &&;

  std::span<const uint8_t> bytes() const noexcept { return pixels->bytes(); }
  // Row y; a row ending past the storage throws Bug.
  std::span<const uint8_t> row(uint32_t y) const;
  size_t row_bytes() const noexcept { return size_t(width) * bytes_per_pixel(format); }
  bool is_packed() const noexcept { return stride == row_bytes(); }

  std::optional<std::vector<uint16_t>> gray16_values() const;
  Frame to_display_rgb8() const;
  std::vector<uint8_t> to_rgb8_bytes() const;
};

// Clamps x1,x2 into 0..=width and y1,y2 into 0..=height; NaN stays NaN.
Box clamp_box(Box box, float width, float height) noexcept;

}  // namespace zorq
