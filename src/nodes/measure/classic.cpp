/*
 * Finds the white objects of each mask, measures them and reports those whose area, roundness and
 * edge contact pass the limits. For a frame, step calls measure_blobs, which sorts largest first,
 * then filter_blobs, which moves each object to a kept or an ignored list without changing the
 * order. Detections, event, picture and status line are all built from that one split, so they
 * agree. The order matters: the status line takes the first kept object as the largest, and paint
 * colours follow the rank. Measures stay in pixels until they are compared or reported.
 */
#include "nodes/measure/classic.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "core/pool.h"
#include "imaging/components.h"
#include "runtime/node.h"
#include "runtime/params.h"
#include "nodes/transform/transform.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// Objects measured per piece of pool work: small objects are cheap, so a few go together.
constexpr size_t kBlobsPerChunk = 8;

class BlobsNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    // Decided once: a preview or connection added later does not switch painting on.
    auto it = ctx.outputs.find("blobs");
    // Needs the port and at least one connection on it; a port with an empty list counts as not
    // connected.
    painted_ = it != ctx.outputs.end() && !it->second.empty();
    for_each_frame(ctx, "mask", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame) {
    // Read only: the mask a mask picture carries is taken as it is.
    const std::shared_ptr<const imaging::Mask> shared = imaging::shared_mask(frame);
    // shared owns the mask and must outlive this reference, which is used down to the painting.
    const imaging::Mask& mask = *shared;
    // Asked for each frame, because the scale can come from the picture as well as from the
    // parameters.
    const auto [scale, unit] = runtime::measure_scale(ctx.params, frame);
    BlobLimits limits;
    limits.min_area = ctx.number("min_area");
    limits.max_area = ctx.number("max_area");
    limits.min_circularity = ctx.number("min_circularity");
    limits.max_circularity = ctx.number("max_circularity");
    const std::string label = ctx.text("label");
    std::vector<BlobMeasure> sorted = measure_blobs(mask);
    limits.exclude_edge = ctx.boolean("exclude_edge");
    // sorted is given away here and must not be read afterwards.
    const BlobSplit split = filter_blobs(std::move(sorted), limits, scale);

    ctx.send_detections(frame, blob_detections(split.kept, label));

    double total = 0.0;
    // Only kept objects add up. The sum is rounded once at the end, so it can differ in the last
    // digit from the sum of the rounded areas in the records.
    for (const BlobMeasure& b : split.kept) total += scale * (double(b.area) * scale);
    Json data = Json::object();
    data["count"] = split.kept.size();
    data["total_area"] = round3(total);
    data["unit"] = unit;
    data["blobs"] = blob_records(split.kept, scale);
    ctx.send_event(frame, "blobs", std::move(data));

    if (painted_) {
      // The pixel buffer is sized by the mask and the picture by the frame, so both must have the
      // same width and height.
      ctx.send("blobs", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8,
                                                    paint_blobs(split, mask.width, mask.height))));
    }

    std::string largest;
    // front() is the largest because the split keeps the sorted order. With nothing kept, largest
    // stays empty and the line reads like "0 kept · 3 ignored".
    if (!split.kept.empty()) {
      const double area = scale * (scale * double(split.kept.front().area));
      largest = fmt::format(" \u00b7 largest {} {}\u00b2", runtime::format_measure(area), unit);
    }
    ctx.status_line(fmt::format("{} kept{} \u00b7 {} ignored", split.kept.size(), largest, split.ignored.size()));
  }

  // Written by run before the first frame, then only read by step.
  bool painted_ = false;
};

}  // namespace

NodeSpec pixel_size_params(NodeSpec spec) {
  spec.param(ParamSpec::number("pixel_size", "Pixel size", 1, 0.000001, 1000000, 0.001)
                 .help("How long one pixel is in your unit (e.g. 0.05 mm). Left at 1 px, pictures from Calibrate "
                       "Camera report in its unit; otherwise in pixels")
                 .hot());
  spec.param(ParamSpec::text("unit", "Unit", "px").help("Shown next to lengths and areas, e.g. mm or \u00b5m").hot());
  return spec;
}

