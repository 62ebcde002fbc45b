/*
 * Reads the codes in one area of each picture, judges their texts against a pattern and reports
 * the outcome as event, detections, drawing and status line. For a frame, step turns the area into
 * a pixel polygon, takes the brightness of its bounding box, decodes that and shifts the found
 * points back to picture coordinates, which all later steps rely on. matches_expected gives the
 * verdict for the split, the event, the outline colours and the status line, so these agree. The
 * only state kept between frames is area_, the last area that parsed.
 */
#include "nodes/measure/code.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/error.h"
#include "core/frame.h"
#include "core/line_text.h"
#include "core/pool.h"
#include "imaging/draw.h"
#include "imaging/planes.h"
#include "imaging/row_kernels.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;

namespace {

// Corners as fractions of the picture, so this square covers the whole picture at any size.
constexpr std::string_view kDefaultArea = "0,0; 1,0; 1,1; 0,1";
// Channels are packed with the first in the low byte: kWrongColour is 255, 60, 60.
constexpr uint32_t kAreaColour = 0 | (190u << 8) | (255u << 16);
constexpr uint32_t kGoodColour = 40 | (220u << 8) | (90u << 16);
constexpr uint32_t kWrongColour = 255 | (60u << 8) | (60u << 16);
constexpr size_t kShortChars = 40;

// The code points Unicode lists as white space. Zero-width ones such as 0x200B are not among them,
// so trimming leaves them in place.
bool unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Returns a view into s, so the result lives only as long as the text behind it. A text of nothing
// but white space is used up by the first loop and comes back empty.
std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp = 0;
    // A length of 0 means the bytes are not valid UTF-8; trimming stops there and keeps them.
    const size_t len = utf8_sequence(s, b, cp);
    if (len == 0 || !unicode_space(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t start = e - 1;
    while (start > b && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    const size_t len = utf8_sequence(s, start, cp);
    // The sequence must reach exactly to e. The ideographic space E3 80 80 is stepped back over
    // two bytes and decodes to length 3, so it goes; a stray trailing byte does not fit and ends
    // the trimming.
    if (len != e - start || !unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Bidirectional controls (marks, embeddings, overrides, isolates): they reorder what follows.
Detection box_detection(const std::array<float, 4>& box, std::string label) {
  Detection d;
  d.x1 = box[0];
  d.y1 = box[1];
  d.x2 = box[2];
  d.y2 = box[3];
  d.label = share_text(std::move(label));
  d.score = 1.0f;
  return d;
}

double round_half_away(double v) { return std::round(v); }


class ReadCodeNode final : public runtime::Node {
 public:
  explicit ReadCodeNode(std::vector<runtime::PointF> area) : area_(std::move(area)) {}

  void run(NodeContext& ctx) override {
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame) {
    const uint32_t W = frame.width, H = frame.height;
    // An edited area that does not parse leaves the last good one in force, silently.
    try {
      // The assignment happens only once the parser has returned, so a throw leaves area_ as it
      // was.
      area_ = runtime::parse_points(ctx.text("area"), 3);
    } catch (const Error&) {
    }
    const std::vector<std::array<double, 2>> polygon = area_to_pixels(area_, W, H);
    // The bounds start inside out, so the first point sets them. Points are already clamped to the
    // picture, so none lies beyond these start values.
    double lx = W, ly = H, hx = 0, hy = 0;
    for (const auto& p : polygon) {
      lx = std::min(lx, p[0]);
      ly = std::min(ly, p[1]);
      hx = std::max(hx, p[0]);
      hy = std::max(hy, p[1]);
    }
    // Rounding outwards takes in pixels the area only partly covers, and x1 and y1 are exclusive.
    // In a picture 101 wide, an area from 0.25 to 0.75 spans 25.25 to 75.75 and gives columns 25
    // up to, but not including, 76.
    const auto x0 = uint32_t(std::floor(lx)), y0 = uint32_t(std::floor(ly));
    const auto x1 = uint32_t(std::ceil(hx)), y1 = uint32_t(std::ceil(hy));

    // The decoder sees the whole bounding box, so a code in a corner of the box but outside a
    // slanted polygon can still be read.
    const imaging::Gray gray = box_luma(frame, x0, y0, x1, y1);
    bool several = ctx.boolean("several");
    // One code could not meet a need of two or more, so the search for several is switched on
    // regardless of the setting.
    if (!several) several = ctx.integer("min_codes") >= 2;
    const std::string kind = ctx.text("kind");
    const bool inverted = ctx.boolean("inverted");
    std::vector<DecodedCode> codes =
        decode_codes(gray, 0, 0, uint32_t(gray.width), uint32_t(gray.height), kind, inverted, several);
    // The decoder counts from the corner of the crop. With x0 = 25, a point at 10 becomes 35 in
    // the picture; boxes, event points and outlines below all expect picture coordinates.
    for (DecodedCode& c : codes)
      for (auto& p : c.points) {
        p[0] += x0;
        p[1] += y0;
      }

    const std::string expected = ctx.text("expected");
    const auto [good, wrong] = partition_by_expected(codes, expected);
    // Clamped before the conversion, since a negative number would turn into a huge unsigned one.
    const auto needed = uint64_t(std::max<int64_t>(ctx.integer("min_codes"), 0));
    // One wrong code fails the picture even when enough good ones were read. With min_codes 0, a
    // picture without codes is ok.
    const bool ok = good.size() >= needed && wrong.empty();

    Json data = Json::object();
    data["count"] = uint64_t(codes.size());
    data["ok"] = ok;
    // null tells "nothing read" from a code whose text is empty. Otherwise it is the first code's
    // text, whether it matches or not.
    data["text"] = codes.empty() ? Json(nullptr) : Json(codes.front().text);
    data["codes"] = code_event_entries(codes, expected);
    ctx.send_event(frame, "codes", std::move(data));

    std::vector<Detection> flagged = wrong_code_detections(wrong, ctx.params, W, H);
    // A wrong code already flags the picture, so the missing label is added only when there is
    // none. It is one detection over the searched box, however many codes are missing. When ok is
    // true, neither kind is added and the list is empty.
    if (good.size() < needed && wrong.empty())
      flagged.push_back(box_detection({float(x0), float(y0), float(x1), float(y1)}, ctx.text("missing_label")));
    ctx.send_detections(frame, std::move(flagged));

    // This list holds all codes, good and wrong, and is built only when something is connected to
    // the port.
    if (auto it = ctx.outputs.find("codes"); it != ctx.outputs.end() && !it->second.empty()) {
      auto set = std::make_shared<DetectionSet>();
      set->detections = code_detections(codes, W, H);
      // The identity of the frame is copied over, so a receiver can match the set to its picture.
      set->source = frame.source;
      set->seq = frame.seq;
      set->picture_name = frame.picture_name;
      set->dataset_product = frame.dataset_product;
      set->truth_label = frame.truth_label;
      set->width = W;
      set->height = H;
      ctx.send("codes", Packet(SharedDetections(std::move(set))));
    }

    PixelBytes rgb = imaging::frame_rgb_bytes(frame);
    // Drawn before the codes, so that their thicker outlines lie on top of the area's.
    imaging::draw_polygon(rgb, W, H, polygon, kAreaColour, 1);
    for (const DecodedCode& c : codes) {
      const uint32_t colour = matches_expected(expected, c.text) ? kGoodColour : kWrongColour;
      // Two points or fewer enclose nothing, as with a barcode read along a line, so the padded
      // box is outlined instead.
      if (c.points.size() > 2) {
        imaging::draw_polygon(rgb, W, H, c.points, colour, 3);
      } else {
        const auto b = code_box(c.points, W, H);
        const std::array<std::array<double, 2>, 4> corners{
            {{b[0], b[1]}, {b[2], b[1]}, {b[2], b[3]}, {b[0], b[3]}}};
        imaging::draw_polygon(rgb, W, H, corners, colour, 3);
      }
    }
    // rgb is moved out here, so all drawing must be finished by now.
    ctx.send("frames", Packet(Frame::derive(frame, W, H, size_t(W) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)))));

    if (codes.empty()) {
      // Reached only when min_codes is 0, as any higher need would have made ok false.
      if (ok) {
        ctx.status_line("No code (none needed)");
      } else {
        ctx.status_line("No code read; try a smaller Look in area, Also light on dark, or a sharper picture",
                        runtime::LogLevel::Warn);
      }
    } else if (ok) {
      ctx.status_line(fmt::format("{}", fmt::join(code_short_texts(codes), " \u00b7 ")));
    } else {
      std::string line = fmt::format("{}", fmt::join(code_status_items(codes, expected), " \u00b7 "));
      // Added only when good codes are short: one good and one wrong code with two needed ends in
      // "1 of 2 needed", while enough good codes plus a wrong one show just the "(wrong)" mark.
      if (good.size() < needed) line += fmt::format(" \u00b7 {} of {} needed", good.size(), needed);
      ctx.status_line(line, runtime::LogLevel::Warn);
    }
  }

  std::vector<runtime::PointF> area_;
};

}  // namespace

// Needs x0 <= x1 <= width and y0 <= y1 <= height; step gets these from clamped points. RGB and
// RGBA rows are converted inside the box alone, other formats as a whole picture that is then
// cropped.
imaging::Gray box_luma(const Frame& frame, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  if (frame.format != PixelFormat::Rgb8 && frame.format != PixelFormat::Rgba8) {
    // 16-bit pictures arrive converted; anything else takes the general path.
    const imaging::Gray whole = imaging::luma(frame);
    imaging::Gray g{{}, x1 - x0, y1 - y0};
    for (uint32_t y = y0; y < y1; ++y)
      g.pixels.insert(g.pixels.end(), whole.pixels.begin() + ptrdiff_t(size_t(y) * whole.width + x0),
                      whole.pixels.begin() + ptrdiff_t(size_t(y) * whole.width + x1));
    return g;
  }
  imaging::Gray g{std::vector<uint8_t>(size_t(x1 - x0) * (y1 - y0)), x1 - x0, y1 - y0};
  // An area with no width leaves nothing to convert, and the chunk size below divides by the
  // width.
  if (g.width == 0) return g;
  const bool rgba = frame.format == PixelFormat::Rgba8;
  const size_t bpp = rgba ? 4 : 3;
  // Groups rows into pieces of about 4096 pixels: 80 rows at a width of 51, and a single row once
  // the width passes 4096. Each task writes only its own rows of the buffer allocated above.
  parallel_for(g.height, std::max<size_t>(1, 4096 / g.width), [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const uint8_t* src = frame.row(uint32_t(y0 + y)).data() + size_t(x0) * bpp;
      uint8_t* dst = g.pixels.data() + y * g.width;
      (rgba ? imaging::kernels::luma_rgba : imaging::kernels::luma_rgb)(src, g.width, dst);
    }
  });
  return g;
}

// Splits the pattern at its stars, pins the first piece to the start of the text and the last to
// its end, then looks for the others in between, in order. The text is not trimmed, so a space
// around it counts.
bool matches_expected(std::string_view pattern, std::string_view text) {
  pattern = trim_unicode(pattern);
  if (pattern.empty()) return true;
  std::vector<std::string_view> pieces;
  // There is one piece more than there are stars: "LOT-*" gives "LOT-" and "", and "*" alone gives
  // two empty pieces, which match any text.
  for (size_t start = 0;;) {
    const size_t star = pattern.find('*', start);
    pieces.push_back(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  if (pieces.size() == 1) return text == pattern;
  const std::string_view first = pieces.front(), last = pieces.back();
  // Keeps start and end from sharing characters: "AB*BA" must not match "ABA", though it both
  // starts with AB and ends with BA. It also keeps the length computed for middle from going below
  // zero.
  if (text.size() < first.size() + last.size()) return false;
  if (!text.starts_with(first) || !text.ends_with(last)) return false;
  std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    // Taking the earliest hit leaves the most text for the pieces that follow, so no other choice
    // has to be tried. An empty piece from "**" is found at once and uses up nothing.
    const size_t at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces[i].size());
  }
  return true;
}

std::pair<std::vector<DecodedCode>, std::vector<DecodedCode>> partition_by_expected(
    std::span<const DecodedCode> codes, std::string_view pattern) {
  std::pair<std::vector<DecodedCode>, std::vector<DecodedCode>> split;
  // Codes are copied, as step still needs the full list for the event, the drawing and the status
  // line.
  for (const DecodedCode& c : codes) (matches_expected(pattern, c.text) ? split.first : split.second).push_back(c);
  return split;
}

std::vector<std::array<double, 2>> area_to_pixels(std::span<const runtime::PointF> area, uint32_t width,
                                                  uint32_t height) {
  std::vector<std::array<double, 2>> out;
  out.reserve(area.size());
  // A point may land on the width or height itself, which suits an exclusive end: 1.2 of a width
  // of 640 becomes 640, and -0.1 becomes 0.
  const double w = width, h = height;
  for (const runtime::PointF& p : area)
    out.push_back({std::min(std::max(double(p.x) * w, 0.0), w), std::min(std::max(double(p.y) * h, 0.0), h)});
  return out;
}

std::array<float, 4> code_box(std::span<const std::array<double, 2>> points, uint32_t width, uint32_t height) {
  if (points.empty()) return {0.f, 0.f, float(width), float(height)};
  double lx = points[0][0], hx = lx, ly = points[0][1], hy = ly;
  for (const auto& p : points) {
    lx = std::min(lx, p[0]);
    hx = std::max(hx, p[0]);
    ly = std::min(ly, p[1]);
    hy = std::max(hy, p[1]);
  }
  // A barcode read along a line has almost no height, so it gets a wider margin on all sides.
  // Points (100, 50) and (180, 50) give the box 92, 42, 188, 58.
  const double pad = (hx - lx < 4 || hy - ly < 4) ? 8 : 2;
  return {float(std::max(lx - pad, 0.0)), float(std::max(ly - pad, 0.0)), float(std::min(hx + pad, double(width))),
          float(std::min(hy + pad, double(height)))};
}

Json code_event_entries(std::span<const DecodedCode> codes, std::string_view pattern) {
  Json list = Json::array();
  for (const DecodedCode& c : codes) {
    Json entry = Json::object();
    entry["kind"] = c.kind;
    // The text goes out whole and as read; only the status line shortens and escapes it.
    entry["text"] = c.text;
    entry["ok"] = matches_expected(pattern, c.text);
    Json points = Json::array();
    for (const auto& p : c.points)
      points.push_back(Json::array({json_f64(round_half_away(p[0])), json_f64(round_half_away(p[1]))}));
    entry["points"] = std::move(points);
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<Detection> code_detections(std::span<const DecodedCode> codes, uint32_t width, uint32_t height) {
  std::vector<Detection> out;
  out.reserve(codes.size());
  for (const DecodedCode& c : codes) out.push_back(box_detection(code_box(c.points, width, height), c.text));
  return out;
}

std::vector<Detection> wrong_code_detections(std::span<const DecodedCode> wrong, const runtime::NodeParams& params,
                                             uint32_t width, uint32_t height) {
  std::vector<Detection> out;
  out.reserve(wrong.size());
  for (const DecodedCode& c : wrong)
    out.push_back(box_detection(code_box(c.points, width, height), params.text("wrong_label")));
  return out;
}

// Cutting comes before escaping, so escapes neither count towards the limit nor get split. A text
// of exactly 40 characters is shown whole, and one of 41 gets the ellipsis.
std::string code_short_text(const DecodedCode& code) {
  // Cut after 40 characters (scalar values; a stray byte counts as one).
  size_t end = 0, chars = 0;
  while (end < code.text.size() && chars < kShortChars) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(code.text, end, cp);
    // Moves by whole sequences, so the cut never falls inside a character; stepping one byte over
    // an invalid one keeps the loop from standing still.
    end += len == 0 ? 1 : len;
    ++chars;
  }
  const bool cut = end < code.text.size();
  return fmt::format("{} \"{}{}\"", code.kind, plain_line_text(std::string_view(code.text).substr(0, end)),
                     cut ? "\u2026" : "");
}

std::vector<std::string> code_short_texts(std::span<const DecodedCode> codes) {
  std::vector<std::string> out;
  for (const DecodedCode& c : codes) out.push_back(code_short_text(c));
  return out;
}

std::vector<std::string> code_status_items(std::span<const DecodedCode> codes, std::string_view pattern) {
  std::vector<std::string> out;
  for (const DecodedCode& c : codes)
    out.push_back(code_short_text(c) + (matches_expected(pattern, c.text) ? "" : " (wrong)"));
  return out;
}

// step asks for these parameters by name, and the chosen "kind" goes to decode_codes as the very
// text listed here, so a changed option must be changed there too.
NodeSpec measure_read_code_spec() {
  return NodeSpec::make("measure.read_code", NodeCategory::Measure, "Read Code",
                        "Read QR codes, DataMatrix and barcodes, and check what they say")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("detections", PortKind::Detections))
      .output(PortSpec::optional("codes", PortKind::Detections))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::select("kind", "Codes", "any",
                               {"any", "qr code", "datamatrix", "1-d barcodes (ean, upc, code 128, code 39, itf\u2026)",
                                "pdf417", "aztec"})
                 .help("Naming the kind is faster and avoids misreads")
                 .hot())
      .param(ParamSpec::shape("area", "Look in", std::string(kDefaultArea), ShapeKind::Polygon)
                 .help("Where the code can be; a smaller area reads faster. The whole picture by default")
                 .hot())
      .param(ParamSpec::text("expected", "Expected text (empty = any)", "")
                 .help("* matches anything, e.g. LOT-2026-* ; a code saying something else counts as wrong")
                 .hot())
      .param(ParamSpec::integer("min_codes", "Codes needed", 1, 0, 100)
                 .help("Fewer readable codes than this is reported as missing")
                 .hot())
      .param(ParamSpec::boolean("several", "Read several codes", false)
                 .help("Find every code in the area, not just the first (slower; on by itself when Codes needed is "
                       "above 1)")
                 .hot())
      .param(ParamSpec::boolean("inverted", "Also light on dark", false)
                 .help("Codes marked into metal or printed white on black (slower)")
                 .hot())
      .param(ParamSpec::text("missing_label", "Label when missing", "no code")
                 .help("The detections Pass / Fail sees; nothing is sent when all is well")
                 .hot())
      .param(ParamSpec::text("wrong_label", "Label when wrong", "wrong code").hot());
}

runtime::NodeKind measure_read_code_kind() {
  return runtime::NodeKind::make(measure_read_code_spec(), [](runtime::BuildContext& b) {
    // A bad area stops the block from starting, with the parser's message.
    std::vector<runtime::PointF> area = runtime::parse_points(b.view().text("area"), 3);
    // This area is what step falls back on until an edited one parses.
    return std::make_unique<ReadCodeNode>(std::move(area));
  });
}

}  // namespace zorq::nodes
