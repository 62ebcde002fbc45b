// Levels, Colour Channel and Colour Range in real graphs: the numbers of their tables, their
// status lines, 16-bit input and live edits.
#include <gtest/gtest.h>

#include "inspect_line_harness.h"
#include "one_block.h"
#include "runtime/clock.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

// Compares a block's registered descriptor with the expected JSON as dumped text. Parsing and
// dumping the expected string first removes its layout, so line breaks and indents in the tables
// below do not matter. The empty raw16_inputs says that no input of these blocks asks for raw
// 16-bit pictures; ChannelNumbers shows what they get instead.
void expect_spec(const std::string& kind, const char* want) {
  const World w;
  EXPECT_EQ(dump_json(kind_json(w.library(), kind)), dump_json(Json::parse(want))) << kind;
  EXPECT_TRUE(w.library().get(kind)->raw16_inputs.empty()) << kind;
}

TEST(ColourSpecs, RegistryJsonMatchesTheDescriptorTables) {
  const char* io = R"J("inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],)J";
  // The joined string is a temporary. It lives until the whole call has returned, so the pointer
  // from c_str() stays valid inside expect_spec.
  expect_spec("transform.levels", (R"J({"kind":"transform.levels","category":"transform","title":"Levels",
    "description":"Set the black and white points and gamma, automatically or by hand; invert",)J" + std::string(io) +
                                   R"J("params":[
     {"key":"mode","label":"Mode","type":"select","options":["auto","manual"],"default":"auto","help":"auto: stretch each picture's own darkest and brightest pixels to black and white · manual: the points below","hot":true},
     {"key":"clip","label":"Ignore extremes (auto, %)","type":"number","min":0.0,"max":20.0,"step":0.1,"default":0.5,"help":"This share of the darkest and of the brightest pixels may turn fully black or white","hot":true},
     {"key":"black","label":"Black point (manual)","type":"integer","min":0,"max":255,"default":0,"hot":true},
     {"key":"white","label":"White point (manual)","type":"integer","min":0,"max":255,"default":255,"hot":true},
     {"key":"gamma","label":"Gamma","type":"number","min":0.1,"max":5.0,"step":0.05,"default":1.0,"help":"Above 1 brightens the dark half, below 1 darkens it","hot":true},
     {"key":"invert","label":"Invert","type":"bool","default":false,"help":"Black becomes white","hot":true}],
    "keywords":["levels","gamma","normalize","stretch","black point","white point","invert","negative","contrast","auto"]})J")
                                      .c_str());
  // The option names are also the parameter values, en dashes included: ChannelNumbers selects its
  // channels by these exact strings.
  expect_spec("transform.channel", (R"J({"kind":"transform.channel","category":"transform","title":"Colour Channel",
    "description":"One channel as a gray picture: red, green, blue, hue, saturation, value or L*a*b*",)J" +
                                    std::string(io) + R"J("params":[
     {"key":"channel","label":"Channel","type":"select","options":["red","green","blue","luma","hue","saturation","value","lightness","a (green–red)","b (blue–yellow)"],"default":"luma","help":"luma: brightness as the eye sees it · hue: the colour itself (red at both ends) · saturation: how colourful (gray = 0) · value: the brightest of R, G, B · lightness, a, b: CIE L*a*b*, where a and b are colour differences (128 = neutral)","hot":true}],
    "keywords":["channel","split","rgb","hsv","hue","saturation","lab","colour space","color space","convert","gray"]})J")
                                       .c_str());
  // The default hue range of 0 to 360 lets all hues through, so with the defaults only saturation
  // and brightness decide.
  expect_spec("transform.color_range", (R"J({"kind":"transform.color_range","category":"transform","title":"Colour Range",
    "description":"White where the colour is in a hue, saturation and brightness range (HSV)",)J" +
                                        std::string(io) + R"J("params":[
     {"key":"hue_from","label":"Hue from (°)","type":"number","min":0.0,"max":360.0,"step":1.0,"default":0.0,"help":"0 red · 60 yellow · 120 green · 180 cyan · 240 blue · 300 magenta; from 330 to 30 wraps through red","hot":true},
     {"key":"hue_to","label":"Hue to (°)","type":"number","min":0.0,"max":360.0,"step":1.0,"default":360.0,"hot":true},
     {"key":"sat_min","label":"Saturation from (%)","type":"number","min":0.0,"max":100.0,"step":1.0,"default":30.0,"help":"0 = gray, 100 = pure colour; raise it to ignore grayish pixels","hot":true},
     {"key":"sat_max","label":"Saturation to (%)","type":"number","min":0.0,"max":100.0,"step":1.0,"default":100.0,"hot":true},
     {"key":"val_min","label":"Brightness from (%)","type":"number","min":0.0,"max":100.0,"step":1.0,"default":20.0,"help":"Dark pixels have unreliable colour; raise this to ignore them","hot":true},
     {"key":"val_max","label":"Brightness to (%)","type":"number","min":0.0,"max":100.0,"step":1.0,"default":100.0,"hot":true},
     {"key":"invert","label":"Invert","type":"bool","default":false,"help":"White where the colour is outside the range","hot":true}],
    "keywords":["colour mask","color mask","hsv","in range","hue","chroma key","colour threshold","color","segmentation"]})J")
                                           .c_str());
}

