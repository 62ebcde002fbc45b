#pragma once
// What the detection-logic blocks share (class lists, anchor points, the descriptor base,
// derived detection sets) and the Pass / Fail verdict block.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/descriptor.h"
#include "core/packet.h"
#include "runtime/registry.h"
#include "runtime/params.h"

namespace zorq::runtime {
class NodeContext;
}

namespace zorq::nodes {

// Lower-cased labels and decimal class ids; empty matches every detection.
struct ClassFilter {
  std::unordered_set<std::string> names;
};

// Split at commas, each piece trimmed of Unicode white space and lower-cased; empty pieces
// dropped.
ClassFilter parse_class_list(std::string_view text);
// By lower-cased label, else by class id in decimal.
bool class_filter_matches(const ClassFilter& filter, const Detection& detection);


enum class Anchor : uint8_t { BottomCenter, Center };
// Exactly "center" is the centre; every other text the bottom centre.
Anchor parse_anchor(std::string_view text);
std::pair<float, float> anchor_point(Anchor anchor, const Detection& detection);

// The shared `classes` and `anchor` parameter rows (not hot).
ParamSpec classes_param();
ParamSpec anchor_param();

struct OutputPort {
  std::string name;
  PortKind kind;
};
// Category logic, the required input "detections", then the given outputs (all optional).
NodeSpec logic_spec_base(std::string kind, std::string title, std::string description,
                         const std::vector<OutputPort>& outputs);

// Receives "detections" until the queue is closed and drained; each detection set goes to `step`
// and is counted with its busy time (waiting excluded); other packets are dropped uncounted.
void for_each_detection_set(runtime::NodeContext& ctx, const std::function<void(const DetectionSet&)>& step);

// A set with the given detections and everything else of `set` (source, frame number,
// attachments, size).
DetectionSet with_detections(const DetectionSet& set, std::vector<Detection> detections);
// Sends that derived set on `port`; what NodeContext::send returns.
bool send_derived_detections(runtime::NodeContext& ctx, std::string_view port, const DetectionSet& set,
                             std::vector<Detection> detections);
// Copies with x scaled by fx and y by fy.
std::vector<Detection> scaled_detections(std::span<const Detection> detections, float fx, float fy);
// Shape points (fractions) in pixels; the two halves of a ring buffer make one list.
std::vector<std::array<double, 2>> polygon_to_pixels(std::span<const runtime::PointF> first,
                                                     std::span<const runtime::PointF> second, uint32_t width,
                                                     uint32_t height);

// The verdict of one set: the defects are the matching detections scoring at least
// min_score; fail when there are at least min_count of them.
struct Verdict {
  bool fail = false;
  uint64_t defects = 0;
  float worst_score = 0.f;  // 0 without defects
  std::vector<std::string> labels;  // of the defects that have one, in order
};
Verdict judge_detections(const DetectionSet& set, const ClassFilter& filter, float min_score, int64_t min_count);
// The event data: verdict, defects, worst_score, labels, part, then truth and dataset_product.
Json verdict_data(const Verdict& verdict, const DetectionSet& set);

NodeSpec logic_pass_fail_spec();
runtime::NodeKind logic_pass_fail_kind();

}  // namespace zorq::nodes
