/*
 * Turns a mask into named shapes: measure_regions hands over one blob per object, classify_shape
 * traces, simplifies and names it, and ContoursNode filters the results by the node's parameters.
 * For each mask, step sorts the shapes by area, splits them into kept and ignored, then sends
 * detections, a "contours" event and a picture with the outlines drawn, in that order. The blob
 * brings its own measures, while the name rests on those derived here from the traced outline. The
 * names in kShapes tie name_shape, the keep options and the colours together, so they must change
 * together.
 */
#include "nodes/measure/contours.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/components.h"
#include "imaging/draw.h"
#include "imaging/prefault.h"
#include "imaging/region_measure.h"
#include "imaging/simd_clones.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

using imaging::Point;
using runtime::NodeContext;

namespace {

constexpr double kPi = 3.141592653589793;
// Upper bound on the boundary walk in trace_outline; a walk that reaches it ends there and returns
// the corners found so far.
constexpr uint64_t kMaxTraceSteps = 100'000'000;
constexpr uint32_t kIgnoredColour = 0x6E6E6E;  // (110, 110, 110)
constexpr uint32_t kWhite = 0xFFFFFF;

// Names in the order of the `keep` options; the place (from 1) picks the hue.
constexpr std::array<std::string_view, 9> kShapes{"triangle", "square",  "rectangle", "quadrilateral", "pentagon",
                                                   "hexagon",  "circle",  "ellipse",   "other"};

// Closes the polygon from the last point to the first and drops the sign, so either direction
// round it gives the same area; fewer than three points give 0.
double shoelace_area(std::span<const Point> polygon) {
  double sum = 0.0;
  const size_t n = polygon.size();
  for (size_t i = 0; i < n; ++i) {
    const Point& p = polygon[i];
    const Point& q = polygon[i + 1 == n ? 0 : i + 1];
    sum += p.x * q.y - q.x * p.y;
  }
  return std::fabs(sum) / 2.0;
}

double outline_length(std::span<const Point> polygon) {
  double sum = 0.0;
  const size_t n = polygon.size();
  for (size_t i = 0; i < n; ++i) {
    const Point& p = polygon[i];
    const Point& q = polygon[i + 1 == n ? 0 : i + 1];
    sum += std::hypot(q.x - p.x, q.y - p.y);
  }
  return sum;
}

// The order of the tests matters: a dented outline is "other" whatever its corners, and three to
// six corners settle the name before roundness is looked at, so a disc simplified to six corners
// is a "hexagon". A trapezoid with parallel sides 10 and 6 and height 8 fills 64 of its box's 80,
// or 0.8, and is a "quadrilateral".
std::string name_shape(size_t corners, double solidity, double circularity, double fill, bool elongated) {
  if (solidity < 0.85) return "other";
  switch (corners) {
    case 3: return "triangle";
    case 4:
      if (fill >= 0.9) return elongated ? "rectangle" : "square";
      return "quadrilateral";
    case 5: return "pentagon";
    case 6: return "hexagon";
    default: break;
  }
  if (circularity >= 0.85 && !elongated) return "circle";
  if (solidity >= 0.95) return "ellipse";
  return "other";
}

uint32_t packed(const std::array<uint8_t, 3>& c) { return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16; }

std::vector<std::array<double, 2>> pairs_of(std::span<const Point> points) {
  std::vector<std::array<double, 2>> out;
  out.reserve(points.size());
  for (const Point& p : points) out.push_back({p.x, p.y});
  return out;
}

// White 5 x 5 squares on the rounded corners, clipped to the picture.
void mark_corners(std::span<uint8_t> rgb, size_t width, size_t height, std::span<const Point> corners) {
  for (const Point& c : corners) {
    // An infinite centre would never leave the loops below, since adding 1 to infinity changes
    // nothing.
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) continue;
    const double cx = std::round(c.x), cy = std::round(c.y);
    for (double y = cy - 2; y <= cy + 2; ++y) {
      if (y < 0 || y >= double(height)) continue;
      for (double x = cx - 2; x <= cx + 2; ++x) {
        if (x < 0 || x >= double(width)) continue;
        uint8_t* p = rgb.data() + 3 * (size_t(y) * width + size_t(x));
        p[0] = p[1] = p[2] = 255;
      }
    }
  }
}

