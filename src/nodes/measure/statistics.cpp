/*
 * Measures the pixels inside a drawn polygon, narrowed by an optional mask picture, and checks one
 * statistic against two limits. For each picture, measure_picture rasterises the area, takes a
 * byte or 16-bit plane of values and reduces it to a histogram, from which histogram_stats derives
 * the numbers. Counting runs in parallel with private bins that are summed afterwards. The outcome
 * leaves as an event, a detection list, the picture with its outline drawn, and a status line.
 * RoiStatsState lives across pictures, so the area that parsed last stays available to later ones.
 */
#include "nodes/measure/statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/draw.h"
#include "imaging/pixel_probe.h"
#include "imaging/planes.h"
#include "imaging/polygon_area.h"
#include "nodes/measure/classic.h"
#include "nodes/transform/combine.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// Serves both as the verdict that makes the event's "ok" false and as the warning on the status
// line.
constexpr const char* kNoPixels = "no pixels to measure: the area is outside the picture, or the mask is black there";
// Red sits in the low byte, then green, then blue: this one is red 40, green 220, blue 90.
constexpr uint32_t kGreen = 40u | (220u << 8) | (90u << 16);
constexpr uint32_t kRed = 255u | (60u << 8) | (60u << 16);

// The counting loops index values, area and mask with the same i and check no bounds, so a size
// mismatch has to stop here before a read runs past the shorter plane. A null mask skips its half
// of the test.
void require_planes(size_t values, std::span<const uint8_t> area, const Mask* mask, const char* what) {
  if (values != area.size() || (mask && mask->pixels.size() != area.size()))
    throw Bug(fmt::format("{}: {} values, {} area bytes and {} mask bytes", what, values, area.size(),
                          mask ? mask->pixels.size() : 0));
}

// Splits the pixels into a few runs of at least `min_run`, one histogram each, summed at the
// end; counts are exact, so the split never shows in the result.
template <class Count>
std::vector<uint64_t> split_counts(size_t n, size_t bins, size_t min_run, Count count) {
  // Rounds up, then caps at the thread count: 200,000 pixels with min_run 65,536 give 4 parts of
  // 50,000 when at least 4 threads are available. The lower bound of 1 keeps the division below
  // valid when n is 0.
  const size_t parts = std::clamp<size_t>((n + min_run - 1) / std::max<size_t>(min_run, 1), 1, compute_threads());
  const size_t run = (n + parts - 1) / parts;
  std::vector<std::vector<uint64_t>> partial(parts);
  parallel_chunks(n, run, [&](size_t k, size_t b, size_t e) {
    // Each run allocates and writes only its own slot k, so the counting needs no locks. A slot
    // whose run never happened stays empty, and the summing loop passes over it because it goes by
    // h.size().
    partial[k].assign(bins, 0);
    count(partial[k].data(), b, e);
  });
  std::vector<uint64_t> total(bins, 0);
  for (const auto& h : partial)
    for (size_t i = 0; i < h.size(); ++i) total[i] += h[i];
  return total;
}

// Adds 1 to bin values[i] of the pixels that count; branch-free, as the area's edges cut
// through every row.
template <class T>
void count_run(uint64_t* bins, const T* values, const uint8_t* area, const uint8_t* mask, size_t b, size_t e) {
  // The mask test is decided once, outside the loops, so neither loop asks per pixel whether a
  // mask exists. Bins are added to, so they must arrive zeroed, and there must be one for each
  // value T can hold.
  if (mask) {
    for (size_t i = b; i < e; ++i) bins[values[i]] += uint64_t((area[i] != 0) & (mask[i] == 1));
  } else {
    for (size_t i = b; i < e; ++i) bins[values[i]] += uint64_t(area[i] != 0);
  }
}

// The byte version keeps four interleaved histograms, so a flat area (every pixel in one bin)
// does not wait on its own previous increment.
void count_bytes(uint64_t* bins, const uint8_t* values, const uint8_t* area, const uint8_t* mask, size_t b,
                 size_t e) {
  uint64_t lanes[4][256] = {};
  size_t i = b;
  // The operands of & are both evaluated, but the || inside still short-circuits, so a null mask
  // is never read.
  auto counts = [&](size_t j) { return uint64_t((area[j] != 0) & (!mask || mask[j] == 1)); };
  for (; i + 4 <= e; i += 4) {
    lanes[0][values[i]] += counts(i);
    lanes[1][values[i + 1]] += counts(i + 1);
    lanes[2][values[i + 2]] += counts(i + 2);
    lanes[3][values[i + 3]] += counts(i + 3);
  }
  // Takes the up to three pixels left over when the run length is not a multiple of 4.
  for (; i < e; ++i) lanes[0][values[i]] += counts(i);
  // Assigns instead of adding, so whatever the caller's 256 bins held before is lost; one call has
  // to cover the whole run.
  for (size_t k = 0; k < 256; ++k) bins[k] = lanes[0][k] + lanes[1][k] + lanes[2][k] + lanes[3][k];
}

