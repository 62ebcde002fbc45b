// The block-kind catalogue the editor builds its palette and inspector from.
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"

namespace zorq::ipc {
namespace {

Json node_registry(const Args&, CommandContext& ctx) {
  Json specs = Json::object();
  for (const auto& [id, kind] : ctx.state.registry) specs[id] = kind.spec.to_json();
  Json j = Json::object();
  j["specs"] = std::move(specs);
  return j;
}

}  // namespace

void add_registry_commands(CommandTable& table) { table.add("node_registry", RunsOn::Handler, node_registry); }

}  // namespace zorq::ipc
