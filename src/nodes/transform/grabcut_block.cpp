/*
 * Separates an object from its background inside a drawn polygon and sends both a mask and a
 * picture with the rest darkened. For every frame the step parses the area text, scales the points
 * to pixels, fills the polygon into a byte mask and hands that to the segmentation, which a stop
 * can interrupt. The same parse with the same minimum of points also runs at build time, so a bad
 * area is an error there but only a warning once frames are flowing.
 */
#include "nodes/transform/grabcut_block.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "geometry/grabcut.h"
#include "imaging/draw.h"
#include "imaging/planes.h"
#include "imaging/polygon_area.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"
#include "runtime/stoppable.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// Fewer than three points enclose no area. Shared by the factory and the step so that both accept
// the same texts.
constexpr size_t kMinPoints = 3;

void grabcut_step(NodeContext& ctx, const Frame& frame) {
  std::vector<runtime::PointF> points;
  try {
    points = runtime::parse_points(ctx.text("area"), kMinPoints);
  } catch (const Error& e) {
    // Comes again with every frame until the area is redrawn: limited like the status line.
    ctx.status_line(fmt::format("Object area: {}", e.what()), runtime::LogLevel::Warn);
    // With an unreadable area the frame goes on unchanged and nothing is sent on "mask".
    ctx.send("frames", Packet(frame));
    return;
  }
  const size_t w = frame.width, h = frame.height;
  const std::vector<uint8_t> area = imaging::fill_polygon(area_points_px(std::move(points), frame.width, frame.height), w, h);
  const unsigned rounds = saturating_cast<unsigned>(std::max<int64_t>(ctx.integer("rounds"), 0));
  // A 1080p frame takes seconds: at a stop the frame is let go uncut.
  const auto cut = runtime::stoppable(
      ctx, [&](const StopCheck& stop) { return geometry::grabcut_segment(frame, area, rounds, stop); });
  // An empty result means the work was stopped, so neither output gets anything for this frame.
  if (!cut) return;
  const std::vector<uint8_t>& object = *cut;

  ctx.send("mask", Packet(imaging::mask_to_frame(object, w, h, frame)));
  ctx.send("frames", Packet(grabcut_cutout(frame, object)));

  // Adding up the bytes counts pixels only because both masks hold 0 or 1. With 3000 object pixels
  // in an area of 12000 the line says 25%. The minimum of 1 below covers an area so small that it
  // fills no pixel.
  size_t object_px = 0, area_px = 0;
  for (uint8_t v : object) object_px += v;
  for (uint8_t v : area) area_px += v;
  const double share = 100.0 * double(object_px) / double(std::max<size_t>(area_px, 1));
  ctx.status_line(fmt::format("Object {} px \u00b7 {:.0f}% of the drawn area", object_px, share));
}

}  // namespace

std::vector<std::array<double, 2>> area_points_px(std::vector<runtime::PointF> points, uint32_t width,
                                                  uint32_t height) {
  return imaging::polygon_pixels(points, width, height);
}

Frame grabcut_cutout(const Frame& frame, std::span<const uint8_t> object) {
  PixelBytes rgb = imaging::frame_rgb_bytes(frame);
  // Takes the smaller of the two pixel counts, so a short mask can't be read past its end; pixels
  // beyond it keep their brightness.
  const size_t n = std::min(object.size(), rgb.size() / 3);
  // The shift by two divides by four and rounds down: 200 becomes 50 and 3 becomes 0.
  for (size_t i = 0; i < n; ++i)
    if (object[i] == 0)
      for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = uint8_t(rgb[3 * i + c] >> 2);
  return Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(rgb));
}

// The port names here must stay equal to the ones grabcut_step sends to. The default area is a
// centred rectangle from 20% to 80% of each side, which is 36% of the frame.
NodeSpec transform_grabcut_spec() {
  return NodeSpec::make("transform.grabcut", NodeCategory::Transform, "GrabCut",
                        "Cut the object out of an area drawn loosely around it, by colour")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("mask", PortKind::Frame))
      .param(ParamSpec::shape("area", "Object area", "0.2,0.2; 0.8,0.2; 0.8,0.8; 0.2,0.8", ShapeKind::Polygon)
                 .help("Draw around the object with some background inside; everything outside is background")
                 .hot())
      .param(ParamSpec::integer("rounds", "Rounds", 3, 1, 10)
                 .help("Each round re-learns the colours of object and background; 2\u20134 is usually enough")
                 .hot());
}

// The parsed points are thrown away, because the area can change while running and the step parses
// the current text itself.
NodeKind transform_grabcut_kind() {
  return NodeKind::make(transform_grabcut_spec(), [](runtime::BuildContext& b) -> std::unique_ptr<runtime::Node> {
    // Read again for every frame; here it only has to parse.
    with_context([] { return std::string("Object area"); },
                 [&] { return runtime::parse_points(b.view().text("area"), kMinPoints); });
    return step_node(&grabcut_step);
  });
}

}  // namespace zorq::nodes
