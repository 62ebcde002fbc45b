/*
 * Measures along a line across each picture. The brightness profile under the line gives edges,
 * the polarity setting thins them out, and one value is taken from the rest and checked against
 * the limits. The result leaves as an event, as a detection set that holds a box only when the
 * check fails, as a picture with the line and edges drawn in, and as a status line. The measuring
 * and the event records are free functions that need no running node; the node supplies settings,
 * geometry and drawing.
 */
#include "nodes/measure/caliper.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "imaging/draw.h"
#include "imaging/planes.h"
#include "nodes/measure/classic.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

using imaging::ProfileEdge;
using runtime::NodeContext;
using Pt = std::array<double, 2>;

namespace {

constexpr uint32_t kBandColour = 0xFFBE00;  // (0, 190, 255), red in the low byte
constexpr uint32_t kGood = 0x5ADC28;        // (40, 220, 90)
constexpr uint32_t kBad = 0x3C3CFF;         // (255, 60, 60)
constexpr const char* kDefaultLine = "0.3,0.5; 0.7,0.5";

Pt add(Pt a, Pt b) { return {a[0] + b[0], a[1] + b[1]}; }
Pt sub(Pt a, Pt b) { return {a[0] - b[0], a[1] - b[1]}; }
Pt times(double k, Pt a) { return {k * a[0], k * a[1]}; }

// "Width", "First", ...: the measure's first word, capitalised.
std::string measure_word(const std::string& measure) {
  // Without a space find gives npos and the whole text is the word; "count edges" becomes "Count".
  std::string word = measure.substr(0, measure.find(' '));
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

class CaliperNode final : public runtime::Node {
 public:
  // The line is already parsed here, so a usable one exists before the first picture.
  explicit CaliperNode(std::array<runtime::PointF, 2> line) : line_(line) {}

  void run(NodeContext& ctx) override {
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  // Settings are read anew for each picture, so a change to a hot parameter counts from the next
  // picture on.
  void step(NodeContext& ctx, const Frame& frame) {
    // A line typed half-way in the editor does not parse yet: the last good one stays.
    try {
      // Parsed into a local first: if this throws, line_ has not been touched.
      const std::vector<runtime::PointF> points = runtime::parse_points(ctx.text("line"), 2);
      line_ = {points[0], points[1]};
    } catch (const Error&) {
    }
    // The line is kept in fractions and turned into pixels per picture, so it follows a change of
    // picture size. The default line on a 1000 x 800 picture runs from (300, 400) to (700, 400).
    const double W = frame.width, H = frame.height;
    const Pt p0{double(line_[0].x) * W, double(line_[0].y) * H};
    const Pt p1{double(line_[1].x) * W, double(line_[1].y) * H};

    const imaging::Gray gray = imaging::luma(frame);
    const std::vector<float> plane(gray.pixels.begin(), gray.pixels.end());
    const int64_t band = ctx.integer("band");
    std::vector<double> profile;
    // For a picture without pixels the profile stays empty, and the edge search runs on that.
    if (gray.width > 0 && gray.height > 0)
      profile = imaging::line_profile(plane, gray.width, gray.height, p0, p1, double(band));
    std::vector<ProfileEdge> edges =
        imaging::find_edges(profile, ctx.number("smoothing"), double(ctx.integer("min_contrast")));

    // The sign of the strength tells the direction of the change, positive for dark to light.
    // Filtering comes before measuring, so first, last, strongest and the count refer to the edges
    // that are left. With "any" both directions stay.
    const std::string polarity = ctx.text("polarity");
    if (polarity == "dark to light")
      std::erase_if(edges, [](const ProfileEdge& e) { return !(e.strength > 0); });
    else if (polarity == "light to dark")
      std::erase_if(edges, [](const ProfileEdge& e) { return !(e.strength < 0); });

    const auto [scale, scale_unit] = runtime::measure_scale(ctx.params, frame);
    const std::string measure = ctx.text("measure");
    const CaliperOutcome outcome = caliper_outcome(edges, measure, scale, ctx.number("min"), ctx.number("max"));
    // A number of edges has no length unit, whatever the pixel size says.
    const std::string unit = measure == "count edges" ? std::string() : scale_unit;

    const double length = std::hypot(p1[0] - p0[0], p1[1] - p0[1]);
    const Pt span = sub(p1, p0);
    // The unit direction of the line. When both points coincide the floor of 1e-9 avoids 0 / 0,
    // and d becomes (0, 0) instead of NaN.
    const Pt d{span[0] / std::max(length, 1e-9), span[1] / std::max(length, 1e-9)};
    // Half the band width, at right angles to the line: for a level line with d = (1, 0) and band
    // 10 it is (0, 5), so p0 + U and p0 - U lie on the two long sides of the band.
    const Pt U = times(double(band) / 2.0, Pt{-d[1], d[0]});

    Json data = Json::object();
    data["measure"] = measure;
    // Null marks a picture where nothing could be measured, which keeps it apart from a measured
    // 0.
    data["value"] = outcome.value ? round3(*outcome.value) : Json(nullptr);
    data["unit"] = unit;
    data["ok"] = outcome.ok;
    data["count"] = uint64_t(edges.size());
    data["edges"] = caliper_edge_records(edges, p0, d, scale);
    ctx.send_event(frame, "caliper", std::move(data));

    // The set goes out for each picture; it is empty when the value is within the limits.
    std::vector<Detection> found;
    if (!outcome.ok) {
      // The box is the upright rectangle around the four corners of the band, which may lie at a
      // slant. For the line (300, 400) to (700, 400) with band 10 it is (300, 395) to (700, 405).
      const Pt corners[4] = {add(p0, U), sub(p0, U), add(p1, U), sub(p1, U)};
      Detection det;
      det.x1 = det.x2 = static_cast<float>(corners[0][0]);
      det.y1 = det.y2 = static_cast<float>(corners[0][1]);
      for (const Pt& c : corners) {
        det.x1 = std::min(det.x1, static_cast<float>(c[0]));
        det.y1 = std::min(det.y1, static_cast<float>(c[1]));
        det.x2 = std::max(det.x2, static_cast<float>(c[0]));
        det.y2 = std::max(det.y2, static_cast<float>(c[1]));
      }
      // A failed measurement has a fixed label of its own, so later blocks can tell it from a
      // value outside the limits.
      det.label = share_text(outcome.value ? ctx.text("label") : std::string("not measured"));
      det.score = 1.0f;
      found.push_back(std::move(det));
    }
    ctx.send_detections(frame, std::move(found));

    // The overlay is drawn after the measurement and into separate bytes, so the lines cannot turn
    // up as edges in the profile.
    PixelBytes rgb = imaging::frame_rgb_bytes(frame);
    const size_t w = frame.width, h = frame.height;
    imaging::draw_segment(rgb, w, h, add(p0, U), add(p1, U), kBandColour, 1);
    imaging::draw_segment(rgb, w, h, sub(p0, U), sub(p1, U), kBandColour, 1);
    imaging::draw_segment(rgb, w, h, p0, p1, kBandColour, 1);
    const uint32_t tick = outcome.ok ? kGood : kBad;
    for (const ProfileEdge& e : edges) {
      // An edge position counts pixels from p0, so p0 + position * d is its point in the picture.
      // The tick reaches 1.4 times the half band to either side, 7 pixels for band 10, and so
      // stands out 2 pixels beyond the band lines.
      const Pt c = add(p0, times(e.position, d));
      imaging::draw_segment(rgb, w, h, sub(c, times(1.4, U)), add(c, times(1.4, U)), tick, 2);
    }
    ctx.send("frames", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(rgb))));

    std::string line;
    if (!outcome.value) {
      // Reading the problem is valid here and below: caliper_outcome sets one whenever there is no
      // value or the result is not ok.
      line = fmt::format("Not measured: {}; try a lower Edge contrast or a longer line", *outcome.problem);
    } else {
      const std::string value = runtime::format_measure(*outcome.value);
      const std::string found = count_text(edges.size(), "edge", "edges");
      line = outcome.ok ? fmt::format("{} {} {} \u00b7 {}", measure_word(measure), value, unit, found)
                        : fmt::format("{} {} {}: {} \u00b7 {}", measure_word(measure), value, unit, *outcome.problem,
                                      found);
    }
    ctx.status_line(line, outcome.ok ? runtime::LogLevel::Info : runtime::LogLevel::Warn);
  }

  std::array<runtime::PointF, 2> line_;
};

}  // namespace

