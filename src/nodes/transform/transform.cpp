/*
 * Turns pictures into masks and cleans them up, and supplies the receive loop that picture blocks
 * share. A block built by step_node() hands its step function to for_each_frame(), which calls it
 * once per received picture; the step reads the current parameters from the context, computes and
 * sends the result on "frames". The blocks here keep nothing from one picture to the next.
 * Thresholding splits by pixel format: 16-bit pictures are compared as scaled readings in
 * threshold_from_params(), others as brightness from 0 to 255.
 */
#include "nodes/transform/transform.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/numeric.h"
#include "core/pool.h"
#include "core/text.h"
#include "imaging/components.h"
#include "imaging/morphology.h"
#include "imaging/planes.h"
#include "imaging/threshold.h"
#include "media/pictures.h"
#include "runtime/node.h"
#include "runtime/params.h"
#include "runtime/stoppable.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

constexpr size_t kChunk = 4096;  // pixels per piece of pool work

void invert_mask(std::vector<uint8_t>& mask) {
  // Flipping the lowest bit inverts a mask only while its values are strictly 0 or 1; a mask of 0
  // and 255 would come out wrong.
  parallel_for(mask.size(), kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) mask[i] ^= 1;
  });
}

// 1 where value > level.
template <class T, class L>
std::vector<uint8_t> above(std::span<const T> values, L level) {
  // The comparison is strict, so a value equal to the level stays 0, and so does NaN. One byte per
  // pixel lets the tasks write neighbouring elements without a lock, which std::vector<bool> would
  // not.
  std::vector<uint8_t> mask(values.size());
  parallel_for(values.size(), kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) mask[i] = values[i] > level ? 1 : 0;
  });
  return mask;
}

// ---- Threshold ----

std::vector<float> readings_of(std::span<const uint16_t> values, const ValueScale& scale) {
  std::vector<float> out(values.size());
  // The sum is done in double and narrowed once at the end. With gain 0.04 and offset -273.15, raw
  // 7500 reads 26.85.
  const double gain = scale.gain;
  const double offset = scale.offset;
  parallel_for(values.size(), kChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = static_cast<float>(double(values[i]) * gain + offset);
  });
  return out;
}

// Smallest and largest value, reduced per chunk and combined in chunk order.
std::pair<float, float> value_range(std::span<const float> values) {
  // Each chunk writes its own slot, so no lock is needed. An empty input gives (+infinity,
  // -infinity), which the caller has to replace before computing with it.
  const size_t chunks = chunk_count(values.size(), kChunk);
  std::vector<std::pair<float, float>> parts(chunks, {std::numeric_limits<float>::infinity(),
                                                      -std::numeric_limits<float>::infinity()});
  parallel_chunks(values.size(), kChunk, [&](size_t k, size_t b, size_t e) {
    float lo = parts[k].first, hi = parts[k].second;
    for (size_t i = b; i < e; ++i) {
      lo = std::min(lo, values[i]);
      hi = std::max(hi, values[i]);
    }
    parts[k] = {lo, hi};
  });
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  for (const auto& [a, b] : parts) {
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  return {lo, hi};
}

// Takes one of three routes: 16-bit readings, a fixed level applied straight to the frame, or a
// mask computed from the luma plane. Each route has to apply `invert` itself, exactly once, since
// there is no common step for it at the end.
void threshold_step(NodeContext& ctx, const Frame& frame) {
  const bool invert = ctx.boolean("invert");
  const std::string method = ctx.text("method");
  const size_t w = frame.width, h = frame.height;
  std::string status;
  Frame out;
  if (frame.format == PixelFormat::Gray16) {
    const std::vector<uint16_t> values = frame.gray16_values().value_or(std::vector<uint16_t>{});
    // A frame without a scale is read as plain 16-bit values, so the levels then apply to the raw
    // codes.
    const ValueScale scale = frame.value_scale.value_or(ValueScale::make(16));
    ThresholdMask r = threshold_from_params(ctx.params, values, scale, w, h);
    if (invert) invert_mask(r.mask);
    out = imaging::mask_to_frame(r.mask, w, h, frame);
    status = std::move(r.status);
  } else if (method != "otsu" && method != "adaptive" && method != "hysteresis") {
    // Works on the pixels as they are: no gray plane, no mask.
    const uint8_t level = round_saturate<uint8_t>(ctx.number("level"));
    // Inversion is passed along here because there is no mask to flip. The level was rounded and
    // held to the byte range first, so 300 acts as 255 and -5 as 0.
    out = imaging::threshold_fixed(frame, level, invert);
  } else {
    const imaging::Gray gray = imaging::luma(frame);
    std::vector<uint8_t> mask;
    if (method == "adaptive") {
      const auto block = saturating_cast<uint32_t>(ctx.integer("block"));
      const double offset = ctx.number("offset");
      mask = imaging::adaptive_threshold(gray, block, offset);
    } else if (method == "otsu") {
      const uint8_t k = imaging::otsu_level_u8(gray.pixels);
      // Pixels at the Otsu level itself count as dark, because above() is strict.
      mask = above(std::span<const uint8_t>(gray.pixels), k);
      status = fmt::format("Otsu level {}", k);
    } else {
      const auto low = static_cast<float>(ctx.number("low"));
      const auto high = static_cast<float>(ctx.number("high"));
      // The hysteresis function is shared with the 16-bit route and takes floats, so the bytes are
      // widened first.
      std::vector<float> values(gray.pixels.size());
      parallel_for(values.size(), kChunk, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) values[i] = float(gray.pixels[i]);
      });
      // Low is capped at high: with low 150 and high 140 both become 140, and the lower limit adds
      // no further pixels.
      mask = imaging::hysteresis_mask(values, w, h, std::min(low, high), high);
    }
    if (invert) invert_mask(mask);
    out = imaging::mask_to_frame(mask, w, h, frame);
  }
  ctx.send("frames", Packet(std::move(out)));
  // Only Otsu fills the status, as its level is chosen per picture; the other methods leave the
  // status line alone.
  if (!status.empty()) ctx.status_line(status);
}

