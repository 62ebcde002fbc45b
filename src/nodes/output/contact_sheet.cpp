/*
 * Picks one frame per time step of a video, shrinks it, writes its time on it and gathers the
 * results into grid pictures saved as PNG. run() follows video time to find the frames that are
 * due, take() prepares a picture and decides when the sheet is written, and render() lays out,
 * saves and sends the pictures held so far. index_ names the current sheet's file, so it moves on
 * only after a full sheet has been rendered and its pictures cleared. An unfinished sheet is
 * rewritten now and then under the same name, and once more when the frames end.
 */
#include "nodes/output/contact_sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "core/util.h"
#include "imaging/resample.h"
#include "media/picture_writer.h"
#include "nodes/output/output.h"
#include "nodes/output/record_video.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

namespace fs = std::filesystem;
using runtime::NodeContext;

constexpr auto kDetectionWait = std::chrono::milliseconds(200);
// Measured on the running clock, not in video time, and checked only when a picture is added.
constexpr auto kRewriteEvery = std::chrono::seconds(5);
constexpr uint32_t kGap = 4;

struct SheetSettings {
  fs::path path;
  double every = 1.0;
  double fps = 30.0;
  uint32_t per_sheet = 60;
  uint32_t columns = 6;
  uint32_t width = 240;
  bool times = true;
  bool draw = true;
};

class ContactSheetNode final : public runtime::Node {
 public:
  // time_ is built from s_, so s_ must stay declared before time_: members are initialised in the
  // order of declaration.
  explicit ContactSheetNode(SheetSettings s) : s_(std::move(s)), time_(s_.fps) {}

  void run(NodeContext& ctx) override {
    const runtime::QueuePtr frames = ctx.input("frames");
    const runtime::QueuePtr detections = ctx.optional_input("detections");
    sheet_clock_ = ctx.clock().now();
    backlog_.attach(ctx);
    while (std::optional<Frame> frame = runtime::next_frame(*frames)) {
      const auto in_hand = std::chrono::steady_clock::now();
      const SharedDetections set = backlog_.take(detections.get(), *frame);
      const double t = time_.next(*frame);
      // The small margin lets a frame through whose time falls a rounding error short of
      // next_due_.
      if (!(next_due_ > t + 0.000001)) take(ctx, *frame, set, t);
      ctx.count_packet(in_hand);
    }
    // Pictures still held belong to a sheet that index_ does not count yet. With 60 per sheet, 130
    // pictures leave index_ at 2 and 10 pictures over, so 3 sheets; 120 leave none over, so 2.
    const bool left = !pictures_.empty();
    render(ctx);
    // render() writes nothing when no picture was taken, so an empty run ends in an error and not
    // in a missing file.
    if (taken_ == 0) throw Error("no pictures arrived");
    const uint64_t sheets = index_ + (left ? 1 : 0);
    ctx.log_info(fmt::format("{} on {}: {}", count_text(taken_, "picture", "pictures"),
                             count_text(sheets, "sheet", "sheets"), display_path(s_.path)));
  }

