/*
 * Counts tracked objects that change sides of a line, sends an event for each counted crossing,
 * passes the detections on, and draws pictures when frames are connected. For each set the node
 * first lets LineCounter::update change the counting state, then sends events and detections, and
 * last draws the matching frame from that same state. The counter remembers the last clear side of
 * each track, and a crossing is a change of that side between the ends of the line. Paths age by
 * frame number, remembered sides by the number of sets counted.
 */
#include "nodes/logic/line_crossing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "core/error.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::PointF;

namespace {

constexpr auto kFrameWait = std::chrono::milliseconds(200);

class LineNode final : public runtime::Node {
 public:
  explicit LineNode(LineSettings settings) : counter_(std::move(settings)) {}

  void run(NodeContext& ctx) override {
    const runtime::QueuePtr detections = ctx.input("detections");
    frames_ = ctx.optional_input("frames");
    frames_backlog_.attach(ctx);
    if (ctx.lossless()) detections->take_progress();
    // Each set is counted and drawn before the next is taken: an output that sent nothing for
    // it is passed over.
    runtime::InHand hand(ctx);
    while (std::optional<Packet> packet = detections->recv()) {
      if (const auto* promise = std::get_if<Progress>(&*packet)) {
        hand.end();
        // No set of these frames comes: their pictures go out without paths before the promise.
        if (frames_) draw_alone_through(ctx, promise->source, promise->seq);
        ctx.pass_over(*promise);
        continue;
      }
      hand.begin(*packet);
      const auto in_hand = std::chrono::steady_clock::now();
      const auto* set = std::get_if<SharedDetections>(&*packet);
      if (!set) continue;
      count(ctx, **set);
      // Must follow count(): the picture is drawn from the counter's state and so shows this set's
      // path points, crossings and total.
      if (frames_) pair_frame(ctx, **set);
      ctx.count_packet(in_hand);
    }
  }

 private:
  void count(NodeContext& ctx, const DetectionSet& set) {
    for (LineCounter::Counted& c : counter_.update(set)) {
      auto event = std::make_shared<const NodeEvent>(
          NodeEvent::make(ctx.node_id, "line_cross", set.source, set.seq, std::move(c.data)));
      ctx.send("events", Packet(SharedEvent(std::move(event))));
      ctx.log_info(c.status);
    }
    send_derived_detections(ctx, "detections", set, set.detections);
  }

  // Sends the pictures of the frames up to the set's own one: the earlier ones without paths.
  void pair_frame(NodeContext& ctx, const DetectionSet& set) {
    if (auto f = frames_backlog_.find(frames_.get(), set.source, set.seq, true, drawn_alone(ctx)))
      ctx.send("paths", Packet(counter_.draw(*f, &set)));
  }
  // Sends the pictures of the frames of `source` up to `seq`, all without paths.
  void draw_alone_through(NodeContext& ctx, const SharedText& source, uint64_t seq) {
    const auto alone = drawn_alone(ctx);
    if (auto f = frames_backlog_.find(frames_.get(), source, seq, true, alone)) alone(std::move(*f));
  }
  std::function<void(Frame&&)> drawn_alone(NodeContext& ctx) const {
    // A null set leaves out only the boxes and the id labels; the line, the remembered paths, the
    // crossings and the total are still drawn from the counter's current state. The function holds
    // a reference to ctx, so it must not outlive the call that made it.
    return [this, &ctx](Frame&& f) { ctx.send("paths", Packet(counter_.draw(f, nullptr))); };
  }

  LineCounter counter_;
  runtime::QueuePtr frames_;
  runtime::Backlog<Frame> frames_backlog_{kFrameWait};
};

// Side of the point relative to the line P1 -> P2; positive is side A.
float side_of(const LineSettings& s, float ex, float ey) {
  return (s.p1.x - s.p2.x) * (ey - s.p2.y) - (s.p1.y - s.p2.y) * (ex - s.p2.x);
}

}  // namespace

std::pair<PointF, PointF> parse_line(std::string_view text) {
  const std::vector<PointF> points =
      with_context([] { return std::string("line"); }, [&] { return runtime::parse_points(text, 2); });
  if (points.size() > 2) throw Error("line: exactly 2 points are needed");
  const float dx = points[1].x - points[0].x;
  const float dy = points[1].y - points[0].y;
  // Without a direction the line has no sides: side_of would give 0 for every finite point and
  // nothing would be counted.
  if (dx * dx + dy * dy == 0.f) throw Error("line: the two points are the same");
  return {points[0], points[1]};
}

LineCounter::LineCounter(LineSettings settings) : s_(std::move(settings)) {
  const float dx = s_.p2.x - s_.p1.x;
  const float dy = s_.p2.y - s_.p1.y;
  length_ = std::sqrt(dx * dx + dy * dy);
}