Json round3(double v) {
  // JSON has no notation for NaN or infinity, so such a measure is reported as null.
  if (!std::isfinite(v)) return Json(nullptr);
  return json_f64(std::round(v * 1000.0) / 1000.0);
}

// Sorts indexes and not the components, so the callback gets positions in the caller's list: sizes
// 5, 90, 5 are handed out as 1, 0, 2. Sizes are read only before the first call, which lets
// measure_regions move a component away inside its call. Calls can run at the same time, so each
// must write only to what belongs to its own index.
void largest_first(const std::vector<imaging::Component>& components, const std::function<void(size_t)>& each) {
  std::vector<size_t> order(components.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return components[a].size() > components[b].size(); });
  parallel_for(order.size(), 1, [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) each(order[k]);
  });
}

std::vector<BlobMeasure> measure_blobs(const imaging::Mask& mask) {
  std::vector<BlobMeasure> blobs = measure_regions(mask, [](BlobMeasure&& m) { return std::move(m); });
  // measure_regions returns scan order whichever task ends first, so with a stable sort the same
  // mask gives the same ranks, and with them the same colours.
  std::stable_sort(blobs.begin(), blobs.end(),
                   [](const BlobMeasure& a, const BlobMeasure& b) { return a.area > b.area; });
  return blobs;
}

// Takes the list by value and moves the objects on, pixel lists included; each one ends in exactly
// one of the two lists.
BlobSplit filter_blobs(std::vector<BlobMeasure> sorted, const BlobLimits& limits, double scale) {
  BlobSplit split;
  for (BlobMeasure& b : sorted) {
    // With a scale of 0.05, 10000 pixels make an area of 25, which passes a min_area of 20, while
    // 6000 pixels make 15 and are ignored.
    const double area = double(b.area) * scale * scale;
    // Written as "keep when inside" so that a NaN fails every test.
    bool keep = area >= limits.min_area && (limits.max_area <= 0 || area <= limits.max_area) &&
                b.circularity >= limits.min_circularity && b.circularity <= limits.max_circularity;
    if (keep && limits.exclude_edge && b.touches_border) keep = false;
    (keep ? split.kept : split.ignored).push_back(std::move(b));
  }
  return split;
}

std::vector<Detection> blob_detections(std::span<const BlobMeasure> blobs, const std::string& label) {
  std::vector<Detection> out;
  out.reserve(blobs.size());
  for (const BlobMeasure& b : blobs) {
    Detection d;
    d.x1 = static_cast<float>(b.min_x);
    d.y1 = static_cast<float>(b.min_y);
    // max_x and max_y are the last pixels inside, so one is added to reach the outer edge: a
    // single pixel at (3, 5) gives the box 3, 5, 4, 6. Boxes stay in picture pixels whatever the
    // scale.
    d.x2 = static_cast<float>(b.max_x + 1);
    d.y2 = static_cast<float>(b.max_y + 1);
    d.label = share_text(label);
    d.score = 1.0f;
    out.push_back(std::move(d));
  }
  return out;
}

Json blob_records(std::span<const BlobMeasure> blobs, double scale) {
  Json list = Json::array();
  for (const BlobMeasure& b : blobs) {
    Json j = Json::object();
    // Positions and lengths take the scale once and the area twice; angle, circularity, solidity
    // and pixels take none. At 0.05 per pixel, an object of 400 pixels with centroid_x 120 reports
    // x 6, area 1 and pixels 400.
    j["x"] = round3(b.centroid_x * scale);
    j["y"] = round3(b.centroid_y * scale);
    j["area"] = round3(double(b.area) * scale * scale);
    j["perimeter"] = round3(b.perimeter * scale);
    j["length"] = round3(b.major_axis * scale);
    j["width"] = round3(b.minor_axis * scale);
    // An axis-aligned object, or one a hair below level, reads 0, not -0.
    j["angle"] = round3(std::round(b.angle * 1000.0) / 1000.0 + 0.0);
    j["circularity"] = round3(b.circularity);
    j["solidity"] = round3(b.solidity);
    j["touches_edge"] = b.touches_border;
    j["pixels"] = uint64_t(b.area);
    list.push_back(std::move(j));
  }
  return list;
}

