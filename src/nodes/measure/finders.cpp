/*
 * Finds straight lines and circles by running a Hough transform over a Canny edge mask. A
 * FinderNode hands each picture to lines_step or circles_step together with its one EdgeMap; the
 * step has edges_from_params fill that map, searches it, and then sends detections, an event, a
 * drawn copy and a status line, in that order. Coordinates stay in picture pixels throughout: the
 * scale is applied only to the event records and the status text, while detection boxes and
 * drawing are unscaled. The spec functions declare the parameters that the steps read by name, so
 * both sides have to change together.
 */
#include "nodes/measure/finders.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/numeric.h"
#include "core/text.h"
#include "imaging/draw.h"
#include "imaging/edges.h"
#include "nodes/measure/classic.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

using imaging::Circle;
using imaging::LineSegment;
using runtime::NodeContext;

namespace {

constexpr uint32_t kAmber = 0x00D6FF;  // (255, 214, 0), red in the low byte
constexpr int64_t kPen = 2;            // 3 x 3 stamps
constexpr double kPi = 3.141592653589793;

// The finders keep no results between pictures: live parameters and the status cadence live
// in the context. Only the edge planes are kept, as scratch, from run to run too: fresh pages
// cost more than the passes that fill them.
class FinderNode final : public runtime::Node {
 public:
  using Step = void (*)(NodeContext&, const Frame&, EdgeMap&);
  // A step is a plain function pointer and so cannot hold state of its own; whatever it needs
  // comes in through its three arguments.
  explicit FinderNode(Step step) : step_(step) {}
  void run(NodeContext& ctx) override {
    // The same planes go to each step call, so a step must not rely on what they hold on entry;
    // edges_from_params refills or empties them first.
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step_(ctx, frame, scratch_); });
  }

 private:
  Step step_;
  EdgeMap scratch_;
};

// A plain cast would turn -1 into 18446744073709551615 where size_t has 64 bits, hence the
// saturating one for counts and radii that come from parameters.
size_t as_count(int64_t v) { return saturating_cast<size_t>(v); }

// The ports common to both finders. Only the incoming picture is required; the steps send to all
// three outputs without asking whether something is connected.
NodeSpec finder_spec_base(std::string kind, std::string title, std::string description) {
  return NodeSpec::make(std::move(kind), NodeCategory::Measure, std::move(title), std::move(description))
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("detections", PortKind::Detections))
      .output(PortSpec::optional("events", PortKind::Event));
}

// Sends the copy with the findings drawn in, derived from the input.
void send_drawn(NodeContext& ctx, const Frame& frame, PixelBytes rgb) {
  // Takes over the pixels, so drawing has to be finished by now. The bytes must be packed RGB of
  // exactly the input's width and height.
  ctx.send("frames", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(rgb))));
}

// Works on two copies of the picture: the gray one feeds the edge mask and the search, the RGB one
// only receives the drawing. A picture without findings still yields its detections, event,
// picture and status line, with a count of 0.
void lines_step(NodeContext& ctx, const Frame& frame, EdgeMap& map) {
  // The copy to draw on is made before the gray plane: freed last, it leaves the allocator's
  // pages in place for the next picture instead of handing them back.
  PixelBytes rgb = imaging::frame_rgb_bytes(frame);
  const imaging::Gray gray = imaging::luma(frame);
  // Lines need only the mask, so the gradient planes are not asked for.
  edges_from_params(ctx.params, gray, false, map);
  const int64_t min_length = ctx.integer("min_length");
  const int64_t max_gap = ctx.integer("max_gap");
  const int64_t max = ctx.integer("max");
  std::vector<LineSegment> segments;
  // The mask is empty for a picture without pixels; the search is then skipped and segments stays
  // empty.
  if (!map.edges.empty())
    segments = imaging::hough_lines(map.edges, gray.width, gray.height, double(min_length), double(max_gap),
                                    as_count(max));
  const auto [scale, unit] = runtime::measure_scale(ctx.params, frame);

  // Boxes go out in pixels, whereas the event below carries scaled values and names their unit.
  ctx.send_detections(frame, line_detections(segments));
  Json data = Json::object();
  data["count"] = uint64_t(segments.size());
  data["unit"] = unit;
  data["lines"] = line_detection_records(segments, scale);
  ctx.send_event(frame, "lines", std::move(data));

  for (const LineSegment& s : segments)
    imaging::draw_segment(rgb, frame.width, frame.height, {s.x0, s.y0}, {s.x1, s.y1}, kAmber, kPen);
  send_drawn(ctx, frame, std::move(rgb));

  std::string longest;
  if (!segments.empty()) {
    // Takes the first segment for the longest, so the text depends on hough_lines returning them
    // longest first. With no segments the text stays empty and the status is just the count.
    const LineSegment& s = segments.front();
    longest = fmt::format(" \u00b7 longest {} {} at {:.1f}\u00b0", runtime::format_measure(line_length(s) * scale),
                          unit, line_angle(s));
  }
  ctx.status_line(count_text(segments.size(), "line", "lines") + longest);
}