struct ContourSplit {
  std::vector<ContourShape> kept;
  std::vector<ContourShape> ignored;
};

class ContoursNode final : public runtime::Node {
 public:
  explicit ContoursNode(bool latest) : latest_(latest) {}

  // latest_ fixes how the two inputs are paired for the node's lifetime; a missing picture reaches
  // step as null, which then draws on the dimmed mask.
  void run(NodeContext& ctx) override {
    runtime::PairedFrames pairs(ctx, "mask", "picture", latest_);
    while (auto p = pairs.next()) {
      step(ctx, p->a, p->b ? &*p->b : nullptr);
      ctx.count_packet(p->in_hand);
    }
  }

 private:
  void step(NodeContext& ctx, const Frame& frame, const Frame* picture) {
    const std::shared_ptr<const imaging::Mask> shared = imaging::shared_mask(frame);
    const imaging::Mask& mask = *shared;
    const auto [scale, unit] = runtime::measure_scale(ctx.params, frame);
    const std::string keep = ctx.text("keep");
    const std::string holes = ctx.text("holes");
    const std::string label = ctx.text("label");
    const double detail = ctx.number("detail");

    std::vector<ContourShape> shapes = analyse_mask_shapes(mask, detail);
    // Largest first; the stable sort keeps objects of equal area in their raster order, so the
    // output order is repeatable.
    std::stable_sort(shapes.begin(), shapes.end(),
                     [](const ContourShape& a, const ContourShape& b) { return a.blob.area > b.blob.area; });
    const ContourSplit split = filter(ctx, std::move(shapes), keep, holes, scale);

    ctx.send_detections(frame, shape_detections(split.kept, label));

    std::map<std::string, size_t> counts;
    for (const ContourShape& s : split.kept) ++counts[s.shape];
    Json by_shape = Json::object();
    for (const auto& [name, n] : counts) by_shape[name] = uint64_t(n);
    Json data = Json::object();
    data["count"] = uint64_t(split.kept.size());
    data["shapes"] = std::move(by_shape);
    data["unit"] = unit;
    data["contours"] = contour_json(split.kept, scale);
    ctx.send_event(frame, "contours", std::move(data));

    PixelBytes rgb = picture ? imaging::frame_rgb_bytes(*picture) : dim_mask_rgb(mask);
    const size_t w = frame.width, h = frame.height;
    for (const ContourShape& s : split.ignored) imaging::draw_polygon(rgb, w, h, pairs_of(s.corners), kIgnoredColour, 1);
    for (const ContourShape& s : split.kept) {
      imaging::draw_polygon(rgb, w, h, pairs_of(s.corners), packed(shape_colour(s.shape)), 2);
      mark_corners(rgb, w, h, s.corners);
    }
    ctx.send("frames", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(rgb))));

    const std::vector<std::string> texts = shape_count_texts(counts);
    const std::string kept = texts.empty() ? std::string("none kept") : fmt::format("{}", fmt::join(texts, ", "));
    ctx.status_line(fmt::format("{} \u00b7 {} ignored", kept, split.ignored.size()));
  }

  // Parameters are read only as far as an object needs them, so a mask without objects
  // never looks at the limits.
  static ContourSplit filter(NodeContext& ctx, std::vector<ContourShape> sorted, const std::string& keep,
                             const std::string& holes, double scale) {
    ContourSplit split;
    std::optional<double> min_area, max_area;
    std::optional<bool> exclude_edge;
    for (ContourShape& s : sorted) {
      // Area grows with the square of the scale: 200 pixels at 0.5 units per pixel are 50 square
      // units.
      const double area = double(s.blob.area) * scale * scale;
      if (!min_area) min_area = runtime::param_number(ctx.params.value("min_area"), "min_area");
      // Written as "keep when inside" so that a NaN fails.
      bool ok = area >= *min_area;
      if (ok) {
        if (!max_area) max_area = runtime::param_number(ctx.params.value("max_area"), "max_area");
        ok = *max_area <= 0 || area <= *max_area;
      }
      ok = ok && (keep == "any" || keep == s.shape);
      if (ok) {
        if (holes == "none") ok = s.holes == 0;
        else if (holes == "at least one") ok = s.holes > 0;
      }
      if (ok) {
        if (!exclude_edge) exclude_edge = runtime::param_boolean(ctx.params.value("exclude_edge"), "exclude_edge");
        ok = !(*exclude_edge && s.blob.touches_border);
      }
      (ok ? split.kept : split.ignored).push_back(std::move(s));
    }
    return split;
  }

  bool latest_;
};

}  // namespace

