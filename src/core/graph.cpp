/*
 * Turns JSON text into a Graph by descending through the records: parse_graph parses the text, and
 * each reader fills one struct, handing nested objects to the reader of their type. A reader's
 * callback answers whether it knows the key, and the required keys are asked for once the members
 * have been read. Only the shape is settled here; whether ids are unique, wires meet existing
 * ports or the version is supported is not looked at. A JsonReadError from any depth leaves as a
 * GraphError.
 */
#include "core/graph.h"

#include "core/graph_error.h"

namespace zorq {

namespace {

// Null reads as none, the same result as leaving the key out.
std::optional<float> optional_f32(const JsonText& doc, const JsonNode& v) {
  if (v.type == JsonNode::Type::Null) return std::nullopt;
  return doc.f32(v);
}

UiPosition read_ui(const JsonText& doc, const JsonNode& node) {
  RecordReader r(doc, node, "struct UiPosition");
  UiPosition ui;
  r.read([&](const JsonMember& m) {
    if (m.key == "x") {
      ui.x = doc.f32(m.value);
    } else if (m.key == "y") {
      ui.y = doc.f32(m.value);
    } else if (m.key == "preview") {
      ui.preview = doc.boolean(m.value);
    } else if (m.key == "preview_port") {
      if (m.value.type == JsonNode::Type::Null)
        ui.preview_port.reset();
      else
        ui.preview_port = doc.string(m.value);
    } else if (m.key == "width") {
      ui.width = optional_f32(doc, m.value);
    } else if (m.key == "height") {
      ui.height = optional_f32(doc, m.value);
    } else {
      // False hands the unknown key back to RecordReader, which decides what becomes of it.
      return false;
    }
    return true;
  });
  // Only the place is required; the other members keep the defaults of UiPosition.
  r.require("x");
  r.require("y");
  return ui;
}

NodeInstance read_node(const JsonText& doc, const JsonNode& node) {
  RecordReader r(doc, node, "struct NodeInstance");
  NodeInstance n;
  r.read([&](const JsonMember& m) {
    if (m.key == "id") {
      n.id = doc.string(m.value);
    } else if (m.key == "kind") {
      n.kind = doc.string(m.value);
    } else if (m.key == "params") {
      // Left out, params stays the empty object of the default, not null.
      n.params = doc.map(m.value);
    } else if (m.key == "ui") {
      if (m.value.type == JsonNode::Type::Null)
        n.ui.reset();
      else
        n.ui = read_ui(doc, m.value);
    } else {
      return false;
    }
    return true;
  });
  r.require("id");
  r.require("kind");
  return n;
}

// Takes both names as plain text; an endpoint may name a node that the graph does not have.
Endpoint read_endpoint(const JsonText& doc, const JsonNode& node) {
  RecordReader r(doc, node, "struct Endpoint");
  Endpoint e;
  r.read([&](const JsonMember& m) {
    if (m.key == "node") {
      e.node = doc.string(m.value);
    } else if (m.key == "port") {
      e.port = doc.string(m.value);
    } else {
      return false;
    }
    return true;
  });
  r.require("node");
  r.require("port");
  return e;
}

Edge read_edge(const JsonText& doc, const JsonNode& node) {
  RecordReader r(doc, node, "struct Edge");
  Edge e;
  r.read([&](const JsonMember& m) {
    if (m.key == "from") {
      e.from = read_endpoint(doc, m.value);
    } else if (m.key == "to") {
      e.to = read_endpoint(doc, m.value);
    } else {
      return false;
    }
    return true;
  });
  r.require("from");
  r.require("to");
  return e;
}

Graph read_graph(const JsonText& doc, const JsonNode& node) {
  RecordReader r(doc, node, "struct Graph");
  Graph g;
  r.read([&](const JsonMember& m) {
    if (m.key == "version") {
      g.version = doc.u32(m.value);
    } else if (m.key == "nodes") {
      const auto& items = doc.sequence(m.value);
      // Starts from empty, so the list holds the items of this array alone, in document order.
      g.nodes.clear();
      g.nodes.reserve(items.size());
      for (const JsonNode& item : items) g.nodes.push_back(read_node(doc, item));
    } else if (m.key == "edges") {
      const auto& items = doc.sequence(m.value);
      g.edges.clear();
      g.edges.reserve(items.size());
      for (const JsonNode& item : items) g.edges.push_back(read_edge(doc, item));
    } else {
      return false;
    }
    return true;
  });
  // Edges may be missing: a graph without them reads as one with no wires.
  r.require("version");
  r.require("nodes");
  return g;
}

}  // namespace

Graph parse_graph(std::string_view text) {
  // The try spans the reading as well as the parsing, since a well-formed text can still have the
  // wrong shape. The document stays alive in it while the readers walk its nodes.
  try {
    const JsonText doc = JsonText::parse(text);
    return read_graph(doc, doc.root());
  } catch (const JsonReadError& e) {
    throw GraphError(GraphError::Parse{e.what()});
  }
}

// A linear search, so with duplicate ids the earliest node wins. The pointer leads into
// graph.nodes and is lost when that vector reallocates or the graph goes.
const NodeInstance* find_node(const Graph& graph, std::string_view id) noexcept {
  for (const NodeInstance& n : graph.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

}  // namespace zorq
