#pragma once
// Filter (by class, score and box size) and Zone (inside / outside a polygon): blocks without
// memory between sets that pass on detection sets of the same frame.
#include <span>
#include <utility>

#include "core/descriptor.h"
#include "runtime/params.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// Even-odd test of a point (fractions of the frame) against a polygon's corners, in 32-bit
// floats; points on the polygon's outline fall to either side by the arithmetic.
bool zone_contains(std::span<const runtime::PointF> polygon, float x, float y);

NodeSpec logic_filter_spec();
runtime::NodeKind logic_filter_kind();

NodeSpec logic_zone_spec();
runtime::NodeKind logic_zone_kind();

}  // namespace zorq::nodes
