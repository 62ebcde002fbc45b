#pragma once
// The colour blocks of one picture: Levels, Colour Channel and Colour Range.
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec transform_levels_spec();
NodeSpec transform_channel_spec();
NodeSpec transform_color_range_spec();

runtime::NodeKind transform_levels_kind();
runtime::NodeKind transform_channel_kind();
runtime::NodeKind transform_color_range_kind();

}  // namespace zorq::nodes
