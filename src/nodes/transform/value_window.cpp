/*
 * Colours each picture by where its readings fall in a chosen window. For each frame the node
 * works out how codes translate to readings, picks the window (fixed, full depth or from the
 * histogram), computes one palette colour for every possible code and then maps the pixels through
 * that table. 16-bit pictures use their raw codes and scale, others their 8-bit brightness.
 * Nothing is kept between frames, so an automatic window can shift from one picture to the next.
 */
#include "nodes/transform/value_window.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/planes.h"
#include "imaging/value_map.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using imaging::TableColour;
using runtime::NodeContext;
using runtime::NodeKind;

namespace {

// A palette is a list of these with positions rising from 0 to 1. palette_colour() needs that
// order and at least two stops.
struct Stop {
  float position;
  std::array<uint8_t, 3> colour;
};

constexpr Stop kGray[] = {{0.f, {0, 0, 0}}, {1.f, {255, 255, 255}}};
constexpr Stop kGrayInverted[] = {{0.f, {255, 255, 255}}, {1.f, {0, 0, 0}}};
constexpr Stop kIron[] = {{0.f, {0, 0, 0}},       {0.15f, {30, 0, 110}},  {0.35f, {140, 0, 150}},
                          {0.55f, {220, 40, 60}}, {0.75f, {250, 140, 0}}, {0.9f, {255, 220, 40}},
                          {1.f, {255, 255, 255}}};
constexpr Stop kRainbow[] = {{0.f, {48, 18, 59}},    {0.15f, {70, 110, 230}}, {0.35f, {30, 200, 200}},
                             {0.5f, {100, 250, 90}}, {0.65f, {210, 230, 50}}, {0.8f, {250, 140, 30}},
                             {1.f, {122, 4, 3}}};

// The spans view constant arrays, so they stay valid after the return. An unknown name gets plain
// gray.
std::span<const Stop> palette_named(const std::string& name) {
  if (name == "gray (inverted)") return kGrayInverted;
  if (name == "rainbow") return kRainbow;
  if (name == "iron") return kIron;
  return kGray;
}

// The palette's colour at x, in 32-bit floats as the palettes are defined.
TableColour palette_colour(std::span<const Stop> stops, float x) {
  x = x > 0.f ? (x < 1.f ? x : 1.f) : 0.f;  // NaN to 0
  size_t b = 0;
  while (b < stops.size() && !(stops[b].position >= x)) ++b;
  // Keeps b between 1 and the last index, so that both neighbours exist; x = 0 stops at index 0
  // and is moved to 1. For iron at 0.25 the neighbours are 0.15 and 0.35, f is 0.5 and the colour
  // is about (85, 0, 130).
  if (b == stops.size()) b = stops.size() - 1;
  if (b == 0) b = 1;
  const Stop& lo = stops[b - 1];
  const Stop& hi = stops[b];
  const float f = hi.position > lo.position ? (x - lo.position) / (hi.position - lo.position) : 0.f;
  TableColour c{0, 0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    const float a = lo.colour[i], z = hi.colour[i];
    c[i] = to_u8(a + (z - a) * f);
  }
  return c;
}

// `lo` may lie above `hi`; the palette then runs backwards over the readings.
struct Window {
  double lo = 0.0;
  double hi = 0.0;
};

// The codes of a picture and how they read: raw code k reads k * gain + offset.
struct Codes {
  bool wide = false;           // Gray16 codes, else 8-bit brightness
  ValueScale scale;            // the frame's, or 16 bits, gain 1, offset 0 for a frame without
  size_t bins = 256;           // possible codes
  double reading(size_t k) const { return wide ? double(k) * scale.gain + scale.offset : double(k); }
};

// The lowest and highest code that `clip` percent of the pixels do not pass at either end.
Window auto_window(const Codes& codes, std::span<const uint64_t> counts, uint64_t pixels, double clip) {
  // The number of pixels that may be cut off at each end. With 1000 pixels and 0.5 percent it is
  // 5, so the window starts at the code of the sixth darkest pixel; with 0 percent it starts at
  // the darkest one. An empty picture never passes the count and keeps the whole code range.
  const auto v = saturating_cast<uint64_t>(clip * double(pixels) / 100.0);
  size_t low = 0, high = codes.bins - 1;
  uint64_t sum = 0;
  for (size_t k = 0; k < codes.bins; ++k) {
    sum += counts[k];
    if (sum > v) {
      low = k;
      break;
    }
  }
  sum = 0;
  // Tests before it decrements, so the unsigned index visits 0 and then stops without wrapping.
  for (size_t k = codes.bins; k-- > 0;) {
    sum += counts[k];
    if (sum > v) {
      high = k;
      break;
    }
  }
  // A negative gain makes the lower code the higher reading, so the ends are sorted. With gain -1
  // and offset 100, codes 10 and 60 read 90 and 40, and the window is 40 to 90.
  const double a = codes.reading(low), b = codes.reading(high);
  return {std::min(a, b), std::max(a, b)};
}

class ValueWindowNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  static void step(NodeContext& ctx, const Frame& frame) {
    const std::string range = ctx.text("range");
    const double low = ctx.number("low");
    const double high = ctx.number("high");
    const double clip = ctx.number("clip");
    const std::string palette = ctx.text("palette");

