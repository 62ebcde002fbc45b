/*
 * Runs a per-pixel model on pictures and draws its probabilities as a mask and as an overlay. The
 * node waits for a model, loads it on the chosen device and gives the picture loop a callback that
 * predicts one frame. That loop first works the pictures held during the wait, then the live
 * input, and calls the renderers only for connected outputs. The loop and the renderers do not
 * depend on the model type, so other nodes can supply their own callback.
 */
#include "nodes/ai/segment.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.h"
#include "core/log.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "nodes/ai/trained_model.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// The class with the highest value (first on a tie) among those with values at least
// `floor`; -1 when none. NaN never wins.
inline int likeliest(const infer::ProbabilityMap& map, size_t i, float floor) {
  // Values are stored one whole class after another. In a 4x3 map a plane is 12 values, so pixel 5
  // has its class 0 value at index 5 and its class 1 value at 17.
  const size_t plane = size_t(map.width) * map.height;
  int best = -1;
  float best_v = 0;
  for (size_t k = 0; k < map.classes; ++k) {
    const float v = map.values[k * plane + i];
    // Written as a negated test because any comparison with NaN is false; `v < floor` would let
    // NaN through.
    if (!(v >= floor)) continue;
    // The first accepted value must win whatever its size, since best_v starts at 0 and values may
    // be negative.
    if (best < 0 || v > best_v) {
      best = int(k);
      best_v = v;
    }
  }
  return best;
}

// Builds an Rgb8 picture by calling fill(y, out) once per row, with out at the row's first byte:
// for width 4, row 2 starts at byte 24. Rows may be filled in parallel, so fill must write only
// its own 3 * w bytes and must not change shared state.
template <class Fill>
Frame rgb_rows(const Frame& parent, uint32_t w, uint32_t h, Fill fill) {
  PixelBytes rgb(size_t(w) * h * 3);
  parallel_for(h, rows_per_chunk(w), [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) fill(y, rgb.data() + y * size_t(w) * 3);
  });
  return Frame::derive_packed(parent, w, h, PixelFormat::Rgb8, std::move(rgb));
}

// Any other text means automatic, which covers "auto" and the retired "tensorrt" from saved
// settings.
infer::DeviceChoice segment_device(const std::string& device) {
  if (device == "cpu") return infer::DeviceChoice::cpu();
  if (device == "cuda") return infer::DeviceChoice::cuda();
  return infer::DeviceChoice::automatic();
}

// Loads its model in run, not when built, since the folder to use is known only once the wait for
// a trained model is over.
class SegmentNode final : public runtime::Node {
 public:
  SegmentNode(std::filesystem::path folder, infer::DeviceChoice device, NodeSpec spec)
      : folder_(std::move(folder)), device_(device), spec_(std::move(spec)) {}

  void run(NodeContext& ctx) override {
    auto chosen = wait_for_trained_model(ctx, folder_, spec_);
    if (!chosen) return;
    infer::Segmenter model = infer::load_segmenter(chosen->folder, device_);
    std::string classes;
    for (const std::string& c : model.meta.class_names) classes += (classes.empty() ? "" : ", ") + c;
    ctx.log_info(fmt::format("Running on {} \u00b7 {}", infer::display_name(model.session.provider), classes));
    // Only the automatic choice warns here, with the first recorded reason.
    if (device_.kind == infer::DeviceChoice::Kind::Auto && !model.session.fallbacks.empty())
      logger("zorq_runtime::nodes::segment")->warn("{} fell back: {}", ctx.node_id, model.session.fallbacks.front());

    // The callback borrows the model, which lives on this stack frame until the loop has ended.
    run_probability_frames(ctx, *chosen, [&](const Frame& frame) { return infer::segment_frame(model, frame); });
  }

 private:
  std::filesystem::path folder_;
  infer::DeviceChoice device_;
  NodeSpec spec_;
};

}  // namespace

// The picture has the map's size, which may differ from the frame's; the frame serves only as the
// parent of the result.
Frame render_probability_mask(const Frame& frame, const infer::ProbabilityMap& map) {
  const uint32_t w = map.width, h = map.height;
  // The row code indexes the values unchecked, so a map that is too short has to be refused first.
  if (map.values.size() < map.classes * size_t(w) * h)
    throw Error(fmt::format("a probability map of {}x{} misses values", w, h));
  return rgb_rows(frame, w, h, [&](size_t y, uint8_t* out) {
    for (size_t x = 0; x < w; ++x) {
      const size_t i = y * w + x;
      std::array<uint8_t, 3> px{0, 0, 0};
      if (map.classes == 1) {
        // Clamping comes before scaling, so a value of 1.2 becomes 255 and -0.1 becomes 0.
        const uint8_t g = to_u8(std::clamp(map.values[i], 0.0f, 1.0f) * 255.0f);
        px = {g, g, g};
      } else if (map.classes > 1) {
        const int k = likeliest(map, i, -INFINITY);
        // The winner must also reach one half: 0.3, 0.45 and 0.25 leave the pixel black, while
        // 0.2, 0.7 and 0.1 give class 1's colour. Class 7 takes palette entry 1 again.
        if (k >= 0 && map.values[size_t(k) * w * h + i] >= 0.5f) px = CLASS_PALETTE[size_t(k) % 6];
      }
      std::copy(px.begin(), px.end(), out + 3 * x);
    }
  });
}

