/*
 * Blanks the inside or the outside of a drawn polygon on each frame, and can send the kept region
 * as a second picture. The polygon is parsed at build time and again for each frame, so an edit
 * counts from the next frame on. The polygon becomes a 0/1 plane of the frame's size, and that one
 * plane drives both the blanking and the mask.
 */
#include "nodes/transform/area_mask.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/planes.h"
#include "imaging/polygon_area.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// A text that matches none of the three tests gives black, so an unknown word can't fail here.
imaging::BlankFill fill_named(const std::string& text) {
  if (text == "white") return imaging::BlankFill::White;
  if (text == "gray") return imaging::BlankFill::Gray;
  if (text == "dimmed") return imaging::BlankFill::Dimmed;
  return imaging::BlankFill::Black;
}

class AreaMaskNode final : public runtime::Node {
 public:
  explicit AreaMaskNode(std::vector<runtime::PointF> polygon) : polygon_(std::move(polygon)) {}

  void run(NodeContext& ctx) override {
    // Decided once: a preview opened later does not switch the mask on.
    const auto it = ctx.outputs.find("mask");
    with_mask_ = it != ctx.outputs.end() && !it->second.empty();
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame) {
    // A bad edit leaves the last good area in force, silently.
    try {
      // The assignment runs only after parse_points has returned, so when it throws, polygon_
      // still holds the last area that parsed, at first the one given to the constructor.
      polygon_ = runtime::parse_points(ctx.text("area"), 3);
    } catch (const Error&) {
    }
    const imaging::Mask& plane = raster_.plane(polygon_, frame.width, frame.height);
    // The plane value that survives: 1 keeps the inside, 0 the outside.
    const uint8_t kept = ctx.text("keep") == "outside" ? 0 : 1;
    const imaging::BlankFill fill = fill_named(ctx.text("fill"));
    ctx.send("frames", Packet(imaging::blank_area(frame, plane.pixels, kept, fill)));
    if (!with_mask_) return;
    if (kept == 1) {
      ctx.send("mask", Packet(imaging::mask_to_frame(plane.pixels, plane.width, plane.height, frame)));
      return;
    }
    // The mask must show the kept region as 1, so the plane is flipped into a separate buffer: 1 ^
    // 1 = 0 and 0 ^ 1 = 1. This works only while the plane holds nothing but 0 and 1.
    std::vector<uint8_t> outside(plane.pixels.size());
    parallel_for(outside.size(), 1 << 16, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) outside[i] = plane.pixels[i] ^ 1;
    });
    ctx.send("mask", Packet(imaging::mask_to_frame(outside, plane.width, plane.height, frame)));
  }

  std::vector<runtime::PointF> polygon_;
  imaging::PolygonRaster raster_;
  bool with_mask_ = false;
};

}  // namespace

NodeSpec transform_area_mask_spec() {
  return transform_spec_base("transform.area_mask", "Area Mask",
                             "Keep only a drawn area of the picture, or blank one out (a clock, a moving machine "
                             "part, the sky)")
      .output(PortSpec::optional("mask", PortKind::Frame))
      .param(ParamSpec::shape("area", "Area", "0.2,0.2; 0.8,0.2; 0.8,0.8; 0.2,0.8", ShapeKind::Polygon)
                 .help("Draw the area on the picture")
                 .hot())
      .param(ParamSpec::select("keep", "Keep", "inside", {"inside", "outside"})
                 .help("inside: everything else is blanked \u00b7 outside: the area is blanked (to ignore a part of "
                       "the view)")
                 .hot())
      .param(ParamSpec::select("fill", "Blank with", "black", {"black", "white", "gray", "dimmed"})
                 .help("dimmed: darkened but still visible, for checking the area")
                 .hot());
}

NodeKind transform_area_mask_kind() {
  return NodeKind::make(transform_area_mask_spec(), [](runtime::BuildContext& b) {
    // Nothing catches a parse error here, so a bad area stops the build, while step ignores it.
    return std::make_unique<AreaMaskNode>(runtime::parse_points(b.view().text("area"), 3));
  });
}

}  // namespace zorq::nodes
