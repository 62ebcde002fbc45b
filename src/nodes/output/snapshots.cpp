/*
 * Saves single frames as JPEG files, either when an interval has passed or when trigger events
 * have arrived since the frame before. The loop is driven by frames: each one is paired with its
 * detections, and then the timer or the trigger queue gives a reason to save it or none. Saving
 * renders, encodes and writes on the node's own thread, so the next frame is taken only after the
 * file is written. An event with the path and the reason follows each written file.
 */
#include "nodes/output/snapshots.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/util.h"
#include "imaging/preview.h"
#include "io/inspection.h"
#include "media/picture_writer.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

namespace fs = std::filesystem;
using runtime::NodeContext;

constexpr auto kDetectionWait = std::chrono::milliseconds(200);

class SnapshotNode final : public runtime::Node {
 public:
  SnapshotNode(fs::path folder, bool on_event, std::chrono::nanoseconds interval, bool draw, uint8_t quality)
      : folder_(std::move(folder)), on_event_(on_event), interval_(interval), draw_(draw), quality_(quality) {}

  void run(NodeContext& ctx) override {
    runtime::QueuePtr trigger;
    // The trigger port is optional in the spec because the timer does without it; this mode needs
    // it, so the error for a missing one is given the mode as its context.
    if (on_event_) {
      try {
        trigger = ctx.input("trigger");
      } catch (const Error& e) {
        throw Error("mode is on_event", e);
      }
    } else if (runtime::QueuePtr unused = ctx.optional_input("trigger")) {
      // The timer never reads these: refuse them so their sender is never held up.
      unused->close();
    }
    const runtime::QueuePtr frames = ctx.input("frames");
    const runtime::QueuePtr detections = ctx.optional_input("detections");
    backlog_.attach(ctx);
    while (std::optional<Frame> frame = runtime::next_frame(*frames)) {
      const auto in_hand = std::chrono::steady_clock::now();
      const SharedDetections set = backlog_.take(detections.get(), *frame);
      std::optional<std::string> reason;
      if (on_event_) {
        // The triggers that came before this frame; taking them waits for nothing.
        while (std::optional<Packet> p = trigger->try_recv()) {
          // The queue is emptied for each frame and only the last event's kind is kept. Three
          // triggers between two frames therefore make one snapshot, named after the third, and a
          // trigger that comes after the last frame makes none.
          if (const auto* event = std::get_if<SharedEvent>(&*p)) reason = (*event)->kind;
        }
      } else {
        const runtime::SteadyTime now = ctx.clock().now();
        // The first frame is saved at once because there is no earlier save. With a 5 s interval
        // and a frame every 2 s, saves fall at 0, 6 and 12 s: the first frame at or past the
        // interval counts, and the next interval starts there.
        if (!last_save_ || now - *last_save_ >= interval_) reason = "timer";
      }
      if (reason) save(ctx, *frame, set, *reason);
      ctx.count_packet(in_hand);
    }
  }

 private:
  void save(NodeContext& ctx, const Frame& frame, const SharedDetections& set, const std::string& reason) {
    // Noted before the picture is encoded and written, so the time that takes does not lengthen
    // the interval.
    last_save_ = ctx.clock().now();
    std::span<const Detection> boxes;
    if (draw_ && set) boxes = set->detections;
    const imaging::RgbImage picture = imaging::render_preview(frame, boxes, false, 0);
    const std::vector<uint8_t> jpeg = imaging::encode_jpeg(picture, quality_);
    // A view into the frame's own text, empty when the frame has no source, which drops that part
    // from the name.
    const std::string_view source = frame.source ? std::string_view(*frame.source) : std::string_view();
    const fs::path path = folder_ / snapshot_file_name(ctx.node_id, source,
                                                       utc_file_stamp(std::chrono::system_clock::now()), frame.seq,
                                                       reason);
    media::write_picture_bytes(path, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    // Built only after the write has returned, so a write that throws sends no event for a file
    // that is not there.
    Json data = Json::object();
    data["path"] = path.string();
    data["reason"] = reason;
    ctx.send_event(frame, "snapshot", std::move(data));
  }

  fs::path folder_;
  bool on_event_;
  std::chrono::nanoseconds interval_;
  bool draw_;
  uint8_t quality_;
  runtime::DetectionBacklog backlog_{kDetectionWait};
  std::optional<runtime::SteadyTime> last_save_;
};

std::unique_ptr<runtime::Node> out_snapshot_factory(runtime::BuildContext& b) {
  const fs::path folder = b.path_param("folder");
  // The folder is made while the graph is built, so a path that cannot be created fails there and
  // not at the first snapshot. A folder that already exists is no error.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("cannot create " + display_path(folder), Error(ec.message()));
  const auto& view = b.view();
  // The upper bound of 365 days is about 3.2e16 ns, which fits a 64-bit count. An interval of 0
  // saves every frame.
  const double seconds = std::clamp(view.number("interval"), 0.0, 86400.0 * 365);
  const auto interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  // Clamped before the cast, since a larger number would wrap in eight bits.
  const auto quality = static_cast<uint8_t>(std::clamp<int64_t>(view.integer("quality"), 50, 100));
  return std::make_unique<SnapshotNode>(folder, view.text("mode") == "on_event", interval, view.boolean("draw"),
                                        quality);
}

}  // namespace

// Node "snap1", source "line a", sequence number 42 and reason "timer" give
// "snap1_line_a_{stamp}_000042_timer.jpg". The stamp goes in unchanged, so callers must pass one
// that is fit for a file name.
std::string snapshot_file_name(std::string_view node_id, std::string_view source, std::string_view stamp,
                               uint64_t seq, std::string_view reason) {
  std::string name = io::safe_part_name(node_id);
  if (!source.empty()) name += "_" + io::safe_part_name(source);
  return fmt::format("{}_{}_{:06}_{}.jpg", name, stamp, seq, io::safe_part_name(reason));
}

NodeSpec out_snapshot_spec() {
  return NodeSpec::make("out.snapshot", NodeCategory::Output, "Save Snapshots",
                        "Save JPEGs on a timer or when an event arrives")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("detections", PortKind::Detections))
      .input(PortSpec::optional("trigger", PortKind::Event))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::path("folder", "Folder", "out/snapshots", true))
      .param(ParamSpec::select("mode", "Save", "every_seconds", {"every_seconds", "on_event"})
                 .help("on_event saves the frame after each trigger event"))
      .param(ParamSpec::number("interval", "Interval (s)", 5.0, 0.1, 86400.0, 0.5))
      .param(ParamSpec::boolean("draw", "Draw detections", true))
      .param(ParamSpec::integer("quality", "JPEG quality", 90, 50, 100));
}

runtime::NodeKind out_snapshot_kind() { return runtime::NodeKind::make(out_snapshot_spec(), &out_snapshot_factory); }

}  // namespace zorq::nodes