 private:
  void take(NodeContext& ctx, const Frame& frame, const SharedDetections& set, double t) {
    // Steps are counted from time 0, not from the last picture, so lateness does not add up: with
    // a step of 1 s, a picture at 2.7 s makes the next one due at 3.0, not 3.7. After a jump to
    // 7.3 s, one picture is taken and the next is due at 8.0.
    const double slot = std::floor(t / s_.every);
    std::span<const Detection> boxes;
    // Box coordinates are used unscaled, so detections made on a picture of another width are not
    // drawn.
    if (s_.draw && set && set->width == frame.width) boxes = set->detections;
    const imaging::RgbImage full = imaging::render_preview(frame, boxes, false, 0);
    // The first picture fixes the height for the whole run: 1920 x 1080 at width 240 gives 135.
    // Later frames of another shape are stretched to the same size, because lay_out_sheet()
    // refuses pictures that differ.
    if (!picture_height_) {
      const uint64_t fw = std::max<uint32_t>(frame.width, 1);
      picture_height_ = uint32_t(std::max<uint64_t>(uint64_t(frame.height) * s_.width / fw, 1));
    }
    imaging::RgbImage picture = imaging::resize_triangle(full, s_.width, *picture_height_);
    if (s_.times) {
      // The text grows with the picture but never goes below scale 2: widths up to 479 give 2, 480
      // gives 3 and 1024 gives 6.
      uint32_t scale = s_.width / 160;
      if (scale < 3) scale = 2;
      imaging::draw_text(picture, 2 * scale, 2 * scale, sheet_time_text(t), 0xFFFFFF, scale);
    }
    pictures_.push_back(std::move(picture));
    ++taken_;
    next_due_ = (slot + 1) * s_.every;

    const runtime::SteadyTime now = ctx.clock().now();
    // The order matters: render() needs the pictures and the old index_ for the file name, so both
    // change only afterwards.
    if (pictures_.size() >= s_.per_sheet) {
      render(ctx);
      pictures_.clear();
      sheet_clock_ = now;
      ++index_;
    } else if (now - sheet_clock_ >= kRewriteEvery) {
      render(ctx);  // the growing sheet, written again later
      sheet_clock_ = now;
    }
    const uint64_t shown = index_ + 1;
    // A fast video takes many pictures a second: the line is limited to two a second.
    ctx.status_line(
        fmt::format("{} · {} · {}", count_text(taken_, "picture", "pictures"), count_text(shown, "sheet", "sheets"),
                    sheet_time_text(t)));
  }

  // Leaves pictures_ in place, so a growing sheet can be rendered again with more pictures; the
  // caller clears them when the sheet is full.
  void render(NodeContext& ctx) {
    if (pictures_.empty()) return;
    imaging::RgbImage sheet = lay_out_sheet(pictures_, s_.columns);
    const fs::path file = sheet_file(s_.path, index_);
    if (file.has_parent_path()) {
      // A folder that already exists sets no error here, so rewriting a sheet passes through.
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      if (ec) throw Error("cannot create " + display_path(file.parent_path()), Error(ec.message()));
    }
    media::save_picture(file, sheet);
    const uint32_t w = sheet.width;
    const uint32_t h = sheet.height;
    // The pixels are moved into the frame, so the sheet must be saved before this. Each rewrite of
    // a growing sheet is sent again with the same index_.
    Frame out = Frame::make(ctx.node_id, index_, w, h, size_t(w) * 3, PixelFormat::Rgb8,
                            own_pixels(std::move(sheet.pixels)));
    ctx.send("sheet", Packet(std::move(out)));
  }

  SheetSettings s_;
  VideoTime time_;
  runtime::DetectionBacklog backlog_{kDetectionWait};
  std::vector<imaging::RgbImage> pictures_;
  uint64_t taken_ = 0;
  uint64_t index_ = 0;
  // When the current sheet was last written or begun; set at the start of run() so the first
  // rewrite waits its full time.
  runtime::SteadyTime sheet_clock_{};
  // In seconds of video; 0 makes the first frame due at once.
  double next_due_ = 0.0;
  std::optional<uint32_t> picture_height_;
};

std::unique_ptr<runtime::Node> out_contact_sheet_factory(runtime::BuildContext& b) {
  const auto& view = b.view();
  SheetSettings s;
  // The time is filled in once, at build, so rewrites of a sheet reach the same file and further
  // sheets share its stem.
  s.path = expand_time_placeholder(b.path_param("path").string(), utc_file_stamp(std::chrono::system_clock::now()));
  // Below the range a zero would stop the clock; the ranges hold these anyway.
  s.every = std::max(view.number("every"), 0.001);
  s.fps = double(std::max<int64_t>(view.integer("fps"), 1));
  // Limited before the cast, since a negative number would turn into a huge unsigned one.
  s.columns = uint32_t(std::clamp<int64_t>(view.integer("columns"), 1, 1000));
  s.width = uint32_t(std::clamp<int64_t>(view.integer("width"), 1, 16384));
  s.per_sheet = uint32_t(std::clamp<int64_t>(view.integer("per_sheet"), 1, 100000));
  s.times = view.boolean("times");
  s.draw = view.boolean("draw");
  return std::make_unique<ContactSheetNode>(std::move(s));
}

}  // namespace

