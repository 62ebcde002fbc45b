/*
 * Samples a picture along a drawn line, smooths the samples and reports them as an event, a copy
 * with the line drawn in, an optional chart and a status line. ProfileBlock settles at the start
 * of a run whether the chart is wanted, then profile_picture does the work for each picture. The
 * line is held as fractions of the picture size in ProfileNode, which also preserves the last
 * readable line between pictures. Extremes, mean, chart and event values are all taken from the
 * smoothed samples, and positions are sample numbers multiplied by the pixel scale.
 */
#include "nodes/measure/profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/draw.h"
#include "imaging/line_profile.h"
#include "imaging/pixel_probe.h"
#include "imaging/planes.h"
#include "nodes/measure/classic.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

using Pt = std::array<double, 2>;

// Red sits in the low byte, then green, then blue: this is (255, 214, 0), and the band colour
// below is (0, 190, 255).
constexpr uint32_t kAmber = 255u | (214u << 8);
constexpr uint32_t kBand = (190u << 8) | (255u << 16);
// Must equal the size of the picture that profile_chart makes, since its bytes are wrapped with
// these numbers.
constexpr uint32_t kChartWidth = 640, kChartHeight = 240;

// JSON has no notation for NaN or infinity, so those become null. Otherwise two decimals are kept:
// 12.346 becomes 12.35.
Json round2(double v) {
  if (!std::isfinite(v)) return Json(nullptr);
  return json_f64(std::round(v * 100.0) / 100.0);
}

// The line's end points are fractions of width and height, so they remain valid when the picture
// size changes.
struct ProfileNode {
  std::array<runtime::PointF, 2> line;
  bool graph_wanted = false;
};

// Extremes and their first positions, scanned from the first sample; an empty profile leaves
// the extremes at the far ends of the finite range.
struct Extremes {
  // lowest() rather than min(), which for a double is the smallest positive value and would hide
  // negative readings.
  double largest = std::numeric_limits<double>::lowest();
  double smallest = std::numeric_limits<double>::max();
  size_t largest_at = 0;
  size_t smallest_at = 0;
  double sum = 0.0;
};

Extremes extremes_of(std::span<const double> v) {
  Extremes x;
  for (size_t i = 0; i < v.size(); ++i) {
    // The strict comparison keeps the first of equal values: 3, 7, 7 reports the largest at 1. A
    // NaN fails both comparisons and never becomes an extreme, but it does carry into the sum.
    if (v[i] > x.largest) x.largest = v[i], x.largest_at = i;
    if (v[i] < x.smallest) x.smallest = v[i], x.smallest_at = i;
    x.sum += v[i];
  }
  return x;
}

void draw_line(PixelBytes& rgb, uint32_t w, uint32_t h, Pt p0, Pt p1, int64_t band) {
  const double dx = p1[0] - p0[0], dy = p1[1] - p0[1];
  // The floor keeps a line whose ends coincide from dividing by zero; its normal then simply comes
  // out as zero.
  const double len = std::max(std::hypot(dx, dy), 1e-9);
  const double half = double(band) / 2.0;
  // The line's normal, scaled to half the band: for a level line and a band of 10 it is 5 px
  // straight down, so the two side lines run 5 px to either side.
  const Pt n{half * (-dy / len), half * (dx / len)};
  // With a band of 1 or 2 the side lines would lie at most 1 px off and merge with the line
  // itself.
  if (band > 2) {
    imaging::draw_segment(rgb, w, h, {p0[0] + n[0], p0[1] + n[1]}, {p1[0] + n[0], p1[1] + n[1]}, kBand, 1);
    imaging::draw_segment(rgb, w, h, {p0[0] - n[0], p0[1] - n[1]}, {p1[0] - n[0], p1[1] - n[1]}, kBand, 1);
  }
  imaging::draw_segment(rgb, w, h, p0, p1, kAmber, 1);
  // The start mark: a 3 x 3 pen across the line at its first point.
  imaging::draw_segment(rgb, w, h, {p0[0] - 1.6 * n[0] - 1.0, p0[1] - 1.6 * n[1]},
                        {p0[0] + 1.6 * n[0] + 1.0, p0[1] + 1.6 * n[1]}, kAmber, 2);
}