    Codes codes;
    codes.wide = frame.format == PixelFormat::Gray16;
    codes.scale = frame.value_scale.value_or(ValueScale::make(16));
    codes.bins = codes.wide ? 65536 : 256;
    // 8-bit pictures are windowed on their brightness.
    std::optional<imaging::Gray> gray;
    // Filled exactly when `wide` is false; the uses of gray-> below depend on that same flag.
    if (!codes.wide) gray = imaging::luma(frame);

    Window window;
    if (range == "fixed") {
      // Not sorted on purpose of the sign: Low 40 with High 20 gives a reversed window.
      window = {low, high};
    } else if (range == "full depth") {
      // Left unsorted as well, so code 0 gets the start of the palette even when the gain is
      // negative.
      window = codes.wide ? Window{codes.reading(0), codes.reading(codes.scale.max_code())} : Window{0.0, 255.0};
    } else {
      const std::vector<uint64_t> counts =
          codes.wide ? imaging::gray16_histogram(frame) : imaging::byte_histogram(gray->pixels);
      window = auto_window(codes, counts, uint64_t(frame.width) * frame.height, clip);
    }
    double span = window.hi - window.lo;
    // Prevents a division by zero when the window has no width. A reading equal to `lo` then still
    // gives 0, the start of the palette, and others are pushed to one of its ends.
    if (std::fabs(span) < 1e-12) span = 1e-12;  // a reversed window keeps its sign

    const std::span<const Stop> stops = palette_named(palette);
    // Palette arithmetic runs once per code and not once per pixel. In a window of 20 to 40 a
    // reading of 25 is looked up at 0.25; readings outside fall below 0 or above 1 and are clamped
    // in palette_colour().
    std::vector<TableColour> table(codes.bins);
    parallel_for(table.size(), 4096, [&](size_t b, size_t e) {
      for (size_t k = b; k < e; ++k)
        table[k] = palette_colour(stops, static_cast<float>((codes.reading(k) - window.lo) / span));
    });

    Frame out = codes.wide ? imaging::map_gray16(frame, table)
                           : imaging::map_bytes(gray->pixels, frame.width, frame.height, table, frame);
    ctx.send("frames", Packet(std::move(out)));
    ctx.status_line(status_text(frame, codes, window));
  }

  static std::string status_text(const Frame& frame, const Codes& codes, const Window& window) {
    // A view into the frame's own unit text, so it is valid only while the frame lives. An empty
    // unit counts as none.
    std::optional<std::string_view> unit;
    if (frame.value_scale && frame.value_scale->unit && !frame.value_scale->unit->empty())
      unit = *frame.value_scale->unit;
    // A 16-bit picture without a scale is still reported by its depth, not as 8-bit.
    const std::string depth =
        codes.wide ? fmt::format("{}-bit values", unsigned(codes.scale.bits)) : std::string("8-bit picture");
    return fmt::format("{} to {} \u00b7 {}", runtime::format_measure(window.lo, unit),
                       runtime::format_measure(window.hi, unit), depth);
  }
};

}  // namespace

// step() compares the range words as text and treats any but "fixed" and "full depth" as auto.
// Clip ends at 20 percent, so the two cuts cannot cross.
NodeSpec transform_value_window_spec() {
  return NodeSpec::make("transform.value_window", NodeCategory::Transform, "Value Window",
                        "Show the range of readings that matters (e.g. 20\u201340 \u00b0C) on a 16-bit picture, in "
                        "gray or a heat palette")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .param(ParamSpec::select("range", "Range", "auto", {"auto", "fixed", "full depth"})
                 .help("auto: each picture's own lowest to highest reading (less the Clip share at both ends) \u00b7 "
                       "fixed: Low to High below, the same for every picture, so colours mean the same temperature "
                       "or height \u00b7 full depth: everything the camera can record")
                 .hot())
      .param(ParamSpec::number("low", "Low (fixed)", 0, -1e9, 1e9, 1)
                 .help("Readings at or below this are black (the palette's start); in the picture's values, e.g. "
                       "\u00b0C")
                 .hot())
      .param(ParamSpec::number("high", "High (fixed)", 255, -1e9, 1e9, 1)
                 .help("Readings at or above this are white (the palette's end)")
                 .hot())
      .param(ParamSpec::number("clip", "Clip (auto, %)", 0.5, 0, 20, 0.1)
                 .help("Ignore this share of the darkest and of the brightest pixels, so a few hot or dead pixels "
                       "don't set the range")
                 .hot())
      .param(ParamSpec::select("palette", "Palette", "gray", {"gray", "iron", "rainbow", "gray (inverted)"})
                 .help("iron and rainbow make small differences (a warm bearing, a dent) easy to see")
                 .hot());
}

NodeKind transform_value_window_kind() {
  NodeKind kind = NodeKind::make(transform_value_window_spec(),
                                 [](runtime::BuildContext&) { return std::make_unique<ValueWindowNode>(); });
  // step() takes Gray16 frames by their raw codes, which is what gives it 65536 table entries
  // instead of 256.
  kind.raw16_inputs = {"frames"};
  return kind;
}

}  // namespace zorq::nodes
