/*
 * Adjusts tones, picks out single channels and marks colour ranges, working on one picture at a
 * time without remembering earlier ones. Each step reads its parameters from the context, lets the
 * imaging functions do the pixel work and sends one picture on "frames". Levels and Colour Range
 * also report on the status line what they found. The kinds only wrap these steps and check
 * nothing at build time, since the parameters are read anew with every frame.
 */
#include "nodes/transform/levels.h"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "imaging/colour.h"
#include "imaging/levels.h"
#include "imaging/planes.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// First settles the black and white points, by hand or from the histogram, then treats both cases
// alike: gamma and inversion apply in either mode.
void levels_step(NodeContext& ctx, const Frame& frame) {
  imaging::LevelPoints points;
  if (ctx.text("mode") == "manual") {
    // The & 0xff leaves the declared range of 0 to 255 unchanged. It wraps rather than clamps, so
    // 256 would become 0.
    points.black = static_cast<uint8_t>(ctx.integer("black") & 0xff);
    points.white = static_cast<uint8_t>(ctx.integer("white") & 0xff);
  } else {
    // Any mode text other than "manual" ends up here. The points are measured anew for each
    // picture, so they can shift from one frame to the next, and the status line shows the latest
    // pair.
    const double clip = ctx.number("clip");
    points = imaging::auto_levels(imaging::luma_histogram(frame), clip);
    ctx.status_line(fmt::format("Last picture: {} \u2192 black, {} \u2192 white", points.black, points.white));
  }
  const auto gamma = static_cast<float>(ctx.number("gamma"));
  const bool invert = ctx.boolean("invert");
  // Black point, white point, gamma and inversion are folded into one table, so the picture is
  // passed over once however many of them are in use.
  const imaging::ByteTable table = imaging::levels_table(points.black, points.white, gamma, invert);
  ctx.send("frames", Packet(imaging::apply_table(frame, table)));
}

void channel_step(NodeContext& ctx, const Frame& frame) {
  const auto rgb = imaging::frame_rgb_bytes(frame);
  // The option text goes to colour_channel as it stands. A changed spelling in the spec, even of
  // the dash in the a and b options, has to be matched there.
  const std::string channel = ctx.text("channel");
  const std::vector<uint8_t> gray = imaging::colour_channel(rgb, channel);
  ctx.send("frames", Packet(imaging::gray_to_frame(gray, frame.width, frame.height, frame)));
}

void color_range_step(NodeContext& ctx, const Frame& frame) {
  imaging::HsvRange range;
  // Hues stay in degrees, while saturation and brightness go from percent to fractions: 30 becomes
  // 0.3.
  range.hue_from = static_cast<float>(ctx.number("hue_from"));
  range.hue_to = static_cast<float>(ctx.number("hue_to"));
  range.sat_min = static_cast<float>(ctx.number("sat_min")) / 100.f;
  range.sat_max = static_cast<float>(ctx.number("sat_max")) / 100.f;
  range.val_min = static_cast<float>(ctx.number("val_min")) / 100.f;
  range.val_max = static_cast<float>(ctx.number("val_max")) / 100.f;
  const bool invert = ctx.boolean("invert");
  const std::vector<uint8_t> mask = imaging::hsv_range_mask(frame, range, invert);
  // Inversion has already been applied to the mask, so this counts the pixels that come out white.
  // 51,840 of 2,073,600 pixels give 2.5%, and an empty mask gives 0.0% thanks to the minimum of 1.
  const auto white = static_cast<size_t>(std::count(mask.begin(), mask.end(), uint8_t{1}));
  const double share = 100.0 * double(white) / double(std::max<size_t>(mask.size(), 1));
  ctx.status_line(fmt::format("Last picture: {:.1f}% white", share));
  ctx.send("frames", Packet(imaging::mask_to_frame(mask, frame.width, frame.height, frame)));
}

}  // namespace

