// Value Window running in real graphs: windows, palettes, clipping and its status line.
#include <gtest/gtest.h>

#include "one_block.h"
#include "runtime/clock.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using Rgb = std::array<uint8_t, 3>;

ValueScale scale_of(double gain, double offset, const std::string& unit, uint8_t bits = 16) {
  ValueScale s = ValueScale::make(bits);
  s.gain = gain;
  s.offset = offset;
  s.unit = share_text(unit);
  return s;
}

Frame gray16(const std::vector<uint16_t>& v, uint32_t w, uint32_t h, std::optional<ValueScale> scale) {
  Frame f = Frame::from_gray16(share_text("cam"), 0, w, h, v, scale.value_or(ValueScale::make(16)));
  f.value_scale = std::move(scale);
  return f;
}

Frame rgb_pixels(const std::vector<Rgb>& px, uint32_t w, uint32_t h) {
  std::vector<uint8_t> bytes;
  for (const Rgb& p : px) bytes.insert(bytes.end(), p.begin(), p.end());
  return Frame::make("cam", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(bytes)));
}

std::vector<Rgb> colours(const Frame& f) {
  std::vector<Rgb> out;
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x) {
      const uint8_t* p = f.row(y).data() + size_t(x) * 3;
      out.push_back({p[0], p[1], p[2]});
    }
  return out;
}

constexpr Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255};

TEST(ValueWindowSpec, RegistryEntryMatchesTheDescriptorTable) {
  const World w;
  EXPECT_EQ(dump_json(kind_json(w.library(), "transform.value_window")), dump_json(Json::parse(R"J({
    "kind":"transform.value_window","category":"transform","title":"Value Window",
    "description":"Show the range of readings that matters (e.g. 20–40 °C) on a 16-bit picture, in gray or a heat palette",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"range","label":"Range","type":"select","options":["auto","fixed","full depth"],"default":"auto","help":"auto: each picture's own lowest to highest reading (less the Clip share at both ends) · fixed: Low to High below, the same for every picture, so colours mean the same temperature or height · full depth: everything the camera can record","hot":true},
     {"key":"low","label":"Low (fixed)","type":"number","min":-1e9,"max":1e9,"step":1.0,"default":0.0,"help":"Readings at or below this are black (the palette's start); in the picture's values, e.g. °C","hot":true},
     {"key":"high","label":"High (fixed)","type":"number","min":-1e9,"max":1e9,"step":1.0,"default":255.0,"help":"Readings at or above this are white (the palette's end)","hot":true},
     {"key":"clip","label":"Clip (auto, %)","type":"number","min":0.0,"max":20.0,"step":0.1,"default":0.5,"help":"Ignore this share of the darkest and of the brightest pixels, so a few hot or dead pixels don't set the range","hot":true},
     {"key":"palette","label":"Palette","type":"select","options":["gray","iron","rainbow","gray (inverted)"],"default":"gray","help":"iron and rainbow make small differences (a warm bearing, a dent) easy to see","hot":true}],
    "keywords":["16-bit","16 bit","12-bit","bit depth","thermal","temperature","heat map","false colour","false color","palette","iron","depth map","range","window","level","radiometric"]})J")));
  EXPECT_EQ(w.library().get("transform.value_window")->raw16_inputs, std::vector<std::string>{"frames"});
}

struct WindowCase {
  const char* name;
  Json params;
  Frame in;
  std::vector<Rgb> want;
  const char* status;
};

