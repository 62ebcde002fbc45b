#pragma once
// The Image Folder block ("source.folder"): the pictures of a folder in name order, a
// picked list of them, or a watched folder's new pictures, played by the picture playback
// loop.
#include <memory>

#include "core/descriptor.h"
#include "media/clock.h"
#include "nodes/source/playback.h"
#include "runtime/build_context.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec source_folder_spec();
// The kind as the registry holds it (pacing and polling on the machine's clock).
runtime::NodeKind source_folder_kind();
// The same kind timed by `clock`, which must outlive every run built from it.
runtime::NodeKind source_folder_kind(media::Clock& clock);

// The state the block plays, from its parameters. Throws Error for picked pictures that are
// missing or combined with watching, a folder that cannot be read (or created, when watched)
// and a folder without pictures when it is not watched.
ImageFolderState source_folder_factory(const runtime::BuildContext& ctx);

}  // namespace zorq::nodes