Frame render_probability_overlay(const Frame& frame, const infer::ProbabilityMap& map, float threshold,
                                 float opacity) {
  const uint32_t w = frame.width, h = frame.height;
  // Each map value is laid over the picture pixel at the same position, so here the sizes must
  // match exactly, unlike for the mask.
  if (map.width != w || map.height != h || map.values.size() < map.classes * size_t(w) * h)
    throw Error(fmt::format("a {}x{} probability map cannot be drawn over a {}x{} picture", map.width, map.height, w, h));
  const size_t bpp = bytes_per_pixel(frame.format);
  const uint8_t* base = frame.bytes().data();
  return rgb_rows(frame, w, h, [&](size_t y, uint8_t* out) {
    // Rows are found by the stride, as a source row may be longer than its pixels; the output rows
    // are packed.
    const uint8_t* src = base + y * frame.stride;
    for (size_t x = 0; x < w; ++x) {
      const int k = likeliest(map, y * w + x, threshold);
      for (size_t c = 0; c < 3; ++c) {
        const uint8_t s = src[x * bpp + c];
        if (k < 0) {
          out[3 * x + c] = s;
        } else {
          const float pal = CLASS_PALETTE[size_t(k) % 6][c];
          // Moves the channel from the picture toward the palette by the opacity: 100 toward 200
          // at 0.8 gives 180. Opacity 0 keeps the picture and 1 gives the plain class colour.
          out[3 * x + c] = to_u8(float(s) + (pal - float(s)) * opacity);
        }
      }
    }
  });
}

// Threshold and opacity are read for each picture, so a change shows from the next overlay on. The
// mask uses neither.
void send_probability_outputs(NodeContext& ctx, const Frame& frame, const infer::ProbabilityMap& map) {
  if (ctx.outputs.contains("mask")) ctx.send("mask", Packet(render_probability_mask(frame, map)));
  if (ctx.outputs.contains("overlay")) {
    const auto threshold = static_cast<float>(ctx.number("threshold"));
    const auto opacity = static_cast<float>(ctx.number("opacity"));
    ctx.send("overlay", Packet(render_probability_overlay(frame, map, threshold, opacity)));
  }
}

void run_probability_frames(NodeContext& ctx, ChosenModel& chosen,
                            const std::function<infer::ProbabilityMap(const Frame&)>& predict) {
  const bool want_mask = ctx.outputs.contains("mask");
  const bool want_overlay = ctx.outputs.contains("overlay");
  // Shared by held and live packets. The clock starts before the prediction, so the time passed to
  // count_packet covers it. A packet that is not a frame is counted but not sent on.
  const auto handle = [&](const Packet& packet) {
    const auto in_hand = std::chrono::steady_clock::now();
    if (const auto* frame = std::get_if<Frame>(&packet)) {
      if (want_mask || want_overlay) send_probability_outputs(ctx, *frame, predict(*frame));
      ctx.send("frames", packet);
    }
    ctx.count_packet(in_hand);
  };
  // Asked for promises before the held pictures are worked, so that none sent meanwhile is lost.
  runtime::InOrderInput input(ctx, ctx.input("frames"));
  // Held pictures go before the first live one, which keeps them in order of arrival. The list is
  // then emptied so that it does not keep them for the rest of the run.
  for (const Packet& p : chosen.held) handle(p);
  chosen.held.clear();
  while (auto p = input.next()) handle(*p);
}

// Threshold and opacity are hot because they are read per picture; the device is fixed when the
// node is built.
NodeSpec ai_segment_spec() {
  return NodeSpec::make("ai.segment", NodeCategory::Ai, "Segment",
                        "Per-pixel model (boundaries, regions): outputs a probability mask and an overlay")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("model", PortKind::Model))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("mask", PortKind::Frame))
      .output(PortSpec::optional("overlay", PortKind::Frame))
      .param(ParamSpec::path("model", "Model", "models/boundary-segmentation", true)
                 .help("A segmentation model folder, e.g. from the Boundary segmentation recipe (\u2697 Train). Not "
                       "used while a Train Model block is wired to the `model` input"))
      .param(ParamSpec::number("threshold", "Threshold", 0.5, 0.05, 0.95, 0.05)
                 .help("Pixels at least this likely are drawn on the overlay")
                 .hot())
      .param(ParamSpec::select("device", "Device", "auto", {"auto", "cuda", "cpu"})
                 .retired({"tensorrt"})  // saved by earlier versions; runs as auto
                 .help("auto = CUDA if available, else CPU"))
      .param(ParamSpec::number("opacity", "Overlay opacity", 0.8, 0, 1, 0.1).hot())
      .model_param("model", ModelSource::Recipe);
}

runtime::NodeKind ai_segment_kind() {
  return runtime::NodeKind::make(ai_segment_spec(), [](runtime::BuildContext& ctx) -> std::unique_ptr<runtime::Node> {
    return std::make_unique<SegmentNode>(ctx.path_param("model"), segment_device(ctx.view().text("device")),
                                         ctx.view().spec());
  });
}

}  // namespace zorq::nodes
