#pragma once
// The product's registry: every block kind the system offers, with the search words, 16-bit
// inputs and hooks the registry attaches to each.
//
// Adding a kind: in kind_table() (library.cpp), put the function that returns the kind's
// NodeKind (its NodeSpec and factory) in the row's `kind` field, e.g. `&source_folder_kind`,
// and, for the video sources, the hook functions in `is_live` and `preflight`.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

using LiveFn = bool (*)(const runtime::BuildContext&);
using PreflightFn = std::optional<std::string> (*)(const std::vector<const runtime::BuildContext*>&);

// One kind as the registry lists it. The kind's own function supplies the descriptor and the
// factory; the row supplies the keywords, the 16-bit inputs and the hooks.
struct KindRow {
  std::string_view id;
  NodeCategory category;
  std::string_view title;
  std::string_view keywords;  // words separated by ", "
  std::string_view raw16;     // the input that takes Gray16 frames as they are, or empty
  runtime::NodeKind (*kind)();  // null until the block exists
  LiveFn is_live;               // null: never live
  PreflightFn preflight;        // null: nothing to check
};

// All 78 kinds in registration order.
std::span<const KindRow> kind_table();

// Registers every kind of the table whose block exists (register_kinds over kind_table()).
void build_node_library(runtime::NodeLibrary& library);

// Registers the rows that have a kind: the kind's own entry with the row's keywords appended
// and the row's 16-bit input and hooks. Throws Bug when a descriptor disagrees with its row
// (id, category, title), or "node kind registered twice".
void register_kinds(std::span<const KindRow> rows, runtime::NodeLibrary& library);

// A new registry filled by build_node_library.
runtime::NodeLibrary node_library();

// The descriptor of "ai.classify", which the registry builds itself (its factory belongs to
// the AI blocks).
NodeSpec ai_classify_spec();

}  // namespace zorq::nodes
