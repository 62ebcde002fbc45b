#pragma once
// The error shared by reading and validating a graph document: the parse error and the eleven
// validation errors. Its what() is the display text shown to the user.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/descriptor.h"
#include "core/error.h"

namespace zorq {

class GraphError : public Error {
 public:
  struct Parse {
    std::string message;
  };
  struct UnsupportedVersion {
    uint32_t found = 0;
  };
  struct DuplicateNodeId {
    std::string id;
  };
  struct UnknownKind {
    std::string node;
    std::string kind;
  };
  struct UnknownNode {
    std::string id;
  };
  struct UnknownPort {
    std::string node;
    std::string port;
    std::string direction;  // "input" or "output"
  };
  struct TypeMismatch {
    std::string from_node;
    std::string from_port;
    PortKind from_ty = PortKind::Any;
    std::string to_node;
    std::string to_port;
    PortKind to_ty = PortKind::Any;
  };
  struct InputAlreadyConnected {
    std::string node;
    std::string port;
  };
  struct MissingInput {
    std::string node;
    std::string port;
  };
  struct Cycle {
    std::vector<std::string> ids;
  };
  struct UnknownParam {
    std::string node;
    std::string key;
  };
  struct InvalidParam {
    std::string node;
    std::string key;
    std::string reason;
  };

  using Variant = std::variant<Parse, UnsupportedVersion, DuplicateNodeId, UnknownKind, UnknownNode, UnknownPort,
                               TypeMismatch, InputAlreadyConnected, MissingInput, Cycle, UnknownParam, InvalidParam>;

  explicit GraphError(Variant variant);

  const Variant& variant() const noexcept { return variant_; }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&variant_);
  }

  // The display text, e.g. "node `a` has unknown kind `x`" (also what()).
  const std::string& display() const noexcept { return message(); }
  // The variant's name and its fields by name, e.g. UnknownKind { node: "a", kind: "x" }.
  std::string debug() const;
  // The node the editor points at: none for Parse and UnsupportedVersion, the receiving node
  // for TypeMismatch, the first listed id for Cycle, else the first field.
  std::optional<std::string> node() const;

 private:
  Variant variant_;
};

}  // namespace zorq
