/*
 * Divides pictures into regions in three ways: by watershed, by superpixels and by an active
 * contour that settles on an object's edges. Their step functions read the parameters anew for
 * each picture, send the result pictures and finish with a status line. The watershed modes both
 * fill one WatershedScratch, from which watershed_step takes the mask, the coloured labels and the
 * count. The active contour is the one that remembers something between pictures, its last
 * outline, so that it can follow a moving object. Optional pictures that cost extra work are
 * decided on at the start of a run.
 */
#include "nodes/measure/regions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "core/text.h"
#include "imaging/active_contour.h"
#include "imaging/blur.h"
#include "imaging/distance_transform.h"
#include "imaging/draw.h"
#include "imaging/edges.h"
#include "imaging/planes.h"
#include "imaging/polygon_area.h"
#include "imaging/region_measure.h"
#include "imaging/superpixels.h"
#include "imaging/watershed.h"
#include "nodes/measure/classic.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"
#include "runtime/params.h"
#include "runtime/stoppable.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// 65536 pixels, as many as a 256 x 256 picture has. The loops split this way write only to the
// positions of their own pixels, so chunks may run in any order.
constexpr size_t kPixelsPerChunk = 1 << 16;
constexpr uint32_t kAmber = 255u | (214u << 8);  // (255, 214, 0), red in the low byte
// Far above the distances found in pictures of ordinary size, so in practice it only replaces the
// value that stands for no background at all.
constexpr float kDistanceCap = 1'000'000.f;

// Source and destination are the same plane, so no second one is needed. A sigma of 0 leaves the
// values untouched.
void blur_in_place(std::vector<float>& plane, size_t w, size_t h, float sigma) {
  if (sigma > 0.f) imaging::gaussian_blur(plane, w, h, sigma, plane);
}

// A port that is missing from the map and one with an empty list both count as having no
// subscriber.
bool has_subscriber(const NodeContext& ctx, std::string_view port) {
  const auto it = ctx.outputs.find(port);
  return it != ctx.outputs.end() && !it->second.empty();
}

// ---- Watershed ----

// Planes kept from one picture to the next: every one is overwritten whole, and fresh
// pages cost more than the passes that fill them.
struct WatershedScratch {
  std::vector<uint8_t> mask;
  std::vector<float> elevation;
  imaging::WatershedSeeds seeds;  // the labels after flooding
  std::vector<uint8_t> out;       // 0/1, the block's picture
};

// Turns the distance to the background upside down, so that the middle of each object is a basin
// and a neck between two objects is a ridge. Flooding from the basins then meets at the necks, and
// the meeting line cuts the objects apart.
void split_objects(const imaging::Gray& gray, float sigma, float depth, WatershedScratch& scratch) {
  const size_t w = gray.width, h = gray.height, n = w * h;
  std::vector<uint8_t>& mask = scratch.mask;
  mask.resize(n);
  parallel_for(n, kPixelsPerChunk, [&](size_t b, size_t e) {
    // Keeps the top bit: 0 to 127 become background, 128 to 255 become object.
    for (size_t i = b; i < e; ++i) mask[i] = gray.pixels[i] >> 7;
  });
  std::vector<float>& elevation = scratch.elevation;
  elevation.resize(n);
  imaging::distance_transform(mask, w, h, elevation);
  // An all-white picture has no background: its distances are the largest float.
  parallel_for(n, kPixelsPerChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) elevation[i] = std::min(elevation[i], kDistanceCap);
  });
  // Evens out small bumps in the distances, which would otherwise turn into extra basins and so
  // extra cuts.
  blur_in_place(elevation, w, h, sigma);
  parallel_for(n, kPixelsPerChunk, [&](size_t b, size_t e) {
    // Two discs of radius 20 joined by a neck 8 px from its middle to its edge give basins at -20
    // and a ridge near -8. That rise of 12 is well above a depth of 1.5, so they are split; a
    // ridge at -19 would rise by only 1 and leave them as one.
    for (size_t i = b; i < e; ++i) elevation[i] = -elevation[i];
  });
  const std::span<const uint8_t> within(mask);
  imaging::watershed_seeds(elevation, w, h, depth, within, scratch.seeds);
  // Flooding spreads the seed labels in place, so from here on `labels` holds the finished
  // regions. Passing the mask keeps them inside the white objects.
  imaging::watershed_flood(elevation, w, h, scratch.seeds.labels, within);
  const std::vector<uint32_t>& labels = scratch.seeds.labels;
  scratch.out.resize(n);
  parallel_for(n, kPixelsPerChunk, [&](size_t b, size_t e) {
    // Background and dividing lines both become 0, which is what makes the cut visible as a gap
    // between objects.
    for (size_t i = b; i < e; ++i) scratch.out[i] = labels[i] != 0 && labels[i] != imaging::WATERSHED_LINE;
  });
}