// Follows the same path as lines_step, but the circle search also reads the gradient planes, and
// the limit on the number of results is applied here rather than inside the search.
void circles_step(NodeContext& ctx, const Frame& frame, EdgeMap& map) {
  PixelBytes rgb = imaging::frame_rgb_bytes(frame);  // first: see lines_step
  const imaging::Gray gray = imaging::luma(frame);
  edges_from_params(ctx.params, gray, true, map);
  const int64_t r1 = ctx.integer("min_radius");
  const int64_t r2 = ctx.integer("max_radius");
  const double sensitivity = ctx.number("sensitivity");
  const int64_t min_distance = ctx.integer("min_distance");
  std::vector<Circle> circles;
  // The two radii can be set in either order: 40 and 10 are searched as 10 to 40. An empty mask
  // skips the search, as for lines.
  if (!map.edges.empty())
    circles = imaging::hough_circles(map.edges, map.gx, map.gy, gray.width, gray.height, as_count(std::min(r1, r2)),
                                     as_count(std::max(r1, r2)), sensitivity, double(min_distance));
  // The search takes no limit, so the list is cut here to its first entries. Taking the smaller
  // number keeps resize from growing the list with blank circles: a limit of 50 with 12 found
  // keeps 12.
  const size_t keep = std::min(as_count(ctx.integer("max")), circles.size());
  circles.resize(keep);
  const auto [scale, unit] = runtime::measure_scale(ctx.params, frame);

  ctx.send_detections(frame, circle_detections(circles));
  Json data = Json::object();
  data["count"] = uint64_t(circles.size());
  data["unit"] = unit;
  data["circles"] = circle_records(circles, scale);
  ctx.send_event(frame, "circles", std::move(data));

  for (const Circle& c : circles) imaging::draw_circle(rgb, frame.width, frame.height, c, kAmber, kPen);
  send_drawn(ctx, frame, std::move(rgb));

  // At most three diameters go into the status line, however many circles were found; the count
  // and the event still cover the whole kept list.
  const std::vector<std::string> texts = diameter_texts(circles, 3, scale, unit);
  const std::string middle = texts.empty() ? std::string() : fmt::format(" \u00b7 {}", fmt::join(texts, ", "));
  ctx.status_line(count_text(circles.size(), "circle", "circles") + middle);
}

}  // namespace

// Takes the spec by value and hands it back, so a caller can move its own spec through and have
// these three parameters follow its own.
NodeSpec edge_params(NodeSpec spec) {
  spec.param(ParamSpec::number("smoothing", "Smoothing (px)", 1.5, 0, 10, 0.1).help("Blur before finding edges").hot());
  spec.param(ParamSpec::integer("low", "Weak edge", 20, 0, 255).hot());
  spec.param(ParamSpec::integer("high", "Strong edge", 50, 0, 255)
                 .help("Edge strength = brightness difference across the edge (0\u2013255), as in Edge Detection")
                 .hot());
  return spec;
}

// The parameters are read anew on each call, so a change takes effect with the next picture. On
// return the mask is filled, or all three planes are empty if the picture has no pixels.
void edges_from_params(const runtime::NodeParams& params, const imaging::Gray& gray, bool with_gradients,
                       EdgeMap& map) {
  const auto sigma = static_cast<float>(params.number("smoothing"));
  const int64_t low = params.integer("low");
  const int64_t high = params.integer("high");
  // A picture without pixels has no edges (the edge operations want width * height values).
  if (gray.width == 0 || gray.height == 0) {
    // A fresh map leaves no mask or gradients of an earlier picture behind; the steps take the
    // empty mask as the sign to skip their search.
    map = EdgeMap{};
    return;
  }
  // Only the weak threshold gives way when the two are crossed: low 80 with high 50 runs as weak
  // 50, strong 50.
  const auto weak = static_cast<float>(std::min(low, high)), strong = static_cast<float>(high);
  if (!with_gradients) {
    imaging::canny_edges(gray, sigma, weak, strong, map.edges);
    // Clearing drops old gradients, so that they cannot be paired with the new mask, yet keeps
    // their memory for a later call.
    map.gx.clear();
    map.gy.clear();
    return;
  }
  // One smoothing pass for both.
  imaging::EdgeGradients both{std::move(map.edges), std::move(map.gx), std::move(map.gy)};
  // The planes were moved into `both` so that their memory can be used again. Until they are moved
  // back below, the ones in `map` hold nothing usable.
  imaging::canny_with_gradients(gray, sigma, weak, strong, both);
  map.edges = std::move(both.edges);
  map.gx = std::move(both.gx);
  map.gy = std::move(both.gy);
}

