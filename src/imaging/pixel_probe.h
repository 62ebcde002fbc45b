#pragma once
// A pixel's value in the picture's own units, and the pixel and area probes of previews.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/frame.h"
#include "imaging/planes.h"

namespace zorq::imaging {

// One channel of a frame: 8-bit values, or a Gray16 frame's codes with their scale.
struct ChannelValues {
  using Byte = Gray;
  struct Wide {
    std::vector<uint16_t> values;  // width * height codes, packed row-major
    ValueScale scale;
  };
  std::variant<Byte, Wide> value;

  const Byte* byte() const { return std::get_if<Byte>(&value); }
  const Wide* wide() const { return std::get_if<Wide>(&value); }
};

struct PixelReading {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::array<uint8_t, 3> rgb{};
  double value = 0.0;
  std::string unit;
  std::optional<uint16_t> raw;  // Gray16 frames only
};

struct AreaStats {
  std::array<uint32_t, 4> rect{};  // x0, y0, x1, y1; right and bottom exclusive
  uint64_t pixels = 0;
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std = 0.0;
  std::string unit;
  std::array<uint32_t, 32> histogram{};
};

// Gray16: the codes and scale (name ignored). 8-bit: "luma" or the named colour channel.
ChannelValues channel_values(const Frame& frame, std::string_view name);

// One float per pixel: bytes as 0..255, codes as code * gain + offset.
std::vector<float> channel_f32(const ChannelValues& channel);

// The reading under a pointer at fractions (x, y) of the frame's width and height.
// Throws Error for a frame without pixels.
PixelReading probe_pixel_value(const Frame& frame, double x, double y);

// Statistics of the rectangle between two corners given as fractions, in any order;
// absent for a frame without pixels.
std::optional<AreaStats> probe_area_stats(const Frame& frame, double from_x, double from_y, double to_x, double to_y);

}  // namespace zorq::imaging