// ---- Morphology and Clean Mask ----

imaging::MorphOp operation_code(std::string_view text) {
  using imaging::MorphOp;
  // The words have to match the options in transform_morphology_spec(). One that is not listed
  // here runs as close, which is also the default there.
  if (text == "erode") return MorphOp::Erode;
  if (text == "dilate") return MorphOp::Dilate;
  if (text == "open") return MorphOp::Open;
  if (text == "gradient") return MorphOp::Gradient;
  if (text == "top_hat") return MorphOp::TopHat;
  if (text == "black_hat") return MorphOp::BlackHat;
  if (text == "thin") return MorphOp::Thin;
  return MorphOp::Close;
}

imaging::KernelShape kernel_code(std::string_view text) {
  if (text == "square") return imaging::KernelShape::Square;
  if (text == "cross") return imaging::KernelShape::Cross;
  return imaging::KernelShape::Ellipse;
}

void morphology_step(NodeContext& ctx, const Frame& frame) {
  const std::string operation = ctx.text("operation");
  const std::string kernel = ctx.text("kernel");
  const auto size = saturating_cast<uint32_t>(ctx.integer("size"));
  const auto iterations = saturating_cast<uint32_t>(ctx.integer("iterations"));
  // The work receives a stop check so that it can end early. An empty result means there is no
  // picture to send, so this one is skipped.
  const auto out = runtime::stoppable(ctx, [&](const StopCheck& stop) {
    return imaging::morphology(frame, operation_code(operation), kernel_code(kernel), size, iterations, stop);
  });
  if (out) ctx.send("frames", Packet(*out));
}

void clean_mask_step(NodeContext& ctx, const Frame& frame) {
  imaging::Mask mask = imaging::frame_to_mask(frame);
  const int64_t holes = ctx.integer("fill_holes");
  const int64_t specks = ctx.integer("remove_specks");
  const int64_t spurs = ctx.integer("prune_spurs");
  // Each pass changes the mask that the next one sees, so the order matters. Take a ring of 16
  // pixels around a hole of 9, with holes filled below 10 and specks removed below 20: filling
  // first makes an object of 25 pixels, which stays, while removing specks first would delete the
  // ring. A limit of 0 skips its pass.
  const size_t filled = holes > 0 ? imaging::fill_holes(mask, size_t(holes)) : 0;
  const size_t removed = specks > 0 ? imaging::remove_specks(mask, size_t(specks)) : 0;
  const size_t pruned = spurs > 0 ? imaging::prune_spurs(mask, size_t(spurs)) : 0;
  // The mask is moved away here, so the counts for the status line have to be taken before.
  ctx.send("frames", Packet(imaging::mask_to_rgba_frame(std::move(mask), frame)));
  ctx.status_line(fmt::format("Last picture: {} removed \u00b7 {} filled \u00b7 {} pruned",
                              count_text(removed, "speck", "specks"), count_text(filled, "hole", "holes"),
                              count_text(pruned, "spur", "spurs")));
}

}  // namespace

NodeSpec transform_spec_base(std::string kind, std::string title, std::string description) {
  return NodeSpec::make(std::move(kind), NodeCategory::Transform, std::move(title), std::move(description))
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame));
}

