#pragma once
// Intensity Profile: brightness, a colour channel or 16-bit readings sampled along a drawn
// line, sent as an event, a picture with the line drawn and, when anything listens, a chart.
#include <span>
#include <vector>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// The profile smoothed with normalised Gaussian weights (radius ceil(3 sigma)), the end
// values repeated beyond both ends; a copy when sigma <= 0 or there are fewer than 2 values.
std::vector<double> smooth_profile(std::span<const double> values, double sigma);

NodeSpec measure_profile_spec();
runtime::NodeKind measure_profile_kind();

}  // namespace zorq::nodes
