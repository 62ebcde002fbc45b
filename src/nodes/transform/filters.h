#pragma once
// Filtering transforms: Blur (repeated box filter), Colour Adjust (gray, brightness and
// contrast through one table) and Edge Detection (Canny lines or Sobel strength).
#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec transform_blur_spec();
NodeSpec transform_color_spec();
NodeSpec transform_edges_spec();

runtime::NodeKind transform_blur_kind();
runtime::NodeKind transform_color_kind();
runtime::NodeKind transform_edges_kind();

}  // namespace zorq::nodes