// Distance between the end points, not a count of pixels: a horizontal segment from x = 10 to x =
// 59 touches 50 columns and measures 49.
double line_length(const LineSegment& s) { return std::hypot(s.x1 - s.x0, s.y1 - s.y0); }

double line_angle(const LineSegment& s) {
  // Rows count downwards, so the height difference is negated to make angles grow
  // counter-clockwise. From (0, 0) to (10, -10) this gives 45; the reversed segment gives -135,
  // which the next step lifts to 45 as well.
  double a = std::fmod(std::atan2(-(s.y1 - s.y0), s.x1 - s.x0) * 180.0 / kPi, 180.0);
  // fmod keeps the sign of its first operand, so values here lie between -180 and 180 and the
  // negative ones need half a turn added.
  if (a < 0.0) a += 180.0;
  // A hair below zero would land on 180 itself, outside the range; -0 would print as such.
  if (a >= 180.0) a = 0.0;
  // A level segment running left to right arrives here as -0, because its zero height difference
  // was negated; adding +0 makes that a plain 0.
  return a + 0.0;
}

std::vector<Detection> line_detections(std::span<const LineSegment> segments) {
  std::vector<Detection> out;
  out.reserve(segments.size());
  // The label is made once and shared by the detections of this call.
  const SharedText label = share_text("line");
  for (const LineSegment& s : segments) {
    Detection d;
    d.x1 = static_cast<float>(std::min(s.x0, s.x1));
    d.y1 = static_cast<float>(std::min(s.y0, s.y1));
    // The extra pixel keeps level and upright lines from having an empty box: a segment along row
    // 20 gets y1 = 20 and y2 = 21.
    d.x2 = static_cast<float>(std::max(s.x0, s.x1) + 1.0);
    d.y2 = static_cast<float>(std::max(s.y0, s.y1) + 1.0);
    d.label = label;
    // Support 45 on a length of 50 scores 0.9, and 60 on 50 is capped at 1. The floor of 1 under
    // the length avoids a division by zero when both end points coincide.
    d.score = static_cast<float>(std::min(double(s.support) / std::max(line_length(s), 1.0), 1.0));
    out.push_back(std::move(d));
  }
  return out;
}

// Records keep the order of the segments, so record i belongs to detection i. Unlike the box, x1,
// y1 is the segment's own first point, not the upper left corner.
Json line_detection_records(std::span<const LineSegment> segments, double scale) {
  Json list = Json::array();
  for (const LineSegment& s : segments) {
    Json j = Json::object();
    j["x1"] = round3(s.x0 * scale);
    j["y1"] = round3(s.y0 * scale);
    j["x2"] = round3(s.x1 * scale);
    j["y2"] = round3(s.y1 * scale);
    j["length"] = round3(line_length(s) * scale);
    // Not multiplied by the scale: the same factor applies to x and y, which leaves directions
    // unchanged.
    j["angle"] = round3(line_angle(s));
    list.push_back(std::move(j));
  }
  return list;
}

std::vector<Detection> circle_detections(std::span<const Circle> circles) {
  std::vector<Detection> out;
  out.reserve(circles.size());
  const SharedText label = share_text("circle");
  for (const Circle& c : circles) {
    Detection d;
    // Centre 50 with radius 10 spans 40 to 60, without the extra pixel that lines get. Nothing is
    // clipped here, so a circle reaching past the border has a box that does too.
    d.x1 = static_cast<float>(c.cx - c.r);
    d.y1 = static_cast<float>(c.cy - c.r);
    d.x2 = static_cast<float>(c.cx + c.r);
    d.y2 = static_cast<float>(c.cy + c.r);
    d.label = label;
    d.score = static_cast<float>(c.score);
    out.push_back(std::move(d));
  }
  return out;
}