// Drops the bracketed hint of an option for the status line: "std (evenness)" becomes "std", while
// "median" has no " (" and stays whole.
std::string check_name(const std::string& check) {
  const size_t cut = check.find(" (");
  return cut == std::string::npos ? check : check.substr(0, cut);
}

// The share flag travels with the number so that the limit text says "%" and not the unit of the
// picture's values.
struct Checked {
  double value = 0.0;
  bool share = false;
};

// The strings must match the options of the "check" parameter letter for letter. Anything
// unmatched, "mean" included, falls through to the mean, so a renamed option would silently report
// the mean.
Checked checked_value(const std::string& check, const RoiStats& s) {
  if (check == "min") return {s.min};
  if (check == "max") return {s.max};
  if (check == "median") return {s.median};
  if (check == "std (evenness)") return {s.std};
  if (check == "share brighter than level (%)") return {s.share_above, true};
  if (check == "share darker than level (%)") return {s.share_below, true};
  return {s.mean};
}

// The view points into the caller's string, which has to outlive the result.
std::optional<std::string_view> unit_or_none(const std::string& unit) {
  if (unit.empty()) return std::nullopt;
  return unit;
}

// Block state for the whole run: the area that parsed last with its raster, and the pairing.
struct RoiStatsState {
  std::vector<runtime::PointF> polygon;
  imaging::PolygonRaster raster;
  bool latest = false;
};

