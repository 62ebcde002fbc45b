/*
 * Crops, resizes and turns or mirrors pictures, one frame at a time and with no state kept between
 * frames. For each block a spec declares the parameters, a step function does the work on one
 * frame, and a kind joins the two through step_node. The steps read their parameters again for
 * every frame, which is how a live edit takes effect. The crop and resize factories refuse zero
 * sizes when the block is built, but a later edit doesn't pass through them, so the steps must
 * cope with those values themselves.
 */
#include "nodes/transform/geometry_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/numeric.h"
#include "imaging/crop_rotate.h"
#include "imaging/resize_bilinear.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// ---- Crop ----

void crop_step(NodeContext& ctx, const Frame& frame) {
  const double x = ctx.number("x");
  const double y = ctx.number("y");
  const double width = ctx.number("width");
  const double height = ctx.number("height");
  const double W = frame.width, H = frame.height;
  // Rounds the corner down to a whole pixel: x = 0.25 on 1920 columns gives 480. The rectangle
  // isn't fitted to the picture here, so x = 0.5 with width = 1 asks for 1920 columns starting at
  // column 960.
  const auto left = saturating_cast<uint32_t>(std::floor(x * W));
  const auto top = saturating_cast<uint32_t>(std::floor(y * H));
  // A live edit to 0 still keeps one pixel; the factory refused 0 at the start.
  const uint32_t cw = std::max<uint32_t>(round_saturate<uint32_t>(std::max(width, 0.001) * W), 1);
  // The outer max is needed as well as the 0.001: on a side of 200 pixels 0.001 gives 0.2, which
  // rounds to 0.
  const uint32_t ch = std::max<uint32_t>(round_saturate<uint32_t>(std::max(height, 0.001) * H), 1);
  ctx.send("frames", Packet(imaging::crop_frame(frame, left, top, cw, ch)));
}

// ---- Resize ----

// The target size for a W x H picture: unset sides follow the aspect ratio, both unset keep
// the picture's own size, and no side ends below 1. A picture without pixels counts as 1 wide
// or high, as the resize itself takes it.
std::pair<uint32_t, uint32_t> resize_target(uint32_t width, uint32_t height, uint32_t W, uint32_t H) {
  // 64-bit because the products below multiply two 32-bit sides. The minimum of 1 keeps the
  // divisions from dividing by zero.
  const uint64_t sw = std::max<uint32_t>(W, 1), sh = std::max<uint32_t>(H, 1);
  uint64_t w = width, h = height;
  if (width == 0 && height == 0) {
    w = W;
    h = H;
  } else if (height == 0) {
    // Multiplies before dividing, or the integer division would lose the ratio: 640 wide from 1920
    // x 1080 gives 640 * 1080 / 1920 = 360.
    h = w * sh / sw;
  } else if (width == 0) {
    w = h * sw / sh;
  }
  // A derived side can come out as 0: 640 wide from 10000 x 10 gives 640 * 10 / 10000 = 0, which
  // becomes 1.
  return {saturating_cast<uint32_t>(std::max<uint64_t>(w, 1)), saturating_cast<uint32_t>(std::max<uint64_t>(h, 1))};
}

void resize_step(NodeContext& ctx, const Frame& frame) {
  const auto width = saturating_cast<uint32_t>(ctx.integer("width"));
  const auto height = saturating_cast<uint32_t>(ctx.integer("height"));
  const auto [w, h] = resize_target(width, height, frame.width, frame.height);
  ctx.send("frames", Packet(imaging::resize_bilinear(frame, w, h)));
}

// ---- Rotate / Flip ----

// The degrees of an option text; anything that is not a whole number turns nothing.
uint32_t quarter_turns(const std::string& text) {
  // The result counts quarter turns, not degrees: "270" gives 3, "360" gives 0, and "45" gives 0
  // because the division drops the rest.
  int64_t degrees = 0;
  bool digits = !text.empty();
  for (char c : text) {
    // The size check stops a long run of digits before degrees can overflow: it never grows past
    // 10,000,009.
    if (c < '0' || c > '9' || degrees > 1'000'000) {
      digits = false;
      break;
    }
    degrees = degrees * 10 + (c - '0');
  }
  return digits ? uint32_t((degrees / 90) % 4) : 0;
}

void rotate_step(NodeContext& ctx, const Frame& frame) {
  const uint32_t turns = quarter_turns(ctx.text("rotate"));
  const std::string flip = ctx.text("flip");
  // A text other than these three, such as "none", leaves both mirrors off.
  const bool horizontal = flip == "horizontal" || flip == "both";
  const bool vertical = flip == "vertical" || flip == "both";
  ctx.send("frames", Packet(imaging::rotate_flip(frame, turns, horizontal, vertical)));
}

}  // namespace

NodeSpec transform_crop_spec() {
  return transform_spec_base("transform.crop", "Crop / ROI", "Keep a region of interest (fractions of the frame)")
      .param(ParamSpec::number("x", "Left", 0, 0, 1, 0.01).hot())
      .param(ParamSpec::number("y", "Top", 0, 0, 1, 0.01).hot())
      .param(ParamSpec::number("width", "Width", 1, 0, 1, 0.01).hot())
      .param(ParamSpec::number("height", "Height", 1, 0, 1, 0.01)
                 .help("All values are fractions of the frame, so the crop works at any resolution")
                 .hot());
}

NodeSpec transform_resize_spec() {
  return transform_spec_base("transform.resize", "Resize", "Scale frames to a new size")
      .param(ParamSpec::integer("width", "Width", 640, 0, 8192).help("0 keeps the aspect ratio from the height").hot())
      .param(ParamSpec::integer("height", "Height", 0, 0, 8192).help("0 keeps the aspect ratio from the width").hot());
}

NodeSpec transform_rotate_spec() {
  return transform_spec_base("transform.rotate", "Rotate / Flip", "Rotate in 90\u00b0 steps and mirror")
      .param(ParamSpec::select("rotate", "Rotate", "0", {"0", "90", "180", "270"}).help("Degrees clockwise").hot())
      .param(ParamSpec::select("flip", "Flip", "none", {"none", "horizontal", "vertical", "both"}).hot());
}

NodeKind transform_crop_kind() {
  NodeKind kind = NodeKind::make(transform_crop_spec(), [](runtime::BuildContext& b) {
    // Written as a negated "above 0" so that NaN is refused too, since every comparison with NaN
    // is false.
    if (!(b.view().number("width") > 0) || !(b.view().number("height") > 0))
      throw Error("width and height must be above 0");
    return step_node(&crop_step);
  });
  // Crop takes 16-bit pictures as they are. The entry has to match the name of the input port.
  kind.raw16_inputs = {"frames"};
  return kind;
}

NodeKind transform_resize_kind() {
  return NodeKind::make(transform_resize_spec(), [](runtime::BuildContext& b) {
    // Refused only when the block is built. If both sides are edited to 0 later, resize_target
    // keeps the picture's own size.
    if (b.view().integer("width") == 0 && b.view().integer("height") == 0)
      throw Error("set a width, a height, or both");
    return step_node(&resize_step);
  });
}

// Needs no check at build time, because the step reads an unknown rotate or flip text as no turn
// and no mirror.
NodeKind transform_rotate_kind() {
  return NodeKind::make(transform_rotate_spec(),
                        [](runtime::BuildContext&) { return step_node(&rotate_step); });
}

}  // namespace zorq::nodes
