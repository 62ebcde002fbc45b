/*
 * Writes incoming frames to one video file, from first to last or only those inside a clip window.
 * The node's thread pairs each frame with its detections, works out its time, and turns frames
 * inside the window into RGB buffers of one fixed size. An output lane then encodes them on its
 * own thread through jobs that share one Recording. The lane starts with the first frame inside
 * the window and the recorder with the first buffer pushed, so a run without such a frame opens no
 * file. When the input ends, a last job closes the file.
 */
#include "nodes/output/record_video.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/util.h"
#include "imaging/preview.h"
#include "imaging/resize_bilinear.h"
#include "media/env.h"
#include "media/recorder.h"
#include "nodes/output/output.h"
#include "nodes/output/output_lane.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

namespace fs = std::filesystem;
using runtime::NodeContext;

constexpr auto kDetectionWait = std::chrono::milliseconds(200);

struct RecordSettings {
  fs::path path;
  uint32_t fps = 15;
  bool cpu = true;
  bool draw = true;
  double start = 0.0;
  std::optional<double> end;  // clip end, when a length is set
  // Set when a start or a length was given; it only decides which messages appear, while the
  // window test uses start and end alone.
  bool clip = false;
};

// The file and its encoder, used on the block's lane only: opening the file or writing it may
// stall, and the lane then outlives the block.
struct Recording {
  RecordSettings settings;
  // Keeps the run's shared state alive for the lane, because the recorder is given a pointer to
  // its stop flag.
  std::shared_ptr<runtime::RunShared> run;
  std::optional<media::Recorder> recorder;
  // Set on the lane and read on the node's thread, hence atomic. It stays false when no recorder
  // was started or when closing the file threw.
  std::atomic<bool> saved = false;

  // False when the stop came first: the frame is not in the file.
  bool push(uint32_t w, uint32_t h, std::vector<uint8_t> rgb) {
    try {
      // The first buffer's size opens the file and later sizes are ignored here, so the caller
      // must pass the same w and h each time.
      if (!recorder) {
        media::RecorderOptions options;
        options.stop = &run->stop;
        recorder.emplace(media::start_recorder(settings.path, w, h, settings.fps, settings.cpu, options));
      }
      media::push_recorder_frame(*recorder, std::move(rgb));
    } catch (const Error&) {
      if (!run->stop.load()) throw;  // a push given up for the stop is no failure
      return false;
    }
    return true;
  }
  bool finish() {
    if (!recorder) return true;
    media::finish_recorder(std::move(*recorder));
    // Emptied so that a second call returns at once instead of closing a moved-from recorder.
    recorder.reset();
    saved = true;
    return true;
  }
};

class RecordNode final : public runtime::Node {
 public:
  explicit RecordNode(RecordSettings s) : s_(std::move(s)), time_(double(s_.fps)) {}

  void run(NodeContext& ctx) override {
    const runtime::QueuePtr frames = ctx.input("frames");
    const runtime::QueuePtr detections = ctx.optional_input("detections");
    auto recording = std::make_shared<Recording>();
    recording->settings = s_;
    recording->run = ctx.shared;
    backlog_.attach(ctx);
    while (std::optional<Frame> frame = runtime::next_frame(*frames)) {
      const auto in_hand = std::chrono::steady_clock::now();
      // Taken for frames outside the clip too, so detections are matched frame by frame from the
      // start of the run.
      const SharedDetections set = backlog_.take(detections.get(), *frame);
      // Must see each frame, recorded or not: without media positions the time is a frame count,
      // and a count that skipped the early frames would never reach the start.
      const double t = time_.next(*frame);
      // The window includes its start and excludes its end. From 2 s with length 3 s at 15 fps and
      // no media positions, frames 30 to 74 counted from 0 are kept, 45 in all. Frames after the
      // end are still read and dropped, and the file is closed only when the input ends.
      if (t < s_.start || (s_.end && t >= *s_.end)) {
        if (s_.clip && t < s_.start && !lane_)
          ctx.status_line(fmt::format("waiting for {:.1f} s ({:.1f} s now)", s_.start, t));
      } else {
        record(ctx, recording, *frame, set, t);
      }
      ctx.count_packet(in_hand);
    }
    // No lane means no frame fell inside the window, so there is no file to close.
    if (!lane_) {
      if (s_.clip) ctx.log_warn(fmt::format("the video ended before {:.1f} s; nothing was recorded", s_.start));
      return;
    }
    lane_->finish(ctx, [recording](OutputLane::Worker&) { return recording->finish(); });
    lane_.reset();
    if (s_.clip && recording->saved) ctx.log_info("clip saved: " + display_path(s_.path));
  }