// Results go out in a fixed order: event, detections, picture, status line. A picture with nothing
// to count still sends the first three, so downstream blocks see a failed check and not a gap.
void measure_picture(NodeContext& ctx, RoiStatsState& st, const Frame& frame, const Frame* mask_picture) {
  std::shared_ptr<const Mask> mask;
  if (mask_picture) mask = imaging::shared_mask(*mask_picture);

  // A bad edit leaves the last good area in force, silently.
  try {
    // The assignment happens only after parsing has returned, so a throw leaves st.polygon
    // untouched; before any good edit that is the polygon parsed by the factory. Errors of other
    // types still propagate.
    st.polygon = runtime::parse_points(ctx.text("area"), 3);
  } catch (const Error&) {
  }
  const uint32_t w = frame.width, h = frame.height;
  const Mask& area = st.raster.plane(st.polygon, w, h);
  const std::vector<std::array<double, 2>> outline = imaging::polygon_pixels(st.polygon, w, h);

  const std::string channel = ctx.text("channel");
  const imaging::ChannelValues values = imaging::channel_values(frame, channel);
  const double level = ctx.number("level");
  std::optional<RoiStats> stats;
  std::string unit;
  std::string channel_name;
  // Byte planes are measured as they are, on the chosen channel. Wide planes are scaled by gain
  // and offset first, so the level, the limits and the reported numbers are all in the picture's
  // own unit.
  if (const auto* b = values.byte()) {
    stats = byte_channel_stats(b->pixels, area.pixels, mask.get(), level);
    channel_name = channel;
  } else {
    const auto& wide = *values.wide();
    stats = wide_channel_stats(wide.values, area.pixels, mask.get(), level, wide.scale.gain, wide.scale.offset);
    unit = wide.scale.unit ? *wide.scale.unit : std::string();
    channel_name = "values";
  }

  const std::string check = ctx.text("check");
  Checked checked;
  // Empty means the check passed. It is filled either by a broken limit or by the lack of pixels,
  // and it alone decides "ok", the detection and the outline colour.
  std::optional<std::string> verdict;
  if (stats) {
    checked = checked_value(check, *stats);
    const std::optional<std::string_view> limit_unit =
        checked.share ? std::optional<std::string_view>("%") : unit_or_none(unit);
    verdict = runtime::limit_text(checked.value, ctx.number("min"), ctx.number("max"), limit_unit);
  } else {
    verdict = kNoPixels;
  }

  // This buffer is read for the colour means first and drawn on later. Drawing the outline earlier
  // would mix its colour into the means, as the line runs along the measured area.
  PixelBytes rgb = imaging::frame_rgb_bytes(frame);

  Json data = Json::object();
  data["check"] = check;
  data["channel"] = channel_name;
  // With nothing counted the value is null and not 0, which could pass for a real reading; the
  // statistics below are then left out altogether.
  data["value"] = stats ? round3(checked.value) : Json(nullptr);
  data["ok"] = !verdict.has_value();
  if (!unit.empty()) data["unit"] = unit;
  if (stats) {
    data["mean"] = round3(stats->mean);
    data["std"] = round3(stats->std);
    data["median"] = round3(stats->median);
    data["min"] = round3(stats->min);
    data["max"] = round3(stats->max);
    data["share_above"] = round3(stats->share_above);
    data["share_below"] = round3(stats->share_below);
    data["pixels"] = stats->pixels;
    const std::array<double, 3> means = counted_rgb_means(rgb, area.pixels, mask.get());
    data["rgb"] = Json::array({round3(means[0]), round3(means[1]), round3(means[2])});
  }
  ctx.send_event(frame, "roi", std::move(data));

  std::vector<Detection> found;
  // The box is the bounding box of the outline's corners: it starts as the first corner, hence the
  // emptiness test, and grows. Corners (10,20), (50,5) and (30,60) give 10,5 to 50,60.
  if (verdict && !outline.empty()) {
    Detection d;
    d.x1 = d.x2 = static_cast<float>(outline[0][0]);
    d.y1 = d.y2 = static_cast<float>(outline[0][1]);
    for (const auto& p : outline) {
      d.x1 = std::min(d.x1, static_cast<float>(p[0]));
      d.y1 = std::min(d.y1, static_cast<float>(p[1]));
      d.x2 = std::max(d.x2, static_cast<float>(p[0]));
      d.y2 = std::max(d.y2, static_cast<float>(p[1]));
    }
    // The user's label is kept for values outside the limits; an area without pixels gets a fixed
    // text, so the two cases can be told apart.
    d.label = share_text(stats ? ctx.text("label") : std::string("not measured"));
    d.score = 1.0f;
    found.push_back(std::move(d));
  }
  // Runs for a picture within the limits too, then with an empty list.
  ctx.send_detections(frame, std::move(found));

  imaging::draw_polygon(rgb, w, h, outline, verdict ? kRed : kGreen, 2);
  ctx.send("frames", Packet(Frame::derive_packed(frame, w, h, PixelFormat::Rgb8, std::move(rgb))));

  if (!stats) {
    ctx.status_line(kNoPixels, runtime::LogLevel::Warn);
    return;
  }
  const std::string value_text = roi_value_text(check, checked.value, unit);
  if (verdict) {
    ctx.status_line(fmt::format("{} {}: {}", check_name(check), value_text, *verdict), runtime::LogLevel::Warn);
  } else {
    ctx.status_line(fmt::format("{} {} \u00b7 {} px", check_name(check), value_text, stats->pixels));
  }
}

// Every picture on `frames_port` with its mask partner from `mask_port` (when connected); a
// picture without a partner is skipped by the pairing and sends nothing.
void measure_roi_stats_body(NodeContext& ctx, const std::string& frames_port, const std::string& mask_port,
                            RoiStatsState& st) {
  runtime::PairedFrames pairs(ctx, frames_port, mask_port, st.latest);
  while (auto p = pairs.next()) {
    // A null second picture means "no mask" from here down to the counting loops. The pointer
    // refers into p, so it is valid for this iteration only.
    measure_picture(ctx, st, p->a, p->b ? &*p->b : nullptr);
    ctx.count_packet(p->in_hand);
  }
}

class RoiStatsNode final : public runtime::Node {
 public:
  explicit RoiStatsNode(RoiStatsState state) : state_(std::move(state)) {}
  void run(NodeContext& ctx) override { measure_roi_stats_body(ctx, "frames", "mask", state_); }

 private:
  RoiStatsState state_;
};

// Unlike a later edit, an area that fails to parse here is not caught, so the error leaves the
// factory and no node is built. The pairing is read once at this point, so it stays fixed for the
// node's life.
std::unique_ptr<runtime::Node> measure_roi_stats_factory(runtime::BuildContext& b) {
  RoiStatsState st;
  st.polygon = runtime::parse_points(b.view().text("area"), 3);
  st.latest = b.view().text("pairing") == "latest";
  return std::make_unique<RoiStatsNode>(std::move(st));
}

}  // namespace