imaging::Gray picture_gray(const media::Picture8& picture) {
  imaging::Gray g;
  g.width = picture.width;
  g.height = picture.height;
  // Widened before multiplying, so a large picture does not overflow a narrower integer type.
  const size_t n = size_t(picture.width) * picture.height;
  const unsigned channels = media::channel_count(picture.layout);
  const bool colour = picture.layout == media::SampleLayout::Rgb || picture.layout == media::SampleLayout::Rgba;
  g.pixels.resize(n);
  // Samples are read as tightly packed pixels, `channels` bytes apart, without row padding. A
  // layout that is not RGB or RGBA uses its first sample for all three terms; the weights add up
  // to 1, so gray 100 stays 100. RGB (200, 100, 50) sums to 117.65 and becomes 118.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = picture.samples.data() + i * channels;
    const float r = p[0], gr = colour ? p[1] : p[0], b = colour ? p[2] : p[0];
    const float v = 0.2126f * r + 0.7152f * gr + 0.0722f * b;
    g.pixels[i] = static_cast<uint8_t>(std::min(std::round(v), 255.f));
  }
  return g;
}

void for_each_frame(NodeContext& ctx, std::string_view port, const FrameStep& step) {
  runtime::InOrderInput input(ctx, ctx.input(port));
  while (std::optional<Packet> packet = input.next()) {
    // Taken after next() returns, so time spent waiting for a packet is not counted as work.
    const auto in_hand = std::chrono::steady_clock::now();
    // The frame lives inside `packet`, which is gone after this round, so a step must not keep the
    // reference. An exception from the step ends the loop before the packet is counted.
    if (const Frame* frame = std::get_if<Frame>(&*packet)) step(*frame);
    ctx.count_packet(in_hand);
  }
}

ThresholdMask threshold_from_params(const runtime::NodeParams& params, std::span<const uint16_t> values,
                                    const ValueScale& scale, size_t width, size_t height) {
  // The methods below work on scaled readings, so levels and offsets are in the picture's own unit
  // and not in raw codes.
  const std::vector<float> readings = readings_of(values, scale);
  const std::string method = params.text("method");
  ThresholdMask r;
  if (method == "adaptive") {
    const auto block = saturating_cast<uint32_t>(params.integer("block"));
    const double offset = params.number("offset");
    r.mask = imaging::adaptive_threshold_f32(readings, width, height, block, offset);
  } else if (method == "otsu") {
    const auto [lo, hi] = value_range(readings);
    // Otsu needs a histogram, so the readings are spread over 4096 bins from the smallest to the
    // largest. In a range of 20 to 40, a reading of 24 goes to bin 819. FLT_EPSILON keeps a flat
    // picture from dividing by zero, and an empty one gets span 1 and start 0 in place of the
    // infinities.
    const float span = readings.empty() ? 1.0f : std::max(hi - lo, FLT_EPSILON);
    const float smallest = readings.empty() ? 0.0f : lo;
    std::vector<uint16_t> q(readings.size());
    parallel_for(readings.size(), kChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) q[i] = round_saturate<uint16_t>((readings[i] - smallest) / span * 4095.0f);
    });
    const size_t k = imaging::otsu_level(q, 4096);
    // Undoes the binning: bin 819 in the range 20 to 40 gives level 24. The mask is then taken
    // from the readings themselves, not from the coarser bins.
    const float level = smallest + span * static_cast<float>(k) / 4095.0f;
    r.mask = above(std::span<const float>(readings), level);
    // The conditional yields a temporary string, and binding it to a const reference keeps it
    // alive to the end of this block.
    const std::string& unit = scale.unit ? *scale.unit : std::string();
    r.status = "Otsu level " + (unit.empty() ? runtime::format_measure(level) : runtime::format_measure(level, unit));
  } else if (method == "hysteresis") {
    const auto low = static_cast<float>(params.number("low"));
    const auto high = static_cast<float>(params.number("high"));
    r.mask = imaging::hysteresis_mask(readings, width, height, std::min(low, high), high);
  } else {
    // Unlike on 8-bit pictures, the level is neither rounded nor held to 0 to 255, so 36.6 stays a
    // usable level. Any unlisted method ends up here too.
    const auto level = static_cast<float>(params.number("level"));
    r.mask = above(std::span<const float>(readings), level);
  }
  return r;
}