// Floods the brightness itself: dark areas are the basins and bright lines the ridges between
// them. `mask` is not touched in this mode.
void cells_between_lines(const imaging::Gray& gray, float sigma, float depth, bool dark_lines,
                         WatershedScratch& scratch) {
  const size_t w = gray.width, h = gray.height, n = w * h;
  std::vector<float>& elevation = scratch.elevation;
  elevation.resize(n);
  parallel_for(n, kPixelsPerChunk, [&](size_t b, size_t e) {
    // Flooding needs the lines to be high, so dark ones are turned round: a line of brightness 30
    // becomes 225.
    for (size_t i = b; i < e; ++i) elevation[i] = float(dark_lines ? 255 - gray.pixels[i] : gray.pixels[i]);
  });
  blur_in_place(elevation, w, h, sigma);
  // No mask is given, so the seeds and the flooding cover the whole picture.
  imaging::watershed_seeds(elevation, w, h, depth, std::nullopt, scratch.seeds);
  imaging::watershed_flood(elevation, w, h, scratch.seeds.labels);
  const std::vector<uint32_t>& labels = scratch.seeds.labels;
  scratch.out.resize(n);
  parallel_for(n, kPixelsPerChunk, [&](size_t b, size_t e) {
    // The opposite choice to split_objects: here the dividing lines are the 1s and the regions are
    // 0.
    for (size_t i = b; i < e; ++i) scratch.out[i] = labels[i] == imaging::WATERSHED_LINE;
  });
}

// Either mode leaves its mask, labels and count in `scratch`, so the sending below is the same for
// both.
void watershed_step(NodeContext& ctx, const Frame& frame, bool labels_wanted, WatershedScratch& scratch) {
  const imaging::Gray gray = imaging::luma(frame);
  const auto sigma = static_cast<float>(ctx.number("smoothing"));
  // Compared as text, so it has to match the option in the spec letter for letter; anything else
  // selects the other mode.
  const bool split = ctx.text("mode") == "split objects";
  if (split) {
    // Each mode has a depth of its own, because one is measured in pixels of distance and the
    // other in brightness levels.
    split_objects(gray, sigma, static_cast<float>(ctx.number("depth_px")), scratch);
  } else {
    const bool dark = ctx.boolean("dark_lines");
    cells_between_lines(gray, sigma, static_cast<float>(ctx.number("depth_level")), dark, scratch);
  }
  ctx.send("frames", Packet(imaging::mask_to_frame(scratch.out, gray.width, gray.height, frame)));
  // Colouring the labels is extra work over the whole picture, so it is done only on request. It
  // has to follow the flooding, which completes the labels.
  if (labels_wanted) {
    ctx.send("labels", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8,
                                                   label_colours(scratch.seeds.labels))));
  }
  ctx.status_line(split ? count_text(scratch.seeds.count, "object", "objects")
                        : count_text(scratch.seeds.count, "region", "regions"));
}

class WatershedNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    // Decided once: a preview opened later does not switch the labels picture on.
    transform_watershed_body(ctx, "frames", has_subscriber(ctx, "labels"));
  }
};

// ---- Superpixels ----

void superpixels_step(NodeContext& ctx, const Frame& frame) {
  const PixelBytes rgb = imaging::frame_rgb_bytes(frame);
  const int64_t size = ctx.integer("size");
  const auto compactness = static_cast<float>(ctx.number("compactness"));
  const imaging::Superpixels sp = imaging::slic_superpixels(rgb, frame.width, frame.height, size, compactness, 10);
  // One call gives both pictures, so `regions` is sent without asking for a subscriber. Each is
  // moved into its own frame, and the count is left for the status line.
  imaging::SuperpixelPictures pictures = imaging::superpixel_colours(rgb, sp.labels, sp.count, frame.width, frame.height);
  ctx.send("frames", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8,
                                                 std::move(pictures.outlines))));
  ctx.send("regions", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8,
                                                  std::move(pictures.regions))));
  ctx.status_line(count_text(sp.count, "superpixel", "superpixels"));
}

