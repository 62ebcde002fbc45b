/*
 * Cleans up or enhances one picture at a time. The picture functions share one pattern: view the
 * input as packed RGB, allocate an output of equal length, let an imaging routine fill it, then
 * wrap it as a frame derived from the input. The step functions sit on top, reading the settings
 * for each picture and sending the result on "frames". enhance_kind() ties a spec to its step, so
 * the param names and option texts in the specs must match the strings the steps look up.
 */
#include "nodes/transform/enhance.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/colour.h"
#include "imaging/denoise.h"
#include "imaging/planes.h"
#include "imaging/tone.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// The picture as packed RGB bytes; a packed Rgb8 frame is read in place instead of copied.
class RgbBytes {
 public:
  // The view borrows from the frame or from copy_, so the frame must outlive this object. Keep it
  // a plain local: in a copied object the view would still point into the first one's buffer.
  explicit RgbBytes(const Frame& frame) {
    const size_t n = size_t(frame.width) * frame.height * 3;
    // Reading in place needs rows without padding: at width 640 the stride must be 1920, and a
    // stride of 2048 takes the copying branch. The size test keeps first(n) within the buffer.
    if (frame.format == PixelFormat::Rgb8 && frame.stride == size_t(frame.width) * 3 && frame.bytes().size() >= n) {
      // Cuts off bytes past the last row, so get().size() is exactly width x height x 3 and can
      // size the output buffers.
      view_ = frame.bytes().first(n);
    } else {
      copy_ = imaging::frame_rgb_bytes(frame);
      view_ = std::span<const uint8_t>(copy_.data(), copy_.size());
    }
  }
  std::span<const uint8_t> get() const noexcept { return view_; }

 private:
  PixelBytes copy_;
  std::span<const uint8_t> view_;
};

// The buffer is taken by value and moved on, so a caller that passes it with std::move hands it
// over without copying pixels. It must hold width x height x 3 bytes with no row padding.
template <class Bytes>
Frame rgb_result(const Frame& parent, Bytes rgb) {
  return Frame::derive_packed(parent, parent.width, parent.height, PixelFormat::Rgb8, std::move(rgb));
}

}  // namespace

Frame median_picture(const Frame& frame, int64_t radius) {
  const RgbBytes rgb(frame);
  // The output is a separate buffer because a median reads neighbours that an in-place pass would
  // already have overwritten; the input may also be the frame's own memory, which is const here.
  PixelBytes out(rgb.get().size());
  imaging::median_denoise(rgb.get(), frame.width, frame.height, radius, out.data());
  return rgb_result(frame, std::move(out));
}

Frame bilateral_picture(const Frame& frame, float spread, float strength) {
  const RgbBytes rgb(frame);
  PixelBytes out(rgb.get().size());
  imaging::bilateral_denoise(rgb.get(), frame.width, frame.height, spread, strength, out.data());
  return rgb_result(frame, std::move(out));
}

imaging::FlattenMethod flatten_method(std::string_view text) {
  // The rolling ball texts include their brackets and must equal the select's options in full;
  // "rolling ball" alone would end in Divide.
  if (text == "subtract") return imaging::FlattenMethod::Subtract;
  if (text == "rolling ball (bright objects)") return imaging::FlattenMethod::RollingBallBright;
  if (text == "rolling ball (dark objects)") return imaging::FlattenMethod::RollingBallDark;
  return imaging::FlattenMethod::Divide;
}

Frame flatten_picture(const Frame& frame, imaging::FlattenMethod method, float size) {
  const RgbBytes rgb(frame);
  PixelBytes out(rgb.get().size());
  imaging::flatten_lighting(rgb.get(), frame.width, frame.height, method, size, out.data());
  return rgb_result(frame, std::move(out));
}

Frame sharpen_picture(const Frame& frame, float radius, float amount, float threshold) {
  const RgbBytes rgb(frame);
  PixelBytes out(rgb.get().size());
  imaging::unsharp_mask(rgb.get(), frame.width, frame.height, radius, amount, threshold, out.data());
  return rgb_result(frame, std::move(out));
}

Frame equalize_picture(const Frame& frame, bool global, int64_t tiles, float clip) {
  const RgbBytes rgb(frame);
  const imaging::Gray y = imaging::luma(frame);
  // Tiles and clip matter to CLAHE alone; the global branch ignores them, which is why
  // equalize_step() can pass zeros for it.
  const PixelBytes equalised =
      global ? imaging::equalize_global(y.pixels) : imaging::clahe(y.pixels, y.width, y.height, tiles, clip);
  // Only the brightness is equalised; each colour moves with it and keeps its hue.
  PixelBytes out(rgb.get().size());
  // Takes the old colours from rgb and the new brightness from equalised, matched pixel by pixel,
  // so both must come from the same frame.
  imaging::apply_luma(rgb.get(), equalised, out.data());
  return rgb_result(frame, std::move(out));
}

