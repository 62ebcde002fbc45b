#pragma once
// The Hough finders, Find Lines and Find Circles, with the shared edge parameters, and the
// detections and event records of the line, circle and template finders.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/json.h"
#include "core/packet.h"
#include "imaging/hough.h"
#include "imaging/planes.h"
#include "imaging/template_match.h"
#include "runtime/registry.h"

namespace zorq::runtime {
class NodeParams;
}

namespace zorq::nodes {

// The Canny mask (1 = edge) and the gradient planes of one smoothed gray picture.
struct EdgeMap {
  std::vector<uint8_t> edges;
  std::vector<float> gx;
  std::vector<float> gy;
};

// Appends `smoothing`, `low` and `high`.
NodeSpec edge_params(NodeSpec spec);

// Reads `smoothing`, `low` and `high` as they are now; the weak threshold is never above the
// strong one. The gradient planes are made only when asked for, reusing those in `map`.
void edges_from_params(const runtime::NodeParams& params, const imaging::Gray& gray, bool with_gradients,
                       EdgeMap& map);

// Direction in degrees in [0, 180): 0 horizontal, counter-clockwise as seen on screen; a
// segment and its reverse agree.
double line_angle(const imaging::LineSegment& s);
double line_length(const imaging::LineSegment& s);

// Box of the end points (max + 1), label "line", score support / max(length, 1) capped at 1.
std::vector<Detection> line_detections(std::span<const imaging::LineSegment> segments);
// x1, y1, x2, y2, length (scaled) and angle of each segment.
Json line_detection_records(std::span<const imaging::LineSegment> segments, double scale);

// Box (cx - r, cy - r, cx + r, cy + r), label "circle", score = support.
std::vector<Detection> circle_detections(std::span<const imaging::Circle> circles);
// x, y, diameter (scaled) and support of each circle.
Json circle_records(std::span<const imaging::Circle> circles, double scale);
// "⌀ {} {}" for the first `n` circles: the scaled diameter as format_measure writes it, then
// the unit.
std::vector<std::string> diameter_texts(std::span<const imaging::Circle> circles, size_t n, double scale,
                                        std::string_view unit);

// Box of the template at each match, the label, score = the match's score.
std::vector<Detection> template_detections(std::span<const imaging::TemplateMatch> matches, const std::string& label,
                                           double template_width, double template_height);

NodeSpec measure_lines_spec();
NodeSpec measure_circles_spec();
runtime::NodeKind measure_lines_kind();
runtime::NodeKind measure_circles_kind();

}  // namespace zorq::nodes