TEST(Levels, ManualAndAutoNumbers) {
  const Frame ramp = rgb_frame({{0, 64, 255}, {100, 101, 99}, {20, 200, 128}}, 3, 1);
  // The channels lie on either side of the luma, 0.299 x 200 + 0.587 x 50 + 0.114 x 50 = 94.85,
  // which rounds to 95.
  const Frame one_colour = rgb_frame(std::vector<Rgb>(4, {200, 50, 50}), 2, 2);  // luma 95
  const Frame spread = rgb_frame({{10, 10, 10}, {60, 60, 60}, {110, 110, 110}}, 3, 1);
  struct Case {
    const char* name;
    Json params;
    Frame in;
    std::vector<Rgb> want;
    const char* status;  // "" when none
  };
  const Json manual = {{"mode", "manual"}, {"black", 0}, {"white", 255}, {"gamma", 1.0}, {"invert", false}};
  // Copies the base parameters and overwrites the given keys, so a case names only what it
  // changes.
  auto with = [&](Json extra) {
    Json p = manual;
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  // Gamma 2 takes the square root: 255 x sqrt(64 / 255) = 127.7, so 64 becomes 128. In auto mode
  // the two points are found in luma but applied to each channel: for the uniform colour both are
  // 95, the range becomes 1, and 200 turns to 255 while 50 turns to 0. With clip 0 the points are
  // 10 and 110, so 60 becomes 50 / 100 x 255 = 127.5, rounded to 128. The single pixel of 77 lies
  // on the black point itself and becomes 0.
  const Case cases[] = {
      {"manual identity", manual, ramp, {{0, 64, 255}, {100, 101, 99}, {20, 200, 128}}, ""},
      {"manual invert", with({{"invert", true}}), ramp, {{255, 191, 0}, {155, 154, 156}, {235, 55, 127}}, ""},
      // White at or below black: range 1, bytes above black white, the rest black.
      {"manual white below black", with({{"black", 100}, {"white", 40}}), ramp,
       {{0, 0, 255}, {0, 255, 0}, {0, 255, 255}}, ""},
      {"manual gamma 2", with({{"gamma", 2.0}}), ramp, {{0, 128, 255}, {160, 160, 159}, {71, 226, 181}}, ""},
      {"auto uniform colour", {{"mode", "auto"}, {"clip", 0.5}, {"gamma", 1.0}, {"invert", false}}, one_colour,
       std::vector<Rgb>(4, {255, 0, 0}), "Last picture: 95 \u2192 black, 95 \u2192 white"},
      {"auto clip 0 stretches", {{"clip", 0.0}}, spread, {{0, 0, 0}, {128, 128, 128}, {255, 255, 255}},
       "Last picture: 10 \u2192 black, 110 \u2192 white"},
      {"auto 1x1 gray", {{"clip", 0.5}}, rgb_frame({{77, 77, 77}}, 1, 1), {{0, 0, 0}},
       "Last picture: 77 \u2192 black, 77 \u2192 white"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new block for each case, so its log can hold the line of this case alone.
    OneBlock b("transform.levels", Json::object());
    const Frame out = b.one(c.params, c.in);
    EXPECT_EQ(pixels_of(out), c.want);
    ASSERT_TRUE(b.w.finish());
    const auto logs = b.w.events().texts("b");
    if (*c.status) {
      EXPECT_EQ(logs, std::vector<std::string>{c.status});
    } else {
      // In manual mode the block writes no status line.
      EXPECT_TRUE(logs.empty());
    }
  }
}

TEST(Levels, APictureWithoutPixelsGivesOneAndBothPointsAt255) {
  OneBlock b("transform.levels", Json::object());
  const Frame empty = Frame::make("cam", 3, 0, 1, 0, PixelFormat::Rgb8, own_pixels({}));
  const Frame out = b.one(Json::object(), empty);
  // The picture is passed on with its size and sequence number rather than dropped, though it has
  // no pixel from which a black or white point could be taken.
  EXPECT_EQ(out.width, 0u);
  EXPECT_EQ(out.height, 1u);
  EXPECT_EQ(out.seq, 3u);
  ASSERT_TRUE(b.w.finish());
  EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{"Last picture: 255 \u2192 black, 255 \u2192 white"});
}

TEST(ColourChannel, ChannelNumbers) {
  struct Case {
    const char* channel;
    Rgb in;
    uint8_t want;
  };
  // Hue is scaled from 360 degrees to 255: (255, 0, 1) has a hue of 360 - 60 / 255 = 359.76, which
  // gives 254.8 and rounds to 255, while pure red gives 0. Two nearly equal reds therefore lie at
  // opposite ends. The a and b channels are differences around 128, so a gray gives 128 whatever
  // its brightness.
  const Case cases[] = {
      {"red", {10, 20, 30}, 10},
      {"green", {10, 20, 30}, 20},
      {"blue", {10, 20, 30}, 30},
      {"luma", {200, 50, 50}, 95},
      {"hue", {0, 255, 0}, 85},                // round(120 * 255 / 360)
      {"hue", {255, 0, 0}, 0},
      {"hue", {255, 0, 1}, 255},               // just below 360 degrees
      {"saturation", {90, 90, 90}, 0},
      {"saturation", {255, 0, 0}, 255},
      {"value", {10, 220, 30}, 220},
      {"lightness", {0, 0, 0}, 0},
      {"a (green\u2013red)", {77, 77, 77}, 128},
      {"b (blue\u2013yellow)", {200, 200, 200}, 128},
  };
  // One block serves all the rows, so the channel also has to change from picture to picture
  // within a run.
  OneBlock b("transform.channel", Json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channel << " " << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]));
    const Frame out = b.one({{"channel", c.channel}}, rgb_frame({c.in}, 1, 1));
    EXPECT_EQ(pixels_of(out), (std::vector<Rgb>{{c.want, c.want, c.want}}));
  }
  // A 16-bit picture arrives as its display gray: 12 bits, 2048 shows as 128.
  const std::vector<uint16_t> codes = {2048, 4095};
  // The scale runs to 4095, the largest 12-bit code: 2048 x 255 / 4095 = 127.5, rounded to 128.
  // The picture is gray, so red returns the converted value itself.
  const Frame g16 = Frame::from_gray16(share_text("cam"), 0, 2, 1, codes, ValueScale::make(12));
  EXPECT_EQ(pixels_of(b.one({{"channel", "red"}}, g16)), (std::vector<Rgb>{{128, 128, 128}, {255, 255, 255}}));
}

