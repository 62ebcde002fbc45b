/*
 * Compares or blends a picture with the recent ones of the same source, to show motion or to
 * combine frames over time. Both nodes own a FrameHistory and use it in the same way: fitting()
 * finds the source's queue and clears out other sizes, then keep() appends the frame and trims the
 * queue. The order differs: the difference node looks at the oldest frame before it appends, while
 * the temporal node appends first so that the current frame takes part. Both mention the memory
 * held once it grows large.
 */
#include "nodes/transform/motion.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/numeric.h"
#include "core/pool.h"
#include "geometry/motion_stack.h"
#include "imaging/planes.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// From this size on the status line says how much the kept pictures take.
constexpr size_t kLargeHistory = size_t(256) << 20;

// The recent frames of every source, packed RGB at full size, oldest first.
class FrameHistory {
 public:
  // The size is stored beside the bytes because their number alone can't tell 640 x 480 from 480 x
  // 640.
  struct Stored {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelBytes rgb;
  };

  // The queue of the frame's source, without kept frames of another size.
  std::deque<Stored>& fitting(const Frame& frame) {
    // Frames without a source share the queue under the empty name. The returned reference stays
    // valid when other sources are added, since a std::map doesn't move its elements.
    auto& q = queues_[frame.source ? *frame.source : std::string()];
    // A change of resolution therefore starts the history afresh, and the callers can combine
    // buffers byte by byte knowing they are equally long.
    std::erase_if(q, [&](const Stored& s) { return s.width != frame.width || s.height != frame.height; });
    return q;
  }

  // Appends, then drops the oldest beyond `limit`.
  static void keep(std::deque<Stored>& q, const Frame& frame, PixelBytes rgb, size_t limit) {
    // The new frame counts towards the limit: a limit of 0 drops it again at once. After the limit
    // is lowered, several old frames can go in one call.
    q.push_back({frame.width, frame.height, std::move(rgb)});
    while (q.size() > limit) q.pop_front();
  }

  // Adds up the pixel bytes over all sources, not just the current one. A 1920 x 1080 picture
  // takes 6,220,800 bytes, so 44 of them pass kLargeHistory.
  size_t bytes() const {
    size_t n = 0;
    for (const auto& [name, q] : queues_)
      for (const Stored& s : q) n += s.rgb.size();
    return n;
  }

  // " · history holds {}" once the kept pictures are large, else "".
  std::string note() const {
    const size_t n = bytes();
    if (n < kLargeHistory) return {};
    const double mb = double(n) / double(1 << 20);
    // The text carries no separator; a caller that joins it to other text adds its own. 1536 MB
    // reads as "1.5 GB".
    return mb >= 1024 ? fmt::format("history holds {:.1f} GB", mb / 1024) : fmt::format("history holds {:.0f} MB", mb);
  }

 private:
  // One queue per source name, so pictures from different sources never mix.
  std::map<std::string, std::deque<Stored>, std::less<>> queues_;
};

// Negative values become 0 before the change to an unsigned type.
size_t limit_of(int64_t value) { return saturating_cast<size_t>(std::max<int64_t>(value, 0)); }

// Marks what changed against an earlier frame of the same source. The queue holds at most "gap"
// frames, so its front is the frame to compare with.
class FrameDifferenceNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame) {
    const size_t gap = limit_of(ctx.integer("gap"));
    PixelBytes rgb = imaging::frame_rgb_bytes(frame);
    auto& queue = history_.fitting(frame);
    const size_t pixels = size_t(frame.width) * frame.height;
    // Must run before keep(), which moves rgb away and may drop the front. With gap = 3 the queue
    // holds frames 2, 3 and 4 when frame 5 arrives, so 5 is compared with 2. Until the queue is
    // full the front is the oldest frame there is, and with an empty queue nothing counts as
    // changed.
    PixelBytes diff = queue.empty() ? PixelBytes(pixels, 0) : geometry::max_channel_difference(rgb, queue.front().rgb);
    FrameHistory::keep(queue, frame, std::move(rgb), gap);

