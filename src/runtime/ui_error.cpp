#include "runtime/ui_error.h"

#include "core/error.h"
#include "core/graph_error.h"
#include "core/redact.h"

namespace zorq::runtime {

// Messages leave for the editor: secrets (a camera address with its password in a refused
// setting, say) are taken out on the way.
UiError::UiError(std::optional<std::string> node, std::string message)
    : node_(std::move(node)), message_(redact_secrets(message)) {}

UiError UiError::from_graph_error(const GraphError& error) { return UiError(error.node(), error.display()); }

UiError UiError::from_error(const std::exception& error) {
  if (auto* g = dynamic_cast<const GraphError*>(&error)) return from_graph_error(*g);
  if (auto* u = dynamic_cast<const UiError*>(&error)) return *u;
  return UiError(std::nullopt, error_text(error));
}

}  // namespace zorq::runtime
