/*
 * Gives detections ids that last from one set to the next. Each set goes through the state's
 * update, which pairs its boxes with the remembered tracks by overlap, and the labelled copy is
 * sent on. The state lives in the node, so ids count up over the whole run and the sets must come
 * in frame order.
 */
#include "nodes/logic/tracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <variant>

#include "nodes/logic/logic.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

class TrackerNode final : public runtime::Node {
 public:
  explicit TrackerNode(const runtime::BuildContext& b)
      : state_(static_cast<float>(b.view().number("min_iou")), static_cast<uint32_t>(b.view().integer("max_age")),
               b.view().boolean("same_class")) {}

  void run(NodeContext& ctx) override {
    for_each_detection_set(
        ctx, [&](const DetectionSet& set) { send_derived_detections(ctx, "detections", set, state_.update(set.detections)); });
  }

 private:
  TrackerState state_;
};

float box_area(const TrackBox& d) { return std::max(0.f, d.x2 - d.x1) * std::max(0.f, d.y2 - d.y1); }

}  // namespace

// Boxes (0,0)-(10,10) and (5,0)-(15,10) share 50 of a union of 100 + 100 - 50 = 150, which gives
// 0.33 and just passes the default minimum of 0.3.
float box_iou(const TrackBox& a, const TrackBox& b) {
  const float inter = std::max(0.f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1)) *
                      std::max(0.f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const float uni = box_area(a) + box_area(b) - inter;
  return uni > 0.f ? inter / uni : 0.f;
}

std::vector<Detection> TrackerState::update(const std::vector<Detection>& detections) {
  std::vector<Detection> out = detections;
  order_.resize(out.size());
  std::iota(order_.begin(), order_.end(), 0u);
  // Highest score first by the total order of floats; equal scores keep the set's order.
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    const float sa = out[a].score;
    const float sb = out[b].score;
    // The arguments are swapped for descending order. A plain < would break the sort's ordering
    // rule if a score were NaN.
    return std::strong_order(sb, sa) < 0;
  });
  // Runs parallel to tracks_, so a track added below needs its own entry here too.
  matched_.assign(tracks_.size(), 0);
  for (const uint32_t index : order_) {
    Detection& d = out[index];
    const TrackBox box = box_of(d);
    size_t best = tracks_.size();
    float best_iou = 0.f;
    for (size_t t = 0; t < tracks_.size(); ++t) {
      if (matched_[t] || (same_class_ && tracks_[t].class_id != d.class_id)) continue;
      const float iou = box_iou(box, tracks_[t].box);
      // ">=" so that of equal overlaps the later track wins.
      if (iou >= min_iou_ && (best == tracks_.size() || iou >= best_iou)) {
        best = t;
        best_iou = iou;
      }
    }
    if (best < tracks_.size()) {
      Track& t = tracks_[best];
      matched_[best] = 1;
      t.box = box;
      t.misses = 0;
      d.track_id = t.id;
    } else {
      // The new track counts as matched at once: a later detection of this set cannot take it, and
      // it does not age below.
      tracks_.push_back(Track{box, next_id_, d.class_id, 0});
      matched_.push_back(1);
      d.track_id = next_id_++;
    }
  }
  for (size_t t = 0; t < tracks_.size(); ++t)
    if (!matched_[t]) ++tracks_[t].misses;
  // With max_age 30 a track outlives 30 sets without a match and goes at the 31st; a match in
  // between sets the count back to 0. Empty sets age the tracks too.
  std::erase_if(tracks_, [&](const Track& t) { return t.misses > max_age_; });
  return out;
}

NodeSpec logic_tracker_spec() {
  return logic_spec_base("logic.tracker", "Tracker", "Give each object a stable id across frames",
                         {{"detections", PortKind::Detections}})
      .param(ParamSpec::number("min_iou", "Min overlap", 0.3, 0.05, 0.95, 0.05)
                 .help("How much a box must overlap its previous position (IoU)"))
      .param(ParamSpec::integer("max_age", "Keep lost tracks", 30, 1, 600).help("Frames a track survives without a match"))
      .param(ParamSpec::boolean("same_class", "Same class only", true));
}

runtime::NodeKind logic_tracker_kind() {
  return runtime::NodeKind::make(logic_tracker_spec(),
                                 [](runtime::BuildContext& b) { return std::make_unique<TrackerNode>(b); });
}

}  // namespace zorq::nodes
