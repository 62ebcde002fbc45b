// Denoise, Even Lighting, Sharpen and Equalize Contrast in real graphs: the numbers of each
// filter as the blocks pass their parameters, colour handling and the common frame.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "inspect_line_harness.h"
#include "nodes/transform/enhance.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

std::vector<Rgb> grays(const std::vector<uint8_t>& v) {
  std::vector<Rgb> out;
  for (uint8_t g : v) out.push_back({g, g, g});
  return out;
}

// A w x h gray picture of `back` with the pixels listed set to `spot`.
std::vector<uint8_t> spotted(uint32_t w, uint32_t h, uint8_t back, uint8_t spot, std::vector<size_t> at) {
  std::vector<uint8_t> v(size_t(w) * h, back);
  for (size_t i : at) v[i] = spot;
  return v;
}

struct Case {
  const char* name;
  Json params;
  Frame in;
  std::vector<Rgb> want;
};

void run_cases(const std::string& kind, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b(kind, c.params);
    const Frame out = b.one(c.in);
    EXPECT_TRUE(b.w.finish());
    EXPECT_TRUE(b.w.events().texts("b").empty()) << kind << " writes no status lines";
    EXPECT_EQ(out.width, c.in.width);
    EXPECT_EQ(out.height, c.in.height);
    EXPECT_EQ(pixels_of(out), c.want);
  }
}

TEST(Denoise, MedianAndBilateralNumbers) {
  // 5 x 5 at 100 with the centre at 110.
  const std::vector<uint8_t> bump = spotted(5, 5, 100, 110, {12});
  // Bilateral, spread 0.5: each pixel and its 4 neighbours (ws = e^-2); a difference of 10 per
  // channel weighs e^(-100 / (2 s^2)) more. s = 25: the centre (110 + 4 w 100) / (1 + 4 w) = 106.67
  // with w = e^-2 e^-0.08, its neighbours 100.82.
  std::vector<uint8_t> soft = spotted(5, 5, 100, 101, {7, 11, 13, 17});
  soft[12] = 107;
  // s = 5: 109.32 and 100.13.
  std::vector<uint8_t> hard = bump;
  hard[12] = 109;
  // A speck of one colour channel only.
  std::vector<Rgb> red_speck(9, {40, 80, 120});
  red_speck[4] = {250, 80, 120};
  // Two flat halves 0 | 200: the range weight across the edge is e^-32, nothing leaks.
  const std::vector<uint8_t> halves = {0, 0, 0, 200, 200, 200, 0, 0, 0, 200, 200, 200};
  run_cases("transform.denoise",
            {
                {"median removes a single-pixel speck", Json::object(),
                 gray_frame(spotted(5, 5, 30, 255, {12}), 5, 5), grays(std::vector<uint8_t>(25, 30))},
                {"median works per channel", Json::object(), rgb_frame(red_speck, 3, 3),
                 std::vector<Rgb>(9, {40, 80, 120})},
                // Radius 1 rounds a 3 x 3 square to a plus (4 of 9 are white around a corner);
                // radius 2 removes it.
                {"median radius 1 keeps a larger blob", {{"radius", 1}},
                 gray_frame(spotted(7, 7, 0, 255, {16, 17, 18, 23, 24, 25, 30, 31, 32}), 7, 7),
                 grays(spotted(7, 7, 0, 255, {17, 23, 24, 25, 31}))},
                {"median radius 2 removes it", {{"radius", 2}},
                 gray_frame(spotted(7, 7, 0, 255, {16, 17, 18, 23, 24, 25, 30, 31, 32}), 7, 7),
                 grays(std::vector<uint8_t>(49, 0))},
                {"bilateral, strength 25", {{"method", "bilateral"}, {"spread", 0.5}, {"strength", 25}},
                 gray_frame(bump, 5, 5), grays(soft)},
                {"bilateral, strength 5", {{"method", "bilateral"}, {"spread", 0.5}, {"strength", 5}},
                 gray_frame(bump, 5, 5), grays(hard)},
                {"bilateral keeps an edge", {{"method", "bilateral"}, {"spread", 6}, {"strength", 25}},
                 gray_frame(halves, 6, 2), grays(halves)},
                {"median on one pixel", {{"radius", 10}}, rgb_frame({{1, 2, 3}}, 1, 1), {{1, 2, 3}}},
                {"bilateral on one pixel", {{"method", "bilateral"}}, rgb_frame({{1, 2, 3}}, 1, 1), {{1, 2, 3}}},
            });
}

