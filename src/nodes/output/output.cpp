/*
 * Turns packets into CSV rows and frames into JPEG previews, and holds the text helpers behind
 * both. The CSV node takes one packet at a time, formats it with the row functions and hands the
 * rows to CsvAppendFile, which buffers them until the node flushes at the end of that packet. The
 * preview node pairs each frame with detections, lets a frame through only when its interval has
 * passed, and emits the drawn picture to the run's sink. Both loop until their main input ends.
 * The descriptor functions at the end tie each spec to a factory that builds its node.
 */
#include "nodes/output/output.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/error.h"
#include "core/util.h"
#include "imaging/preview.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace fs = std::filesystem;
using runtime::NodeContext;

namespace {

// A null text becomes an empty string, so a packet without a source leaves that column empty.
std::string text_of(const SharedText& t) { return t ? *t : std::string(); }

class CsvLogNode final : public runtime::Node {
 public:
  // Opening happens while the block is built, so an Error from a bad path comes up before run() is
  // called.
  explicit CsvLogNode(runtime::BuildContext& b) : file_(opened(b)) {}

  void run(NodeContext& ctx) override {
    const runtime::QueuePtr queue = ctx.input("in");
    while (std::optional<Packet> packet = queue->recv()) {
      const auto in_hand = std::chrono::steady_clock::now();
      // The port accepts packets of other kinds too; they add no row but still count as handled.
      if (const auto* set = std::get_if<SharedDetections>(&*packet)) {
        // Detections are stamped with the wall clock at logging time, read once per set; events
        // bring their own timestamp.
        const uint64_t now = NodeEvent::unix_millis(std::chrono::system_clock::now());
        for (const std::string& row : csv_detection_rows(**set, ctx.node_id, now)) file_.add(row);
      } else if (const auto* event = std::get_if<SharedEvent>(&*packet)) {
        file_.add(csv_event_row(**event));
      }
      // The rows of a packet are in the file before the next packet is taken.
      file_.flush();
      ctx.count_packet(in_hand);
    }
    file_.flush();  // the header of a file that got no rows
  }

 private:
  // A relative path lands beside the project (or in the data folder's projects folder while
  // unsaved): the block names where, so the file can be found.
  static CsvAppendFile opened(runtime::BuildContext& b) {
    const fs::path path = b.path_param("path");
    CsvAppendFile file(path);
    std::error_code ec;
    // Needed only for the log line: if the lookup fails, the path is shown as configured instead
    // of an exception ending the build.
    const fs::path full = fs::absolute(path, ec);
    b.log(runtime::LogLevel::Info, "Appending to " + display_path(ec ? path : full));
    return file;
  }

  CsvAppendFile file_;
};

class PreviewNode final : public runtime::Node {
 public:
  // The floor of 0.1 keeps the division valid for a rate of zero: 5 fps gives 200 ms between
  // pictures, 0 gives 10 s.
  explicit PreviewNode(const runtime::BuildContext& b)
      : interval_(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(1.0 / std::max(0.1, double(b.options().preview_fps))))),
        width_(b.options().preview_width),
        backlog_(std::chrono::milliseconds(200)) {}

  void run(NodeContext& ctx) override {
    const runtime::QueuePtr frames = ctx.input("frames");
    const runtime::QueuePtr detections = ctx.optional_input("detections");
    backlog_.attach(ctx);
    while (std::optional<Frame> frame = runtime::next_frame(*frames)) {
      const auto in_hand = std::chrono::steady_clock::now();
      // Comes before the rate check, so frames that are not shown go through the pairing as well.
      const SharedDetections set = backlog_.take(detections.get(), *frame);
      const runtime::SteadyTime now = ctx.clock().now();
      // The first frame is shown at once. Later gaps count from the last frame shown: with a 200
      // ms interval and a frame every 33 ms, the next picture is the seventh frame after it, at
      // 231 ms.
      if (!last_ || now - *last_ >= interval_) {
        last_ = now;
        show(ctx, *frame, set);
      }
      ctx.count_packet(in_hand);
    }
  }

 private:
  void show(NodeContext& ctx, const Frame& frame, const SharedDetections& set) {
    // The probes read the frame as it came, so 16-bit readings stay exact.
    ctx.set_probe_frame(frame);
    const Frame display = frame.to_display_rgb8();
    // Only a view into the set, which the caller keeps alive during the call; without a set it
    // stays empty and no boxes are passed on.
    std::span<const Detection> boxes;
    if (set) boxes = set->detections;
    const imaging::RgbImage image = imaging::render_preview(display, boxes, width_ > 0, width_);
    std::vector<uint8_t> jpeg = imaging::encode_jpeg(image, 75);
    runtime::emit(ctx.sink, runtime::RuntimeEvent{runtime::RuntimeEvent::Preview{
                                frame.media_pts, ctx.node_id, std::move(jpeg), set ? set->detections.size() : 0,
                                image.width, image.height}});
  }

