#pragma once
// The rejection of the graph commands: a message and, when the error is about one block,
// that block's id, so the editor can point at it.
#include <exception>
#include <optional>
#include <string>

namespace zorq {
class GraphError;
}

namespace zorq::runtime {

class UiError : public std::exception {
 public:
  UiError(std::optional<std::string> node, std::string message);

  // The graph error's text, and the node it names (none for parse and version errors).
  static UiError from_graph_error(const GraphError& error);
  // Any other error: its full text (message and causes joined by ": "), no node.
  static UiError from_error(const std::exception& error);

  const std::optional<std::string>& node() const noexcept { return node_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::optional<std::string> node_;
  std::string message_;
};

}  // namespace zorq::runtime
