/*
 * Decides frame by frame what is worth keeping and adds the kept frames to a dataset folder, with
 * the boxes detected on them. The factory opens the dataset and turns the parameters into
 * Settings; the node's loop pairs a frame with its detections, due() checks the mode and the
 * interval, and consider() applies the size limit and the near-duplicate test before it saves. The
 * interval and the near-duplicate test both measure from the last saved picture, so last_save_ and
 * last_signature_ change only after a save. Frames passed over are counted for the status text.
 */
#include "nodes/output/collect_dataset.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/text.h"
#include "datasets/collect.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

namespace fs = std::filesystem;
using runtime::NodeContext;

constexpr auto kDetectionWait = std::chrono::milliseconds(200);
constexpr uint8_t kJpegQuality = 95;

enum class Mode : uint8_t { EverySeconds, OnEvent, Uncertain };

// Rounds to steps of 1/scale: with scale 1000, 0.87654 becomes 877 / 1000 = 0.877.
float round_to(double v, double scale) { return float(std::round(v * scale) / scale); }

// Filled once by the factory. The unsure range stays 0 outside uncertain mode, and the interval is
// held twice: as nanoseconds for comparing and as seconds for the status text.
struct Settings {
  Mode mode = Mode::EverySeconds;
  float unsure_from = 0;
  float unsure_below = 0;
  std::chrono::nanoseconds interval{};
  double interval_seconds = 0;
  float skip_similar = 0;
  int64_t max_images = 0;
  bool png = false;
  bool save_boxes = true;
};

class CollectDatasetNode final : public runtime::Node {
 public:
  CollectDatasetNode(datasets::DatasetTarget target, Settings s) : target_(std::move(target)), s_(s) {}

  void run(NodeContext& ctx) override {
    runtime::QueuePtr detections = ctx.optional_input("detections");
    runtime::QueuePtr trigger = ctx.optional_input("trigger");
    // Both ports are optional in the spec because only one mode needs each of them. Asking again
    // through input() turns a missing connection into an error that names the mode, before any
    // frame is read.
    if (s_.mode == Mode::Uncertain) detections = required(ctx, "detections", "mode is uncertain");
    if (s_.mode == Mode::OnEvent) trigger = required(ctx, "trigger", "mode is on_event");
    const runtime::QueuePtr frames = ctx.input("frames");
    // Must be set before the first status_text(), which subtracts it to tell this run's pictures
    // from those already in the folder.
    start_count_ = target_.count;
    ctx.log_info(status_text());
    collect_dataset_body(ctx, *frames, detections.get(), trigger.get());
    // When the limit was reached, consider() has already logged its closing message, so the totals
    // are not logged again.
    if (!full_) ctx.log_info(status_text());
  }

 private:
  // Wraps the port's own error in `context`, so the message also says which mode made the
  // connection necessary.
  static runtime::QueuePtr required(NodeContext& ctx, std::string_view port, const char* context) {
    try {
      return ctx.input(port);
    } catch (const Error& e) {
      throw Error(context, e);
    }
  }

  // What the dataset holds, and why pictures of this run were passed over: a folder sends its
  // pictures faster than the interval lets them in.
  std::string status_text() const {
    std::string text = fmt::format("{} in {} ({} this run)", count_text(target_.count, "picture", "pictures"),
                                   display_path(target_.folder), target_.count - start_count_);
    if (too_soon_ > 0) {
      text += fmt::format(" \u00b7 {} passed over: ", too_soon_);
      text += s_.mode == Mode::EverySeconds
                  ? fmt::format("one picture every {} s; set Interval to 0 to keep every picture", s_.interval_seconds)
                  : fmt::format("at least {} s between pictures; set Interval to 0 to keep them", s_.interval_seconds);
    }
    if (similar_ > 0)
      text += fmt::format(" \u00b7 {} passed over as near-duplicates; set Skip near-duplicates to 0 to keep them",
                          similar_);
    return text;
  }