  std::chrono::nanoseconds interval_;
  uint32_t width_;
  runtime::DetectionBacklog backlog_;
  std::optional<runtime::SteadyTime> last_;
};

}  // namespace

void event_json(const NodeEvent& event, std::string& out) { out += dump_json(event.to_json()); }

std::string expand_time_placeholder(std::string_view path, std::string_view stamp) {
  constexpr std::string_view kPlaceholder = "{time}";
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  // The search resumes behind the placeholder, so inserted text is never scanned again. For
  // "a{time}b" with stamp "12", the match at 1 moves start to 7 and the tail "b" completes "a12b".
  for (size_t at; (at = path.find(kPlaceholder, start)) != std::string_view::npos; start = at + kPlaceholder.size()) {
    out += path.substr(start, at - start);
    out += stamp;
  }
  out += path.substr(start);
  return out;
}

std::vector<std::string> csv_detection_rows(const DetectionSet& set, std::string_view node, uint64_t timestamp_ms) {
  std::vector<std::string> rows;
  rows.reserve(set.detections.size());
  const std::string node_field = csv_field(node);
  const std::string source_field = csv_field(text_of(set.source));
  for (const Detection& d : set.detections) {
    const std::string name = d.label ? *d.label : std::to_string(d.class_id);
    const std::string track = d.track_id ? std::to_string(*d.track_id) : std::string();
    // Must keep the 13 columns of kCsvHeader: the last comma leaves data empty. Class 3 without
    // label or track ends like "detection,3,0.900,10.0,20.0,30.0,40.0,,".
    rows.push_back(fmt::format("{},{},{},{},detection,{},{:.3f},{:.1f},{:.1f},{:.1f},{:.1f},{},\n", timestamp_ms,
                               node_field, source_field, set.seq, csv_field(name), double(d.score), double(d.x1),
                               double(d.y1), double(d.x2), double(d.y2), track));
  }
  return rows;
}

std::string csv_event_row(const NodeEvent& e) {
  // The seven commas after the kind skip the six columns from score to track_id, so the JSON lands
  // under data.
  return fmt::format("{},{},{},{},event,{},,,,,,,{}\n", e.timestamp_ms, csv_field(e.node), csv_field(text_of(e.source)),
                     e.frame, csv_field(e.kind), csv_field(dump_json(e.data)));
}

// ---- CsvAppendFile ----

CsvAppendFile::CsvAppendFile(const fs::path& path) {
  // A bare file name has no parent, and there is no folder to create for it.
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw Error("cannot create " + display_path(parent), Error(ec.message()));
  }
  file_ = AppendFile(path);
  buffer_.reserve(kBufferSize);
  // A file that already has content gets no second header. For an empty one the header stays in
  // memory until the first flush.
  if (file_.size() == 0) {
    buffer_ += kCsvHeader;
    buffer_ += '\n';
  }
}

void CsvAppendFile::add(std::string_view row) {
  // With 8000 bytes waiting, a 300-byte row would make 8300, over 8192, so the 8000 go out first.
  // A single row above the limit is still buffered whole.
  if (!buffer_.empty() && buffer_.size() + row.size() > kBufferSize) flush();
  buffer_ += row;
}

void CsvAppendFile::flush() {
  if (buffer_.empty()) return;
  // Emptied before the write, so if append throws, a later flush does not write the same rows
  // again.
  std::string bytes = std::move(buffer_);
  buffer_.clear();
  file_.append(bytes);
}

// ---- Descriptors ----

NodeSpec out_csv_spec() {
  ParamSpec path = ParamSpec::path("path", "File", "out/log.csv", false).extensions({"csv"});
  path.kind.as<ParamKind::Path>()->save = true;
  return NodeSpec::make("out.csv", NodeCategory::Output, "CSV Log", "Append events and detections to a CSV file")
      .input(PortSpec::required("in", PortKind::Any))
      .param(std::move(path));
}

runtime::NodeKind out_csv_kind() {
  return runtime::NodeKind::make(out_csv_spec(),
                                 [](runtime::BuildContext& b) { return std::make_unique<CsvLogNode>(b); });
}

NodeSpec out_preview_spec() {
  return NodeSpec::make("out.preview", NodeCategory::Output, "Preview", "Live view with detections drawn")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("detections", PortKind::Detections));
}

runtime::NodeKind out_preview_kind() {
  runtime::NodeKind kind = runtime::NodeKind::make(
      out_preview_spec(), [](runtime::BuildContext& b) { return std::make_unique<PreviewNode>(b); });
  // Must match the port name in the spec. show() gives the probes the frame as it arrives and
  // makes its own 8-bit version for drawing.
  kind.raw16_inputs = {"frames"};
  return kind;
}

}  // namespace zorq::nodes
