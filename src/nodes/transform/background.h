#pragma once
// Background Subtraction: a per-pixel model of what a fixed camera normally sees, and a mask
// of what moves or appears in front of it.
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec transform_background_subtract_spec();
runtime::NodeKind transform_background_subtract_kind();

}  // namespace zorq::nodes
