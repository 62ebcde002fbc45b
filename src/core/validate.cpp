/*
 * Refuses a graph that does not fit the known node specs and works out the order its nodes run in.
 * One pass over the nodes builds a lookup from id to spec, the pass over the edges uses it to find
 * both ports, and a last pass looks for required inputs left open. The sorting then runs on its
 * own lookup and finds cycles. The lookups and sets hold views into the graph's strings, so the
 * graph must stay unchanged during a call.
 */
#include "core/validate.h"

#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"

namespace zorq {

namespace {

const PortSpec* find_port(const std::vector<PortSpec>& ports, std::string_view name) {
  for (const PortSpec& p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

// A node id and a port name.
struct PortRef {
  std::string_view node;
  std::string_view port;
  bool operator==(const PortRef&) const = default;
};

// Both ends take part in equality, so two edges into the same input differ when they come from
// different outputs.
struct EdgeRef {
  PortRef from;
  PortRef to;
  bool operator==(const EdgeRef&) const = default;
};

// The seed is shifted and added in as well as XORed, so the order of the parts matters: node "a"
// with port "b" normally hashes differently from node "b" with port "a".
size_t mix(size_t seed, std::string_view s) {
  return seed ^ (std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

struct PortRefHash {
  size_t operator()(const PortRef& r) const { return mix(mix(0, r.node), r.port); }
};
struct EdgeRefHash {
  size_t operator()(const EdgeRef& e) const {
    return mix(mix(mix(mix(0, e.from.node), e.from.port), e.to.node), e.to.port);
  }
};

}  // namespace

std::vector<std::string> validate_graph_against_registry(const Graph& graph, const SpecMap& specs) {
  if (graph.version != 1) throw GraphError(GraphError::UnsupportedVersion{graph.version});

  std::unordered_map<std::string_view, const NodeSpec*> descriptor_of;
  descriptor_of.reserve(graph.nodes.size());
  for (const NodeInstance& node : graph.nodes) {
    auto spec = specs.find(node.kind);
    if (spec == specs.end()) throw GraphError(GraphError::UnknownKind{node.id, node.kind});
    // emplace leaves an existing entry alone and reports false, which is how a repeated id shows
    // up. The stored pointer leads into `specs`, so no spec is copied.
    if (!descriptor_of.emplace(node.id, &spec->second).second) throw GraphError(GraphError::DuplicateNodeId{node.id});
    // Parameters that are not a JSON object, such as null, have no keys to look up and are passed
    // over.
    if (!node.params.is_object()) continue;
    for (const auto& [key, value] : node.params.items()) {
      const ParamSpec* param = spec->second.find_param(key);
      if (!param) throw GraphError(GraphError::UnknownParam{node.id, key});
      if (auto reason = param->check(value)) throw GraphError(GraphError::InvalidParam{node.id, key, *reason});
    }
  }

  std::unordered_set<EdgeRef, EdgeRefHash> seen_edges;
  std::unordered_set<PortRef, PortRefHash> connected;
  seen_edges.reserve(graph.edges.size());
  connected.reserve(graph.edges.size());
  for (const Edge& edge : graph.edges) {
    auto from = descriptor_of.find(edge.from.node);
    if (from == descriptor_of.end()) throw GraphError(GraphError::UnknownNode{edge.from.node});
    auto to = descriptor_of.find(edge.to.node);
    if (to == descriptor_of.end()) throw GraphError(GraphError::UnknownNode{edge.to.node});
    const PortSpec* out = find_port(from->second->outputs, edge.from.port);
    if (!out) throw GraphError(GraphError::UnknownPort{edge.from.node, edge.from.port, "output"});
    const PortSpec* in = find_port(to->second->inputs, edge.to.port);
    if (!in) throw GraphError(GraphError::UnknownPort{edge.to.node, edge.to.port, "input"});
    // Kinds must be equal unless one side is Any, which fits everything.
    if (out->kind != in->kind && out->kind != PortKind::Any && in->kind != PortKind::Any)
      throw GraphError(GraphError::TypeMismatch{edge.from.node, edge.from.port, out->kind, edge.to.node,
                                                edge.to.port, in->kind});
    const PortRef target{edge.to.node, edge.to.port};
    // The set holds whole edges, so this refuses an exact repeat; a second edge from another
    // output into the same input passes.
    if (!seen_edges.insert(EdgeRef{{edge.from.node, edge.from.port}, target}).second)
      throw GraphError(GraphError::InputAlreadyConnected{edge.to.node, edge.to.port});
    connected.insert(target);
  }

  for (const NodeInstance& node : graph.nodes) {
    for (const PortSpec& port : descriptor_of.at(node.id)->inputs) {
      // The lookup compares text, so a port name from the spec finds the one an edge gave.
      if (port.is_required && !connected.contains(PortRef{node.id, port.name}))
        throw GraphError(GraphError::MissingInput{node.id, port.name});
    }
  }

  return execution_order(graph);
}

std::vector<std::string> execution_order(const Graph& graph) {
  const size_t n = graph.nodes.size();
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(graph.nodes[i].id, i);

  std::vector<size_t> incoming(n, 0);
  std::vector<std::vector<size_t>> successors(n);
  for (const Edge& edge : graph.edges) {
    auto from = index.find(edge.from.node);
    auto to = index.find(edge.to.node);
    if (from == index.end() || to == index.end()) throw Bug("execution order of a graph with an edge to a missing node");
    // A repeated edge is entered here twice and counted twice, so the count still comes down to
    // zero.
    successors[from->second].push_back(to->second);
    ++incoming[to->second];
  }

  std::deque<size_t> queue;
  for (size_t i = 0; i < n; ++i)
    if (incoming[i] == 0) queue.push_back(i);
  std::vector<std::string> order;
  order.reserve(n);
  while (!queue.empty()) {
    const size_t i = queue.front();
    queue.pop_front();
    order.push_back(graph.nodes[i].id);
    // With edges A to C and B to C, C starts at 2, drops to 1 when A is taken and is queued at 0
    // when B is taken.
    for (size_t next : successors[i])
      if (--incoming[next] == 0) queue.push_back(next);
  }
  if (order.size() == n) return order;

  std::vector<std::string> stuck;
  // With A to B, B to C, C to B and C to D, taking A lowers B from 2 to 1 and nothing more is
  // queued, so B, C and D are reported.
  for (size_t i = 0; i < n; ++i)
    if (incoming[i] > 0) stuck.push_back(graph.nodes[i].id);
  throw GraphError(GraphError::Cycle{std::move(stuck)});
}

}  // namespace zorq