// The levels span -1e9 to 1e9 because the same parameters serve readings in any unit. The method
// words are compared as text in both threshold_step() and threshold_from_params(), so a new one
// needs a branch in each.
NodeSpec transform_threshold_spec() {
  return transform_spec_base("transform.threshold", "Threshold",
                             "Black and white by brightness: a fixed level, Otsu, adaptive or hysteresis")
      .param(ParamSpec::select("method", "Method", "fixed", {"fixed", "otsu", "adaptive", "hysteresis"})
                 .help("fixed: the level below \u00b7 otsu: picks the level per picture from its histogram \u00b7 "
                       "adaptive: compares each pixel with its surroundings (uneven lighting) \u00b7 hysteresis: "
                       "bright above High, plus pixels above Low touching those")
                 .hot())
      .param(ParamSpec::number("level", "Level (fixed)", 128, -1e9, 1e9, 1)
                 .help("0\u2013255 brightness; on 16-bit pictures, in their values (e.g. \u00b0C or mm)")
                 .hot())
      .param(ParamSpec::integer("block", "Window (adaptive, px)", 31, 3, 501)
                 .help("Each pixel is compared with the mean of this square around it; larger than the details "
                       "you want")
                 .hot())
      .param(ParamSpec::number("offset", "Offset (adaptive)", 5, -1e9, 1e9, 1)
                 .help("White where the pixel is above the local mean minus this (in the picture's values on "
                       "16-bit pictures)")
                 .hot())
      .param(ParamSpec::number("low", "Low (hysteresis)", 60, -1e9, 1e9, 1).hot())
      .param(ParamSpec::number("high", "High (hysteresis)", 140, -1e9, 1e9, 1).hot())
      .param(ParamSpec::boolean("invert", "Invert", false).hot());
}

// A word added to these options also needs a line in operation_code() or kernel_code(); without it
// the block would silently run close or the ellipse.
NodeSpec transform_morphology_spec() {
  return transform_spec_base("transform.morphology", "Morphology",
                             "Erode, dilate, open, close\u2026 by a kernel shape; for masks and gray pictures")
      .param(ParamSpec::select("operation", "Operation", "close",
                               {"erode", "dilate", "open", "close", "gradient", "top_hat", "black_hat", "thin"})
                 .help("erode: shrink bright areas \u00b7 dilate: grow them \u00b7 open: remove bright specks \u00b7 "
                       "close: fill small dark gaps and holes \u00b7 gradient: outlines \u00b7 top_hat: small bright "
                       "details \u00b7 black_hat: small dark details \u00b7 thin: bright areas to 1-px lines")
                 .hot())
      .param(ParamSpec::select("kernel", "Kernel", "ellipse", {"ellipse", "square", "cross"})
                 .help("Shape the operation looks through; ellipse is the same in every direction")
                 .hot())
      .param(ParamSpec::integer("size", "Size (px)", 3, 1, 101)
                 .help("Width of the kernel; even sizes round up to odd. Gaps and specks smaller than this are "
                       "affected")
                 .hot())
      .param(ParamSpec::integer("iterations", "Repeat", 1, 1, 20)
                 .help("Apply this many times (open/close: that many erosions and dilations)")
                 .hot());
}

// With these defaults only specks are removed, as the other two limits start at 0.
NodeSpec transform_clean_mask_spec() {
  return transform_spec_base("transform.clean_mask", "Clean Mask",
                             "Remove specks, fill holes and prune spurs on a black/white mask, by size")
      .param(ParamSpec::integer("fill_holes", "Fill holes below (px)", 0, 0, 1000000)
                 .help("Dark areas enclosed by white and smaller than this become white; 0 = off. Keep it below "
                       "the size of the regions you want to keep (e.g. cells)")
                 .hot())
      .param(ParamSpec::integer("remove_specks", "Remove specks below (px)", 20, 0, 1000000)
                 .help("White objects smaller than this (in pixels) are removed; 0 = off")
                 .hot())
      .param(ParamSpec::integer("prune_spurs", "Prune spurs below (px)", 0, 0, 1000000)
                 .help("For 1-px lines (after Morphology \u2192 thin): branches with a free end shorter than this "
                       "are removed; 0 = off")
                 .hot());
}

// Wraps a plain function pointer in a node, which leaves the step no place for state of its own. A
// block that has to remember earlier pictures needs its own Node class.
std::unique_ptr<runtime::Node> step_node(PictureStep step) {
  class StepNode final : public runtime::Node {
   public:
    explicit StepNode(PictureStep step) : step_(step) {}
    void run(NodeContext& ctx) override {
      for_each_frame(ctx, "frames", [&](const Frame& frame) { step_(ctx, frame); });
    }

   private:
    PictureStep step_;
  };
  return std::make_unique<StepNode>(step);
}

NodeKind transform_threshold_kind() {
  NodeKind kind = NodeKind::make(transform_threshold_spec(), [](runtime::BuildContext&) {
    return step_node(&threshold_step);
  });
  // Goes together with the Gray16 branch of threshold_step(), which needs the raw codes and the
  // frame's scale.
  kind.raw16_inputs = {"frames"};
  return kind;
}

NodeKind transform_morphology_kind() {
  return NodeKind::make(transform_morphology_spec(),
                        [](runtime::BuildContext&) { return step_node(&morphology_step); });
}

NodeKind transform_clean_mask_kind() {
  return NodeKind::make(transform_clean_mask_spec(),
                        [](runtime::BuildContext&) { return step_node(&clean_mask_step); });
}

}  // namespace zorq::nodes
