#pragma once
// Merge: whatever arrives on input a or b goes out on "out", in arrival order.
#include <string_view>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::runtime {
class NodeContext;
}

namespace zorq::nodes {

// Forwards one input to "out" until it ends; an unconnected input ends at once.
void merge_forward_input(runtime::NodeContext& ctx, std::string_view port);

NodeSpec logic_merge_spec();
runtime::NodeKind logic_merge_kind();

}  // namespace zorq::nodes
