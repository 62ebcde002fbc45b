#pragma once
// The Kaggle Dataset block ("source.kaggle"): one version of a hub dataset, downloaded once
// into the data folder on the block's thread, then played like a picture folder (or, for a
// labelled layout, picked like a Dataset Folder).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "media/clock.h"
#include "runtime/build_context.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec source_kaggle_spec();
runtime::NodeKind source_kaggle_kind();
runtime::NodeKind source_kaggle_kind(media::Clock& clock);

// "Downloading {}: {} of {} ({} s)" or "Downloading {}: {}".
std::string download_progress_text(std::string_view name, std::chrono::steady_clock::time_point start, uint64_t done,
                                   std::optional<uint64_t> total);

// Every file below `folder` in path order. Folders reached twice (a link cycle) are walked once.
std::vector<std::filesystem::path> walk_files(const std::filesystem::path& folder);

}  // namespace zorq::nodes