// ---- Active Contour ----

std::vector<std::array<double, 2>> as_pairs(std::span<const imaging::Point> outline) {
  std::vector<std::array<double, 2>> out;
  out.reserve(outline.size());
  for (const imaging::Point& p : outline) out.push_back({p.x, p.y});
  return out;
}

// Moves an outline step by step onto nearby edges. What it keeps from picture to picture is the
// last result, along with the drawing it came from.
class ActiveContourNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    // Decided once, as for every optional picture that costs work.
    with_mask_ = has_subscriber(ctx, "mask");
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  // `start` is the text of the drawing that led to the outline. Comparing it with the current text
  // shows whether the user has drawn a new one since.
  struct LastResult {
    std::string start;
    std::vector<imaging::Point> outline;
  };

  // Picks a start outline, moves it over the edge strengths of this picture and sends the result.
  // Both early returns leave last_ as it was.
  void step(NodeContext& ctx, const Frame& frame) {
    const std::string start = ctx.text("start");
    const bool follow = ctx.boolean("follow");
    std::vector<imaging::Point> outline;
    // The earlier outline is used only while the drawing is unchanged, so redrawing starts over
    // even with `follow` on. It also needs at least three points, as fewer enclose no area.
    if (follow && last_ && last_->start == start && last_->outline.size() > 2) {
      // Copied rather than moved, because last_ has to survive if this picture is abandoned on a
      // stop.
      outline = last_->outline;
    } else {
      std::vector<runtime::PointF> points;
      try {
        points = runtime::parse_points(start, 3);
      } catch (const Error& e) {
        // Comes again with every frame until the outline is redrawn: limited like the status line.
        ctx.status_line(std::string("Start outline: ") + e.what(), runtime::LogLevel::Warn);
        // The picture is passed on undrawn, so whatever listens to `frames` still gets one; the
        // mask and the event are left out.
        ctx.send("frames", Packet(frame));
        return;
      }
      // The drawing is held as fractions of the picture and is turned into pixels here, whereas a
      // followed outline is in pixels already.
      for (const auto& p : imaging::polygon_pixels(points, frame.width, frame.height)) outline.push_back({p[0], p[1]});
    }
    const size_t w = frame.width, h = frame.height;
    const auto sigma = static_cast<float>(ctx.number("smoothing"));
    // The outline is drawn by edge strength, not brightness. More smoothing spreads an edge wider,
    // so it is felt from further away.
    const imaging::Gradients g = imaging::gradients(imaging::luma(frame), sigma);
    const auto iterations = saturating_cast<size_t>(ctx.integer("iterations"));
    const double stiffness = ctx.number("stiffness");
    const double balloon = ctx.number("balloon");
    // Thousands of steps around a large outline take a while: at a stop the frame is let go.
    std::optional<std::vector<imaging::Point>> moved = runtime::stoppable(ctx, [&](const StopCheck& stop) {
      return imaging::active_contour(g.magnitude, w, h, outline, iterations, stiffness, balloon, stop);
    });
    // No value means that the run was stopped: nothing is sent for this picture.
    if (!moved) return;
    std::vector<imaging::Point> result = std::move(*moved);
    // Converted once, for both the mask and the drawing.
    const std::vector<std::array<double, 2>> polygon = as_pairs(result);

    if (with_mask_) {
      const std::vector<uint8_t> inside = imaging::fill_polygon(polygon, w, h);
      ctx.send("mask", Packet(imaging::mask_to_frame(inside, w, h, frame)));
    }
    PixelBytes rgb = imaging::frame_rgb_bytes(frame);
    imaging::draw_polygon(rgb, w, h, polygon, kAmber, 2);
    ctx.send("frames", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(rgb))));

    // Measured in pixels, without a pixel scale, which is why the names in the event end in _px.
    const OutlineMeasures m = outline_measures(result);
    Json data = Json::object();
    data["area_px"] = round3(m.area);
    data["perimeter_px"] = round3(m.perimeter);
    data["points"] = result.size();
    ctx.send_event(frame, "contour", std::move(data));
    ctx.status_line(fmt::format("Area {:.0f} px \u00b7 perimeter {:.0f} px", m.area, m.perimeter));
    // Comes last because it moves `result` away, which the measures and the point count still
    // need. It is stored with `follow` off too, so switching that on continues from the latest
    // outline.
    last_ = LastResult{start, std::move(result)};
  }

  std::optional<LastResult> last_;
  bool with_mask_ = false;
};

}  // namespace

