#pragma once
// Cluster Colours: k-means over the pixels of each picture, no model needed.
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec ai_kmeans_spec();
runtime::NodeKind ai_kmeans_kind();

}  // namespace zorq::nodes