TEST(ValueWindow, WindowsPalettesAndStatus) {
  const ValueScale celsius = scale_of(0.01, 0, "°C");
  const ValueScale plain = scale_of(1, 0, "");
  const Json fixed100 = {{"range", "fixed"}, {"low", 0}, {"high", 100}};
  auto with = [](Json j, const char* palette) {
    j["palette"] = palette;
    return j;
  };
  const WindowCase cases[] = {
      {"fixed 20 to 40 °C, gray",
       {{"range", "fixed"}, {"low", 20}, {"high", 40}},
       gray16({1500, 2000, 3000, 4000, 5000, 2500}, 3, 2, celsius),
       {kBlack, kBlack, {128, 128, 128}, kWhite, kWhite, {64, 64, 64}},
       "20.00 °C to 40.00 °C · 16-bit values"},
      {"auto without clipping: darkest to brightest present",
       {{"clip", 0}},
       gray16({100, 150, 300, 300}, 2, 2, plain),
       {kBlack, {64, 64, 64}, kWhite, kWhite},
       "100 to 300 · 16-bit values"},
      {"one value everywhere: the palette's first colour",
       {{"palette", "rainbow"}},
       gray16({700, 700, 700, 700}, 2, 2, plain),
       {{48, 18, 59}, {48, 18, 59}, {48, 18, 59}, {48, 18, 59}},
       "700 to 700 · 16-bit values"},
      {"a 1x1 picture", Json::object(), gray16({9}, 1, 1, plain), {kBlack}, "9.00 to 9.00 · 16-bit values"},
      {"fixed low above high reverses the palette",
       {{"range", "fixed"}, {"low", 40}, {"high", 20}},
       gray16({20, 10, 40, 50, 30, 35}, 3, 2, plain),
       {kWhite, kWhite, kBlack, kBlack, {128, 128, 128}, {64, 64, 64}},
       "40.00 to 20.00 · 16-bit values"},
      {"full depth of a 12-bit picture",
       {{"range", "full depth"}},
       gray16({0, 4095, 5000, 1365}, 2, 2, scale_of(1, 0, "", 12)),
       {kBlack, kWhite, kWhite, {85, 85, 85}},
       "0.0000 to 4095 · 12-bit values"},
      {"full depth with gain and offset",
       {{"range", "full depth"}},
       gray16({0, 255, 128}, 3, 1, scale_of(0.4, -10, "mm", 8)),
       {kBlack, kWhite, {128, 128, 128}},
       "-10.00 mm to 92.00 mm · 8-bit values"},
      {"an 8-bit picture is windowed on its brightness",
       {{"range", "full depth"}},
       rgb_pixels({{200, 100, 50}, {0, 0, 0}, {255, 255, 255}}, 3, 1),
       {{124, 124, 124}, kBlack, kWhite},
       "0.0000 to 255 · 8-bit picture"},
      {"8-bit auto", {{"clip", 0}}, rgb_pixels({{10, 10, 10}, {20, 20, 20}, {110, 110, 110}}, 3, 1),
       {kBlack, {26, 26, 26}, kWhite}, "10.00 to 110 · 8-bit picture"},
      {"a 16-bit picture without a scale reads its raw codes", {{"clip", 0}},
       gray16({1000, 3000}, 2, 1, std::nullopt), {kBlack, kWhite}, "1000 to 3000 · 16-bit values"},
      {"iron", with(fixed100, "iron"), gray16({75, 15, 0, 100}, 4, 1, plain),
       {{250, 140, 0}, {30, 0, 110}, kBlack, kWhite}, "0.0000 to 100 · 16-bit values"},
      {"rainbow", with(fixed100, "rainbow"), gray16({50, 0, 100, 90}, 4, 1, plain),
       {{100, 250, 90}, {48, 18, 59}, {122, 4, 3}, {186, 72, 17}}, "0.0000 to 100 · 16-bit values"},
      {"gray", with(fixed100, "gray"), gray16({25, 50}, 2, 1, plain), {{64, 64, 64}, {128, 128, 128}},
       "0.0000 to 100 · 16-bit values"},
      {"gray inverted", with(fixed100, "gray (inverted)"), gray16({25, 0, 100}, 3, 1, plain),
       {{191, 191, 191}, kWhite, kBlack}, "0.0000 to 100 · 16-bit values"},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("transform.value_window", c.params);
    const Frame out = b.one(c.in);
    EXPECT_EQ(out.format, PixelFormat::Rgb8);
    EXPECT_EQ(out.width, c.in.width);
    EXPECT_EQ(out.height, c.in.height);
    EXPECT_EQ(out.stride, size_t(c.in.width) * 3);
    EXPECT_FALSE(out.value_scale);
    EXPECT_EQ(colours(out), c.want);
    EXPECT_EQ(run_error(b.w), "");
    EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{c.status});
  }
}