// Looks colours up in a table with one entry per label, so each colour is computed once and not
// per pixel.
PixelBytes label_colours(std::span<const uint32_t> labels) {
  // The line marker is left out of the search for the highest label, as it would set the table's
  // size. Labels 0, 1, 3 and some line pixels give a top of 3 and a table of 4 entries.
  uint32_t top = 0;
  for (uint32_t l : labels)
    if (l != imaging::WATERSHED_LINE) top = std::max(top, l);
  std::vector<std::array<uint8_t, 3>> table(size_t(top) + 1);
  // Label 0 belongs to no region and stays black.
  table[0] = {0, 0, 0};
  for (uint32_t k = 1; k <= top; ++k) table[k] = blob_colour(k);
  PixelBytes rgb(labels.size() * 3);  // every byte is written below
  parallel_for(labels.size(), kPixelsPerChunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint32_t l = labels[i];
      // The marker has to be tested before the lookup, since it has no entry in the table; lines
      // come out white.
      const std::array<uint8_t, 3> c =
          l == imaging::WATERSHED_LINE ? std::array<uint8_t, 3>{255, 255, 255} : table[l];
      std::copy(c.begin(), c.end(), rgb.begin() + ptrdiff_t(3 * i));
    }
  });
  return rgb;
}

// The planes live as long as this call: the pictures of one run share them, and the memory is
// released when the run ends.
void transform_watershed_body(NodeContext& ctx, std::string_view port, bool labels_wanted) {
  WatershedScratch scratch;
  for_each_frame(ctx, port, [&](const Frame& frame) { watershed_step(ctx, frame, labels_wanted, scratch); });
}

// Area by the shoelace formula and perimeter as the sum of the sides. The square (0,0), (10,0),
// (10,10), (0,10) sums to 200, so its area is 100 and its perimeter 40.
OutlineMeasures outline_measures(std::span<const imaging::Point> outline) {
  OutlineMeasures m;
  const size_t n = outline.size();
  double twice = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const imaging::Point a = outline[i];
    // Wraps from the last point back to the first, so the outline is closed without repeating a
    // point. With no points the loop does not run and nothing is divided by zero.
    const imaging::Point b = outline[(i + 1) % n];
    twice += a.x * b.y - b.x * a.y;
    m.perimeter += std::hypot(b.x - a.x, b.y - a.y);
  }
  // The sum is negative for one direction of travel and positive for the other; the absolute value
  // makes the direction irrelevant.
  m.area = std::fabs(twice) / 2.0;
  return m;
}

// `smoothing` serves both modes, `depth_px` only split objects, and `depth_level` and `dark_lines`
// only cells between lines. The option texts are compared in watershed_step.
NodeSpec transform_watershed_spec() {
  return transform_spec_base("transform.watershed", "Watershed",
                             "Split touching objects, or close cells from broken boundary lines")
      .output(PortSpec::optional("labels", PortKind::Frame))
      .param(ParamSpec::select("mode", "Mode", "split objects", {"split objects", "cells between lines"})
                 .help("split objects: the input is a mask; touching white objects are cut apart where they narrow "
                       "\u00b7 cells between lines: the input is a picture whose lines (boundaries) are bright; "
                       "every dark basin becomes a region and the output is closed 1-px boundaries, e.g. for Cell "
                       "Morphometry")
                 .hot())
      .param(ParamSpec::number("smoothing", "Smoothing (px)", 1.0, 0, 10, 0.1)
                 .help("Blur first so noise doesn't start extra regions")
                 .hot())
      .param(ParamSpec::number("depth_px", "Ignore necks shallower than (px) \u00b7 split", 1.5, 0, 50, 0.1)
                 .help("Objects are only cut where they narrow by at least this much; raise it if single objects "
                       "get cut")
                 .hot())
      .param(ParamSpec::number("depth_level", "Ignore dips shallower than \u00b7 cells", 10.0, 0, 255, 1)
                 .help("A dark spot becomes its own cell only if it is at least this much darker (0\u2013255) than "
                       "the lowest line around it; raise it if cells are split")
                 .hot())
      .param(ParamSpec::boolean("dark_lines", "Lines are dark \u00b7 cells", false)
                 .help("For raw pictures with dark boundaries between bright cells")
                 .hot());
}

