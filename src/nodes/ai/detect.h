#pragma once
// Detect: objects in every frame from a detector that a detection service runs, shared with
// the other Detect blocks of the run on the same model where the model batches.
#include <string>
#include <string_view>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec ai_detect_spec();
runtime::NodeKind ai_detect_kind();

// The note after "Running on …" when Auto had to give TensorRT up, from its first fallback.
std::string fallback_note(std::string_view first_fallback);

}  // namespace zorq::nodes
