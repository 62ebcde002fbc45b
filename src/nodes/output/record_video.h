#pragma once
// Record Video ("out.record"): the frames of a run, or a clip of them, into one H.264 MP4 file
// through the media layer's recorder.
#include <cstdint>
#include <optional>

#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// Which encoder the descriptor offers first. The NVIDIA encoder is not shipped on this
// platform, so the CPU one is the default that works.
inline constexpr const char* kDefaultRecordEncoder = "cpu";

// Seconds into the video: from the media position of the first positioned frame (0 before
// it), else frames seen before this one at `fps` (taken as at least 0.001).
class VideoTime {
 public:
  explicit VideoTime(double fps) : fps_(fps < 0.001 ? 0.001 : fps) {}
  // The time of this frame; counts it as seen.
  double next(const Frame& frame);

 private:
  double fps_;
  uint64_t seen_ = 0;
  std::optional<uint64_t> first_pts_;
};

NodeSpec out_record_spec();
runtime::NodeKind out_record_kind();

}  // namespace zorq::nodes
