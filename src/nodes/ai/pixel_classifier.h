#pragma once
// Pixel Classifier: a trained random forest gives every pixel its probability of belonging to
// the marked class, drawn as the Segment block's probability mask and overlay.
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec ai_pixel_classify_spec();
runtime::NodeKind ai_pixel_classify_kind();

}  // namespace zorq::nodes
