/*
 * Keeps block kinds under the id in their own spec and supplies the converter that start_run gives
 * to each connected input's queue.
 */
#include "runtime/registry.h"

#include <algorithm>

#include "core/error.h"

namespace zorq::runtime {

void NodeLibrary::insert(NodeKind kind) {
  // Copied, not moved: the stored spec must keep its id, which specs() uses as key.
  std::string id = kind.spec.kind;
  if (kinds_.count(id)) throw Bug("node kind registered twice");
  kinds_.emplace(std::move(id), std::move(kind));
}

const NodeKind* NodeLibrary::get(std::string_view kind_id) const {
  auto it = kinds_.find(kind_id);
  // The pointer survives later inserts, as map nodes do not move.
  return it == kinds_.end() ? nullptr : &it->second;
}

SpecMap NodeLibrary::specs() const {
  SpecMap out;
  for (const auto& [id, kind] : kinds_) out.insert_or_assign(kind.spec.kind, kind.spec);
  return out;
}

std::optional<ReceiveConverter> input_converter(const NodeKind& kind, std::string_view port) {
  const auto& raw = kind.raw16_inputs;
  // With an empty list every port gets the converter.
  if (std::find(raw.begin(), raw.end(), port) != raw.end()) return std::nullopt;
  return ReceiveConverter(gray16_to_rgb8);
}

Packet gray16_to_rgb8(Packet packet) {
  if (auto* frame = std::get_if<Frame>(&packet); frame && frame->format == PixelFormat::Gray16) {
    return frame->to_display_rgb8();
  }
  return packet;
}

}  // namespace zorq::runtime