std::vector<LineCounter::Counted> LineCounter::update(const DetectionSet& set) {
  std::vector<Counted> out;
  ++sets_;
  const float w = set.width == 0 ? 1.f : float(set.width);
  const float h = set.height == 0 ? 1.f : float(set.height);
  const float dx = s_.p2.x - s_.p1.x;
  const float dy = s_.p2.y - s_.p1.y;
  const float len2 = dx * dx + dy * dy;
  for (const Detection& d : set.detections) {
    if (!class_filter_matches(s_.filter, d)) continue;
    // Checked after the class filter, so detections of unlisted classes may lack an id.
    if (!d.track_id) throw Error("detections have no track ids: put a Tracker node before Line Crossing");
    const uint64_t id = *d.track_id;
    const auto [ax, ay] = anchor_point(s_.anchor, d);
    const PointF e{ax / w, ay / h};

    Path& path = paths_[id];
    if (path.ring.size() < kPathPoints) {
      path.ring.push_back(e);
    } else {
      path.ring[path.head] = e;
      path.head = (path.head + 1) % kPathPoints;
    }
    path.last_seen = set.seq;

    const auto known = sides_.find(id);
    // Refreshed before the dead zone check below, so a track that lingers near the line is not
    // forgotten while it is still seen.
    if (known != sides_.end()) known->second.last_set = sets_;
    // Inside the dead zone the old side stays. With margin 0.02 and a vertical line at x = 0.5, a
    // track going 0.53, 0.51, 0.47 is counted once, at 0.47; the step to 0.51 changes nothing. A
    // new track gets its first side only once it is clear of the zone.
    const float s = side_of(s_, e.x, e.y);
    // A box with NaN corners has no side; remembering one would count a phantom crossing.
    if (s == 0.f || !std::isfinite(s) || std::fabs(s) / length_ < s_.margin) continue;
    if (known == sides_.end()) {
      sides_.emplace(id, Side{s, 0, sets_});
      continue;
    }
    Side& side = known->second;
    const float previous = side.value;
    // Stored before the checks that may skip the count: passing beyond an end of the line, or in a
    // direction not asked for, still moves the track to its new side, so the way back is judged
    // correctly.
    side.value = s;
    if ((previous > 0.f) == (s > 0.f)) continue;
    // Position along the line, 0 at p1 and 1 at p2. On a line from 0.5,0.2 to 0.5,0.6, a point at
    // y = 0.7 gives 0.5 / 0.4 = 1.25, past the end, and is not counted.
    const float t = len2 == 0.f ? 0.f : ((e.x - s_.p1.x) * dx + (e.y - s_.p1.y) * dy) / len2;
    if (t < 0.f || t > 1.f) continue;
    const bool a_to_b = previous > 0.f;
    const char* direction = a_to_b ? "a_to_b" : "b_to_a";
    if (s_.direction != "both" && s_.direction != direction) continue;
    ++(a_to_b ? a_to_b_ : b_to_a_);
    const uint64_t count = total();
    const uint64_t before = side.counted++;
    crossings_.push_back(Crossing{id, count, e, 0});
    if (crossings_.size() > kDrawnCrossings) crossings_.pop_front();

    Json data = Json::object();
    data["track_id"] = id;
    data["label"] = d.label ? Json(*d.label) : Json(nullptr);
    data["direction"] = direction;
    data["total_a_to_b"] = a_to_b_;
    data["total_b_to_a"] = b_to_a_;
    data["count"] = count;
    data["counted_before"] = before;
    std::string status = fmt::format("{} counted \u00b7 last: track #{}", count, id);
    if (before > 0) status += fmt::format(" (counted {} time{} before)", before, before == 1 ? "" : "s");
    out.push_back({std::move(data), std::move(status)});
  }
  // Paths of tracks gone for a while go; their sides stay as long as the tracker could
  // still bring them back.
  std::erase_if(paths_, [&](const auto& entry) {
    // The first comparison keeps the unsigned difference from wrapping when frame numbers go back.
    // A path last seen at frame 100 stays through 160 and goes at 161.
    return set.seq > entry.second.last_seen && set.seq - entry.second.last_seen > kPathFrames;
  });
  if (sets_ % kSidePruneEvery == 0) prune_sides();
  return out;
}

// Runs only at every kSidePruneEvery-th set, so a side can outlive its limit a little: one last
// seen at set 100 is past the limit from set 702 and goes at set 704.
void LineCounter::prune_sides() {
  for (auto it = sides_.begin(); it != sides_.end();) {
    if (sets_ - it->second.last_set <= kSideSets) {
      ++it;
      continue;
    }
    // Crossings still drawn keep the track's final count for their colour.
    if (it->second.counted > 0)
      for (Crossing& c : crossings_)
        if (c.track_id == it->first) c.track_total = it->second.counted;
    it = sides_.erase(it);
  }
}

uint64_t LineCounter::crossings_of(uint64_t track_id) const {
  const auto it = sides_.find(track_id);
  return it == sides_.end() ? 0 : it->second.counted;
}

// The direction choices must match the strings that update() compares with.
NodeSpec logic_line_spec() {
  return logic_spec_base("logic.line", "Line Crossing", "Count tracked objects crossing a line (needs a Tracker before it)",
                         {{"events", PortKind::Event}, {"detections", PortKind::Detections}, {"paths", PortKind::Frame}})
      .input(PortSpec::optional("frames", PortKind::Frame))
      .param(ParamSpec::shape("line", "Line", "0.5,0; 0.5,1", ShapeKind::Line)
                 .help("Draw it on the camera picture, or type two points x,y; x,y as fractions of the frame"))
      .param(ParamSpec::select("direction", "Direction", "both", {"both", "a_to_b", "b_to_a"})
                 .help("Side A is on the left when walking from the first point to the second"))
      .param(ParamSpec::number("margin", "Dead zone", 0.02, 0, 0.2, 0.005)
                 .help("How far past the line (fraction of the frame) an object must get before it counts; stops "
                       "someone standing on the line from counting again and again"))
      .param(anchor_param())
      .param(classes_param());
}

runtime::NodeKind logic_line_kind() {
  return runtime::NodeKind::make(logic_line_spec(), [](runtime::BuildContext& b) {
    LineSettings s;
    std::tie(s.p1, s.p2) = parse_line(b.view().text("line"));
    s.margin = static_cast<float>(b.view().number("margin"));
    s.direction = b.view().text("direction");
    s.anchor = parse_anchor(b.view().text("anchor"));
    s.filter = parse_class_list(b.view().text("classes"));
    return std::make_unique<LineNode>(std::move(s));
  });
}

}  // namespace zorq::nodes