  void collect_dataset_body(NodeContext& ctx, FrameQueue& frames, FrameQueue* detections,
                            FrameQueue* trigger) {
    backlog_.attach(ctx);
    while (std::optional<Frame> frame = runtime::next_frame(frames)) {
      // Taken once the frame has arrived, so the wait for the next frame is left out, while the
      // wait for its detections is included.
      const auto in_hand = std::chrono::steady_clock::now();
      const SharedDetections set = backlog_.take(detections, *frame);
      std::optional<std::string> pending;
      if (trigger) {
        // The triggers that came before this frame; taking them waits for nothing.
        while (std::optional<Packet> p = trigger->try_recv()) {
          // Later events overwrite earlier ones, so several triggers before one frame give one
          // picture with the last event's kind as its reason. `pending` starts empty for each
          // frame: a trigger whose frame is then passed over is not carried to the next.
          if (const auto* event = std::get_if<SharedEvent>(&*p)) pending = (*event)->kind;
        }
      }
      if (std::optional<std::string> reason = due(ctx, set, pending)) consider(ctx, *frame, set, *reason);
      ctx.count_packet(in_hand);
    }
  }

  // The reason to save this frame; none when its mode does not ask for it or when it comes
  // before the interval since the last saved one has passed (counted).
  std::optional<std::string> due(const NodeContext& ctx, const SharedDetections& set,
                                 const std::optional<std::string>& pending) {
    std::optional<std::string> reason;
    // Only on_event looks at `pending`; in the other modes a connected trigger queue is emptied
    // but has no effect on the choice.
    switch (s_.mode) {
      case Mode::EverySeconds: reason = "timer"; break;
      case Mode::OnEvent: reason = pending; break;
      case Mode::Uncertain:
        // One detection in the half-open range is enough: with 0.2 and 0.6, a score of 0.2 counts
        // and 0.6 does not. A frame without a detection set gives no reason.
        if (set && std::any_of(set->detections.begin(), set->detections.end(), [&](const Detection& d) {
              return d.score >= s_.unsure_from && d.score < s_.unsure_below;
            }))
          reason = "uncertain";
        break;
    }
    // Tested after the mode, so too_soon_ counts only frames the mode had asked for. Before the
    // first save of a run there is nothing to measure from and the frame passes; a gap of exactly
    // the interval passes too.
    if (reason && last_save_ && ctx.clock().now() - *last_save_ < s_.interval) {
      ++too_soon_;
      return std::nullopt;
    }
    return reason;
  }

  void consider(NodeContext& ctx, const Frame& frame, const SharedDetections& set, const std::string& reason) {
    // The count includes pictures from earlier runs, so a folder that is already full takes
    // nothing more. The node keeps reading frames after that, and full_ makes the message appear
    // once.
    if (s_.max_images != 0 && target_.count >= uint64_t(s_.max_images)) {
      if (!full_) {
        ctx.log_info(fmt::format("Dataset full: {} (Stop at = {}); not saving more",
                                 count_text(target_.count, "picture", "pictures"), s_.max_images));
        full_ = true;
      }
      return;
    }
    // Computed after the limit check, so a full dataset does not cost 49152 pixel reads per frame
    // (3072 cells of 16 samples).
    std::vector<uint8_t> signature = collect_signature(frame);
    // The comparison is with the last saved picture, not the previous frame, so a slow drift adds
    // up until it is large enough to save. The first candidate of a run has nothing to compare
    // with and is kept, whatever the folder already holds.
    if (s_.skip_similar > 0 && !last_signature_.empty()) {
      const double share = double(changed_cells(signature, last_signature_)) / double(last_signature_.size());
      // With 0.01 and 3072 cells, 30 changed cells (0.0098) are a near-duplicate and 31 (0.0101)
      // are not. Returning here leaves last_save_ alone, so the interval does not start again and
      // the very next frame can be considered.
      if (double(s_.skip_similar) > share) {
        ++similar_;
        return;
      }
    }
    const datasets::DatasetEntry entry = datasets::add_dataset_picture(target_, frame, boxes_of(frame, set), ctx.node_id,
                                                                       reason, s_.png, kJpegQuality);
    // Set after the picture is added, so the interval runs from the end of the save, and a save
    // that throws leaves both reference values unchanged.
    last_save_ = ctx.clock().now();
    last_signature_ = std::move(signature);
    Json data = Json::object();
    data["id"] = entry.id;
    data["path"] = display_path(target_.folder / fs::path(entry.record.image));
    data["reason"] = reason;
    (void)ctx.send_event(frame, "collected", std::move(data));
    const runtime::SteadyTime now = ctx.clock().now();
    // At most one status line a second, however fast pictures are saved; the first save reports at
    // once, and run() logs the final totals.
    if (!last_status_ || now - *last_status_ >= std::chrono::seconds(1)) {
      ctx.log_info(status_text());
      last_status_ = now;
    }
  }

