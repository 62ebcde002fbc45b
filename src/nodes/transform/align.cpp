/*
 * Finds where a part lies in each picture relative to a reference picture, and resamples the
 * picture so that the part lands where the reference has it. The builder reads the reference once
 * and prepares either its corner points or its silhouette; which of the two is present decides the
 * search used on every frame. Both searches return the same result type, so one step function
 * handles the rest: the event first, then detections, the picture, the optional reference copy and
 * a status line. The transform runs from reference coordinates to picture coordinates throughout,
 * and the reported motion and the warp both depend on that direction.
 */
#include "nodes/transform/align.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/numeric.h"
#include "core/text.h"
#include "geometry/align_fit.h"
#include "geometry/align_outline.h"
#include "geometry/keypoints_detect.h"
#include "imaging/pixel_math.h"
#include "imaging/planes.h"
#include "imaging/resize_bilinear.h"
#include "media/pictures.h"
#include "nodes/logic/logic.h"
#include "nodes/measure/classic.h"
#include "nodes/transform/transform.h"
#include "runtime/build_context.h"
#include "runtime/node.h"
#include "runtime/params.h"

namespace zorq::nodes {

using geometry::Mat3;
using geometry::MotionKind;
using geometry::Point2;
using runtime::NodeContext;

namespace {

constexpr size_t kIterations = 1000;
constexpr float kRatio = 0.8f;
// Checked against the reference only, when the node is built; a later picture with few corners
// simply ends as not found.
constexpr size_t kMinReferenceCorners = 10;

// Expects tightly packed RGB of at least 3 * width * height bytes; the size is not checked here.
// The reference and the live pictures both go through this function, so corners and silhouettes
// are compared on the same grey scale.
imaging::Gray gray_of(const uint8_t* rgb, size_t width, size_t height) {
  imaging::Gray g;
  g.width = width;
  g.height = height;
  g.pixels.resize(width * height);
  for (size_t i = 0; i < g.pixels.size(); ++i)
    g.pixels[i] = imaging::detail::luma_of(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
  return g;
}

// Brings the decoded picture to packed RGB. Layouts other than Rgb and Rgba repeat their first
// sample in all three channels, and any alpha is dropped. Pixels are addressed as i * ch, so the
// samples must be 8 bits each with no padding between rows.
std::vector<uint8_t> picture_rgb(const media::Picture8& p) {
  const size_t n = size_t(p.width) * p.height;
  const unsigned ch = media::channel_count(p.layout);
  const bool colour = p.layout == media::SampleLayout::Rgb || p.layout == media::SampleLayout::Rgba;
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = p.samples.data() + i * ch;
    rgb[3 * i] = s[0];
    rgb[3 * i + 1] = colour ? s[1] : s[0];
    rgb[3 * i + 2] = colour ? s[2] : s[0];
  }
  return rgb;
}

// Output n belongs to match n, whichever side is asked for. Two calls over the same matches
// therefore give lists that pair up by index, which the transform fit needs; skipping a bad match
// would shift one list against the other, so an index out of range throws instead.
std::vector<Point2> positions(const std::vector<geometry::FeatureMatch>& matches,
                              const std::vector<geometry::Keypoint>& points, bool reference) {
  std::vector<Point2> out;
  out.reserve(matches.size());
  for (const geometry::FeatureMatch& m : matches) {
    const size_t i = reference ? m.reference : m.picture;
    if (i >= points.size()) throw Bug(fmt::format("match index {} outside {} keypoints", i, points.size()));
    out.push_back({double(points[i].x), double(points[i].y)});
  }
  return out;
}

// Everything taken from the reference picture, filled by build_align and not changed while frames
// run.
struct AlignState {
  std::vector<geometry::Keypoint> reference_corners;
  // Doubles as the method switch: when it has a value, step searches by outline, otherwise by
  // features.
  std::optional<geometry::Silhouette> reference_silhouette;
  // Packed Rgb8 pixels, shared by every frame sent on "reference" so that they need not be
  // converted again per picture.
  std::shared_ptr<const PixelStorage> reference_picture;
  uint32_t reference_width = 0;
  uint32_t reference_height = 0;
  // Kept with `detail` so that live pictures are searched with the same settings that produced the
  // reference corners.
  size_t features = 0;
  float detail = 0.f;
};

// What one picture's search found.
struct Finding {
  bool found = false;
  // Can be set while `found` is false, when a fit exists but falls short of the threshold; check
  // `found` before using it.
  std::optional<Mat3> transform;
  Json figures = Json::object();  // the method's keys of the event
  // Written as "result (need threshold)". The success status line cuts it at " (", so that
  // separator must stay.
  std::string detail;
};

class AlignNode final : public runtime::Node {
 public:
  explicit AlignNode(AlignState state) : s_(std::move(state)) {}