namespace {

void send(NodeContext& ctx, Frame result) { ctx.send("frames", Packet(std::move(result))); }

void denoise_step(NodeContext& ctx, const Frame& frame) {
  // Median is the fallback for a text other than "bilateral". Each branch reads just its own
  // params, so radius has no effect on bilateral, nor spread and strength on median.
  if (ctx.text("method") == "bilateral") {
    const auto spread = static_cast<float>(ctx.number("spread"));
    const auto strength = static_cast<float>(ctx.number("strength"));
    send(ctx, bilateral_picture(frame, spread, strength));
    return;
  }
  send(ctx, median_picture(frame, ctx.integer("radius")));
}

void flatten_step(NodeContext& ctx, const Frame& frame) {
  const imaging::FlattenMethod method = flatten_method(ctx.text("method"));
  send(ctx, flatten_picture(frame, method, static_cast<float>(ctx.number("size"))));
}

void sharpen_step(NodeContext& ctx, const Frame& frame) {
  const auto radius = static_cast<float>(ctx.number("radius"));
  const auto amount = static_cast<float>(ctx.number("amount"));
  const auto threshold = static_cast<float>(ctx.integer("threshold"));
  send(ctx, sharpen_picture(frame, radius, amount, threshold));
}

void equalize_step(NodeContext& ctx, const Frame& frame) {
  if (ctx.text("method") == "global") {
    send(ctx, equalize_picture(frame, true, 0, 0.f));
    return;
  }
  // CLAHE is also the path for an unmatched text. Tiles counts areas along each side, so the
  // default 8 splits the picture into 64.
  const int64_t tiles = ctx.integer("tiles");
  const auto clip = static_cast<float>(ctx.number("clip"));
  send(ctx, equalize_picture(frame, false, tiles, clip));
}

// The lambda keeps its own copy of step, so it can still build nodes after this call has returned.
NodeKind enhance_kind(NodeSpec spec, PictureStep step) {
  return NodeKind::make(std::move(spec), [step](runtime::BuildContext&) { return step_node(step); });
}

}  // namespace

NodeSpec transform_denoise_spec() {
  return transform_spec_base("transform.denoise", "Denoise",
                             "Remove noise while keeping edges: median (specks) or bilateral (grain)")
      .param(ParamSpec::select("method", "Method", "median", {"median", "bilateral"})
                 .help("median: removes salt-and-pepper specks and dust, keeps edges \u00b7 bilateral: smooths grain "
                       "and sensor noise, keeps edges sharp")
                 .hot())
      .param(ParamSpec::integer("radius", "Radius (median, px)", 1, 1, 10)
                 .help("Specks up to about this size disappear")
                 .hot())
      .param(ParamSpec::number("spread", "Spread (bilateral, px)", 3.0, 0.5, 6, 0.5)
                 .help("How far neighbours are averaged")
                 .hot())
      .param(ParamSpec::number("strength", "Strength (bilateral)", 25, 1, 150, 1)
                 .help("Brightness differences around this size are smoothed; larger ones are kept as edges")
                 .hot());
}

NodeSpec transform_flatten_spec() {
  return transform_spec_base("transform.flatten", "Even Lighting",
                             "Remove uneven light, vignetting and shading, keeping the small details")
      .param(ParamSpec::select("method", "Method", "divide",
                               {"divide", "subtract", "rolling ball (bright objects)", "rolling ball (dark objects)"})
                 .help("divide: corrects light that falls off (vignetting, a lamp to one side) \u00b7 subtract: "
                       "removes a brightness gradient \u00b7 rolling ball: what is left after removing the "
                       "background; bright objects end up on black, dark objects on white")
                 .hot())
      .param(ParamSpec::number("size", "Larger than the objects (px)", 50, 3, 2000, 1)
                 .help("The background is what remains when details smaller than this are removed")
                 .hot());
}

NodeSpec transform_sharpen_spec() {
  return transform_spec_base("transform.sharpen", "Sharpen", "Make edges crisper (unsharp mask)")
      .param(ParamSpec::number("radius", "Radius (px)", 1.0, 0.3, 10, 0.1).help("Size of the edges to sharpen").hot())
      .param(ParamSpec::number("amount", "Amount", 1.0, 0, 5, 0.1).help("1 doubles the edge contrast").hot())
      .param(ParamSpec::integer("threshold", "Ignore below", 0, 0, 50)
                 .help("Differences smaller than this many levels are left alone, so noise isn't sharpened")
                 .hot());
}

// A clip of 0 means no limit rather than no added contrast, so the low end of this slider is not
// its mildest setting.
NodeSpec transform_equalize_spec() {
  return transform_spec_base("transform.equalize", "Equalize Contrast",
                             "Stretch brightness so detail shows everywhere: CLAHE (area by area) or the whole "
                             "picture at once")
      .param(ParamSpec::select("method", "Method", "clahe", {"clahe", "global"})
                 .help("clahe: each area of the picture separately, so dark and bright parts both gain detail "
                       "(microscopy, uneven light) \u00b7 global: one curve for the whole picture")
                 .hot())
      .param(ParamSpec::integer("tiles", "Areas across (clahe)", 8, 1, 64)
                 .help("The picture is split into this many areas across and down; more = more local")
                 .hot())
      .param(ParamSpec::number("clip", "Limit (clahe)", 2.0, 0, 40, 0.5)
                 .help("How much contrast may be added; higher shows more detail and more noise; 0 = no limit")
                 .hot());
}

// Each kind must pair a spec with the step that reads its params. Three of the specs have a
// "method" with different options, and a mixed-up pair would still compile.
NodeKind transform_denoise_kind() { return enhance_kind(transform_denoise_spec(), &denoise_step); }
NodeKind transform_flatten_kind() { return enhance_kind(transform_flatten_spec(), &flatten_step); }
NodeKind transform_sharpen_kind() { return enhance_kind(transform_sharpen_spec(), &sharpen_step); }
NodeKind transform_equalize_kind() { return enhance_kind(transform_equalize_spec(), &equalize_step); }

}  // namespace zorq::nodes