// Checks first that there are enough edges, then takes the value, then the limits. Too few edges
// leave the value empty; a crossed limit keeps the value and adds a problem. A measure that
// matches none of the names compared here is taken as the width.
CaliperOutcome caliper_outcome(std::span<const ProfileEdge> edges, std::string_view measure, double scale, double min,
                               double max) {
  CaliperOutcome out;
  const size_t n = edges.size();
  const bool count = measure == "count edges";
  const bool one_edge = measure == "first edge" || measure == "last edge" || measure == "strongest edge";
  // A count needs no edges, since 0 is a valid result that can still be held against the lower
  // limit. A position needs one edge, a width two.
  const size_t needed = count ? 0 : one_edge ? 1 : 2;
  if (n < needed) {
    out.problem = fmt::format("needs {}, found {}", measure.starts_with("width") ? "two edges" : "an edge", n);
    return out;
  }
  if (count) {
    out.value = double(n);
  } else if (measure == "first edge") {
    out.value = scale * edges.front().position;
  } else if (measure == "last edge") {
    out.value = scale * edges.back().position;
  } else if (measure == "strongest edge") {
    // Of equal strengths the one furthest along the line.
    size_t best = 0;
    for (size_t i = 1; i < n; ++i)
      if (std::fabs(edges[i].strength) >= std::fabs(edges[best].strength)) best = i;
    out.value = scale * edges[best].position;
  } else {
    // Edges at 12.5 and 87.5 with scale 0.1 give 7.5. Edges in between play no part, and the
    // result is not negative as long as the edges are in profile order.
    out.value = scale * (edges.back().position - edges.front().position);
  }
  // Limits of 0 or below are passed on as 0, which stands for no limit.
  out.problem = runtime::limit_text(*out.value, min > 0 ? min : 0.0, max > 0 ? max : 0.0);
  out.ok = !out.problem;
  return out;
}