  // Detections may refer to a picture of another size, so corners are scaled to the frame on each
  // axis: from a set 640 wide to a frame 1280 wide, x 100.3 becomes 200.6 and is stored as 201. A
  // set without a size is taken to be in frame pixels already.
  std::vector<datasets::LabelBox> boxes_of(const Frame& frame, const SharedDetections& set) const {
    std::vector<datasets::LabelBox> boxes;
    if (!set || !s_.save_boxes) return boxes;
    const bool scale = set->width != 0 && set->height != 0;
    const double sx = scale ? double(frame.width) / set->width : 1.0;
    const double sy = scale ? double(frame.height) / set->height : 1.0;
    for (const Detection& d : set->detections) {
      // In uncertain mode, boxes below the range are dropped as noise, while confident ones at or
      // above unsure_below are kept as suggestions too.
      if (s_.mode == Mode::Uncertain && d.score < s_.unsure_from) continue;
      datasets::LabelBox b;
      // Without a label, the class number written as text stands in, such as "7".
      b.label = d.label ? std::string(*d.label) : std::to_string(d.class_id);
      b.class_id = d.class_id;
      b.score = round_to(d.score, 1000.0);
      b.x1 = float(std::round(d.x1 * sx));
      b.y1 = float(std::round(d.y1 * sy));
      b.x2 = float(std::round(d.x2 * sx));
      b.y2 = float(std::round(d.y2 * sy));
      // A corner that is not a number could never be stored.
      if (!std::isfinite(b.x1) || !std::isfinite(b.y1) || !std::isfinite(b.x2) || !std::isfinite(b.y2)) continue;
      boxes.push_back(std::move(b));
    }
    return boxes;
  }

  datasets::DatasetTarget target_;
  Settings s_;
  runtime::DetectionBacklog backlog_{kDetectionWait};
  uint64_t start_count_ = 0;
  // Empty until this run saves its first picture; due() relies on that to let the first one
  // through.
  std::optional<runtime::SteadyTime> last_save_;
  std::optional<runtime::SteadyTime> last_status_;
  std::vector<uint8_t> last_signature_;
  bool full_ = false;
  uint64_t too_soon_ = 0;  // frames of this run passed over for the interval
  uint64_t similar_ = 0;   // and as near-duplicates of the last saved one
};

std::unique_ptr<runtime::Node> out_dataset_factory(runtime::BuildContext& b) {
  const fs::path folder = b.path_param("folder");
  // Done while the graph is built, so a folder that cannot be opened fails there and not at the
  // first picture.
  datasets::DatasetTarget target = datasets::open_or_create_dataset(folder);
  const auto& view = b.view();
  Settings s;
  const std::string mode = view.text("mode");
  // Any text other than the two named modes means every_seconds.
  s.mode = mode == "on_event" ? Mode::OnEvent : mode == "uncertain" ? Mode::Uncertain : Mode::EverySeconds;
  if (s.mode == Mode::Uncertain) {
    s.unsure_from = float(view.number("unsure_from"));
    s.unsure_below = float(view.number("unsure_below"));
    // Written as a negated "less than" so that a value that is not a number is refused as well as
    // an empty or reversed range.
    if (!(s.unsure_from < s.unsure_below))
      throw Error(fmt::format("`Unsure from` ({}) must be below `Unsure below` ({})", s.unsure_from, s.unsure_below));
  }
  // Limited to 0 seconds up to 365 days before the conversion: 31536000 s is about 3.2e16 ns, well
  // within 64 bits, whereas an unlimited number could overflow the cast.
  const double seconds = std::clamp(view.number("interval"), 0.0, 86400.0 * 365);
  s.interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  s.interval_seconds = seconds;
  s.skip_similar = float(view.number("skip_similar"));
  s.max_images = view.integer("max_images");
  s.png = view.text("format") == "png";
  s.save_boxes = view.boolean("save_boxes");
  return std::make_unique<CollectDatasetNode>(std::move(target), s);
}

}  // namespace

