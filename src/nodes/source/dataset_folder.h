#pragma once
// The Dataset Folder block ("source.dataset"): the pictures of a labelled dataset, picked by
// split, good/bad and product, played by the picture playback loop with each frame's product
// and truth attached. The layout parameters and the picking are shared with the block that
// plays a downloaded dataset.
#include <string>
#include <string_view>
#include <utility>

#include "core/descriptor.h"
#include "datasets/layouts.h"
#include "media/clock.h"
#include "nodes/source/playback.h"
#include "runtime/build_context.h"
#include "runtime/params.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec source_dataset_spec();
// Appends split, pictures, products, good_names and bad_names.
NodeSpec dataset_layout_params(NodeSpec spec);

// The kind as the registry holds it (pacing on the machine's clock).
runtime::NodeKind source_dataset_kind();
// The same kind timed by `clock`, which must outlive every run built from it.
runtime::NodeKind source_dataset_kind(media::Clock& clock);

// Scans and picks; the status line is logged as the block's build message. Throws Error with
// the scan's or the picking's text.
ImageFolderState source_dataset_factory(const runtime::BuildContext& ctx);

// The state to play and its one-line status. Throws Error when a split is asked of a dataset
// without one, a chosen product is not in it, or nothing passes.
std::pair<ImageFolderState, std::string> select_dataset_pictures(const datasets::DatasetScan& scan,
                                                                 std::string_view split, std::string_view pictures,
                                                                 std::string_view products,
                                                                 runtime::NodeParams params);

}  // namespace zorq::nodes