// The last three pixels are pure blue, a green of value 78% and a pale pink. With eight pixels,
// each white one adds 12.5% to the reported share, so five give 62.5%.
TEST(ColourRange, RangesAndTheirWhiteShare) {
  // Pure red (hue 0), (255, 0, 64) (hue about 345), pure yellow (60), a gray, a dark red.
  const Frame colours =
      rgb_frame({{255, 0, 0}, {255, 0, 64}, {255, 255, 0}, {128, 128, 128}, {40, 0, 0}, {0, 0, 255}, {0, 200, 0},
                 {255, 200, 200}},
                8, 1);
  struct Case {
    const char* name;
    Json params;
    std::vector<uint8_t> want;
    const char* status;
  };
  const Json defaults = {{"hue_from", 0},  {"hue_to", 360},   {"sat_min", 30},     {"sat_max", 100},
                         {"val_min", 20}, {"val_max", 100}, {"invert", false}};
  auto with = [&](Json extra) {
    Json p = defaults;
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  // The dark red has full saturation but a value of 40 / 255 = 15.7%: the default minimum of 20%
  // drops it, and the range 0 to 16% keeps it alone. From 330 to 30 the range goes through 360,
  // taking in hues 0 and 345 but not 60. Inverting flips the finished answer, so the gray and the
  // dark red, which failed on saturation and value, turn white too.
  const Case cases[] = {
      // Saturation at least 0.3 and value at least 0.2; grays and the pale pink (0.216) out.
      {"defaults", defaults, {1, 1, 1, 0, 0, 1, 1, 0}, "Last picture: 62.5% white"},
      {"wrapping through red", with({{"hue_from", 330}, {"hue_to", 30}}), {1, 1, 0, 0, 0, 0, 0, 0},
       "Last picture: 25.0% white"},
      {"inverted", with({{"hue_from", 330}, {"hue_to", 30}, {"invert", true}}), {0, 0, 1, 1, 1, 1, 1, 1},
       "Last picture: 75.0% white"},
      {"bounds are inclusive", with({{"hue_from", 60}, {"hue_to", 60}}), {0, 0, 1, 0, 0, 0, 0, 0},
       "Last picture: 12.5% white"},
      {"dark pixels by value", with({{"val_min", 0}, {"val_max", 16}}), {0, 0, 0, 0, 1, 0, 0, 0},
       "Last picture: 12.5% white"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("transform.color_range", Json::object());
    const Frame out = b.one(c.params, colours);
    EXPECT_EQ(white_of(out), c.want);
    ASSERT_TRUE(b.w.finish());
    EXPECT_EQ(b.w.events().texts("b"), std::vector<std::string>{c.status});
  }
}

TEST(ColourRange, StatusLinesAtMostEveryHalfSecondAndLiveEdits) {
  // Time moves only through advance(), so the half-second limit is tested without waiting and
  // without depending on the machine's speed.
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = clock;
  OneBlock b("transform.color_range", Json::object(), {}, options);
  const Frame red = rgb_frame({{255, 0, 0}}, 1, 1);
  EXPECT_EQ(white_of(b.one(Json::object(), red)), std::vector<uint8_t>{1});
  clock->advance(std::chrono::milliseconds(100));
  // Only the status line is held back after 100 ms; the picture is still processed, and with the
  // new invert setting.
  EXPECT_EQ(white_of(b.one({{"invert", true}}, red)), std::vector<uint8_t>{0});  // line dropped
  clock->advance(std::chrono::milliseconds(500));
  // Now 600 ms after the first line, so a new one is due.
  EXPECT_EQ(white_of(b.one({{"invert", true}}, red)), std::vector<uint8_t>{0});
  ASSERT_TRUE(b.w.finish());
  // The second and third pictures are both 0.0% white, so it is the number of lines that shows one
  // was dropped.
  EXPECT_EQ(b.w.events().texts("b"),
            (std::vector<std::string>{"Last picture: 100.0% white", "Last picture: 0.0% white"}));
}

}  // namespace
}  // namespace zorq::nodes