std::vector<uint64_t> fill_byte_histogram(std::span<const uint8_t> values, std::span<const uint8_t> area,
                                          const Mask* mask) {
  require_planes(values.size(), area, mask, "fill_byte_histogram");
  const uint8_t* m = mask ? mask->pixels.data() : nullptr;
  return split_counts(values.size(), 256, size_t(1) << 16, [&](uint64_t* bins, size_t b, size_t e) {
    count_bytes(bins, values.data(), area.data(), m, b, e);
  });
}

// A 16-bit code is used directly as the bin index; 65,536 bins cover its full range, so no clamp
// is needed.
std::vector<uint64_t> fill_wide_histogram(std::span<const uint16_t> codes, std::span<const uint8_t> area,
                                          const Mask* mask) {
  require_planes(codes.size(), area, mask, "fill_wide_histogram");
  const uint8_t* m = mask ? mask->pixels.data() : nullptr;
  // Each run zeroes and sums 65,536 bins: below about two million pixels a split costs more
  // than it saves.
  return split_counts(codes.size(), 65536, size_t(1) << 21, [&](uint64_t* bins, size_t b, size_t e) {
    count_run(bins, codes.data(), area.data(), m, b, e);
  });
}

// Example: counts of 2 at 10, 1 at 20 and 1 at 40, with gain 1, offset 0 and level 20, give mean
// 20, std sqrt(600 / 4) = 12.25, median 10, 25% above and 50% below. Values equal to the level
// count in neither share, so the two need not add up to 100.
std::optional<RoiStats> histogram_stats(std::span<const uint64_t> bins, double gain, double offset, double level) {
  uint64_t n = 0;
  for (uint64_t c : bins) n += c;
  // Guards the divisions by the count below.
  if (n == 0) return std::nullopt;
  auto value = [&](size_t k) { return double(k) * gain + offset; };
  RoiStats s;
  s.pixels = n;
  const double count = double(n);
  double sum = 0.0;
  bool first = true;
  uint64_t above = 0, below = 0;
  for (size_t k = 0; k < bins.size(); ++k) {
    // Empty bins must be skipped, or min and max would report values that no pixel has.
    if (bins[k] == 0) continue;
    const double v = value(k);
    sum += v * double(bins[k]);
    if (first || v < s.min) s.min = v;
    if (first || v > s.max) s.max = v;
    first = false;
    if (v > level) above += bins[k];
    if (v < level) below += bins[k];
  }
  s.mean = sum / count;
  // The deviations need the finished mean, hence a second pass; it walks the bins, not the pixels,
  // so it stays cheap.
  double squares = 0.0;
  for (size_t k = 0; k < bins.size(); ++k) {
    if (bins[k] == 0) continue;
    const double d = value(k) - s.mean;
    squares += d * d * double(bins[k]);
  }
  s.std = std::sqrt(squares / count);
  uint64_t running = 0;
  for (size_t k = 0; k < bins.size(); ++k) {
    running += bins[k];
    // Stops at the first bin where the running count reaches half of n. With n = 4 and two pixels
    // in the first filled bin, 2 * 2 >= 4 already holds there. As the running count ends at n, the
    // loop always finds a bin.
    if (2 * running >= n) {
      s.median = value(k);
      break;
    }
  }
  s.share_above = 100.0 * double(above) / count;
  s.share_below = 100.0 * double(below) / count;
  return s;
}

std::optional<RoiStats> byte_channel_stats(std::span<const uint8_t> values, std::span<const uint8_t> area,
                                           const Mask* mask, double level) {
  return histogram_stats(fill_byte_histogram(values, area, mask), 1.0, 0.0, level);
}

std::optional<RoiStats> wide_channel_stats(std::span<const uint16_t> codes, std::span<const uint8_t> area,
                                           const Mask* mask, double level, double gain, double offset) {
  return histogram_stats(fill_wide_histogram(codes, area, mask), gain, offset, level);
}