TEST(EvenLighting, MethodNumbers) {
  // 40 x 40, a 2 x 2 spot. Size 50: cells of 5 pixels and a disc of radius 5 cells, so the
  // rolling ball takes the spot's cell for background too: the background is the flat level.
  const std::vector<size_t> spot = {41 * 10, 41 * 10 + 1, 41 * 10 + 40, 41 * 10 + 41};
  const std::vector<uint8_t> bright = spotted(40, 40, 20, 200, spot);
  const std::vector<uint8_t> dark = spotted(40, 40, 200, 50, spot);
  const std::vector<Rgb> colour(12, {50, 100, 150});
  run_cases("transform.flatten",
            {
                {"divide keeps an evenly lit colour", Json::object(), rgb_frame(colour, 4, 3), colour},
                {"subtract keeps it too", {{"method", "subtract"}, {"size", 3}}, rgb_frame(colour, 4, 3), colour},
                {"rolling ball, bright objects end on black", {{"method", "rolling ball (bright objects)"}},
                 gray_frame(bright, 40, 40), grays(spotted(40, 40, 0, 180, spot))},
                {"rolling ball, dark objects end on white", {{"method", "rolling ball (dark objects)"}},
                 gray_frame(dark, 40, 40), grays(spotted(40, 40, 255, 105, spot))},
                {"one pixel", {{"size", 2000}}, rgb_frame({{10, 20, 30}}, 1, 1), {{10, 20, 30}}},
            });
}