    const uint8_t level = saturating_cast<uint8_t>(ctx.integer("level"));
    const std::string note = history_.note();
    // Leaves before the threshold below, which overwrites diff with 0 and 1.
    if (ctx.text("output") == "difference") {
      if (!note.empty()) ctx.status_line(note);
      ctx.send("frames", Packet(imaging::gray_to_frame(diff, frame.width, frame.height, frame)));
      return;
    }
    // One counter per chunk, so the threads share no total and need no lock. The chunk size must
    // be the same in both calls: 2,073,600 pixels in chunks of 16,384 make 127 counters.
    std::vector<size_t> counts(chunk_count(pixels, 1 << 14));
    parallel_chunks(pixels, 1 << 14, [&](size_t k, size_t b, size_t e) {
      size_t n = 0;
      for (size_t i = b; i < e; ++i) {
        // Turns the difference into the mask in place; at level 25 a difference of 25 counts as
        // changed and 24 doesn't.
        diff[i] = diff[i] >= level ? 1 : 0;
        n += diff[i];
      }
      counts[k] = n;
    });
    size_t white = 0;
    for (size_t n : counts) white += n;
    const double share = double(white) * 100.0 / double(std::max<size_t>(pixels, 1));
    ctx.status_line(note.empty() ? fmt::format("{:.1f}% changed", share)
                                 : fmt::format("{:.1f}% changed \u00b7 {}", share, note));
    ctx.send("frames", Packet(imaging::mask_to_frame(diff, frame.width, frame.height, frame)));
  }

  FrameHistory history_;
};

// Any other text, "average" included, averages.
geometry::StackMode stack_mode(const std::string& text) {
  if (text == "median") return geometry::StackMode::Median;
  if (text == "brightest") return geometry::StackMode::Brightest;
  if (text == "darkest") return geometry::StackMode::Darkest;
  return geometry::StackMode::Average;
}

// Blends the current frame with the kept ones of its source. Until the queue has filled up it
// works with what is there, so the first picture is combined alone.
class TemporalNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame) {
    // The current frame always takes part, whatever the limit says.
    const size_t limit = std::max<size_t>(limit_of(ctx.integer("frames")), 1);
    const geometry::StackMode mode = stack_mode(ctx.text("mode"));
    auto& queue = history_.fitting(frame);
    FrameHistory::keep(queue, frame, imaging::frame_rgb_bytes(frame), limit);
    std::vector<std::span<const uint8_t>> stack;
    stack.reserve(queue.size());
    // The spans point into the queue's own buffers, which saves a copy but means the queue mustn't
    // change until combine_frame_stack has returned.
    for (const auto& s : queue) stack.emplace_back(s.rgb);
    PixelBytes out = geometry::combine_frame_stack(stack, mode);
    const std::string note = history_.note();
    ctx.send("frames", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(out))));
    if (!note.empty()) ctx.status_line(note);
  }

  FrameHistory history_;
};

}  // namespace

// The lowest level of 1 keeps unchanged pixels, whose difference is 0, out of the mask. The
// largest gap of 100 holds about 593 MB for each 1920 x 1080 source.
NodeSpec transform_frame_difference_spec() {
  return transform_spec_base("transform.frame_difference", "Frame Difference",
                             "What changed since a few frames ago: a quick motion detector")
      .param(ParamSpec::integer("gap", "Compare with (frames back)", 1, 1, 100)
                 .help("1: the previous frame (fast motion) \u00b7 more: slow motion shows better")
                 .hot())
      .param(ParamSpec::integer("level", "Change of at least", 25, 1, 255)
                 .help("Brightness change (0\u2013255) for a pixel to count as moved")
                 .hot())
      .param(ParamSpec::select("output", "Output", "mask", {"mask", "difference"})
                 .help("mask: white where it changed \u00b7 difference: how much, as gray")
                 .hot());
}

// The minimum is 2 because a single frame leaves nothing to combine. 60 frames of 1920 x 1080 take
// about 356 MB per source, enough to bring up the memory note.
NodeSpec transform_temporal_spec() {
  return transform_spec_base("transform.temporal", "Temporal Filter",
                             "Combine the last frames: average (less noise), median (removes passers-by), brightest "
                             "or darkest")
      .param(ParamSpec::select("mode", "Mode", "average", {"average", "median", "brightest", "darkest"})
                 .help("average: less noise in a still scene \u00b7 median: an empty scene, without people or cars "
                       "passing through \u00b7 brightest: light trails and sparks \u00b7 darkest: dark things passing")
                 .hot())
      .param(ParamSpec::integer("frames", "Over the last (frames)", 15, 2, 60)
                 .help("More is smoother and slower to follow changes")
                 .hot());
}

// Builds a node object instead of using step_node, because the history has to last from frame to
// frame. Each block gets its own, so two blocks on one source keep separate copies.
NodeKind transform_frame_difference_kind() {
  return NodeKind::make(transform_frame_difference_spec(),
                        [](runtime::BuildContext&) { return std::make_unique<FrameDifferenceNode>(); });
}

NodeKind transform_temporal_kind() {
  return NodeKind::make(transform_temporal_spec(),
                        [](runtime::BuildContext&) { return std::make_unique<TemporalNode>(); });
}

}  // namespace zorq::nodes