// Consecutive ranks lie 137.508 degrees apart, so objects next to each other in size get clearly
// different hues. For k = 1 the sector is about 2.292, so s is 2 and f is 0.292, which gives (60,
// 240, 112).
std::array<uint8_t, 3> blob_colour(size_t k) {
  const double h = std::fmod(double(k) * 137.508, 360.0);
  const double sector = h / 60.0;
  const int s = static_cast<int>(std::floor(sector));
  // Rises from 0 to 1 over an even sector and falls back over an odd one, so the hues join without
  // a jump.
  const double f = 1.0 - std::fabs(std::fmod(sector, 2.0) - 1.0);
  double r = 0, g = 0, b = 0;
  switch (s) {
    case 0: r = 1, g = f; break;
    case 1: r = f, g = 1; break;
    case 2: g = 1, b = f; break;
    case 3: g = f, b = 1; break;
    case 4: r = f, b = 1; break;
    default: r = 1, b = f; break;
  }
  // Each hue has one channel at full, which becomes 240, so no kept object can be mistaken for the
  // gray of ignored ones or the black ground.
  auto byte = [](double fraction) { return static_cast<uint8_t>(60.0 + 180.0 * fraction); };
  return {byte(r), byte(g), byte(b)};
}

std::vector<uint8_t> paint_blobs(const BlobSplit& split, size_t width, size_t height) {
  std::vector<uint8_t> rgb(width * height * 3, 0);
  // Objects never share pixels, so they can be painted side by side.
  auto paint = [&](std::span<const BlobMeasure> blobs, auto colour_of) {
    parallel_for(blobs.size(), kBlobsPerChunk, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const std::array<uint8_t, 3> c = colour_of(i);
        // Pixel indexes count along the rows: in a picture 100 wide, column 2 of row 1 is index
        // 102 and starts at byte 306. Each must be below width * height.
        for (size_t p : blobs[i].pixel_indexes) {
          uint8_t* o = rgb.data() + p * 3;
          o[0] = c[0];
          o[1] = c[1];
          o[2] = c[2];
        }
      }
    });
  };
  // blob_colour counts from 1. Since i is the rank among kept objects, a changed limit can give
  // the same object another colour.
  paint(split.kept, [](size_t i) { return blob_colour(i + 1); });
  paint(split.ignored, [](size_t) { return std::array<uint8_t, 3>{70, 70, 70}; });
  return rgb;
}

NodeSpec measure_blobs_spec() {
  // The port and parameter names must stay equal to those BlobsNode asks for in run and step.
  NodeSpec spec =
      NodeSpec::make("measure.blobs", NodeCategory::Measure, "Blob Analysis",
                     "Find the white objects in a mask, measure them and keep those of the right size and shape")
          .input(PortSpec::required("mask", PortKind::Frame))
          .output(PortSpec::optional("detections", PortKind::Detections))
          .output(PortSpec::optional("blobs", PortKind::Frame))
          .output(PortSpec::optional("events", PortKind::Event))
          .param(ParamSpec::number("min_area", "Smallest area", 20, 0, 1e12, 1)
                     .help("In your unit\u00b2 (pixels when Pixel size is 1); smaller objects are ignored")
                     .hot())
          .param(ParamSpec::number("max_area", "Largest area (0 = any)", 0, 0, 1e12, 1).hot())
          .param(ParamSpec::number("min_circularity", "Least round", 0, 0, 1, 0.05)
                     .help("Circularity 4\u03c0\u00b7area/perimeter\u00b2: 1 = circle, ~0.8 = square, near 0 = thin "
                           "scratch")
                     .hot())
          .param(ParamSpec::number("max_circularity", "Most round", 1, 0, 1, 0.05)
                     .help("Set below 0.5 to keep only long, thin things (scratches, cracks)")
                     .hot())
          .param(ParamSpec::boolean("exclude_edge", "Skip objects cut by the picture's edge", false)
                     .help("Their size can't be measured")
                     .hot())
          .param(ParamSpec::text("label", "Label", "blob").help("The class name the detections get").hot());
  return pixel_size_params(std::move(spec));
}

runtime::NodeKind measure_blobs_kind() {
  return runtime::NodeKind::make(measure_blobs_spec(),
                                 [](runtime::BuildContext&) { return std::make_unique<BlobsNode>(); });
}

}  // namespace zorq::nodes