// Only the distance is scaled. The point uses the raw position, because p0 and d are in pixels.
// The contrast is given without its sign, which the polarity text carries instead.
Json caliper_edge_records(std::span<const ProfileEdge> edges, std::array<double, 2> p0, std::array<double, 2> d,
                          double scale) {
  Json list = Json::array();
  for (const ProfileEdge& e : edges) {
    Json j = Json::object();
    j["distance"] = round3(e.position * scale);
    j["x"] = round3(p0[0] + e.position * d[0]);
    j["y"] = round3(p0[1] + e.position * d[1]);
    j["contrast"] = round3(std::fabs(e.strength));
    j["polarity"] = e.strength > 0 ? "dark to light" : "light to dark";
    list.push_back(std::move(j));
  }
  return list;
}

// The choices for polarity and measure are compared word for word in the node's step and in
// caliper_outcome, so a changed text must be changed there as well; otherwise an unknown polarity
// filters nothing and an unknown measure becomes the width.
NodeSpec measure_caliper_spec() {
  NodeSpec spec =
      NodeSpec::make("measure.caliper", NodeCategory::Measure, "Caliper",
                     "Find edges along a line to a tenth of a pixel: widths, gaps, positions and counts, with limits")
          .input(PortSpec::required("frames", PortKind::Frame))
          .output(PortSpec::optional("frames", PortKind::Frame))
          .output(PortSpec::optional("detections", PortKind::Detections))
          .output(PortSpec::optional("events", PortKind::Event))
          .param(ParamSpec::shape("line", "Measuring line", kDefaultLine, ShapeKind::Line)
                     .help("Draw it across the edges to measure, or type x,y; x,y as fractions of the picture. "
                           "Distances run from the first point")
                     .hot())
          .param(ParamSpec::integer("band", "Band width (px)", 10, 1, 500)
                     .help("Brightness is averaged across this width of the line, so dust and noise on one row "
                           "don't count")
                     .hot())
          .param(ParamSpec::number("smoothing", "Smoothing (px)", 1.0, 0.5, 10, 0.1)
                     .help("More ignores fine texture and soft noise, and finds blurry edges")
                     .hot())
          .param(ParamSpec::integer("min_contrast", "Edge contrast at least", 30, 1, 255)
                     .help("Brightness change across an edge (0\u2013255) for it to count")
                     .hot())
          .param(ParamSpec::select("polarity", "Edges", "any", {"any", "dark to light", "light to dark"})
                     .help("Walking along the line from its first point; e.g. dark to light finds only where a "
                           "bright part begins")
                     .hot())
          .param(ParamSpec::select("measure", "Measure", "width (first to last edge)",
                                   {"width (first to last edge)", "first edge", "last edge", "strongest edge",
                                    "count edges"})
                     .help("width: distance from the first edge to the last (a part's width, a gap) \u00b7 first / "
                           "last / strongest edge: its distance from the line's start (a position) \u00b7 count "
                           "edges: how many (pins, teeth, wires)")
                     .hot())
          .param(ParamSpec::number("min", "Lower limit (0 = none)", 0, 0, 1e9, 0.001)
                     .help("In your unit; a smaller value is out of tolerance")
                     .hot())
          .param(ParamSpec::number("max", "Upper limit (0 = none)", 0, 0, 1e9, 0.001).hot())
          .param(ParamSpec::text("label", "Label when out of tolerance", "out of tolerance")
                     .help("The detection Pass / Fail sees; nothing is sent while the value is within the limits")
                     .hot());
  return pixel_size_params(std::move(spec));
}

runtime::NodeKind measure_caliper_kind() {
  return runtime::NodeKind::make(measure_caliper_spec(), [](runtime::BuildContext& b) {
    // A bad line stops the block before it starts, with the parser's message.
    const std::vector<runtime::PointF> points = runtime::parse_points(b.view().text("line"), 2);
    return std::make_unique<CaliperNode>(std::array<runtime::PointF, 2>{points[0], points[1]});
  });
}

}  // namespace zorq::nodes
