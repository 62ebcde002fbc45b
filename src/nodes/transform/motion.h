#pragma once
// The motion blocks: Motion Flow (sparse optical flow on a grid inside a drawn area), Frame
// Difference (what changed since a few frames ago) and Temporal Filter (the last frames
// combined pixel by pixel).
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec measure_motion_flow_spec();
NodeSpec transform_frame_difference_spec();
NodeSpec transform_temporal_spec();

runtime::NodeKind measure_motion_flow_kind();
runtime::NodeKind transform_frame_difference_kind();
runtime::NodeKind transform_temporal_kind();

}  // namespace zorq::nodes