// Handles one picture from reading the line to the status text. The event and the drawn copy go
// out even if the profile is empty; only the status line then turns into a warning.
void profile_picture(NodeContext& ctx, ProfileNode& st, const Frame& frame) {
  const uint32_t w = frame.width, h = frame.height;
  // A bad edit leaves the last good line in force, silently.
  try {
    const std::vector<runtime::PointF> points = runtime::parse_points(ctx.text("line"), 2);
    // Reached only once the text has been parsed, so a failed edit cannot leave a half-changed
    // line.
    st.line = {points[0], points[1]};
  } catch (const Error&) {
  }
  // Fractions become pixels of this picture: 0.1 on a width of 640 is x = 64.
  const Pt p0{double(st.line[0].x) * w, double(st.line[0].y) * h};
  const Pt p1{double(st.line[1].x) * w, double(st.line[1].y) * h};

  const int64_t band = ctx.integer("band");
  const imaging::ChannelValues channel = imaging::channel_values(frame, ctx.text("channel"));
  // True for 16-bit pictures, whose readings stay in their own values; it decides below on the
  // clamping at 0, the chart's range and the wording.
  const bool wide = channel.wide() != nullptr;
  const std::vector<float> plane = imaging::channel_f32(channel);
  const std::vector<double> profile = imaging::line_profile(plane, w, h, p0, p1, double(band));
  // Smoothing runs along the samples, after the averaging across the band, so it does not blend in
  // pixels from beside the line.
  const std::vector<double> v = smooth_profile(profile, ctx.number("smoothing"));
  const auto [s, unit] = runtime::measure_scale(ctx.params, frame);
  std::string reading_unit;
  if (wide && channel.wide()->scale.unit) reading_unit = *channel.wide()->scale.unit;

  const Extremes x = extremes_of(v);
  // An empty profile has no smallest value; its largest is the floor of the range, which an
  // 8-bit picture raises to 0 and a 16-bit one leaves unknown.
  std::optional<double> low, high;
  // Both stay unset where no value exists and are then sent as null. They are dereferenced for the
  // status text only after the return for an empty profile.
  if (!v.empty()) low = wide ? x.smallest : std::max(x.smallest, 0.0);
  if (!v.empty() || !wide) high = wide ? x.largest : std::max(x.largest, 0.0);
  const double n = double(v.size());
  Json data = Json::object();
  // n samples span n - 1 steps of one pixel: 101 samples at a scale of 0.5 give a length of 50.
  data["length"] = round3(v.empty() ? 0.0 : (n - 1.0) * s);
  data["unit"] = unit;
  data["min"] = low ? round3(*low) : Json(nullptr);
  data["min_at"] = round3(double(x.smallest_at) * s);
  data["max"] = high ? round3(*high) : Json(nullptr);
  data["max_at"] = round3(double(x.largest_at) * s);
  // The divisor is at least 1, so an empty profile reports a mean of 0 instead of NaN.
  data["mean"] = round3(x.sum / std::max(n, 1.0));
  Json values = Json::array();
  for (double value : v) values.push_back(round2(value));
  data["values"] = std::move(values);
  if (!reading_unit.empty()) data["value_unit"] = reading_unit;
  ctx.send_event(frame, "profile", std::move(data));

  PixelBytes rgb = imaging::frame_rgb_bytes(frame);
  draw_line(rgb, w, h, p0, p1, band);
  ctx.send("frames", Packet(Frame::derive_packed(frame, w, h, PixelFormat::Rgb8, std::move(rgb))));

  if (st.graph_wanted) {
    // Other than for 16-bit pictures the axis is fixed at 0 to 255, which makes charts comparable
    // from one picture to the next.
    double bottom = 0.0, top = 255.0;
    if (wide) {
      // Readings from 20 to 40 get a margin of 1 and an axis from 19 to 41. The tiny minimum keeps
      // a flat profile from having an axis of no height.
      const double pad = std::max((x.largest - x.smallest) * 0.05, 1e-6);
      bottom = x.smallest - pad;
      top = x.largest + pad;
    }
    imaging::RgbImage chart = imaging::profile_chart(v, bottom, top);
    ctx.send("graph", Packet(Frame::derive_packed(frame, kChartWidth, kChartHeight, PixelFormat::Rgb8,
                                                  std::move(chart.pixels))));
  }

  if (v.empty()) {
    ctx.status_line("the line is shorter than 1 px, so there is nothing to sample; draw it longer",
                    runtime::LogLevel::Warn);
    return;
  }
  // Adds the picture's own unit to a reading if it has one; positions use the unit of the pixel
  // scale instead.
  auto reading = [&](double value) {
    return reading_unit.empty() ? runtime::format_measure(value) : runtime::format_measure(value, reading_unit);
  };
  ctx.status_line(fmt::format("{} px \u00b7 {} {} at {} {} \u00b7 {} {} at {} {}", v.size(),
                              wide ? "lowest" : "darkest", reading(*low),
                              runtime::format_measure(double(x.smallest_at) * s), unit,
                              wide ? "highest" : "brightest", reading(*high),
                              runtime::format_measure(double(x.largest_at) * s), unit));
}

