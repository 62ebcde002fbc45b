#pragma once
// Save Snapshots ("out.snapshot"): JPEG files of single frames on a wall-clock timer or after
// trigger events, each announced with a "snapshot" event.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// "{id}_{source}_{stamp}_{seq}_{reason}.jpg": the id, source and reason made file-name safe
// (ASCII letters, digits and "-" kept, anything else "_"), so no part can leave the folder
// and frames of two sources with one number never share a name; the sequence number has at
// least six digits. A frame without a source name leaves that part out.
std::string snapshot_file_name(std::string_view node_id, std::string_view source, std::string_view stamp,
                               uint64_t seq, std::string_view reason);

NodeSpec out_snapshot_spec();
runtime::NodeKind out_snapshot_kind();

}  // namespace zorq::nodes
