#pragma once
// The frame every picture block runs in (descriptor base, per-picture loop) and the mask
// making transforms: Threshold, Morphology and Clean Mask.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::runtime {
class Node;
class NodeContext;
class NodeParams;
}  // namespace zorq::runtime
namespace zorq::media {
struct Picture8;
}
namespace zorq::imaging {
struct Gray;
}

namespace zorq::nodes {

// Category transform, required input "frames" and optional output "frames" (Frame both).
NodeSpec transform_spec_base(std::string kind, std::string title, std::string description);

// A picture file as gray: round(0.2126 R + 0.7152 G + 0.0722 B) in 32-bit floats, alpha dropped
// (frames use the integer luma instead). Template files and calibration photos are read so.
imaging::Gray picture_gray(const media::Picture8& picture);

// The work a block does for one received picture; it sends what it makes itself.
using FrameStep = std::function<void(const Frame&)>;

// Receives from `port` until the queue is closed and drained; pictures go to `step`, other
// packets are dropped. Every packet is counted with its busy time (waiting excluded).
// Throws "input `{}` is not connected" when the port has no queue.
void for_each_frame(runtime::NodeContext& ctx, std::string_view port, const FrameStep& step);

// The work, for one picture, of a block that keeps nothing but its live parameters.
using PictureStep = void (*)(runtime::NodeContext&, const Frame&);

// The node of such a block: `step` for every picture on "frames".
std::unique_ptr<runtime::Node> step_node(PictureStep step);

struct ThresholdMask {
  std::vector<uint8_t> mask;  // 0/1, width * height
  std::string status;         // empty but for Otsu
};

// The 16-bit path of Threshold: readings raw * gain + offset thresholded by the block's
// current method and levels. Inversion is left to the caller.
ThresholdMask threshold_from_params(const runtime::NodeParams& params, std::span<const uint16_t> values,
                                    const ValueScale& scale, size_t width, size_t height);

NodeSpec transform_threshold_spec();
NodeSpec transform_morphology_spec();
NodeSpec transform_clean_mask_spec();

runtime::NodeKind transform_threshold_kind();
runtime::NodeKind transform_morphology_kind();
runtime::NodeKind transform_clean_mask_kind();

}  // namespace zorq::nodes
