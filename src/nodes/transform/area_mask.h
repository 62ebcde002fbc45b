#pragma once
// Area Mask: keeps a drawn polygon of every picture and blanks the rest (or the reverse),
// optionally sending the kept area as a black-and-white mask.
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec transform_area_mask_spec();
runtime::NodeKind transform_area_mask_kind();

}  // namespace zorq::nodes
