#pragma once
// Collect Dataset ("out.dataset"): saves frames of a running graph into a dataset folder on a
// timer, after trigger events or when a detector is unsure, skipping near-duplicates, with the
// detector's boxes as suggestions; each saved picture is announced as a "collected" event.
#include <cstdint>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// 64 x 48 grey values sampled from the frame (16 samples per cell), row by row.
inline constexpr size_t COLLECT_SIGNATURE_SIZE = 64 * 48;
std::vector<uint8_t> collect_signature(const Frame& frame);

// Cells of the shorter signature whose grey values differ by 13 or more.
size_t changed_cells(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

NodeSpec out_dataset_spec();
runtime::NodeKind out_dataset_kind();

}  // namespace zorq::nodes
