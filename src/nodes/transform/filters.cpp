/*
 * Blurs pictures, adjusts their colour or extracts their edges, one picture at a time. Each step
 * function reads its settings from the context, converts them to the types the imaging routine
 * takes, calls it and sends one picture on "frames". Edge detection first reduces the picture to
 * luma, which both of its methods share; the other two work on the frame as it comes. Param names
 * and option texts in the specs must match the strings in the steps.
 */
#include "nodes/transform/filters.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/numeric.h"
#include "imaging/blur.h"
#include "imaging/colour.h"
#include "imaging/edges.h"
#include "imaging/planes.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// The size comes from gray while the new frame is tied to parent, so gray must be the luma of that
// same frame.
Frame sobel_of(const imaging::Gray& gray, float sigma, const Frame& parent) {
  return imaging::gray_to_frame(imaging::gradient_strength(gray, sigma), gray.width, gray.height, parent);
}

Frame canny_of(const imaging::Gray& gray, float sigma, uint32_t low, uint32_t high, const Frame& parent) {
  // The low threshold is capped at the high one, as the two sliders move independently: low 80
  // with high 50 runs as 50 and 50.
  const std::vector<uint8_t> mask =
      imaging::canny_edges(gray, sigma, static_cast<float>(std::min(low, high)), static_cast<float>(high));
  return imaging::mask_to_frame(mask, gray.width, gray.height, parent);
}

void blur_step(NodeContext& ctx, const Frame& frame) {
  // Saturating keeps an out-of-range value at the type's nearest limit instead of wrapping; a
  // negative radius would become 0, not a huge one.
  const auto radius = saturating_cast<uint32_t>(ctx.integer("radius"));
  const auto passes = saturating_cast<uint32_t>(ctx.integer("passes"));
  ctx.send("frames", Packet(imaging::box_blur(frame, radius, passes)));
}

void color_step(NodeContext& ctx, const Frame& frame) {
  const bool grayscale = ctx.boolean("grayscale");
  // The slider value is scaled further down, where 40 becomes an offset of 102 levels; contrast
  // goes through as it is, with 1 meaning unchanged.
  const auto brightness = static_cast<float>(ctx.number("brightness"));
  const auto contrast = static_cast<float>(ctx.number("contrast"));
  // +-100 on the slider moves every level by +-255.
  ctx.send("frames", Packet(imaging::adjust_colour(frame, grayscale, brightness * 2.55f, contrast)));
}

void edges_step(NodeContext& ctx, const Frame& frame) {
  const imaging::Gray gray = imaging::luma(frame);
  const auto sigma = static_cast<float>(ctx.number("smoothing"));
  // Sobel returns early, so low and high are read for Canny alone, which is also the path for an
  // unmatched text.
  if (ctx.text("method") == "sobel") {
    ctx.send("frames", Packet(sobel_of(gray, sigma, frame)));
    return;
  }
  const auto low = saturating_cast<uint32_t>(ctx.integer("low"));
  const auto high = saturating_cast<uint32_t>(ctx.integer("high"));
  ctx.send("frames", Packet(canny_of(gray, sigma, low, high, frame)));
}

// The step is captured by value, since the lambda is called after this function has returned.
NodeKind filter_kind(NodeSpec spec, PictureStep step) {
  return NodeKind::make(std::move(spec),
                        [step](runtime::BuildContext&) { return step_node(step); });
}

}  // namespace

NodeSpec transform_blur_spec() {
  return transform_spec_base("transform.blur", "Blur", "Smooth noise before thresholding or detection")
      .param(ParamSpec::integer("radius", "Radius", 3, 1, 50).help("Pixels").hot())
      .param(ParamSpec::integer("passes", "Passes", 2, 1, 3).help("3 passes look like a Gaussian blur").hot());
}

NodeSpec transform_color_spec() {
  return transform_spec_base("transform.color", "Colour Adjust", "Grayscale, brightness and contrast")
      .param(ParamSpec::boolean("grayscale", "Grayscale", false).hot())
      .param(ParamSpec::number("brightness", "Brightness", 0, -100, 100, 1).hot())
      .param(ParamSpec::number("contrast", "Contrast", 1, 0, 3, 0.05).help("1 = unchanged").hot());
}

// The default low of 20 lies below the high of 50; the ranges allow the reverse, which canny_of()
// evens out.
NodeSpec transform_edges_spec() {
  return transform_spec_base("transform.edges", "Edge Detection",
                             "Outlines of objects: Canny (thin lines) or Sobel (edge strength)")
      .param(ParamSpec::select("method", "Method", "canny", {"canny", "sobel"})
                 .help("canny: 1-px edge lines, black and white \u00b7 sobel: how strong the edge is, as gray")
                 .hot())
      .param(ParamSpec::number("smoothing", "Smoothing (px)", 1.4, 0, 10, 0.1)
                 .help("Blur before looking for edges; more ignores noise and fine texture")
                 .hot())
      .param(ParamSpec::integer("low", "Low (canny)", 20, 0, 255)
                 .help("Weaker edges are kept only where they continue a strong one")
                 .hot())
      .param(ParamSpec::integer("high", "High (canny)", 50, 0, 255)
                 .help("Edges at least this strong are always kept; strength = brightness difference across the "
                       "edge (255 = black to white)")
                 .hot());
}

NodeKind transform_blur_kind() { return filter_kind(transform_blur_spec(), &blur_step); }
NodeKind transform_color_kind() { return filter_kind(transform_color_spec(), &color_step); }
NodeKind transform_edges_kind() { return filter_kind(transform_edges_spec(), &edges_step); }

}  // namespace zorq::nodes
