#pragma once
// Line Crossing: counts tracked objects crossing a line, per direction, with a dead zone,
// and draws the line, the recent paths and the latest crossings on the frames.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "core/json.h"
#include "nodes/logic/logic.h"
#include "runtime/params.h"
#include "runtime/registry.h"

namespace zorq::nodes {

struct LineSettings {
  runtime::PointF p1;
  runtime::PointF p2;
  float margin = 0.02f;
  std::string direction = "both";
  Anchor anchor = Anchor::BottomCenter;
  ClassFilter filter;
};

// Reads the `line` text: exactly two distinct points (Error otherwise).
std::pair<runtime::PointF, runtime::PointF> parse_line(std::string_view text);

// The counting state of one Line Crossing block.
class LineCounter {
 public:
  static constexpr size_t kPathPoints = 90;
  // A path goes when its track was last seen more than this many frame numbers back.
  static constexpr uint64_t kPathFrames = 60;
  // The tracker keeps a lost track for at most 600 sets; a track unseen for longer can never
  // come back under its id, so its remembered side is dropped.
  static constexpr uint64_t kSideSets = 601;
  static constexpr uint64_t kSidePruneEvery = 64;
  // Only the latest crossings are drawn.
  static constexpr size_t kDrawnCrossings = 64;

  struct Path {
    std::vector<runtime::PointF> ring;  // at most kPathPoints, oldest at `head` once full
    size_t head = 0;
    uint64_t last_seen = 0;  // frame number
  };
  struct Crossing {
    uint64_t track_id = 0;
    uint64_t count = 0;  // running total after it
    runtime::PointF at;
    uint64_t track_total = 0;  // the track's crossings, filled in once its record is dropped
  };
  struct Counted {
    Json data;           // of the "line_cross" event
    std::string status;  // the status line
  };

  explicit LineCounter(LineSettings settings);

  // Counts one set; the crossings it counted, in order. Error for a listed detection without
  // a track id.
  std::vector<Counted> update(const DetectionSet& set);

  // The picture of `frame` with the line, paths, the set's boxes and ids (when given), the
  // latest crossings and the total.
  Frame draw(const Frame& frame, const DetectionSet* set) const;

  const LineSettings& settings() const noexcept { return s_; }
  uint64_t total() const noexcept { return a_to_b_ + b_to_a_; }
  const std::map<uint64_t, Path>& paths() const noexcept { return paths_; }
  size_t remembered_sides() const noexcept { return sides_.size(); }
  const std::deque<Crossing>& drawn_crossings() const noexcept { return crossings_; }
  // All crossings of a track so far (kept while its side is remembered).
  uint64_t crossings_of(uint64_t track_id) const;

 private:
  struct Side {
    float value = 0.f;
    uint64_t counted = 0;
    uint64_t last_set = 0;
  };
  void prune_sides();

  LineSettings s_;
  float length_;
  uint64_t a_to_b_ = 0;
  uint64_t b_to_a_ = 0;
  uint64_t sets_ = 0;
  std::map<uint64_t, Path> paths_;
  std::unordered_map<uint64_t, Side> sides_;
  std::deque<Crossing> crossings_;
};

NodeSpec logic_line_spec();
runtime::NodeKind logic_line_kind();

}  // namespace zorq::nodes