TEST(EvenLighting, MethodTexts) {
  using M = imaging::FlattenMethod;
  const std::pair<const char*, M> cases[] = {
      {"divide", M::Divide},
      {"subtract", M::Subtract},
      {"rolling ball (bright objects)", M::RollingBallBright},
      {"rolling ball (dark objects)", M::RollingBallDark},
      {"", M::Divide},
      {"Subtract", M::Divide},
      {"rolling ball", M::Divide},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(flatten_method(text), want) << '"' << text << '"';
}

TEST(Sharpen, UnsharpMaskNumbers) {
  const std::vector<uint8_t> step = {100, 100, 100, 100, 100, 140, 140, 140, 140, 140};
  run_cases("transform.sharpen",
            {
                {"amount 0 changes nothing", {{"amount", 0}}, gray_frame(step, 10, 1), grays(step)},
                {"differences below the threshold are left alone", {{"amount", 5}, {"threshold", 50}},
                 gray_frame(step, 10, 1), grays(step)},
                {"one pixel", {{"amount", 5}, {"radius", 10}}, rgb_frame({{9, 99, 199}}, 1, 1), {{9, 99, 199}}},
            });
  // Threshold 0: an edge gains the same overshoot on both sides; the flat ends stay.
  for (const double amount : {1.0, 3.0}) {
    SCOPED_TRACE(amount);
    OneBlock b("transform.sharpen", {{"amount", amount}});
    const std::vector<Rgb> out = pixels_of(b.one(gray_frame(step, 10, 1)));
    ASSERT_EQ(out.size(), 10u);
    EXPECT_LT(out[4][0], 100);
    EXPECT_EQ(100 - out[4][0], out[5][0] - 140);
    EXPECT_EQ(out[0][0], 100);
    EXPECT_EQ(out[9][0], 140);
    EXPECT_EQ(out[4][0], out[4][2]);
  }
  // Only the channel with an edge changes.
  OneBlock b("transform.sharpen", Json::object());
  const std::vector<Rgb> out = pixels_of(b.one(rgb_frame({{50, 60, 70}, {50, 60, 70}, {90, 60, 70}, {90, 60, 70}}, 4, 1)));
  for (const Rgb& p : out) EXPECT_EQ((std::array<uint8_t, 2>{p[1], p[2]}), (std::array<uint8_t, 2>{60, 70}));
  EXPECT_LT(out[1][0], 50);
  EXPECT_GT(out[2][0], 90);
}

TEST(EqualizeContrast, ClaheGlobalAndColourNumbers) {
  // 16 x 16, half at 10 and half at 20. Clip 2 limits each bin to 2: the 2 x 126 cut counts go
  // one each to levels 0..251, so 10 maps by 13 / 256 and 20 by 25 / 256 of 255.
  std::vector<uint8_t> halves(256, 10);
  std::fill(halves.begin() + 128, halves.end(), 20);
  std::vector<uint8_t> clipped(256, 13);
  std::fill(clipped.begin() + 128, clipped.end(), 25);
  std::vector<uint8_t> unclipped(256, 128);
  std::fill(unclipped.begin() + 128, unclipped.end(), 255);
  // Lumas 65 and 165 go to 0 and 255; each colour moves with its luma and clips.
  const Frame colours = rgb_frame({{100, 50, 50}, {200, 150, 150}}, 2, 1);
  run_cases("transform.equalize",
            {
                {"global spreads two levels", {{"method", "global"}}, gray_frame({10, 20, 20, 10}, 2, 2),
                 grays({0, 255, 255, 0})},
                {"global keeps one level", {{"method", "global"}}, flat_frame(100, 3, 2),
                 grays(std::vector<uint8_t>(6, 100))},
                {"global rebuilds colours", {{"method", "global"}}, colours, {{35, 0, 0}, {255, 240, 240}}},
                {"clahe, one area, clip 2", {{"tiles", 1}, {"clip", 2}}, gray_frame(halves, 16, 16), grays(clipped)},
                {"clahe, one area, no limit", {{"tiles", 1}, {"clip", 0}}, gray_frame(halves, 16, 16),
                 grays(unclipped)},
                // Cumulative 1 of 2 at 10: round(127.5) = 128.
                {"clahe, one area over two pixels", {{"tiles", 1}, {"clip", 0}}, gray_frame({10, 20}, 2, 1),
                 grays({128, 255})},
                // Eight areas across a 2-pixel row: one per pixel, each maps its level to 255.
                {"clahe, an area per pixel", {{"tiles", 8}, {"clip", 0}}, gray_frame({10, 20}, 2, 1),
                 grays({255, 255})},
                // Luma 19 becomes 255; the colour moves up by 236.85 and clips.
                {"clahe on one pixel", Json::object(), rgb_frame({{10, 20, 30}}, 1, 1), {{247, 255, 255}}},
            });
}

TEST(EnhanceBlocks, RunAsAChainWithLiveEditsAndEveryPictureFormat) {
  World w;
  w.feed_node("in")
      .node("d", "transform.denoise")
      .node("f", "transform.flatten")
      .node("s", "transform.sharpen")
      .node("e", "transform.equalize", {{"method", "global"}})
      .collect_node("out");
  w.edge("in", "frames", "d", "frames").edge("d", "frames", "f", "frames").edge("f", "frames", "s", "frames");
  w.edge("s", "frames", "e", "frames").edge("e", "frames", "out", "in");
  w.start();
  for (const char* kind : {"transform.denoise", "transform.flatten", "transform.sharpen", "transform.equalize"})
    EXPECT_TRUE(w.library().get(kind)->raw16_inputs.empty()) << kind;

  // A flat picture stays flat through every block; global equalisation keeps its one level.
  const std::vector<uint8_t> rgba = {90, 90, 90, 7, 90, 90, 90, 7, 90, 90, 90, 7, 90, 90, 90, 7, 90, 90, 90, 7, 90, 90, 90, 7};
  Frame padded = Frame::make("cam", 1, 2, 2, 12, PixelFormat::Rgba8, own_pixels(std::vector<uint8_t>(rgba)));
  const Frame g16 =
      Frame::from_gray16(share_text("thermal"), 2, 3, 1, std::vector<uint16_t>{4095, 4095, 4095}, ValueScale::make(12));
  w.feed("in").frame(padded);
  w.feed("in").send("frames", Packet(std::make_shared<const DetectionSet>()));
  w.feed("in").frame(g16);
  ASSERT_TRUE(w.collected().wait_count("out", 2));
  ASSERT_TRUE(w.wait_idle(4));

  const auto got = w.collected().all<Frame>("out");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(pixels_of(got[0]), std::vector<Rgb>(4, {90, 90, 90}));
  EXPECT_EQ(*got[0].source, "cam");
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(pixels_of(got[1]), std::vector<Rgb>(3, {255, 255, 255}));
  EXPECT_EQ(*got[1].source, "thermal");
  EXPECT_EQ(got[1].seq, 2u);

  // A live edit applies from the next picture: CLAHE maps a flat picture to white.
  ASSERT_TRUE(w.set_param("e", "method", "clahe"));
  w.feed("in").frame(flat_frame(90, 4, 4, 3));
  ASSERT_TRUE(w.collected().wait_count("out", 3));
  EXPECT_EQ(pixels_of(w.collected().all<Frame>("out")[2]), std::vector<Rgb>(16, {255, 255, 255}));
  EXPECT_TRUE(w.finish());
  const auto stopped = w.events().stopped();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->error) << *stopped->error;
}

}  // namespace
}  // namespace zorq::nodes