  void run(NodeContext& ctx) override {
    // Decided once: a preview opened later does not switch it on.
    send_reference_ = ctx.outputs.count("reference") > 0;
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  // Detects corners in the live picture, matches them to the reference corners and fits one
  // transform that as many pairs as possible agree on. Tolerance and minimum are read for each
  // picture, so changes made during a run take effect on the next one.
  Finding by_features(NodeContext& ctx, const imaging::Gray& gray, MotionKind kind, uint64_t seq) const {
    const auto corners = geometry::detect_corners(gray, s_.features, s_.detail);
    const auto matches = geometry::match_features(s_.reference_corners, corners, kRatio);
    // Reference points go first and picture points second, which makes the fitted transform run
    // from reference to picture.
    const auto a = matched_points_a(matches, s_.reference_corners);
    const auto b = matched_points_b(matches, corners);
    const double tolerance = ctx.number("tolerance");
    const auto fit = geometry::ransac_transform(kind, a, b, tolerance, kIterations, seq);
    const int64_t min_matches = ctx.integer("min_matches");
    const size_t agree = fit ? fit->inliers.size() : 0;
    Finding f;
    // Needs both a fit and enough agreeing pairs. With 40 matches, 12 of them agreeing and a
    // minimum of 15, a transform is still returned but `found` is false, and the detail reads "12
    // of 40 matches agree (need 15)".
    f.found = fit && int64_t(agree) >= min_matches;
    if (fit) f.transform = fit->transform;
    f.figures["matches"] = matches.size();
    f.figures["agree"] = agree;
    f.detail = fmt::format("{} of {} agree (need {})", agree, count_text(matches.size(), "match", "matches"), min_matches);
    return f;
  }

  // Compares the silhouette of the live picture with the one from the reference. It dereferences
  // reference_silhouette without a check, so it may be called only when that is set, as step does.
  Finding by_outline(NodeContext& ctx, const imaging::Gray& gray, MotionKind kind) const {
    Finding f;
    const auto sil = geometry::part_silhouette(gray);
    if (!sil) {
      // Reported as zero so that the event has an "overlap" key even when no part is seen.
      f.figures["overlap"] = json_f64(0.0);
      f.detail = "no part stands out from the background";
      return f;
    }
    const geometry::OutlinePose pose = geometry::outline_candidates(*s_.reference_silhouette, *sil, kind);
    const double min_overlap = ctx.number("min_overlap");
    // Compares the unrounded value, while the text shows whole percents: an overlap of 0.848
    // against 0.85 fails, yet reads "overlap 85% (need 85%)".
    f.found = pose.overlap >= min_overlap;
    f.transform = pose.transform;
    f.figures["overlap"] = round3(pose.overlap);
    f.detail = fmt::format("overlap {:.0f}% (need {:.0f}%)", pose.overlap * 100.0, min_overlap * 100.0);
    return f;
  }

  // Called only next to a send on "frames", so a reference picture goes out just for those
  // pictures that are passed on. It is derived from the live frame, with the reference's size and
  // pixels in place of the frame's own.
  void send_reference(NodeContext& ctx, const Frame& frame) const {
    if (!send_reference_) return;
    ctx.send("reference", Packet(Frame::derive(frame, s_.reference_width, s_.reference_height,
                                               size_t(s_.reference_width) * 3, PixelFormat::Rgb8,
                                               s_.reference_picture)));
  }

  void step(NodeContext& ctx, const Frame& frame) {
    const PixelBytes rgb = imaging::frame_rgb_bytes(frame);
    const imaging::Gray gray = gray_of(rgb.data(), frame.width, frame.height);
    // Read once per picture, so the search and the status line below use the same setting even if
    // it is changed meanwhile.
    const std::string motion = ctx.text("motion");
    const MotionKind kind = geometry::motion_kind_from_text(motion);
    const Finding f = s_.reference_silhouette ? by_outline(ctx, gray, kind) : by_features(ctx, gray, kind, frame.seq);

    Json data = Json::object();
    data["found"] = f.found;
    // Adds the figures of whichever method ran: "matches" and "agree", or "overlap".
    for (const auto& [k, v] : f.figures.items()) data[k] = v;
    AlignMotion mv;
    // Stays at its defaults when nothing was found; the event then has no motion keys, and the
    // only other use is in the success branch.
    if (f.found) {
      mv = motion_at_centre(*f.transform, s_.reference_width, s_.reference_height);
      data["dx"] = round3(mv.dx);
      data["dy"] = round3(mv.dy);
      data["angle"] = round3(mv.angle);
      data["scale"] = round3(mv.scale);
    }
    ctx.send_event(frame, "alignment", std::move(data));

    if (f.found) {
      // An empty list rather than silence, so the detections output gets a message for each
      // picture whether or not the part was found.
      ctx.send_detections(frame, {});
      // The output takes the reference's size, not the frame's. The transform is passed as it is,
      // from reference to picture, which tells for each output position where to read in the live
      // picture.
      PixelBytes warped =
          geometry::warp_image(std::span<const uint8_t>(rgb.data(), rgb.size()), frame.width, frame.height,
                               *f.transform, s_.reference_width, s_.reference_height);
      ctx.send("frames", Packet(Frame::derive_packed(frame, s_.reference_width, s_.reference_height,
                                                     PixelFormat::Rgb8, std::move(warped))));
      send_reference(ctx, frame);
      std::string line = fmt::format("Moved {:.1f}, {:.1f} px", mv.dx, mv.dy);
      // Shows only what the chosen motion can change. The strings must equal the options in
      // transform_align_spec, or the turn and scale parts would appear wrongly or go missing.
      if (motion != "shift") line += fmt::format(" \u00b7 turned {:.1f}\u00b0", mv.angle);
      if (motion == "shift + rotation + scale" || motion == "perspective")
        line += fmt::format(" \u00b7 scale {:.3f}", mv.scale);
      // Drops the threshold from the detail: "overlap 91% (need 85%)" becomes "overlap 91%".
      line += " \u00b7 " + f.detail.substr(0, f.detail.find(" ("));
      ctx.status_line(line);
      return;
    }
    // A single box labelled "not aligned" that reaches to the far corner of the live picture, in
    // that picture's own pixels and not the reference's.
    Detection lost;
    lost.x2 = float(frame.width);
    lost.y2 = float(frame.height);
    lost.label = share_text("not aligned");
    lost.score = 1.f;
    ctx.send_detections(frame, {lost});
    // With any other choice no picture is sent. Scaling to the reference's size means that
    // whatever leaves on "frames" has the same dimensions, aligned or not.
    if (ctx.text("if_lost") == "pass unaligned") {
      ctx.send("frames", Packet(imaging::resize_bilinear(frame, s_.reference_width, s_.reference_height)));
      send_reference(ctx, frame);
    }
    ctx.status_line("Not found: " + f.detail, runtime::LogLevel::Warn);
  }

  AlignState s_;
  bool send_reference_ = false;
};

// Reads the reference and prepares it for the chosen method. A reference that is missing, has too
// few corners or shows no clear part throws here, so no node is created and run never has to deal
// with an unusable reference.
std::unique_ptr<runtime::Node> build_align(runtime::BuildContext& b) {
  // Trimmed first, so a text of nothing but spaces counts as no choice.
  if (trim_unicode(b.view().text("reference")).empty())
    throw Error("choose a reference picture: a photo of a good part from this camera");
  const media::Picture8 picture = media::read_picture(b.path_param("reference"));
  AlignState s;
  s.reference_width = picture.width;
  s.reference_height = picture.height;
  std::vector<uint8_t> rgb = picture_rgb(picture);
  const imaging::Gray gray = gray_of(rgb.data(), picture.width, picture.height);
  // Saturating, so a value that does not fit size_t is held at the limit instead of wrapping
  // round.
  s.features = saturating_cast<size_t>(b.view().integer("features"));
  s.detail = float(b.view().integer("detail"));
  // Only one of the two reference fields is filled. The silhouette must stay empty here, since
  // step takes its presence as the sign for the outline method.
  if (b.view().text("method") == "features") {
    s.reference_corners = geometry::detect_corners(gray, s.features, s.detail);
    if (s.reference_corners.size() < kMinReferenceCorners)
      throw Error(fmt::format("the reference has only {}; use a sharper picture or lower Corner contrast",
                              count_text(s.reference_corners.size(), "corner point", "corner points")));
    b.log(runtime::LogLevel::Info, fmt::format("Reference {}\u00d7{} \u00b7 {}", picture.width, picture.height,
                                               count_text(s.reference_corners.size(), "point", "points")));
  } else {
    s.reference_silhouette = geometry::part_silhouette(gray);
    if (!s.reference_silhouette)
      throw Error(
          "no clear part in the reference picture: it must stand out from a plain background (or use Method: "
          "features)");
    b.log(runtime::LogLevel::Info,
          fmt::format("Reference {}\u00d7{} \u00b7 part of {:.0f} px, {}", picture.width, picture.height,
                      s.reference_silhouette->area,
                      s.reference_silhouette->elongation < 1.15 ? "round, so only shifts are corrected"
                                                                : "long axis found"));
  }
  // Comes last because the move gives the buffer away; the grey copy used above was made from it
  // earlier.
  s.reference_picture = own_pixels(std::move(rgb));
  return std::make_unique<AlignNode>(std::move(s));
}

}  // namespace

std::vector<Point2> matched_points_a(const std::vector<geometry::FeatureMatch>& matches,
                                     const std::vector<geometry::Keypoint>& reference) {
  // The flag picks the reference index of each match; matched_points_b picks the picture index,
  // and the two must be given the same match list to stay paired.
  return positions(matches, reference, true);
}

std::vector<Point2> matched_points_b(const std::vector<geometry::FeatureMatch>& matches,
                                     const std::vector<geometry::Keypoint>& picture) {
  return positions(matches, picture, false);
}

// Follows the reference's centre and the point one pixel to its right through the transform. The
// centre's displacement is the shift; the direction and length of the step between the two are the
// angle in degrees and the scale. For a 640 by 480 reference moved by (5, -3), the points land on
// (325, 237) and (326, 237), giving 5, -3, 0 degrees and scale 1. Under a perspective transform
// these values hold at the centre only, since turn and scale vary across the picture.
AlignMotion motion_at_centre(const Mat3& t, double reference_width, double reference_height) {
  const double cx = reference_width / 2.0, cy = reference_height / 2.0;
  const Point2 p = t.apply(cx, cy), q = t.apply(cx + 1.0, cy);
  const double ux = q.x - p.x, uy = q.y - p.y;
  return {p.x - cx, p.y - cy, std::atan2(uy, ux) * 180.0 / 3.141592653589793, std::sqrt(ux * ux + uy * uy)};
}

// The option texts are also program values: build_align and step compare "features", "shift",
// "pass unaligned" and others literally, so a changed wording must be changed there too. The
// parameters marked hot are those read again for each picture; the reference, method, point count
// and corner contrast are fixed when the node is built, because the prepared reference depends on
// them.
NodeSpec transform_align_spec() {
  return NodeSpec::make("transform.align", NodeCategory::Transform, "Align to Reference",
                        "Move, turn and scale each picture so the part sits exactly where it is in a reference picture")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("reference", PortKind::Frame))
      .output(PortSpec::optional("detections", PortKind::Detections))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::path("reference", "Reference picture", "", false)
                 .extensions({"jpg", "jpeg", "png", "bmp", "tif", "tiff"})
                 .help("A photo of a good part from this camera; the aligned pictures get its size, and zones and "
                       "lines drawn downstream refer to it"))
      .param(ParamSpec::select("method", "Method", "outline", {"outline", "features"})
                 .help("outline: the part's silhouette against a plain background, any rotation (a single part on a "
                       "conveyor or table) \u00b7 features: matches corners and printed detail, for parts that fill "
                       "the picture (boards, labels, castings)"))
      .param(ParamSpec::select("motion", "The part may", "shift + rotation",
                               {"shift", "shift + rotation", "shift + rotation + scale", "perspective"})
                 .help("shift: only slide \u00b7 shift + rotation: slide and turn (parts on a conveyor or in a "
                       "fixture) \u00b7 + scale: also come nearer or farther \u00b7 perspective: also tilt towards "
                       "the camera")
                 .hot())
      .param(ParamSpec::number("min_overlap", "Found when overlap at least (outline)", 0.85, 0.3, 1.0, 0.01)
                 .help("Share of the reference's silhouette that must land on the part; lower accepts damaged or "
                       "partly hidden parts")
                 .hot())
      .param(ParamSpec::integer("features", "Points to match (features)", 1000, 100, 5000)
                 .help("Corner points looked for in each picture; more is steadier and slower"))
      .param(ParamSpec::integer("detail", "Corner contrast (features)", 20, 3, 120)
                 .help("How much a corner must stand out (0\u2013255); lower finds more on dull parts"))
      .param(ParamSpec::integer("min_matches", "Found when at least (features)", 15, 4, 1000)
                 .help("Matched points that must agree on the position")
                 .hot())
      .param(ParamSpec::number("tolerance", "Agree within (px, features)", 3.0, 0.5, 20.0, 0.5).hot())
      .param(ParamSpec::select("if_lost", "If not found", "skip", {"skip", "pass unaligned"})
                 .help("skip: send no picture (the detections output still reports 'not aligned', e.g. for Pass / "
                       "Fail) \u00b7 pass unaligned: send it as it is, scaled to the reference's size")
                 .hot());
}

runtime::NodeKind transform_align_kind() { return runtime::NodeKind::make(transform_align_spec(), &build_align); }

}  // namespace zorq::nodes