std::array<double, 3> counted_rgb_means(std::span<const uint8_t> rgb, std::span<const uint8_t> area,
                                        const Mask* mask) {
  require_planes(rgb.size() / 3, area, mask, "counted_rgb_means");
  // The division by 3 above drops a remainder: 10 bytes against 3 area pixels would pass that
  // test, and this one catches it.
  if (rgb.size() != area.size() * 3) throw Bug(fmt::format("counted_rgb_means: {} bytes", rgb.size()));
  const size_t n = area.size();
  constexpr size_t kRun = size_t(1) << 16;
  // One slot per run; the run length given here and to parallel_chunks must be the same, or k
  // could exceed the slots.
  std::vector<std::array<uint64_t, 4>> partial(chunk_count(n, kRun));
  const uint8_t* m = mask ? mask->pixels.data() : nullptr;
  parallel_chunks(n, kRun, [&](size_t k, size_t b, size_t e) {
    uint64_t r = 0, g = 0, bl = 0, c = 0;
    for (size_t i = b; i < e; ++i) {
      // Is 0 or 1, so multiplying by it leaves uncounted pixels out of the sums without a branch.
      const uint64_t in = uint64_t((area[i] != 0) & (!m || m[i] == 1));
      r += in * rgb[3 * i];
      g += in * rgb[3 * i + 1];
      bl += in * rgb[3 * i + 2];
      c += in;
    }
    partial[k] = {r, g, bl, c};
  });
  std::array<uint64_t, 4> total{};
  for (const auto& p : partial)
    for (size_t i = 0; i < 4; ++i) total[i] += p[i];
  if (total[3] == 0) return {0.0, 0.0, 0.0};
  const double c = double(total[3]);
  return {double(total[0]) / c, double(total[1]) / c, double(total[2]) / c};
}

// Relies on both share options starting with "share". That test comes first, so a share of a
// 16-bit picture reads as a percentage even when the picture has a unit.
std::string roi_value_text(std::string_view check, double value, std::string_view unit) {
  if (check.starts_with("share")) return runtime::format_measure(value) + "%";
  if (unit.empty()) return runtime::format_measure(value);
  return runtime::format_measure(value, unit);
}

// The parameters from "area" to "label" are marked hot, and measure_picture reads them again for
// each picture. The option texts of "check" are compared literally in checked_value and
// roi_value_text, so change them together.
NodeSpec measure_roi_stats_spec() {
  return NodeSpec::make("measure.roi_stats", NodeCategory::Measure, "ROI Statistics",
                        "Brightness or colour inside an area: mean, evenness, darkest, brightest, with limits")
      .input(PortSpec::required("frames", PortKind::Frame))
      .input(PortSpec::optional("mask", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("detections", PortKind::Detections))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::shape("area", "Area", "0.25,0.25; 0.75,0.25; 0.75,0.75; 0.25,0.75", ShapeKind::Polygon)
                 .help("Draw the area to measure; a mask on the 'mask' input narrows it further to its white pixels")
                 .hot())
      .param(ParamSpec::select("channel", "Measure on", "luma",
                               {"red", "green", "blue", "luma", "hue", "saturation", "value", "lightness",
                                "a (green\u2013red)", "b (blue\u2013yellow)"})
                 .help("luma: brightness as the eye sees it \u00b7 red / green / blue, or hue, saturation and the "
                       "other colour channels of Colour Channel. 16-bit pictures are measured in their own values "
                       "(e.g. \u00b0C), whatever is set here")
                 .hot())
      .param(ParamSpec::select("check", "Check", "mean",
                               {"mean", "std (evenness)", "median", "min", "max", "share brighter than level (%)",
                                "share darker than level (%)"})
                 .help("mean: too dark or too bright (lamp failing, missing label) \u00b7 std: how even the area "
                       "is, high = marks, dirt, texture \u00b7 min / max: the darkest or brightest pixel \u00b7 "
                       "share: % of pixels brighter or darker than Level (stains, coverage)")
                 .hot())
      .param(ParamSpec::number("level", "Level (share)", 128, -1e9, 1e9, 1)
                 .help("0\u2013255 brightness; on 16-bit pictures, in their values (e.g. \u00b0C)")
                 .hot())
      .param(ParamSpec::number("min", "Lower limit (0 = none)", 0, -1e9, 1e9, 0.01)
                 .help("In the picture's values on 16-bit pictures (e.g. \u00b0C)")
                 .hot())
      .param(ParamSpec::number("max", "Upper limit (0 = none)", 0, -1e9, 1e9, 0.01)
                 .help("e.g. 80 with a thermal camera in \u00b0C: a hot spot alarm with check = max")
                 .hot())
      .param(ParamSpec::text("label", "Label when out of range", "out of range")
                 .help("The detection Pass / Fail sees; nothing is sent while the value is within the limits")
                 .hot())
      .param(pairing_param());
}

runtime::NodeKind measure_roi_stats_kind() {
  runtime::NodeKind kind = runtime::NodeKind::make(measure_roi_stats_spec(), &measure_roi_stats_factory);
  // The name has to match the picture input in the spec and the port that RoiStatsNode reads.
  kind.raw16_inputs = {"frames"};
  return kind;
}

}  // namespace zorq::nodes
