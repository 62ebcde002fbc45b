#pragma once
// The graph document: the blocks of one inspection with their parameters and canvas places,
// and the wires between their ports. The back end only reads it; the editor writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zorq {

struct UiPosition {
  float x = 0;
  float y = 0;
  bool preview = false;
  std::optional<std::string> preview_port;  // none: the first picture output
  std::optional<float> width;
  std::optional<float> height;
};

struct NodeInstance {
  std::string id;
  std::string kind;
  Json params = Json::object();  // values as read: key order, integer and float kinds kept
  std::optional<UiPosition> ui;
};

struct Endpoint {
  std::string node;
  std::string port;
};

struct Edge {
  Endpoint from;  // an output port
  Endpoint to;    // an input port
};

struct Graph {
  uint32_t version = 0;
  std::vector<NodeInstance> nodes;
  std::vector<Edge> edges;
};

// Reads a graph document from its JSON text. Throws GraphError (Parse) carrying the reader's
// message, which ends with " at line {} column {}".
Graph parse_graph(std::string_view text);

// The first node whose id equals `id` byte for byte, or null.
const NodeInstance* find_node(const Graph& graph, std::string_view id) noexcept;

}  // namespace zorq
