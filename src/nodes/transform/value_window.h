#pragma once
// Value Window: a window of readings (auto with a clipped share, fixed, or the camera's whole
// depth) shown through a palette as an 8-bit RGB picture; made for 16-bit cameras.
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec transform_value_window_spec();
runtime::NodeKind transform_value_window_kind();

}  // namespace zorq::nodes