Json circle_records(std::span<const Circle> circles, double scale) {
  Json list = Json::array();
  for (const Circle& c : circles) {
    Json j = Json::object();
    j["x"] = round3(c.cx * scale);
    j["y"] = round3(c.cy * scale);
    // Radius 12 at a scale of 0.5 is reported as diameter 12. Support is a share of the outline
    // and stays unscaled.
    j["diameter"] = round3(2.0 * c.r * scale);
    j["support"] = round3(c.score);
    list.push_back(std::move(j));
  }
  return list;
}

std::vector<std::string> diameter_texts(std::span<const Circle> circles, size_t n, double scale,
                                        std::string_view unit) {
  std::vector<std::string> out;
  // Stops at whichever is smaller, so asking for three texts with two circles gives two, and an
  // empty list gives none.
  for (size_t i = 0; i < std::min(n, circles.size()); ++i)
    out.push_back(fmt::format("\u2300 {} {}", runtime::format_measure(2.0 * circles[i].r * scale), unit));
  return out;
}

// Matches carry only a position and a score here, so the caller supplies the template's size, and
// the boxes all come out equally large.
std::vector<Detection> template_detections(std::span<const imaging::TemplateMatch> matches, const std::string& label,
                                           double template_width, double template_height) {
  std::vector<Detection> out;
  out.reserve(matches.size());
  for (const imaging::TemplateMatch& m : matches) {
    Detection d;
    d.x1 = static_cast<float>(m.x);
    d.y1 = static_cast<float>(m.y);
    // The size already counts whole pixels, so no extra one is added: a 32 x 16 template at (100,
    // 40) gives the box (100, 40, 132, 56).
    d.x2 = static_cast<float>(double(m.x) + template_width);
    d.y2 = static_cast<float>(double(m.y) + template_height);
    d.label = share_text(label);
    d.score = m.score;
    out.push_back(std::move(d));
  }
  return out;
}

// Names and ranges must agree with what lines_step reads. The finder's own parameters come first,
// then those for the edges, then those for the pixel size.
NodeSpec measure_lines_spec() {
  NodeSpec spec =
      finder_spec_base("measure.lines", "Find Lines",
                       "Hough transform: find straight edges and lines, with their length and angle")
          .param(ParamSpec::integer("min_length", "Shortest line (px)", 50, 5, 10000).hot())
          .param(ParamSpec::integer("max_gap", "Bridge gaps up to (px)", 5, 0, 500)
                     .help("Broken edges along one line count as one")
                     .hot())
          .param(ParamSpec::integer("max", "At most", 20, 1, 500).help("Longest first").hot());
  return pixel_size_params(edge_params(std::move(spec)));
}

// Both radii have the same permitted range and nothing here stops them from crossing; circles_step
// puts them in order.
NodeSpec measure_circles_spec() {
  NodeSpec spec =
      finder_spec_base("measure.circles", "Find Circles",
                       "Hough transform: find round holes, parts and marks, with their diameter")
          .param(ParamSpec::integer("min_radius", "Smallest radius (px)", 10, 2, 2000).hot())
          .param(ParamSpec::integer("max_radius", "Largest radius (px)", 40, 2, 2000)
                     .help("A narrow range is faster and finds fewer false circles")
                     .hot())
          .param(ParamSpec::number("sensitivity", "Outline found", 0.5, 0.05, 1, 0.05)
                     .help("Share of the outline that must have edges: lower finds broken or faint circles, and "
                           "more false ones")
                     .hot())
          .param(ParamSpec::integer("min_distance", "Centres at least (px) apart", 10, 1, 5000).hot())
          .param(ParamSpec::integer("max", "At most", 50, 1, 1000).hot());
  return pixel_size_params(edge_params(std::move(spec)));
}

// A new FinderNode is made per call, so each node owns its edge planes and shares none with
// another.
runtime::NodeKind measure_lines_kind() {
  return runtime::NodeKind::make(measure_lines_spec(),
                                 [](runtime::BuildContext&) { return std::make_unique<FinderNode>(&lines_step); });
}

runtime::NodeKind measure_circles_kind() {
  return runtime::NodeKind::make(measure_circles_spec(),
                                 [](runtime::BuildContext&) { return std::make_unique<FinderNode>(&circles_step); });
}

}  // namespace zorq::nodes
