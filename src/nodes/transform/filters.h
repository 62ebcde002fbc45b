#pragma once
// Filtering transforms: Blur (repeated box filter), Colour Adjust (gray, brightness and
// contrast through one table) and Edge Detection (Canny lines or Sobel strength).
#include <cstdint>

#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// Edge strength of the picture's luma after smoothing by sigma, as an Rgb8 gray picture.
Frame sobel_picture(const Frame& frame, float sigma);
// One-pixel edge lines, white on black (Rgb8); a low level above `high` acts as `high`.
Frame canny_picture(const Frame& frame, float sigma, uint32_t low, uint32_t high);

NodeSpec transform_blur_spec();
NodeSpec transform_color_spec();
NodeSpec transform_edges_spec();

runtime::NodeKind transform_blur_kind();
runtime::NodeKind transform_color_kind();
runtime::NodeKind transform_edges_kind();

}  // namespace zorq::nodes
