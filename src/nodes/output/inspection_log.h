#pragma once
// The Inspection Log block ("out.inspection"): one CSV row per judged part in a file per
// local day, with the pictures of rejected (or all) parts beside it.
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec out_inspection_spec();
runtime::NodeKind out_inspection_kind();

}  // namespace zorq::nodes
