/*
 * Marks the pixels that differ from a learned background, with one model for each source name. A
 * frame is first shrunk to the working size, then compared with its model, which the same call
 * updates. The resulting mask is cleaned of shadows if asked, counted for the status line and
 * scaled back to the frame's size. The background picture, when wanted, is drawn from the model
 * after that update.
 */
#include "nodes/transform/background.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/pool.h"
#include "core/text.h"
#include "geometry/background.h"
#include "imaging/scale_nearest.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// The size at which the model and its mask are kept, as opposed to the size of the frames sent on.
struct WorkSize {
  uint32_t width;
  uint32_t height;
};

// Shrunk to `work_width` keeping the aspect; never enlarged.
WorkSize work_size(int64_t work_width, const Frame& frame) {
  // A 1920 x 1080 frame at work_width 640 gives 640 * 1080 / 1920 = 360 rows. The product is taken
  // in 64 bits so it can't overflow, and a very wide frame whose height would round down to 0
  // keeps one row. A work_width of 0, or one not below the frame's width, leaves the size alone.
  if (work_width > 0 && work_width < int64_t(frame.width)) {
    const uint64_t h = uint64_t(work_width) * frame.height / frame.width;
    return {uint32_t(work_width), uint32_t(std::max<uint64_t>(h, 1))};
  }
  return {frame.width, frame.height};
}

// The heaviest component's colour per pixel; black where the model has none.
PixelBytes background_picture(const geometry::BackgroundModel& model) {
  const size_t n = size_t(model.width) * model.height;
  PixelBytes out(n * 3);
  // Clamped before the cast, because a float outside 0 to 255 has no defined value as uint8_t.
  const auto channel = [](float v) { return uint8_t(std::clamp(std::round(v), 0.0f, 255.0f)); };
  parallel_for(n, 4096, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      // The colour starts at c[1]; c[0] is not part of it. The pointer is read only when the pixel
      // has at least one component.
      const float* c = model.component(i, 0);
      const bool any = model.counts[i] > 0;
      for (size_t k = 0; k < 3; ++k) out[3 * i + k] = any ? channel(c[1 + k]) : uint8_t(0);
    }
  });
  return out;
}

class BackgroundSubtractNode final : public runtime::Node {
 public:
  explicit BackgroundSubtractNode(int64_t work_width) : work_width_(work_width) {}

  void run(NodeContext& ctx) override {
    want_background_ = ctx.outputs.contains("background");
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame) {
    const WorkSize ws = work_size(work_width_, frame);
    const PixelBytes rgb = imaging::scale_frame_rgb_nearest(frame, ws.width, ws.height);
    // Frames from several cameras may arrive mixed on one input, so each source name gets its own
    // model; frames without a source share one.
    const std::string source = frame.source ? std::string(*frame.source) : std::string();
    auto it = models_.find(source);
    if (it == models_.end()) {
      it = models_.emplace(source, geometry::new_background_model(ws.width, ws.height)).first;
    } else if (it->second.width != ws.width || it->second.height != ws.height) {
      // The model is per pixel, so a new working size starts the learning again. At work_width
      // 640, going from 1920 x 1080 to 1280 x 720 keeps 640 x 360 and the model, but going to 640
      // x 480 discards it.
      it->second = geometry::new_background_model(ws.width, ws.height);
    }
    geometry::BackgroundModel& model = it->second;

    const std::string shadows = ctx.text("shadows");
    const int64_t absorb = ctx.integer("absorb");
    const double sensitivity = ctx.number("sensitivity");
    const bool learn = ctx.boolean("learn");
    // Shadows are told apart for both "ignore" and "show as gray"; the two differ only in the loop
    // below. The fields are filled by position, so their order matters.
    const geometry::BackgroundParams params{float(absorb), float(sensitivity), shadows != "count as motion", learn};
    PixelBytes mask = geometry::update_background_model(model, rgb, params);

    size_t moving = 0;
    const bool ignore = shadows == "ignore";
    // Runs after the model update, so ignoring shadows changes the mask but not what was learned.
    // Shadow pixels never count as moving, even when they stay gray.
    for (uint8_t& v : mask) {
      if (ignore && v == geometry::kMaskShadow) v = geometry::kMaskBackground;
      moving += v == geometry::kMaskForeground;
    }
    // 23040 moving pixels in a 640 x 360 mask of 230400 give 10.0%. The lower bound of 1 avoids
    // dividing by zero on an empty mask.
    const double share = double(moving) * 100.0 / double(std::max<size_t>(mask.size(), 1));
    ctx.status_line(model.frames_seen >= geometry::kBackgroundLearningFrames
                        ? fmt::format("{:.1f}% moving", share)
                        : fmt::format("Learning the background\u2026 ({})", count_text(model.frames_seen, "frame", "frames")));

    if (want_background_) {
      const PixelBytes small = background_picture(model);
      PixelBytes full = imaging::scale_rgb_nearest(small, ws.width, ws.height, frame.width, frame.height);
      ctx.send("background",
               Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(full))));
    }
    PixelBytes full = imaging::scale_gray_rgb_nearest(mask, ws.width, ws.height, frame.width, frame.height);
    // Both outputs are derived from the incoming frame, not from the shrunken copy, and the mask
    // goes out last.
    ctx.send("mask", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(full))));
  }

  int64_t work_width_;
  bool want_background_ = false;
  // Keyed by source name. Entries are replaced on a size change but not removed, so each new name
  // adds a model for the life of the block.
  std::map<std::string, geometry::BackgroundModel, std::less<>> models_;
};

}  // namespace

NodeSpec transform_background_subtract_spec() {
  return NodeSpec::make("transform.background_subtract", NodeCategory::Transform, "Background Subtraction",
                        "White where something moves or appears in front of a learned background (fixed camera)")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("mask", PortKind::Frame))
      .output(PortSpec::optional("background", PortKind::Frame))
      .param(ParamSpec::integer("absorb", "Still objects fade in after (frames)", 250, 5, 1000000)
                 .help("Something that stops moving becomes background after about this many frames (250 \u2248 10 s "
                       "at 25 fps); raise it so a person standing still stays detected")
                 .hot())
      .param(ParamSpec::number("sensitivity", "Difference needed (\u03c3)", 4.0, 1.5, 10.0, 0.1)
                 .help("How unusual a pixel must be, in units of its normal flicker; lower finds fainter objects and "
                       "more noise")
                 .hot())
      .param(ParamSpec::select("shadows", "Shadows", "ignore", {"ignore", "show as gray", "count as motion"})
                 .help("A shadow is a darker copy of the background: ignore it, mark it gray (127), or treat it as "
                       "an object")
                 .hot())
      .param(ParamSpec::boolean("learn", "Keep learning", true)
                 .help("Off: the background stays as it is now, so nothing fades in")
                 .hot())
      .param(ParamSpec::integer("work_width", "Work at width (px)", 640, 0, 8192)
                 .help("Pictures are scaled to this width for the model (faster, less noise); the mask comes back at "
                       "full size; 0 = full size"));
}

// Only work_width is fixed at build time; step reads the other settings for each frame, so they
// can change while running.
NodeKind transform_background_subtract_kind() {
  return NodeKind::make(transform_background_subtract_spec(), [](runtime::BuildContext& b) {
    return std::make_unique<BackgroundSubtractNode>(b.view().integer("work_width"));
  });
}

}  // namespace zorq::nodes