// Adds only `regions`; the `frames` ports that superpixels_step uses have to come from
// transform_spec_base.
NodeSpec transform_superpixels_spec() {
  return transform_spec_base("transform.superpixels", "Superpixels",
                             "SLIC: split the picture into small regions of similar colour that follow edges")
      .output(PortSpec::optional("regions", PortKind::Frame))
      .param(ParamSpec::integer("size", "Region size (px)", 20, 4, 200)
                 .help("Roughly how wide each superpixel is")
                 .hot())
      .param(ParamSpec::number("compactness", "Compactness", 10.0, 1, 40, 1)
                 .help("High: regular, square-ish regions \u00b7 low: regions hug colour edges more")
                 .hot());
}

// The default outline covers 20 to 80 percent of each side, on a 640 x 480 picture from (128, 96)
// to (512, 384), and the default balloon of -1 shrinks it from there.
NodeSpec transform_active_contour_spec() {
  return transform_spec_base("transform.active_contour", "Active Contour",
                             "Snake: an outline drawn around an object shrinks (or grows) until it sits on its edges")
      .output(PortSpec::optional("mask", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::shape("start", "Start outline", "0.2,0.2; 0.8,0.2; 0.8,0.8; 0.2,0.8", ShapeKind::Polygon)
                 .help("Draw around the object (to shrink) or inside it (to grow)")
                 .hot())
      .param(ParamSpec::number("balloon", "Shrink (\u2212) / grow (+)", -1, -1, 1, 0.1)
                 .help("How the outline moves where there is no edge: \u22121 shrinks onto the object, +1 grows to "
                       "fill it")
                 .hot())
      .param(ParamSpec::number("stiffness", "Smoothness", 0.2, 0, 0.45, 0.05)
                 .help("High: a smooth, round outline that skips small dents \u00b7 low: follows every corner")
                 .hot())
      .param(ParamSpec::number("smoothing", "Edge smoothing (px)", 2, 0, 10, 0.5)
                 .help("Blur before measuring edges; more lets the outline find edges from further away")
                 .hot())
      .param(ParamSpec::integer("iterations", "Steps", 300, 10, 3000)
                 .help("At most this many 1-px steps; it stops earlier once settled")
                 .hot())
      .param(ParamSpec::boolean("follow", "Start from the last picture's outline", false)
                 .help("For video: the outline follows a moving object instead of starting over")
                 .hot());
}

NodeKind transform_watershed_kind() {
  return NodeKind::make(transform_watershed_spec(),
                        [](runtime::BuildContext&) { return std::make_unique<WatershedNode>(); });
}

// Superpixels need nothing from the picture before, so the bare function is wrapped instead of
// writing a node class.
NodeKind transform_superpixels_kind() {
  return NodeKind::make(transform_superpixels_spec(),
                        [](runtime::BuildContext&) { return step_node(&superpixels_step); });
}

NodeKind transform_active_contour_kind() {
  return NodeKind::make(transform_active_contour_spec(), [](runtime::BuildContext& b) -> std::unique_ptr<runtime::Node> {
    // The drawing is read again for every picture; here it only has to be readable.
    with_context([] { return std::string("Start outline"); },
                 [&] { return runtime::parse_points(b.view().text("start"), 3); });
    // Reached only if the outline could be parsed, so an unreadable drawing fails the build. While
    // running, the same mistake only gives a warning and lets the picture through.
    return std::make_unique<ActiveContourNode>();
  });
}

}  // namespace zorq::nodes