void measure_profile_body(NodeContext& ctx, std::string_view input, ProfileNode& st) {
  for_each_frame(ctx, input, [&](const Frame& frame) { profile_picture(ctx, st, frame); });
}

class ProfileBlock final : public runtime::Node {
 public:
  explicit ProfileBlock(ProfileNode state) : state_(std::move(state)) {}
  void run(NodeContext& ctx) override {
    // Decided once: a preview opened later does not switch the chart on.
    const auto it = ctx.outputs.find("graph");
    // A port missing from the map and one with an empty list both count as not wanted.
    state_.graph_wanted = it != ctx.outputs.end() && !it->second.empty();
    measure_profile_body(ctx, "frames", state_);
  }

 private:
  ProfileNode state_;
};

// Unlike an edit while running, an unreadable line stops the node from being built, as the error
// is not caught here. The parsed line is the first one that profile_picture can fall back on.
std::unique_ptr<runtime::Node> measure_profile_factory(runtime::BuildContext& b) {
  const std::vector<runtime::PointF> points = runtime::parse_points(b.view().text("line"), 2);
  ProfileNode st;
  st.line = {points[0], points[1]};
  return std::make_unique<ProfileBlock>(std::move(st));
}

}  // namespace

std::vector<double> smooth_profile(std::span<const double> values, double sigma) {
  // Written as a negation so that a NaN sigma also returns the plain copy.
  if (values.size() < 2 || !(sigma > 0.0)) return {values.begin(), values.end()};
  return imaging::smooth_profile_samples(values, sigma);
}

NodeSpec measure_profile_spec() {
  NodeSpec spec =
      NodeSpec::make("measure.profile", NodeCategory::Measure, "Intensity Profile",
                     "Brightness along a line, drawn as a graph: see edges, gaps and stripes, and tune Caliper")
          .input(PortSpec::required("frames", PortKind::Frame))
          .output(PortSpec::optional("frames", PortKind::Frame))
          .output(PortSpec::optional("graph", PortKind::Frame))
          .output(PortSpec::optional("events", PortKind::Event))
          .param(ParamSpec::shape("line", "Line", "0.1,0.5; 0.9,0.5", ShapeKind::Line)
                     .help("Draw it across what you want to see; the graph runs from its first point")
                     .hot())
          .param(ParamSpec::integer("band", "Band width (px)", 1, 1, 500)
                     .help("Brightness is averaged across this width, as in Caliper")
                     .hot())
          .param(ParamSpec::select("channel", "Measure on", "luma",
                                   {"red", "green", "blue", "luma", "hue", "saturation", "value", "lightness",
                                    "a (green\u2013red)", "b (blue\u2013yellow)"})
                     .help("luma: brightness as the eye sees it \u00b7 red / green / blue, or hue, saturation and "
                           "the other colour channels of Colour Channel. 16-bit pictures are measured in their own "
                           "values (e.g. \u00b0C), whatever is set here")
                     .hot())
          .param(ParamSpec::number("smoothing", "Smoothing (px, 0 = none)", 0, 0, 20, 0.1).hot());
  return pixel_size_params(std::move(spec));
}

runtime::NodeKind measure_profile_kind() {
  runtime::NodeKind kind = runtime::NodeKind::make(measure_profile_spec(), &measure_profile_factory);
  // The name has to match the input port in the spec. It marks the port as taking raw 16-bit
  // pictures, the case the `wide` branches handle.
  kind.raw16_inputs = {"frames"};
  return kind;
}

}  // namespace zorq::nodes
