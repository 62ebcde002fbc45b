#pragma once
// Frequency Filter: smoothing, shading removal and size-range filters in the frequency domain,
// and the removal of a repeating pattern, with a tinted picture of the spectrum.
#include <cstddef>
#include <optional>
#include <string>

#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::nodes {

enum class FrequencyMode { Smooth, RemoveShading, SizeRange, RemovePattern };

// The mode a select text names; an unknown text smooths.
FrequencyMode frequency_mode(std::string_view text);

struct FrequencySettings {
  FrequencyMode mode = FrequencyMode::Smooth;
  float small = 3.0f;
  float large = 50.0f;
  double strength = 10.0;
};

struct FrequencyResult {
  Frame filtered;                 // Rgb8 gray, the input's size
  std::optional<Frame> spectrum;  // padded size, when asked for
  size_t peaks = 0;               // pattern frequencies removed (pattern mode)
};

// One picture through the filter. A picture of one pixel or none has no frequencies to filter:
// it comes back as it is, with a black 1 x 1 spectrum.
FrequencyResult frequency_filter(const Frame& frame, const FrequencySettings& settings, bool with_spectrum);

NodeSpec transform_frequency_spec();
runtime::NodeKind transform_frequency_kind();

}  // namespace zorq::nodes