std::vector<uint8_t> collect_signature(const Frame& frame) {
  std::vector<uint8_t> sig(COLLECT_SIGNATURE_SIZE, 0);
  // An empty frame has no pixel to sample, so its cells all stay 0.
  if (frame.width == 0 || frame.height == 0) return sig;
  // The loop below reads three bytes per sample, so formats with fewer are converted first; the
  // others are read as they are.
  const Frame rgb = bytes_per_pixel(frame.format) >= 3 ? frame : frame.to_display_rgb8();
  const size_t bpp = bytes_per_pixel(rgb.format);
  for (uint32_t i = 0; i < 48; ++i) {
    for (uint32_t k = 0; k < 64; ++k) {
      uint32_t sum = 0;
      for (uint32_t b = 0; b < 4; ++b) {
        // Samples sit at 1/8, 3/8, 5/8 and 7/8 of the cell's height. For 480 rows, cell row 0
        // covers rows 0 to 9 and reads rows 1, 3, 6 and 8. The largest numerator factor is 383 of
        // 384, so y stays below the height; x works the same way with 511 of 512. Frames smaller
        // than the grid read some pixels repeatedly.
        const auto y = uint32_t(uint64_t(rgb.height) * (8 * i + 1 + 2 * b) / 384);
        const std::span<const uint8_t> row = rgb.row(y);
        for (uint32_t a = 0; a < 4; ++a) {
          const auto x = uint32_t(uint64_t(rgb.width) * (8 * k + 1 + 2 * a) / 512);
          const uint8_t* p = row.data() + size_t(x) * bpp;
          // The weights add up to 256, so a sample is at most 255 and the mean of 16 fits in a
          // byte.
          sum += (77u * p[0] + 150u * p[1] + 29u * p[2]) / 256u;
        }
      }
      sig[size_t(i) * 64 + k] = uint8_t(sum / 16);
    }
  }
  return sig;
}

// The threshold ignores small brightness noise: 100 against 112 is unchanged, 100 against 113 is
// changed.
size_t changed_cells(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t changed = 0;
  for (size_t i = 0; i < n; ++i) changed += std::abs(int(a[i]) - int(b[i])) >= 13 ? 1 : 0;
  return changed;
}

// The parameter names here must match those the factory reads, and the choices of "mode" and
// "format" must match the texts it compares with.
NodeSpec out_dataset_spec() {
  return NodeSpec::make("out.dataset", NodeCategory::Output, "Collect Dataset",
                        "Save frames into a dataset to label and train on")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("detections", PortKind::Detections))
      .input(PortSpec::optional("trigger", PortKind::Event))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::path("folder", "Dataset folder", "datasets/my-dataset", true)
                 .help("Created if missing; later runs add to it"))
      .param(ParamSpec::select("mode", "Save", "every_seconds", {"every_seconds", "on_event", "uncertain"})
                 .help("uncertain saves frames where the model is unsure \u2014 the ones most worth labelling"))
      .param(ParamSpec::number("interval", "Interval (s)", 2.0, 0.0, 86400.0, 0.5)
                 .help("every_seconds: time between pictures. Other modes: at least this long between pictures"))
      .param(ParamSpec::number("unsure_from", "Unsure from", 0.2, 0.0, 1.0, 0.05)
                 .help("uncertain: lowest score that counts; set Detect's threshold below it"))
      .param(ParamSpec::number("unsure_below", "Unsure below", 0.6, 0.0, 1.0, 0.05)
                 .help("uncertain: scores at or above this are confident"))
      .param(ParamSpec::number("skip_similar", "Skip near-duplicates", 0.01, 0.0, 0.5, 0.005)
                 .help("Skip a frame when less than this share of the picture changed since the last saved one "
                       "(0.01 = 1%; 0 = keep all)"))
      .param(ParamSpec::integer("max_images", "Stop at", 2000, 0, 1000000)
                 .help("Pictures in the dataset, including earlier runs (0 = no limit)"))
      .param(ParamSpec::select("format", "File type", "jpg", {"jpg", "png"}).help("png is lossless and about 10\u00d7 larger"))
      .param(ParamSpec::boolean("save_boxes", "Save model boxes", true).help("Kept as suggestions to correct when labelling"));
}

runtime::NodeKind out_dataset_kind() { return runtime::NodeKind::make(out_dataset_spec(), &out_dataset_factory); }

}  // namespace zorq::nodes