TEST(ValueWindow, ClipCountIsAShareOfThePixelsTruncated) {
  // 327680 pixels at 0.5 % clip 1638 at each end: 1638 outliers are ignored, 1639 are not.
  const uint32_t W = 512, H = 640;
  auto picture = [&](size_t outliers) {
    std::vector<uint16_t> v(size_t(W) * H, 1500);
    for (size_t i = 0; i < v.size() / 2; ++i) v[i] = 1000;
    v.back() = 2000;
    for (size_t i = 0; i < outliers; ++i) {
      v[i] = 10;                 // dead pixels
      v[v.size() - 2 - i] = 60000;  // hot pixels
    }
    return gray16(v, W, H, scale_of(1, 0, ""));
  };
  OneBlock b("transform.value_window", Json::object());
  const Frame ignored = b.one(picture(1638));
  EXPECT_EQ(colours(ignored)[0], kBlack);
  EXPECT_EQ(colours(ignored)[W * H / 2], (Rgb{128, 128, 128}));  // 1500 halfway in 1000 .. 2000
  EXPECT_EQ(run_error(b.w), "");
  EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{"1000 to 2000 · 16-bit values"});

  OneBlock c("transform.value_window", Json::object());
  c.one(picture(1639));
  EXPECT_EQ(run_error(c.w), "");
  EXPECT_EQ(c.w.events().texts("b"), std::vector<std::string>{"10.00 to 60000 · 16-bit values"});
}

TEST(ValueWindowGraph, CroppedSixteenBitReadingsStayReadingsAndStatusLinesKeepApart) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = clock;
  World w;
  w.feed_node("in")
      .node("crop", "transform.crop", {{"width", 0.5}})
      .node("win", "transform.value_window", {{"range", "fixed"}, {"low", 20}, {"high", 40}})
      .collect_node("out");
  w.edge("in", "frames", "crop", "frames").edge("crop", "frames", "win", "frames").edge("win", "frames", "out", "in");
  w.start(options);
  const ValueScale celsius = scale_of(0.01, 0, "°C");
  // The right half (cropped away) would change nothing: a fixed window does not look at it.
  w.feed("in").frame(gray16({2000, 3000, 9000, 9000, 4000, 2500, 0, 0}, 4, 2, celsius));
  ASSERT_TRUE(w.collected().wait_count("out", 1));
  ASSERT_TRUE(w.wait_idle(1));
  clock->advance(std::chrono::milliseconds(100));
  w.feed("in").frame(gray16({4000, 4000, 0, 0}, 4, 1, celsius));  // within 500 ms: no line
  ASSERT_TRUE(w.collected().wait_count("out", 2));
  ASSERT_TRUE(w.wait_idle(1));
  clock->advance(std::chrono::milliseconds(500));
  w.feed("in").frame(gray16({3000, 3000, 0, 0}, 4, 1, scale_of(1, 0, "K", 14)));
  ASSERT_TRUE(w.finish());
  EXPECT_FALSE(w.events().stopped()->error);
  const auto out = w.collected().all<Frame>("out");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(colours(out[0]), (std::vector<Rgb>{kBlack, {128, 128, 128}, kWhite, {64, 64, 64}}));
  EXPECT_EQ(colours(out[1]), (std::vector<Rgb>{kWhite, kWhite}));
  EXPECT_EQ(colours(out[2]), (std::vector<Rgb>{kWhite, kWhite}));
  EXPECT_EQ(w.events().texts("win"),
            (std::vector<std::string>{"20.00 °C to 40.00 °C · 16-bit values", "20.00 K to 40.00 K · 14-bit values"}));
}

}  // namespace
}  // namespace zorq::nodes
