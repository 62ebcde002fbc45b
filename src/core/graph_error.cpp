/*
 * Gives a graph error its message, its debug form and the node it concerns. The constructor builds
 * the message once for the Error base and keeps the variant, which debug() and node() visit on
 * demand. Each of the three visits has one lambda per alternative, and std::visit needs them all:
 * a new alternative has to be added in three places before this compiles.
 */
#include "core/graph_error.h"

#include <fmt/format.h>

#include "core/overloaded.h"

namespace zorq {

namespace {

// ["a", "b"] with each id quoted and escaped.
std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    // The separator goes before an item, so one id gives no comma and an empty list gives [].
    if (i > 0) out += ", ";
    out += quote_text(ids[i]);
  }
  out += ']';
  return out;
}

// A free function on the variant, because the constructor needs the text before the GraphError has
// any members to read. Ids stand between backticks just as they are, unescaped; only the cycle
// list goes through quote_text.
std::string display_text(const GraphError::Variant& v) {
  using E = GraphError;
  return std::visit(
      Overloaded{
          [](const E::Parse& e) { return fmt::format("invalid graph JSON: {}", e.message); },
          [](const E::UnsupportedVersion& e) {
            // The supported version is a literal in this message, so it has to change together
            // with the version that graphs are accepted in.
            return fmt::format("graph version {} is not supported (expected {})", e.found, 1);
          },
          [](const E::DuplicateNodeId& e) { return fmt::format("node id `{}` is used more than once", e.id); },
          [](const E::UnknownKind& e) { return fmt::format("node `{}` has unknown kind `{}`", e.node, e.kind); },
          [](const E::UnknownNode& e) { return fmt::format("edge references missing node `{}`", e.id); },
          [](const E::UnknownPort& e) {
            return fmt::format("node `{}` has no {} port `{}`", e.node, e.direction, e.port);
          },
          [](const E::TypeMismatch& e) {
            // Names the output side first and then the input side, each with its port kind, in the
            // direction of the wire.
            return fmt::format("cannot connect {}.{} ({}) to {}.{} ({})", e.from_node, e.from_port,
                               port_kind_name(e.from_ty), e.to_node, e.to_port, port_kind_name(e.to_ty));
          },
          [](const E::InputAlreadyConnected& e) {
            return fmt::format("input {}.{} has the same connection twice", e.node, e.port);
          },
          [](const E::MissingInput& e) { return fmt::format("required input {}.{} is not connected", e.node, e.port); },
          [](const E::Cycle& e) { return fmt::format("graph contains a cycle through: {}", id_list(e.ids)); },
          [](const E::UnknownParam& e) { return fmt::format("node `{}` has no parameter `{}`", e.node, e.key); },
          [](const E::InvalidParam& e) {
            // The reason closes the sentence unquoted, so whoever throws this words it as a phrase
            // that reads on after the colon.
            return fmt::format("node `{}`, parameter `{}`: {}", e.node, e.key, e.reason);
          },
      },
      v);
}

}  // namespace

// The base is initialised before variant_, so display_text reads the variant while it is still
// whole; only then is it moved into the member. The text is a string of its own and keeps no
// reference to the moved value.
GraphError::GraphError(Variant variant) : Error(display_text(variant)), variant_(std::move(variant)) {}

// Shows the alternative's name and its fields, with texts quoted and escaped so that blanks or
// quotes in an id stay visible. Doubled braces are fmt's escape for a single one: a duplicate id a
// gives DuplicateNodeId { id: "a" }.
std::string GraphError::debug() const {
  const auto q = [](const std::string& s) { return quote_text(s); };
  return std::visit(
      Overloaded{
          [&](const Parse& e) { return fmt::format("Parse {{ message: {} }}", q(e.message)); },
          [&](const UnsupportedVersion& e) { return fmt::format("UnsupportedVersion {{ found: {} }}", e.found); },
          [&](const DuplicateNodeId& e) { return fmt::format("DuplicateNodeId {{ id: {} }}", q(e.id)); },
          [&](const UnknownKind& e) {
            return fmt::format("UnknownKind {{ node: {}, kind: {} }}", q(e.node), q(e.kind));
          },
          [&](const UnknownNode& e) { return fmt::format("UnknownNode {{ id: {} }}", q(e.id)); },
          [&](const UnknownPort& e) {
            return fmt::format("UnknownPort {{ node: {}, port: {}, direction: {} }}", q(e.node), q(e.port),
                               q(e.direction));
          },
          [&](const TypeMismatch& e) {
            // The port kinds stand unquoted, as names and not as text taken from the document.
            return fmt::format(
                "TypeMismatch {{ from_node: {}, from_port: {}, from_ty: {}, to_node: {}, to_port: {}, to_ty: {} }}",
                q(e.from_node), q(e.from_port), port_kind_name(e.from_ty), q(e.to_node), q(e.to_port),
                port_kind_name(e.to_ty));
          },
          [&](const InputAlreadyConnected& e) {
            return fmt::format("InputAlreadyConnected {{ node: {}, port: {} }}", q(e.node), q(e.port));
          },
          [&](const MissingInput& e) {
            return fmt::format("MissingInput {{ node: {}, port: {} }}", q(e.node), q(e.port));
          },
          [&](const Cycle& e) { return fmt::format("Cycle {{ ids: {} }}", id_list(e.ids)); },
          [&](const UnknownParam& e) {
            return fmt::format("UnknownParam {{ node: {}, key: {} }}", q(e.node), q(e.key));
          },
          [&](const InvalidParam& e) {
            return fmt::format("InvalidParam {{ node: {}, key: {}, reason: {} }}", q(e.node), q(e.key),
                               q(e.reason));
          },
      },
      variant_);
}

// Picks one node to attach the error to. Parse and version errors concern the whole document and
// give none; a type mismatch is laid to the receiving node, not the sending one. For UnknownNode
// the result is the id that was missing, and for DuplicateNodeId one that several nodes share, so
// a caller must not expect the id to lead to exactly one node.
std::optional<std::string> GraphError::node() const {
  return std::visit(Overloaded{
                        [](const Parse&) -> std::optional<std::string> { return std::nullopt; },
                        [](const UnsupportedVersion&) -> std::optional<std::string> { return std::nullopt; },
                        [](const DuplicateNodeId& e) -> std::optional<std::string> { return e.id; },
                        [](const UnknownKind& e) -> std::optional<std::string> { return e.node; },
                        [](const UnknownNode& e) -> std::optional<std::string> { return e.id; },
                        [](const UnknownPort& e) -> std::optional<std::string> { return e.node; },
                        [](const TypeMismatch& e) -> std::optional<std::string> { return e.to_node; },
                        [](const InputAlreadyConnected& e) -> std::optional<std::string> { return e.node; },
                        [](const MissingInput& e) -> std::optional<std::string> { return e.node; },
                        [](const Cycle& e) -> std::optional<std::string> {
                          // front() on an empty vector is undefined, so a cycle without ids gives
                          // none.
                          if (e.ids.empty()) return std::nullopt;
                          // The first id stands for the whole cycle: b for the ids b, c, d. The
                          // full list is in the message.
                          return e.ids.front();
                        },
                        [](const UnknownParam& e) -> std::optional<std::string> { return e.node; },
                        [](const InvalidParam& e) -> std::optional<std::string> { return e.node; },
                    },
                    variant_);
}

}  // namespace zorq
