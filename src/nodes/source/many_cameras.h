#pragma once
// The Many Cameras block ("source.cameras"): every camera of a list file streamed through one
// block, each on a thread of its own with the Video / Camera block's reconnect loop.
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "media/capture.h"
#include "media/clock.h"
#include "runtime/build_context.h"
#include "runtime/registry.h"

namespace zorq::nodes {

struct CameraEntry {
  std::string name;  // never empty, never holds "/", unique in the list
  media::SourceSpec source;
};

NodeSpec source_cameras_spec();
runtime::NodeKind source_cameras_kind();
// The same kind timed by `clock`, which must outlive every run built from it.
runtime::NodeKind source_cameras_kind(media::Clock& clock);

// Reads the block's list file anew. Errors name the list ("in {}"), then the line.
std::vector<CameraEntry> parse_camera_list(const runtime::BuildContext& ctx);
// Live when one camera is a webcam or a network stream; a list that cannot be read is not.
bool cameras_live_probe(const runtime::BuildContext& ctx);
// The run-wide decoder choice over every Many Cameras block's "decode".
std::optional<std::string> cameras_decode_hook(const std::vector<const runtime::BuildContext*>& blocks);

}  // namespace zorq::nodes