// "clip" matters only in auto mode, "black" and "white" only in manual mode. The lower limit of
// 0.1 keeps gamma above zero.
NodeSpec transform_levels_spec() {
  return transform_spec_base("transform.levels", "Levels",
                             "Set the black and white points and gamma, automatically or by hand; invert")
      .param(ParamSpec::select("mode", "Mode", "auto", {"auto", "manual"})
                 .help("auto: stretch each picture's own darkest and brightest pixels to black and white \u00b7 "
                       "manual: the points below")
                 .hot())
      .param(ParamSpec::number("clip", "Ignore extremes (auto, %)", 0.5, 0, 20, 0.1)
                 .help("This share of the darkest and of the brightest pixels may turn fully black or white")
                 .hot())
      .param(ParamSpec::integer("black", "Black point (manual)", 0, 0, 255).hot())
      .param(ParamSpec::integer("white", "White point (manual)", 255, 0, 255).hot())
      .param(ParamSpec::number("gamma", "Gamma", 1.0, 0.1, 5, 0.05)
                 .help("Above 1 brightens the dark half, below 1 darkens it")
                 .hot())
      .param(ParamSpec::boolean("invert", "Invert", false).help("Black becomes white").hot());
}

// The option texts double as the keys that channel_step passes on, so they are more than labels.
NodeSpec transform_channel_spec() {
  return transform_spec_base("transform.channel", "Colour Channel",
                             "One channel as a gray picture: red, green, blue, hue, saturation, value or L*a*b*")
      .param(ParamSpec::select("channel", "Channel", "luma",
                               {"red", "green", "blue", "luma", "hue", "saturation", "value", "lightness",
                                "a (green\u2013red)", "b (blue\u2013yellow)"})
                 .help("luma: brightness as the eye sees it \u00b7 hue: the colour itself (red at both ends) \u00b7 "
                       "saturation: how colourful (gray = 0) \u00b7 value: the brightest of R, G, B \u00b7 lightness, "
                       "a, b: CIE L*a*b*, where a and b are colour differences (128 = neutral)")
                 .hot());
}

// The defaults span the whole hue circle and limit only saturation (from 30%) and brightness (from
// 20%), so at first any colourful pixel that isn't too dark turns white, whatever its hue.
NodeSpec transform_color_range_spec() {
  return transform_spec_base("transform.color_range", "Colour Range",
                             "White where the colour is in a hue, saturation and brightness range (HSV)")
      .param(ParamSpec::number("hue_from", "Hue from (\u00b0)", 0, 0, 360, 1)
                 .help("0 red \u00b7 60 yellow \u00b7 120 green \u00b7 180 cyan \u00b7 240 blue \u00b7 300 magenta; "
                       "from 330 to 30 wraps through red")
                 .hot())
      .param(ParamSpec::number("hue_to", "Hue to (\u00b0)", 360, 0, 360, 1).hot())
      .param(ParamSpec::number("sat_min", "Saturation from (%)", 30, 0, 100, 1)
                 .help("0 = gray, 100 = pure colour; raise it to ignore grayish pixels")
                 .hot())
      .param(ParamSpec::number("sat_max", "Saturation to (%)", 100, 0, 100, 1).hot())
      .param(ParamSpec::number("val_min", "Brightness from (%)", 20, 0, 100, 1)
                 .help("Dark pixels have unreliable colour; raise this to ignore them")
                 .hot())
      .param(ParamSpec::number("val_max", "Brightness to (%)", 100, 0, 100, 1).hot())
      .param(ParamSpec::boolean("invert", "Invert", false).help("White where the colour is outside the range").hot());
}

// A plain step function is enough here, as no picture depends on the one before it.
NodeKind transform_levels_kind() {
  return NodeKind::make(transform_levels_spec(),
                        [](runtime::BuildContext&) { return step_node(&levels_step); });
}

NodeKind transform_channel_kind() {
  return NodeKind::make(transform_channel_spec(),
                        [](runtime::BuildContext&) { return step_node(&channel_step); });
}

// The order of the two hues isn't checked, because "from" above "to" is a valid range: 330 to 30
// runs through red.
NodeKind transform_color_range_kind() {
  return NodeKind::make(transform_color_range_spec(),
                        [](runtime::BuildContext&) { return step_node(&color_range_step); });
}

}  // namespace zorq::nodes
