#pragma once
// ROI Statistics: brightness, a colour channel or 16-bit readings inside a drawn area (and a
// mask), one statistic checked against limits. The statistics come from one histogram pass.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::nodes {

struct RoiStats {
  uint64_t pixels = 0;  // counted, at least 1
  double mean = 0.0;
  double std = 0.0;     // population: divided by the count
  double median = 0.0;  // the lower median
  double min = 0.0;
  double max = 0.0;
  double share_above = 0.0;  // % of counted values > level
  double share_below = 0.0;  // % of counted values < level
};

// Counts of the values of the pixels whose area byte is non-zero and, with a mask, whose mask
// byte is 1; a code past the last bin goes into it. All planes hold width * height values.
std::vector<uint64_t> fill_byte_histogram(std::span<const uint8_t> values, std::span<const uint8_t> area,
                                          const Mask* mask);
std::vector<uint64_t> fill_wide_histogram(std::span<const uint16_t> codes, std::span<const uint8_t> area,
                                          const Mask* mask);

// The statistics of bins whose value is value(k); none when nothing was counted.
std::optional<RoiStats> histogram_stats(std::span<const uint64_t> bins, double gain, double offset, double level);

// 256 bins, bin k reads k.
std::optional<RoiStats> byte_channel_stats(std::span<const uint8_t> values, std::span<const uint8_t> area,
                                           const Mask* mask, double level);
// 65,536 bins, bin k reads k * gain + offset.
std::optional<RoiStats> wide_channel_stats(std::span<const uint16_t> codes, std::span<const uint8_t> area,
                                           const Mask* mask, double level, double gain, double offset);

// Mean red, green and blue of the counted pixels of packed RGB bytes; zeros when none count.
std::array<double, 3> counted_rgb_means(std::span<const uint8_t> rgb, std::span<const uint8_t> area,
                                        const Mask* mask);

// The checked value for the status line: a share as "12.50%", anything else as
// format_measure writes it with the unit (when there is one).
std::string roi_value_text(std::string_view check, double value, std::string_view unit);

NodeSpec measure_roi_stats_spec();
runtime::NodeKind measure_roi_stats_kind();

}  // namespace zorq::nodes
