#pragma once
// Which model folder a per-pixel model block loads: the one its `model` parameter names, or,
// with a Train Model block wired to its `model` input, the one that block sends once trained.
// A live line holds the pictures that arrive meanwhile; in a finite run they wait in their queue.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>

#include "core/descriptor.h"
#include "core/packet.h"

namespace zorq::runtime {
class NodeContext;
}

namespace zorq::nodes {

// Pixel bytes held while waiting for a trained model; the oldest pictures go first beyond it.
inline constexpr size_t kMaxHeldBytes = size_t(512) << 20;

struct ChosenModel {
  std::filesystem::path folder;
  std::deque<Packet> held;  // received on `frames` while waiting (a live run), oldest first
};

// The model folder to load, or none when the run was stopped during the wait. Errors: the
// model store's problem with the folder (from the parameter or the trained one); "Train
// Model ended without a model (it was stopped or failed), so there is nothing to run"; "the
// Train Model recipe `{}` makes models for another block ({}), not {}".
std::optional<ChosenModel> wait_for_trained_model(runtime::NodeContext& ctx, const std::filesystem::path& folder,
                                                  const NodeSpec& spec);

}  // namespace zorq::nodes
