// Reading the value under the pointer, or the statistics of a rectangle, on a block's last
// previewed frame.
#include <cmath>
#include <optional>

#include "imaging/pixel_probe.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"

namespace zorq::ipc {
namespace {

// The block's frame as the run kept it: a shared copy taken under the map's lock, read
// outside every lock so a probe never holds up the run.
std::optional<Frame> kept_frame(CommandContext& ctx, const std::string& node) {
  const std::shared_ptr<runtime::ProbeFrames> frames = ctx.state.run.live();
  if (!frames) return std::nullopt;
  std::optional<Frame> frame = frames->get(node);
  if (frame && (frame->width == 0 || frame->height == 0)) return std::nullopt;
  return frame;
}

Json pixel_json(const imaging::PixelReading& r) {
  Json j = Json::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["width"] = r.width;
  j["height"] = r.height;
  j["rgb"] = Json::array({r.rgb[0], r.rgb[1], r.rgb[2]});
  // An 8-bit reading is a whole luma value; a 16-bit one is the scaled reading.
  if (r.raw)
    j["value"] = json_f64(r.value);
  else
    j["value"] = static_cast<int64_t>(std::lround(r.value));
  j["unit"] = r.unit;
  if (r.raw) j["raw"] = *r.raw;
  return j;
}

Json area_json(const imaging::AreaStats& s) {
  Json j = Json::object();
  j["rect"] = Json::array({s.rect[0], s.rect[1], s.rect[2], s.rect[3]});
  j["pixels"] = s.pixels;
  j["min"] = json_f64(s.min);
  j["max"] = json_f64(s.max);
  j["mean"] = json_f64(s.mean);
  j["std"] = json_f64(s.std);
  j["unit"] = s.unit;
  Json bins = Json::array();
  for (uint32_t count : s.histogram) bins.push_back(count);
  j["histogram"] = std::move(bins);
  return j;
}

Json probe_pixel(const Args& args, CommandContext& ctx) {
  const std::string node = args.text("node");
  const double x = args.number("x");
  const double y = args.number("y");
  const std::optional<Frame> frame = kept_frame(ctx, node);
  if (!frame) return nullptr;
  return pixel_json(imaging::probe_pixel_value(*frame, x, y));
}

Json probe_area(const Args& args, CommandContext& ctx) {
  const std::string node = args.text("node");
  const auto from = args.point("from");
  const auto to = args.point("to");
  const std::optional<Frame> frame = kept_frame(ctx, node);
  if (!frame) return nullptr;
  const auto stats = imaging::probe_area_stats(*frame, from[0], from[1], to[0], to[1]);
  if (!stats) return nullptr;
  return area_json(*stats);
}

}  // namespace

void add_probe_commands(CommandTable& table) {
  table.add("probe_pixel", RunsOn::Handler, probe_pixel);
  table.add("probe_area", RunsOn::Handler, probe_area);
}

}  // namespace zorq::ipc
