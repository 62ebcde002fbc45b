/*
 * Measures how things move between successive frames of one source and draws it on the picture.
 * For each frame, step() re-reads the area and calls track(), which shrinks the frame, builds its
 * pyramid and follows grid points from the pyramid kept for that source. step() then averages the
 * points that reach the minimum speed and sends the event, the drawn frame and a status line.
 * Frames of one source have to arrive in order; the first, or one whose working size changed,
 * yields no points.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "core/text.h"
#include "geometry/motion_track.h"
#include "imaging/draw.h"
#include "imaging/planes.h"
#include "imaging/row_kernels.h"
#include "imaging/scale_nearest.h"
#include "nodes/transform/motion.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

using Pt = std::array<double, 2>;
constexpr uint32_t kOutlineColour = 0u | (190u << 8) | (255u << 16);  // red in the lowest byte

// Multiply by 1000, round half away from zero, divide by 1000.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// Degrees of (dx, dy) with y pointing down: 0 right, 90 up; 0 <= result < 360.
float direction_of(float dx, float dy) {
  // Negating dy turns the downward pixel axis upward, and 57.29578 converts radians to degrees.
  // Negative angles are lifted by 360: movement (0, 5), straight down, gives -90 and then 270.
  float d = std::fmod(std::atan2(-dy, dx) * 57.29578f, 360.f);
  if (d < 0.f) d += 360.f;
  return d;
}

const char* compass(float direction) {
  static constexpr const char* kWords[] = {"right", "up-right", "up", "up-left", "left", "down-left", "down",
                                           "down-right"};
  // Each word covers 45 degrees centred on its direction, hence the added half width: 350 becomes
  // 372.5, wraps to 12.5 and lands in slot 0, "right"; 100 becomes 122.5 and lands in slot 2,
  // "up".
  double a = std::fmod(double(direction) + 22.5, 360.0);
  if (a < 0) a += 360.0;
  return kWords[size_t(std::floor(a / 45.0)) % 8];
}

// The hue of a direction at full saturation and value, red in the lowest byte.
uint32_t hue_colour(float direction) {
  // In each 60 degree sector one channel is full, one is 0 and `f` is the one in between. At 90
  // degrees h is 1.5, the sector 1 and f 0.5, so half red with full green.
  const float h = direction / 60.f;
  const float sector = std::floor(h);
  const float f = 1.f - std::fabs(std::fmod(h, 2.f) - 1.f);
  std::array<float, 3> c;
  if (sector == 0.f)
    c = {1, f, 0};
  else if (sector == 1.f)
    c = {f, 1, 0};
  else if (sector == 2.f)
    c = {0, 1, f};
  else if (sector == 3.f)
    c = {0, f, 1};
  else if (sector == 4.f)
    c = {f, 0, 1};
  else
    c = {1, 0, f};
  uint32_t out = 0;
  for (int i = 0; i < 3; ++i) out |= uint32_t(saturating_cast<uint8_t>(std::clamp(c[i] * 255.f, 0.f, 255.f))) << (8 * i);
  return out;
}

// The integer luma of packed RGB bytes into `gray`, whose storage is kept across frames.
void luma_of_rgb(const PixelBytes& rgb, std::vector<uint8_t>& gray) {
  gray.resize(rgb.size() / 3);
  parallel_for(gray.size(), 4096,
               [&](size_t b, size_t e) { imaging::kernels::luma_rgb(rgb.data() + 3 * b, e - b, gray.data() + b); });
}

class MotionFlowNode final : public runtime::Node {
 public:
  explicit MotionFlowNode(std::vector<runtime::PointF> area) : area_(std::move(area)) {}

  void run(NodeContext& ctx) override {
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame);
  std::vector<geometry::PointFlow> track(NodeContext& ctx, const Frame& frame);

  // Corners as fractions of width and height, so one area fits both the working size and the full
  // size.
  std::vector<runtime::PointF> area_;
  std::map<std::string, std::vector<geometry::PyramidLevel>, std::less<>> previous_;
  // The next pyramid is built here, into the storage of the one a source last let go.
  std::vector<geometry::PyramidLevel> spare_;
  std::vector<uint8_t> gray_;
};

// Tracks the grid of this frame against the last frame of its source and keeps this frame's
// pyramid for the next one. Results in full-size pixels, grid order.
std::vector<geometry::PointFlow> MotionFlowNode::track(NodeContext& ctx, const Frame& frame) {
  const int64_t W = ctx.integer("work_width");
  size_t ww = frame.width, wh = frame.height;
  // The picture is never enlarged: 0, or a width not below the frame's, means full size. 1920x1080
  // at width 640 becomes 640x360.
  if (W > 0 && uint64_t(W) < frame.width) {
    ww = size_t(W);
    wh = std::max<size_t>(size_t(uint64_t(W) * frame.height / frame.width), 1);
  }
  const PixelBytes small = imaging::scale_frame_rgb_nearest(frame, ww, wh);
  luma_of_rgb(small, gray_);
  geometry::build_pyramid(gray_, ww, wh, spare_);
  // An alias of spare_, to be read only before the swap at the end.
  const std::vector<geometry::PyramidLevel>& pyramid = spare_;

  std::vector<Pt> polygon;
  polygon.reserve(area_.size());
  for (const auto& p : area_) polygon.push_back({double(p.x) * double(ww), double(p.y) * double(wh)});
  const std::vector<uint8_t> inside = imaging::fill_polygon(polygon, ww, wh);

  const int64_t spacing = ctx.integer("spacing");
  // Full-size pixels per working pixel: spacing is divided by it, results are multiplied by it.
  // From 1920 to 640 it is 3, and a spacing of 16 becomes a step of 5.
  const float scale = ww > 0 ? float(frame.width) / float(ww) : 1.f;
  // The minimum of 2 keeps the loops advancing and `half` at 1 or more. From 3840 to 640 a spacing
  // of 4 rounds to 1 and is raised to 2, which is 12 full-size pixels.
  const size_t step = std::max<size_t>(round_saturate<size_t>(float(spacing) / scale), 2);
  const size_t half = step / 2;
  std::vector<std::array<float, 2>> grid;
  for (size_t y = half; y < wh; y += step)
    for (size_t x = half; x < ww; x += step)
      if (inside[y * ww + x]) grid.push_back({float(x), float(y)});

  std::vector<geometry::PointFlow> kept;
  const std::string source = frame.source ? *frame.source : std::string();
  const auto it = previous_.find(source);
  // Only pyramids of equal base size are compared. Level 0 is read directly and `top` subtracts 1
  // from the smaller level count, so both rely on at least one level being there.
  if (it != previous_.end() && it->second[0].width == ww && it->second[0].height == wh) {
    const auto& prev = it->second;
    const size_t top = std::min(prev.size(), pyramid.size()) - 1;
    std::vector<std::optional<geometry::PointFlow>> found(grid.size());
    // Each task writes its own slots of `found`, so no lock is needed and grid order survives.
    // Points without a result are dropped below, so fewer may be tracked than the grid holds.
    parallel_for(grid.size(), 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) found[i] = geometry::lucas_kanade_point(prev, pyramid, top, grid[i][0], grid[i][1]);
    });
    for (const auto& f : found)
      if (f) kept.push_back({f->x * scale, f->y * scale, f->dx * scale, f->dy * scale});
  }
  // Done even when nothing was tracked, so the next frame has something to compare with. It has to
  // follow the tracking, which reads both pyramids.
  std::swap(previous_[source], spare_);
  return kept;
}

void MotionFlowNode::step(NodeContext& ctx, const Frame& frame) {
  // A bad edit leaves the last good area in force, silently.
  try {
    area_ = runtime::parse_points(ctx.text("area"), 3);
  } catch (const Error&) {
  }
  const std::vector<geometry::PointFlow> tracked = track(ctx, frame);

  const auto min_speed = static_cast<float>(ctx.number("min_speed"));
  std::vector<geometry::PointFlow> moving;
  std::vector<float> speeds;
  for (const auto& p : tracked) {
    const float speed = std::hypot(p.dx, p.dy);
    // Both sides are in full-size pixels per frame, whatever the working width. `speeds` stays
    // index for index with `moving`, which the arrows below rely on.
    if (speed >= min_speed) {
      moving.push_back(p);
      speeds.push_back(speed);
    }
  }
  // At least 1, so that with nothing moving the means are 0 and not NaN.
  const float n = float(std::max<size_t>(moving.size(), 1));
  float sum_dx = 0.f, sum_dy = 0.f, sum_speed = 0.f;
  for (size_t i = 0; i < moving.size(); ++i) {
    sum_dx += moving[i].dx;
    sum_dy += moving[i].dy;
    sum_speed += speeds[i];
  }
  // The speed is the mean of the lengths, not the length of the mean: points moving (3, 0) and
  // (-3, 0) give dx 0 but speed 3.
  const float mean_dx = sum_dx / n, mean_dy = sum_dy / n, mean_speed = sum_speed / n;
  const float direction = direction_of(mean_dx, mean_dy);

  Json data = Json::object();
  data["tracked"] = uint64_t(tracked.size());
  data["moving"] = uint64_t(moving.size());
  data["moving_share"] = round3(double(moving.size()) / double(std::max<size_t>(tracked.size(), 1)));
  data["dx"] = round3(double(mean_dx));
  data["dy"] = round3(double(mean_dy));
  data["speed"] = round3(double(mean_speed));
  // With nothing moving the computed direction is 0, which would read as "right", so null is sent.
  data["direction"] = moving.empty() ? Json(nullptr) : Json(round3(double(direction)));
  ctx.send_event(frame, "motion", std::move(data));

  const size_t w = frame.width, h = frame.height;
  PixelBytes rgb = imaging::frame_rgb_bytes(frame);
  if (w > 0 && h > 0) {
    std::vector<Pt> outline;
    for (const auto& p : area_) outline.push_back({double(p.x) * double(w), double(p.y) * double(h)});
    imaging::draw_polygon(rgb, w, h, outline, kOutlineColour, 1);
    const double arrows = ctx.number("arrows");
    for (size_t i = 0; i < moving.size(); ++i) {
      const auto& p = moving[i];
      const uint32_t colour = hue_colour(direction_of(p.dx, p.dy));
      const Pt from{double(p.x), double(p.y)};
      const Pt tip{double(p.x) + double(p.dx) * arrows, double(p.y) + double(p.dy) * arrows};
      imaging::draw_segment(rgb, w, h, from, tip, colour, 1);
      // The angle from the tip back to the tail; the barbs open 0.5 radians to either side of it.
      // Their length is 30 percent of the arrow's, held between 2 and 8 pixels: speed 5 at arrow
      // length 4 gives 6.
      const double a = std::atan2(from[1] - tip[1], from[0] - tip[0]);
      const double len = std::clamp(double(speeds[i]) * arrows * 0.3, 2.0, 8.0);
      for (const double side : {-0.5, 0.5})
        imaging::draw_segment(rgb, w, h, tip, {tip[0] + len * std::cos(a + side), tip[1] + len * std::sin(a + side)},
                              colour, 1);
    }
  }
  ctx.send("frames", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(rgb))));

  if (!moving.empty()) {
    // Rounded first, then taken modulo 360: a hair below 360 reads 0, never 360.
    const double shown = std::fmod(std::nearbyint(double(direction)), 360.0);
    // The division is sound because `moving` is a non-empty subset of `tracked`.
    ctx.status_line(fmt::format("{:.0f}% moving \u00b7 {:.1f} px/frame towards {:.0f}\u00b0 ({})",
                                double(moving.size()) * 100.0 / double(tracked.size()), double(mean_speed), shown,
                                compass(direction)));
  } else {
    ctx.status_line(fmt::format("Still \u00b7 {} tracked", count_text(tracked.size(), "point", "points")));
  }
}

}  // namespace

NodeSpec measure_motion_flow_spec() {
  return NodeSpec::make("measure.motion_flow", NodeCategory::Measure, "Motion Flow",
                        "Which way and how fast things move (optical flow): a belt's speed, traffic direction, "
                        "wrong-way movement")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::shape("area", "Area", "0,0; 1,0; 1,1; 0,1", ShapeKind::Polygon)
                 .help("Only motion inside it is measured; draw it on the picture")
                 .hot())
      .param(ParamSpec::integer("spacing", "Measure every (px)", 16, 4, 200)
                 .help("Distance between the tracked points; smaller is more detailed and slower")
                 .hot())
      .param(ParamSpec::number("min_speed", "Moving from (px/frame)", 0.5, 0, 100, 0.1)
                 .help("Slower points count as still")
                 .hot())
      .param(ParamSpec::number("arrows", "Arrow length \u00d7", 4.0, 0.5, 50, 0.5)
                 .help("Arrows are this many times the movement per frame")
                 .hot())
      .param(ParamSpec::integer("work_width", "Work at width (px)", 640, 0, 8192)
                 .help("Pictures are scaled to this width to measure (faster); speeds are still reported in "
                       "full-size pixels; 0 = full size")
                 .hot());
}

NodeKind measure_motion_flow_kind() {
  // Nothing catches a parse error here, so a bad initial area stops the node from being built,
  // whereas step() tolerates later bad edits.
  return NodeKind::make(measure_motion_flow_spec(), [](runtime::BuildContext& b) {
    return std::make_unique<MotionFlowNode>(runtime::parse_points(b.view().text("area"), 3));
  });
}

}  // namespace zorq::nodes