 private:
  // Hands the frame, at the recording's size, to the lane: a live run never waits for the
  // encoder, a finite one while the lane is full.
  void record(NodeContext& ctx, const std::shared_ptr<Recording>& recording, const Frame& frame,
              const SharedDetections& set, double t) {
    if (!lane_) {
      if (s_.clip) ctx.log_info(fmt::format("recording from {:.1f} s", t));
      // The recorder's first start waits for the registry the program began building at start.
      if (media::gstreamer_starting()) ctx.log_info("preparing the video plugins\u2026");
      // The first recorded frame fixes the picture size for the whole file; later frames of
      // another size are scaled to it.
      w_ = frame.width;
      h_ = frame.height;
      // Room for a few seconds of small pictures, fewer large ones.
      const size_t bytes = std::max<size_t>(size_t(w_) * h_ * 3, 1);
      // The queue is bounded by memory, then clamped. A 1920x1080 picture takes 6,220,800 bytes,
      // so 21 fit in 128 MiB; 640x480 would allow 145 and is cut to 64, and 7680x4320 would allow
      // 1 and is raised to 4.
      lane_.emplace(ctx, OutputLane::Options{.thread = fmt::format("record:{}", ctx.node_id),
                                             .subject = "recording " + display_path(s_.path),
                                             .item = "frame",
                                             .items = "frames",
                                             .capacity = std::clamp<size_t>(kQueuedBytes / bytes, 4, 64),
                                             // closing the file may take the recorder's whole limit
                                             .end_grace = std::chrono::seconds(11)});
    }
    std::optional<Frame> scaled;
    if (frame.width != w_ || frame.height != h_) scaled = imaging::resize_bilinear(frame, w_, h_);
    std::span<const Detection> boxes;
    // A set of another width has its boxes on another scale, so it is not drawn. If the recording
    // is 1280 wide, a set of width 640 leaves the picture bare.
    if (s_.draw && set && set->width == w_) boxes = set->detections;
    const Frame& shown = scaled ? *scaled : frame;
    auto rgb = std::make_shared<std::vector<uint8_t>>();
    if (boxes.empty() && shown.format == PixelFormat::Rgb8) {
      // Nothing to draw: the rows go straight into the recorder's buffer, written once.
      rgb->reserve(size_t(w_) * h_ * 3);
      for (uint32_t y = 0; y < h_; ++y) {
        const auto row = shown.row(y);
        rgb->insert(rgb->end(), row.begin(), row.begin() + ptrdiff_t(shown.row_bytes()));
      }
    } else {
      *rgb = std::move(imaging::render_preview(shown, boxes, false, 0).pixels);
    }
    // The job holds copies of the pointers and the size, not this node, since it may run after the
    // node is gone.
    lane_->offer(ctx, [recording, rgb, w = w_, h = h_](OutputLane::Worker&) {
      return recording->push(w, h, std::move(*rgb));
    });
  }

  static constexpr size_t kQueuedBytes = size_t(128) << 20;

  RecordSettings s_;
  VideoTime time_;
  runtime::DetectionBacklog backlog_{kDetectionWait};
  uint32_t w_ = 0, h_ = 0;
  std::optional<OutputLane> lane_;
};

std::unique_ptr<runtime::Node> out_record_factory(runtime::BuildContext& b) {
  const auto& view = b.view();
  RecordSettings s;
  s.path = expand_time_placeholder(b.path_param("path").string(), utc_file_stamp(std::chrono::system_clock::now()));
  // The clamp comes before the cast, so a negative number cannot wrap to a huge unsigned rate.
  s.fps = uint32_t(std::clamp<int64_t>(view.integer("fps"), 1, 1000));
  s.cpu = view.text("encoder") == "cpu";
  s.draw = view.boolean("draw");
  s.start = view.number("start");
  const double length = view.number("length");
  // A length of 0 leaves the end unset, which records to the end of the input. Start 10 with
  // length 5 ends at 15.
  if (length > 0) s.end = s.start + length;
  s.clip = s.start > 0 || length > 0;
  return std::make_unique<RecordNode>(std::move(s));
}

}  // namespace

// With media positions in nanoseconds, a first one of 5,000,000,000 makes 6,500,000,000 come out
// as 1.5 s. A position at or before the first gives 0, because the unsigned subtraction would
// wrap.
double VideoTime::next(const Frame& frame) {
  double t = 0.0;
  if (frame.media_pts) {
    if (!first_pts_) first_pts_ = *frame.media_pts;
    t = *frame.media_pts > *first_pts_ ? double(*frame.media_pts - *first_pts_) / 1e9 : 0.0;
  } else {
    t = double(seen_) / fps_;
  }
  // Counts frames with a media position too, so a later frame without one is placed by its index
  // among all frames: at 15 fps the fourth is at 0.2 s.
  ++seen_;
  return t;
}

// The parameter names are the keys out_record_factory reads, so both must change together.
NodeSpec out_record_spec() {
  ParamSpec path = ParamSpec::path("path", "File", "out/recording-{time}.mp4", false).extensions({"mp4"});
  path.kind.as<ParamKind::Path>()->save = true;
  return NodeSpec::make("out.record", NodeCategory::Output, "Record Video", "Write frames to an MP4 file (H.264)")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("detections", PortKind::Detections))
      .param(std::move(path.help("{time} becomes the start time (UTC)")))
      .param(ParamSpec::integer("fps", "Frame rate", 15, 1, 120).help("Should match the rate frames arrive at"))
      .param(ParamSpec::select("encoder", "Encoder", kDefaultRecordEncoder, {"gpu", "cpu"})
                 .help("gpu = NVENC, cpu = OpenH264"))
      .param(ParamSpec::boolean("draw", "Draw detections", true))
      .param(ParamSpec::number("start", "From (s)", 0.0, 0.0, 86400.0, 0.5)
                 .help("Record a clip: start this far into the video (or the run)"))
      .param(ParamSpec::number("length", "Length (s)", 0.0, 0.0, 86400.0, 0.5)
                 .help("How long the clip is; 0 = to the end"));
}

runtime::NodeKind out_record_kind() { return runtime::NodeKind::make(out_record_spec(), &out_record_factory); }

}  // namespace zorq::nodes
