#include "nodes/output/inspection_log.h"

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

#include "core/error.h"
#include "core/json.h"
#include "core/packet.h"
#include "imaging/preview.h"
#include "io/inspection.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kEventWait = 100ms;
constexpr auto kFrameWait = 1s;
constexpr auto kDetectionWait = 200ms;

std::string_view text_of(const SharedText& text) { return text ? std::string_view(*text) : std::string_view(); }

class InspectionLogNode final : public runtime::Node {
 public:
  InspectionLogNode(io::DayLog log, std::string save_mode, bool draw, uint8_t quality)
      : log_(std::move(log)), save_mode_(std::move(save_mode)), draw_(draw), quality_(quality) {}

  void run(runtime::NodeContext& ctx) override {
    const runtime::QueuePtr events = ctx.input("events");
    frames_ = ctx.optional_input("frames");
    detections_ = ctx.optional_input("detections");
    frames_backlog_.attach(ctx);
    detections_backlog_.attach(ctx);
    // A verdict not sent (Pass / Fail sending fails only) still lets its picture go.
    if (ctx.lossless()) events->take_progress();

    // Today's earlier rows (an earlier run of the same day) count in the status line.
    const io::Date today = io::local_date(std::chrono::system_clock::now());
    std::vector<io::InspectionRow> rows;
    try {
      rows = io::read_day_rows(log_.folder(), today);
    } catch (const Error&) {
      rows.clear();  // an unreadable file only costs the earlier counts
    }
    tally_ = io::tally_from_rows(today, rows);
    ctx.log_info(io::inspection_status_text(tally_));

    for (;;) {
      std::optional<Packet> packet;
      if (ctx.lossless()) {
        // The pictures are read as the verdicts ask for them (or let go), so the verdicts are
        // all this waits for.
        packet = events->recv();
        if (!packet) break;
      } else {
        // A live line keeps the pictures coming while the verdicts are quiet: the wait looks
        // again every kEventWait to take them.
        packet = events->recv_timeout(kEventWait);
        if (!packet) {
          if (!events->is_closed()) {
            if (frames_) frames_backlog_.drain(*frames_);
            continue;
          }
          // A last verdict may have come in just before the close.
          packet = events->try_recv();
          if (!packet) break;
        }
      }
      if (const auto* promise = std::get_if<Progress>(&*packet)) {
        release_through(promise->source, promise->seq);
        continue;
      }
      const auto* event = std::get_if<SharedEvent>(&*packet);
      if (!event || ((*event)->kind != "pass" && (*event)->kind != "fail")) continue;
      handle(ctx, **event);
      if (ctx.lossless()) release_through((*event)->source, (*event)->frame);
    }
    log_.close();
  }

 private:
  // The pictures and detections of the source up to `seq` are never asked for again: a finite
  // run lets them go rather than keep every good picture of a batch.
  void release_through(const SharedText& source, uint64_t seq) {
    frames_backlog_.release_through(frames_.get(), source, seq);
    detections_backlog_.release_through(detections_.get(), source, seq);
  }

  // The frame the event was judged on; frames of the source before it are let go.
  std::optional<Frame> find_frame(const SharedText& source, uint64_t seq) {
    return frames_backlog_.find(frames_.get(), source, seq, true);
  }

  // Renders, encodes and writes the picture; the row's image text, or empty after a warning.
  std::string save_picture(runtime::NodeContext& ctx, const Frame& frame, const fs::path& relpath) {
    try {
      const SharedDetections set = detections_backlog_.take(detections_.get(), frame);
      std::span<const Detection> boxes;
      if (draw_ && set) boxes = set->detections;
      const imaging::RgbImage picture = imaging::render_preview(frame, boxes, false, 0);
      const std::vector<uint8_t> jpeg = imaging::encode_jpeg(picture, quality_);
      // The name is made file-name safe and checked to stay inside the folder there.
      return io::save_inspection_picture(log_.folder(), relpath,
                                         std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    } catch (const Bug&) {
      throw;
    } catch (const std::exception& e) {
      ctx.log_warn(error_text(e));
      return {};
    }
  }

  void handle(runtime::NodeContext& ctx, const NodeEvent& event) {
    const auto in_hand = Steady::now();
    // One instant for the row's time, the file's date and the picture's name.
    const auto now = std::chrono::system_clock::now();
    const io::Date date = io::local_date(now);
    const std::string_view source = text_of(event.source);
    const std::string part = io::inspection_part_id(event.data, source, event.frame);
    const bool reject = event.kind == "fail";
    const bool wanted = (save_mode_ == "fail" && reject) || save_mode_ == "all";

    std::string image;
    if (wanted && !frames_) {
      if (!warned_no_frames_) ctx.log_warn("connect the frames input to keep pictures of the parts");
      warned_no_frames_ = true;
    } else if (wanted) {
      if (auto frame = find_frame(event.source, event.frame)) {
        image = save_picture(ctx, *frame, io::inspection_picture_relpath(now, part, event.kind));
      } else {
        ctx.log_warn(fmt::format("no picture found for part {}", part));
      }
    }

    const io::InspectionRow row =
        io::inspection_row_from_event(io::local_time_text(now), event.kind, event.data, source, event.frame, image);
    io::open_day_log(log_, now, row);
    io::tally_add(tally_, date, row);
    ctx.count_packet(in_hand);
    ctx.log_info(io::inspection_status_text(tally_));
  }

  io::DayLog log_;
  std::string save_mode_;
  bool draw_;
  uint8_t quality_;

  runtime::QueuePtr frames_;
  runtime::QueuePtr detections_;
  runtime::Backlog<Frame> frames_backlog_{kFrameWait};
  runtime::DetectionBacklog detections_backlog_{kDetectionWait};
  io::InspectionTally tally_;
  bool warned_no_frames_ = false;
};

std::unique_ptr<runtime::Node> out_inspection_factory(runtime::BuildContext& ctx) {
  const fs::path folder = ctx.path_param("folder");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("cannot create " + display_path(folder), Error(ec.message()));
  const auto& view = ctx.view();
  const auto quality = static_cast<uint8_t>(std::clamp<int64_t>(view.integer("quality"), 50, 100));
  return std::make_unique<InspectionLogNode>(io::DayLog(folder), view.text("save_images"), view.boolean("draw"),
                                             quality);
}

}  // namespace

NodeSpec out_inspection_spec() {
  return NodeSpec::make("out.inspection", NodeCategory::Output, "Inspection Log",
                        "One row per part (Excel-ready, one file per day) and pictures of rejects")
      .input(PortSpec::required("events", PortKind::Event))
      .input(PortSpec::optional("frames", PortKind::Frame))
      .input(PortSpec::optional("detections", PortKind::Detections))
      .param(ParamSpec::path("folder", "Folder", "inspection", true)
                 .help("inspection-<date>.csv and images/<date>/ go here"))
      .param(ParamSpec::select("save_images", "Save pictures", "fail", {"fail", "all", "none"})
                 .help("Needs the frames input: connect the same frames Pass / Fail judged"))
      .param(ParamSpec::boolean("draw", "Draw defects", true).help("Draw the detections input on saved pictures"))
      .param(ParamSpec::integer("quality", "JPEG quality", 90, 50, 100));
}

runtime::NodeKind out_inspection_kind() {
  return runtime::NodeKind::make(out_inspection_spec(), &out_inspection_factory);
}

}  // namespace zorq::nodes
