/*
 * Passes on detection sets of the same frame in two ways: one block keeps only the detections
 * within its class, score and size limits, the other sends each detection to an inside or an
 * outside output by testing one point of its box against a polygon. Both take their sets through
 * for_each_detection_set and keep no detections from one set to the next. The filter reads its
 * parameters again for each set, while the zone fixes its polygon and anchor when it is built.
 */
#include "nodes/logic/filter_zone.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "nodes/logic/logic.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

class FilterNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    for_each_detection_set(ctx, [&](const DetectionSet& set) { filter(ctx, set); });
  }

 private:
  void filter(NodeContext& ctx, const DetectionSet& set) {
    // Every parameter is hot: read again for each set, the class list parsed only on change.
    std::string classes = ctx.text("classes");
    // The cached text and the filter both start empty, and an empty filter matches every class, so
    // the two agree even before the first parse.
    if (classes != classes_text_) {
      filter_ = parse_class_list(classes);
      classes_text_ = std::move(classes);
    }
    const auto min_score = static_cast<float>(ctx.number("min_score"));
    const auto min_area = static_cast<float>(ctx.number("min_area"));
    const auto max_area = static_cast<float>(ctx.number("max_area"));
    const float frame_area = std::max(1.f, float(set.width) * float(set.height));
    std::vector<Detection> kept;
    kept.reserve(set.detections.size());
    for (const Detection& d : set.detections) {
      // Written as a negated >= so that a NaN score is dropped too.
      if (!(d.score >= min_score) || !class_filter_matches(filter_, d)) continue;
      // Inverted or NaN corners give a side of 0, not a negative one. A 100 x 50 box in a 1000 x
      // 500 frame has area 5000 / 500000 = 0.01. A box larger than the frame exceeds 1 and is
      // dropped even at the highest max_area.
      const float area = std::max(0.f, d.x2 - d.x1) * std::max(0.f, d.y2 - d.y1) / frame_area;
      if (area >= min_area && area <= max_area) kept.push_back(d);
    }
    // Sent even when nothing was kept, so an empty set still stands for its frame.
    send_derived_detections(ctx, "detections", set, std::move(kept));
  }

  std::string classes_text_;
  ClassFilter filter_;
};

class ZoneNode final : public runtime::Node {
 public:
  explicit ZoneNode(const runtime::BuildContext& b)
      : polygon_(read_polygon(b.view().text("polygon"))), anchor_(parse_anchor(b.view().text("anchor"))) {}

  void run(NodeContext& ctx) override {
    for_each_detection_set(ctx, [&](const DetectionSet& set) { split(ctx, set); });
  }

 private:
  static std::vector<runtime::PointF> read_polygon(const std::string& text) {
    return with_context([] { return std::string("polygon"); }, [&] { return runtime::parse_points(text, 3); });
  }

  void split(NodeContext& ctx, const DetectionSet& set) {
    const float w = set.width == 0 ? 1.f : float(set.width);
    const float h = set.height == 0 ? 1.f : float(set.height);
    std::vector<Detection> inside;
    std::vector<Detection> outside;
    for (const Detection& d : set.detections) {
      const auto [x, y] = anchor_point(anchor_, d);
      (zone_contains(polygon_, x / w, y / h) ? inside : outside).push_back(d);
    }
    send_derived_detections(ctx, "inside", set, std::move(inside));
    send_derived_detections(ctx, "outside", set, std::move(outside));
  }

  std::vector<runtime::PointF> polygon_;
  Anchor anchor_;
};

}  // namespace

// Each edge that spans the height y and lies to the right of the point flips the result. For a
// square from 0.25 to 0.75, the point (0.5, 0.5) meets one such edge and is inside; (0.1, 0.5)
// meets two and is outside. The height test comes first because it rules out level edges, whose
// division would be by zero. An empty polygon contains nothing.
bool zone_contains(std::span<const runtime::PointF> polygon, float x, float y) {
  bool inside = false;
  const size_t n = polygon.size();
  for (size_t j = 0, i = n - 1; j < n; i = j++) {
    const runtime::PointF& pj = polygon[j];
    const runtime::PointF& pi = polygon[i];
    if ((pj.y > y) != (pi.y > y) && x < pj.x + (y - pj.y) * (pi.x - pj.x) / (pi.y - pj.y)) inside = !inside;
  }
  return inside;
}

NodeSpec logic_filter_spec() {
  return logic_spec_base("logic.filter", "Filter", "Keep detections by class, confidence and size",
                         {{"detections", PortKind::Detections}})
      .param(classes_param().hot())
      .param(ParamSpec::number("min_score", "Min confidence", 0, 0, 1, 0.05).hot())
      .param(ParamSpec::number("min_area", "Min size", 0, 0, 1, 0.001).help("Box area as a fraction of the frame").hot())
      .param(ParamSpec::number("max_area", "Max size", 1, 0, 1, 0.001).hot());
}

runtime::NodeKind logic_filter_kind() {
  return runtime::NodeKind::make(logic_filter_spec(),
                                 [](runtime::BuildContext&) { return std::make_unique<FilterNode>(); });
}

// Neither parameter is marked hot, because ZoneNode reads them only in its constructor.
NodeSpec logic_zone_spec() {
  return logic_spec_base("logic.zone", "Zone", "Split detections by a polygon area",
                         {{"inside", PortKind::Detections}, {"outside", PortKind::Detections}})
      .param(ParamSpec::shape("polygon", "Polygon", "0.25,0.25; 0.75,0.25; 0.75,0.75; 0.25,0.75", ShapeKind::Polygon)
                 .help("Draw it on the camera picture, or type corners as x,y fractions of the frame separated by ;"))
      .param(anchor_param());
}

runtime::NodeKind logic_zone_kind() {
  return runtime::NodeKind::make(logic_zone_spec(),
                                 [](runtime::BuildContext& b) { return std::make_unique<ZoneNode>(b); });
}

}  // namespace zorq::nodes
