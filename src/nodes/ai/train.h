#pragma once
// Train Model: collects the frames that reach it as PNG pictures, trains a recipe on them and
// sends the trained model on to the block that runs it.
#include <string>
#include <string_view>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec ai_train_spec();
runtime::NodeKind ai_train_kind();

// ASCII letters and digits, "-", "." and "_" and letters and digits beyond ASCII stay;
// everything else becomes "_".
std::string file_safe_name(std::string_view text);

// The number as a status line writes it: whole below 1e9 without decimals, else two
// decimals from 1 up, three below.
std::string status_number(double value);

}  // namespace zorq::nodes