std::vector<Point> trace_outline(std::span<const uint8_t> grid, size_t width, size_t height) {
  // Dividing rather than multiplying keeps a huge width times height from wrapping round before
  // the check.
  if (grid.size() / std::max<size_t>(width, 1) < height)
    throw Bug(fmt::format("trace_outline needs {}x{} values, got {}", width, height, grid.size()));
  size_t first = 0;
  const size_t n = width * height;
  while (first < n && grid[first] != 1) ++first;
  if (first == n) return {};

  // Signed so that the walk may ask about column or row -1; anything outside the grid counts as
  // clear, which closes outlines along its edge.
  const auto set = [&](int64_t x, int64_t y) {
    return x >= 0 && y >= 0 && x < int64_t(width) && y < int64_t(height) && grid[size_t(y) * width + size_t(x)] == 1;
  };
  // Headings 0 to 3 are east, south, west and north with y growing downwards, so modulo 4 adding 1
  // turns right and adding 3 turns left.
  static constexpr int64_t kDx[4] = {1, 0, -1, 0};
  static constexpr int64_t kDy[4] = {0, 1, 0, -1};
  const int64_t sx = int64_t(first % width), sy = int64_t(first / width);
  int64_t x = sx, y = sy;
  // Heading north at the start corner finds both pixels ahead clear, because nothing is set before
  // the first set pixel in raster order; the walk turns east and so records the start as a corner.
  unsigned d = 3;  // north
  std::vector<Point> outline;
  for (uint64_t steps = 0; steps < kMaxTraceSteps;) {
    // The pixels ahead on the left and on the right of corner (x, y) heading d.
    bool left = false, right = false;
    switch (d) {
      case 0: left = set(x, y - 1), right = set(x, y); break;
      case 1: left = set(x, y), right = set(x - 1, y); break;
      case 2: left = set(x - 1, y), right = set(x - 1, y - 1); break;
      default: left = set(x - 1, y - 1), right = set(x, y - 1); break;
    }
    // The object stays on the right hand. Testing the left pixel first carries the walk across two
    // pixels that touch only at a corner, as 8-connected objects need; with neither set, the walk
    // turns right around the pixel it follows. A single pixel at (0, 0) gives (0, 0), (1, 0), (1,
    // 1), (0, 1).
    const unsigned next = left ? (d + 3) % 4 : right ? d : (d + 1) % 4;
    if (next != d) {
      outline.push_back({double(x), double(y)});
      d = next;
    }
    x += kDx[d];
    y += kDy[d];
    ++steps;
    // The start corner touches just one set pixel, so the walk passes it once and a return there
    // means the outline is closed.
    if (x == sx && y == sy) break;
  }
  return outline;
}

