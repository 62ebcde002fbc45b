#pragma once
// GrabCut block: the object cut out of an area drawn loosely around it, as a mask and as a
// picture with everything else darkened.
#include <array>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/params.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec transform_grabcut_spec();
runtime::NodeKind transform_grabcut_kind();

// Drawn points (fractions of the frame) to pixel positions: x * width, y * height.
std::vector<std::array<double, 2>> area_points_px(std::vector<runtime::PointF> points, uint32_t width,
                                                  uint32_t height);

// The frame as RGB with every pixel outside `object` (0 bytes) at a quarter brightness.
Frame grabcut_cutout(const Frame& frame, std::span<const uint8_t> object);

}  // namespace zorq::nodes
