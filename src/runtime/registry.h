#pragma once
// The registry of block kinds: for each kind id its descriptor, the factory that builds a
// running block, the hooks the run set-up asks before anything starts, and the inputs that
// take 16-bit frames as they are. Filled once at start-up, read-only afterwards.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/queue.h"
#include "runtime/build_context.h"
#include "runtime/types.h"

namespace zorq::runtime {

// Builds a running block on the block's own thread, or throws.
using NodeFactory = std::function<std::unique_ptr<Node>(BuildContext& ctx)>;
// Does this block deliver live pictures (a camera or network stream)?
using LiveHook = std::function<bool(const BuildContext& ctx)>;
// A check over all blocks of one kind together before anything starts; an error text or none.
using PreflightHook = std::function<std::optional<std::string>(const std::vector<const BuildContext*>& blocks)>;

struct NodeKind {
  NodeSpec spec;  // its kind id is the registry key
  NodeFactory build;
  LiveHook is_live;                       // empty: never live
  PreflightHook preflight;                // empty: nothing to check
  std::vector<std::string> raw16_inputs;  // inputs that take Gray16 frames unconverted

  // Default hooks and no 16-bit inputs.
  static NodeKind make(NodeSpec spec, NodeFactory build) {
    NodeKind k;
    k.spec = std::move(spec);
    k.build = std::move(build);
    return k;
  }

  bool live(const BuildContext& ctx) const { return is_live ? is_live(ctx) : false; }
  std::optional<std::string> check(const std::vector<const BuildContext*>& blocks) const {
    return preflight ? preflight(blocks) : std::nullopt;
  }
};

// Kind id -> kind, in byte-wise id order.
class NodeLibrary {
 public:
  // Throws Bug "node kind registered twice" for an id already present.
  void insert(NodeKind kind);
  const NodeKind* get(std::string_view kind_id) const;
  // Every descriptor, keyed and ordered by kind id.
  SpecMap specs() const;

  size_t size() const noexcept { return kinds_.size(); }
  auto begin() const { return kinds_.begin(); }
  auto end() const { return kinds_.end(); }

 private:
  std::map<std::string, NodeKind, std::less<>> kinds_;
};

// None for an input listed in the kind's raw16_inputs (exact match), else gray16_to_rgb8.
std::optional<ReceiveConverter> input_converter(const NodeKind& kind, std::string_view port);

// A Gray16 frame becomes its 8-bit display form; every other packet passes unchanged.
Packet gray16_to_rgb8(Packet packet);

}  // namespace zorq::runtime
