#pragma once
// Tracker: a stable id per object across sets, by greedy matching of boxes on their overlap.
#include <cstdint>
#include <vector>

#include "core/descriptor.h"
#include "core/packet.h"
#include "runtime/registry.h"

namespace zorq::nodes {

struct TrackBox {
  float x1 = 0.f;
  float y1 = 0.f;
  float x2 = 0.f;
  float y2 = 0.f;
};
inline TrackBox box_of(const Detection& d) { return {d.x1, d.y1, d.x2, d.y2}; }

// Intersection over union in 32-bit floats; 0 when the union is empty.
float box_iou(const TrackBox& a, const TrackBox& b);

// The tracks of one run and the matching of each new set against them.
class TrackerState {
 public:
  struct Track {
    TrackBox box;  // of its last matched detection
    uint64_t id = 0;
    uint32_t class_id = 0;
    uint32_t misses = 0;
  };

  TrackerState(float min_iou, uint32_t max_age, bool same_class)
      : min_iou_(min_iou), max_age_(max_age), same_class_(same_class) {}

  // The detections in their order, each with its track id; the tracks age by one set.
  std::vector<Detection> update(const std::vector<Detection>& detections);

  const std::vector<Track>& tracks() const noexcept { return tracks_; }

 private:
  float min_iou_;
  uint32_t max_age_;
  bool same_class_;
  uint64_t next_id_ = 1;
  std::vector<Track> tracks_;
  // Per-set scratch, kept to avoid allocating for every set.
  std::vector<uint32_t> order_;
  std::vector<uint8_t> matched_;
};

NodeSpec logic_tracker_spec();
runtime::NodeKind logic_tracker_kind();

}  // namespace zorq::nodes
