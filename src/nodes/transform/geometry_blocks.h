#pragma once
// The geometric blocks: Crop / ROI (fractions of the picture, 16-bit pictures kept 16-bit),
// Resize (either side may follow from the other by the aspect ratio) and Rotate / Flip
// (quarter turns clockwise, then mirrors).
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec transform_crop_spec();
NodeSpec transform_resize_spec();
NodeSpec transform_rotate_spec();

runtime::NodeKind transform_crop_kind();
runtime::NodeKind transform_resize_kind();
runtime::NodeKind transform_rotate_kind();

}  // namespace zorq::nodes