std::string sheet_time_text(double seconds) {
  // Negative values, and ones that are not numbers, become 0 before the unsigned conversion. 75.9
  // gives "1:15" and 3661.9 gives "1:01:01".
  const uint64_t n = seconds > 0 ? uint64_t(std::floor(seconds)) : 0;
  if (n < 3600) return fmt::format("{}:{:02}", n / 60, n % 60);
  return fmt::format("{}:{:02}:{:02}", n / 3600, (n / 60) % 60, n % 60);
}

imaging::RgbImage lay_out_sheet(const std::vector<imaging::RgbImage>& pictures, uint32_t columns) {
  imaging::RgbImage sheet;
  if (pictures.empty()) return sheet;
  const uint32_t w = pictures.front().width;
  const uint32_t h = pictures.front().height;
  const auto n = uint32_t(pictures.size());
  // Fewer pictures than columns make a narrower sheet, and 0 columns counts as 1. Four pictures of
  // 240 x 135 with 6 columns give one row of 4 * 244 + 4 = 980 by 143 pixels.
  const uint32_t c = std::max<uint32_t>(std::min(n, columns), 1);
  // Rounds up, so a part-filled last row gets its space: 14 pictures in 6 columns need (14 + 5) /
  // 6 = 3 rows.
  const uint32_t r = (n + c - 1) / c;
  sheet.width = c * (w + kGap) + kGap;
  sheet.height = r * (h + kGap) + kGap;
  // The grey fill is what shows in the gaps, the border and the unused cells of the last row.
  sheet.pixels.assign(size_t(sheet.width) * sheet.height * 3, 24);
  for (uint32_t i = 0; i < n; ++i) {
    const imaging::RgbImage& p = pictures[i];
    // The row copies below use the first picture's size for every picture, so a smaller one would
    // be read past its end.
    if (p.width != w || p.height != h) throw Bug("sheet pictures differ in size");
    // Cells fill from left to right, then down: picture 7 in 6 columns is in column 1 of row 1,
    // which for 240 x 135 pictures starts at x 248, y 143.
    const size_t x0 = kGap + size_t(i % c) * (w + kGap);
    const size_t y0 = kGap + size_t(i / c) * (h + kGap);
    for (uint32_t y = 0; y < h; ++y)
      std::memcpy(sheet.pixels.data() + ((y0 + y) * sheet.width + x0) * 3, p.pixels.data() + size_t(y) * w * 3,
                  size_t(w) * 3);
  }
  return sheet;
}

fs::path sheet_file(const fs::path& path, uint64_t index) {
  if (index == 0) return path;
  return path.parent_path() / fmt::format("{}-{}.png", path.stem().string(), index + 1);
}

NodeSpec out_contact_sheet_spec() {
  ParamSpec path = ParamSpec::path("path", "File", "out/contact-sheet-{time}.png", false).extensions({"png"});
  path.kind.as<ParamKind::Path>()->save = true;
  return NodeSpec::make("out.contact_sheet", NodeCategory::Output, "Contact Sheet",
                        "One picture every few seconds, side by side on one PNG with its time: the whole video at a "
                        "glance")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("detections", PortKind::Detections))
      .output(PortSpec::optional("sheet", PortKind::Frame))
      .param(std::move(path.help("{time} becomes the start time (UTC); a long video makes -2, -3\u2026 sheets")))
      .param(ParamSpec::number("every", "Every (s)", 1.0, 0.04, 3600.0, 0.5).help("Seconds of video between pictures"))
      .param(ParamSpec::integer("fps", "Frame rate", 30, 1, 240).help("Only for frames without timestamps (image folders)"))
      .param(ParamSpec::integer("columns", "Columns", 6, 1, 20))
      .param(ParamSpec::integer("width", "Picture width", 240, 64, 1024).help("Width of each picture on the sheet, px"))
      .param(ParamSpec::integer("per_sheet", "Pictures per sheet", 60, 1, 400))
      .param(ParamSpec::boolean("times", "Write the time", true).help("m:ss into the video on each picture"))
      .param(ParamSpec::boolean("draw", "Draw detections", true));
}

runtime::NodeKind out_contact_sheet_kind() {
  return runtime::NodeKind::make(out_contact_sheet_spec(), &out_contact_sheet_factory);
}

}  // namespace zorq::nodes
