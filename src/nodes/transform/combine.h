#pragma once
// The two-picture blocks: Combine Pictures (byte maths between A and B) and Mask Logic
// (A and B read as black/white masks). Both pair B with A by frame number or take B's newest.
#include <string>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// Category transform, required input "a", input "b" (required or not) and optional output
// "frames", all of port kind Frame.
NodeSpec pair_transform_spec_base(std::string kind, std::string title, std::string description, bool b_required);

// The "pairing" select of every two-input block: "same frame" (default) or "latest".
ParamSpec pairing_param();

NodeSpec transform_combine_spec();
NodeSpec transform_mask_logic_spec();

runtime::NodeKind transform_combine_kind();
runtime::NodeKind transform_mask_logic_kind();

}  // namespace zorq::nodes
