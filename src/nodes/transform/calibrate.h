#pragma once
// Calibrate Camera: fits the lens to checkerboard photos once, when the block is built, then
// removes lens distortion from every picture or shows the work surface flat in the board's unit.
#include <filesystem>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec transform_calibrate_spec();
runtime::NodeKind transform_calibrate_kind();

// The summary line of a fit: photos used, the photos without the board, the fit error.
std::string calibration_summary(size_t used, const std::vector<std::string>& not_found, double rms, bool simple);

}  // namespace zorq::nodes
