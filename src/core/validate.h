#pragma once
// Checks a graph against the block descriptors and puts its nodes in execution order.
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "core/graph.h"
#include "core/graph_error.h"

namespace zorq {

// The node ids in execution order, or throws the first GraphError found (version, then each
// node's kind, id and parameters, then each edge, then required inputs, then cycles).
std::vector<std::string> validate_graph_against_registry(const Graph& graph, const SpecMap& specs);

// Kahn's order: sources in document order, then each node as its last feeding node is taken,
// ties broken by edge order. Throws GraphError (Cycle) with every node on or below a cycle.
// Edges must name existing nodes (validation checks that first).
std::vector<std::string> execution_order(const Graph& graph);

}  // namespace zorq