ContourShape classify_shape(BlobMeasure blob, size_t width, double detail) {
  if (blob.pixel_indexes.empty() || width == 0) throw Bug("a blob has pixels");
  const size_t x0 = blob.min_x, y0 = blob.min_y;
  const size_t gw = blob.max_x - x0 + 1, gh = blob.max_y - y0 + 1;
  std::vector<uint8_t> grid(gw * gh, 0);
  // Rows from a floating-point quotient corrected to the exact one: cheaper than dividing.
  const double inverse = 1.0 / double(width);
  for (size_t p : blob.pixel_indexes) {
    // With width 49 and p = 49, 49 times the rounded 1/49 falls just short of 1 and truncates to
    // row 0; the second test lifts it to row 1, column 0.
    size_t y = size_t(double(p) * inverse);
    if (y * width > p) --y;
    if ((y + 1) * width <= p) ++y;
    grid[(y - y0) * gw + (p - y * width - x0)] = 1;
  }

  std::vector<Point> outline = trace_outline(grid, gw, gh);
  for (Point& p : outline) {
    p.x += double(x0);
    p.y += double(y0);
  }
  const double perimeter = outline_length(outline);
  // With detail 1, an outline 400 long tolerates 4 pixels; one 60 long would get 0.6 and is raised
  // to 1.
  const double tolerance = std::max(detail / 100.0 * perimeter, 1.0);

  ContourShape s;
  s.corners = imaging::simplify_polygon(outline, tolerance);
  const std::vector<Point> hull = imaging::convex_hull(outline);
  s.rect = imaging::min_area_rect(hull);
  // The area inside the outer outline, holes included, so a washer comes out as solid and as round
  // as a disc of its size.
  const double area = shoelace_area(outline);
  const double hull_area = std::max(shoelace_area(hull), 1e-9);
  s.holes = imaging::count_holes(grid, gw, gh);
  s.solidity = std::min(area / hull_area, 1.0);
  // The outline follows pixel edges and so overstates a curve: a disc of radius r measures about
  // 8r, and pi/4 of that is 2 pi r. An upright square of side 10 has perimeter 40 and stair 31.4;
  // its ratio of 1.27 is capped at 1.
  const double stair = kPi / 4.0 * perimeter;
  s.circularity = std::min(4.0 * kPi * area / std::max(stair * stair, 1e-9), 1.0);
  // Written as a negation so that a NaN ratio counts as elongated. 24 by 20 gives 1.2 and is
  // elongated; 22 by 20 gives 1.1 and isn't.
  const bool elongated = !(s.rect.length / std::max(s.rect.width, 1e-9) <= 1.15);
  const double fill = area / std::max(s.rect.length * s.rect.width, 1e-9);
  s.shape = name_shape(s.corners.size(), s.solidity, s.circularity, fill, elongated);
  s.blob = std::move(blob);
  return s;
}

std::vector<ContourShape> analyse_mask_shapes(const imaging::Mask& mask, double detail) {
  return measure_regions(mask, [&](BlobMeasure&& m) { return classify_shape(std::move(m), mask.width, detail); });
}

std::array<uint8_t, 3> shape_colour(std::string_view shape) {
  const auto it = std::find(kShapes.begin(), kShapes.end(), shape);
  // Places count from 1; an unknown name gets 9, the place of "other".
  const size_t k = it == kShapes.end() ? kShapes.size() : size_t(it - kShapes.begin()) + 1;
  return blob_colour(k);
}

std::vector<Detection> shape_detections(std::span<const ContourShape> kept, const std::string& label) {
  std::vector<Detection> out;
  out.reserve(kept.size());
  // One shared text serves all detections when a label is set; null means that each takes its own
  // shape name.
  const SharedText fixed = label.empty() ? nullptr : share_text(label);
  for (const ContourShape& s : kept) {
    Detection d;
    d.x1 = static_cast<float>(s.blob.min_x);
    d.y1 = static_cast<float>(s.blob.min_y);
    // Pixel bounds are inclusive and the box's far edge is not: columns 3 to 7 become x1 = 3 and
    // x2 = 8.
    d.x2 = static_cast<float>(s.blob.max_x + 1);
    d.y2 = static_cast<float>(s.blob.max_y + 1);
    d.label = fixed ? fixed : share_text(s.shape);
    d.score = 1.0f;
    out.push_back(std::move(d));
  }
  return out;
}

Json contour_json(std::span<const ContourShape> kept, double scale) {
  Json list = Json::array();
  for (const ContourShape& s : kept) {
    Json points = Json::array();
    for (const Point& p : s.corners) points.push_back(Json::array({round3(p.x), round3(p.y)}));
    Json j = Json::object();
    j["shape"] = s.shape;
    j["corners"] = uint64_t(s.corners.size());
    j["holes"] = uint64_t(s.holes);
    j["x"] = round3(s.blob.centroid_x * scale);
    j["y"] = round3(s.blob.centroid_y * scale);
    j["area"] = round3(double(s.blob.area) * scale * scale);
    j["perimeter"] = round3(s.blob.perimeter * scale);
    j["length"] = round3(s.rect.length * scale);
    j["width"] = round3(s.rect.width * scale);
    j["angle"] = round3(s.rect.angle + 0.0);  // an axis-aligned rectangle reads 0, not -0
    j["circularity"] = round3(s.circularity);
    j["solidity"] = round3(s.solidity);
    j["touches_edge"] = s.blob.touches_border;
    j["points"] = std::move(points);
    list.push_back(std::move(j));
  }
  return list;
}

std::vector<std::string> shape_count_texts(const std::map<std::string, size_t>& counts) {
  std::vector<std::string> out;
  out.reserve(counts.size());
  for (const auto& [name, n] : counts) out.push_back(fmt::format("{} {}", n, name));
  return out;
}

namespace {

// 90 on the three channels of each pixel whose mask byte is 1, else 0; restrict lets the
// three interleaved stores vectorise.
ZORQ_SIMD_CLONES void dim_span(const uint8_t* __restrict in, uint8_t* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v = in[i] == 1 ? 90 : 0;
    out[3 * i] = v;
    out[3 * i + 1] = v;
    out[3 * i + 2] = v;
  }
}

}  // namespace

PixelBytes dim_mask_rgb(const imaging::Mask& mask) {
  PixelBytes rgb(mask.pixels.size() * 3);
  imaging::prefault(rgb.data(), rgb.size());  // one call instead of a fault per fresh page
  const uint8_t* in = mask.pixels.data();
  uint8_t* out = rgb.data();
  // Pixel b writes from byte 3b on, so chunks of 262,144 pixels fill separate parts of the output
  // and need no lock.
  parallel_for(mask.pixels.size(), size_t(1) << 18,
               [in, out](size_t b, size_t e) { dim_span(in + b, out + 3 * b, e - b); });
  return rgb;
}

NodeSpec measure_contours_spec() {
  // The options come from kShapes so that filter can compare keep with name_shape's result as
  // plain text; "any" is added last and stands for no restriction.
  std::vector<std::string> keep(kShapes.begin(), kShapes.end());
  keep.push_back("any");
  // step and filter look parameters up by name, and filter compares the holes options literally,
  // so a renamed parameter or option must change there too.
  NodeSpec spec =
      NodeSpec::make("measure.contours", NodeCategory::Measure, "Contours",
                     "Each white object's outline: corners, shape (triangle, square, circle\u2026), holes and turned size")
          .input(PortSpec::required("mask", PortKind::Frame))
          .input(PortSpec::optional("picture", PortKind::Frame))
          .output(PortSpec::optional("frames", PortKind::Frame))
          .output(PortSpec::optional("detections", PortKind::Detections))
          .output(PortSpec::optional("events", PortKind::Event))
          .param(ParamSpec::select("keep", "Keep shapes", "any", std::move(keep))
                     .help("Only objects of this shape are reported (the others are drawn gray); e.g. square to check "
                           "a part's outline, circle for washers and holes")
                     .hot())
          .param(ParamSpec::select("holes", "Holes", "any", {"any", "none", "at least one"})
                     .help("E.g. 'at least one' to tell a washer from a disc")
                     .hot())
          .param(ParamSpec::number("min_area", "Smallest area", 50, 0, 1e12, 1)
                     .help("In your unit\u00b2 (pixels when Pixel size is 1)")
                     .hot())
          .param(ParamSpec::number("max_area", "Largest area (0 = any)", 0, 0, 1e12, 1).hot())
          .param(ParamSpec::number("detail", "Corner tolerance (% of outline)", 1, 0.1, 10, 0.1)
                     .help("Bumps smaller than this share of the outline's length don't count as corners; raise it "
                           "for ragged masks")
                     .hot())
          .param(ParamSpec::boolean("exclude_edge", "Skip objects cut by the picture's edge", false).hot())
          .param(ParamSpec::text("label", "Label", "").help("The detections' class name; empty = the shape name").hot())
          .param(ParamSpec::select("pairing", "Pairing", "same frame", {"same frame", "latest"})
                     .help("same frame: B's picture with A's frame number (two branches of one camera, or two folders "
                           "whose files are in the same order); a B that sends one picture and ends, such as a "
                           "reference image, is used for every A picture \u00b7 latest: the newest B picture (two "
                           "cameras, or a reference that changes)"));
  return pixel_size_params(std::move(spec));
}

runtime::NodeKind measure_contours_kind() {
  // Pairing is read once, when the node is built, and passed to the constructor; step and filter
  // read theirs while masks are processed.
  return runtime::NodeKind::make(measure_contours_spec(), [](runtime::BuildContext& b) {
    return std::make_unique<ContoursNode>(b.view().text("pairing") == "latest");
  });
}

}  // namespace zorq::nodes
