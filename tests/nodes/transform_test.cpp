// Threshold, Morphology and Clean Mask running in real graphs, and the picture loop they share.
#include <gtest/gtest.h>

#include "imaging/components.h"
#include "imaging/morphology.h"
#include "inspect_line_harness.h"
#include "one_block.h"
#include "runtime/clock.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

// Feeds the pictures in order through one block and returns the frames that reached the collector.
// The run is finished before collecting, so results still on their way are not missed.
std::vector<Frame> run_frames(const std::string& kind, Json params, const std::vector<Frame>& in) {
  OneBlock b(kind, std::move(params));
  for (const Frame& f : in) b.w.feed("in").frame(f);
  EXPECT_TRUE(b.w.finish());
  return b.w.collected().all<Frame>("out");
}

// Makes a 16-bit picture whose scale may be absent. The codes are stored as given; the scale tells
// how they are read.
Frame gray16(std::vector<uint16_t> v, uint32_t w, uint32_t h, std::optional<ValueScale> scale) {
  // from_gray16 is given a scale in every case, so a plain 16-bit one stands in when the caller
  // passes none.
  Frame f = Frame::from_gray16(share_text("cam"), 0, w, h, v, scale.value_or(ValueScale::make(16)));
  f.value_scale = std::move(scale);
  return f;
}

// Both uses below have an offset of 0, so a reading is the code times the gain: with 0.01, code
// 2531 reads as 25.31.
ValueScale scale_of(double gain, double offset, std::string unit, uint8_t bits = 16) {
  ValueScale s = ValueScale::make(bits);
  s.gain = gain;
  s.offset = offset;
  s.unit = share_text(std::move(unit));
  return s;
}

// ---- descriptors ----

void expect_spec(const std::string& kind, const char* want) {
  // The world is never started; it serves here for its block library.
  const World w;
  // The expected text is parsed and dumped by the same function as the real descriptor, so line
  // breaks and spacing in the literal don't matter, but a changed label, range, default or help
  // text does.
  EXPECT_EQ(dump_json(kind_json(w.library(), kind)), dump_json(Json::parse(want))) << kind;
}

TEST(TransformSpecs, RegistryJsonMatchesTheDescriptorTables) {
  expect_spec("transform.threshold", R"J({"kind":"transform.threshold","category":"transform","title":"Threshold",
    "description":"Black and white by brightness: a fixed level, Otsu, adaptive or hysteresis",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"method","label":"Method","type":"select","options":["fixed","otsu","adaptive","hysteresis"],"default":"fixed","help":"fixed: the level below · otsu: picks the level per picture from its histogram · adaptive: compares each pixel with its surroundings (uneven lighting) · hysteresis: bright above High, plus pixels above Low touching those","hot":true},
     {"key":"level","label":"Level (fixed)","type":"number","min":-1e9,"max":1e9,"step":1.0,"default":128.0,"help":"0–255 brightness; on 16-bit pictures, in their values (e.g. °C or mm)","hot":true},
     {"key":"block","label":"Window (adaptive, px)","type":"integer","min":3,"max":501,"default":31,"help":"Each pixel is compared with the mean of this square around it; larger than the details you want","hot":true},
     {"key":"offset","label":"Offset (adaptive)","type":"number","min":-1e9,"max":1e9,"step":1.0,"default":5.0,"help":"White where the pixel is above the local mean minus this (in the picture's values on 16-bit pictures)","hot":true},
     {"key":"low","label":"Low (hysteresis)","type":"number","min":-1e9,"max":1e9,"step":1.0,"default":60.0,"hot":true},
     {"key":"high","label":"High (hysteresis)","type":"number","min":-1e9,"max":1e9,"step":1.0,"default":140.0,"hot":true},
     {"key":"invert","label":"Invert","type":"bool","default":false,"hot":true}],
    "keywords":["binary","binarize","mask","black and white","otsu","adaptive","automatic","hysteresis","uneven lighting"]})J");
  expect_spec("transform.morphology", R"J({"kind":"transform.morphology","category":"transform","title":"Morphology",
    "description":"Erode, dilate, open, close… by a kernel shape; for masks and gray pictures",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"operation","label":"Operation","type":"select","options":["erode","dilate","open","close","gradient","top_hat","black_hat","thin"],"default":"close","help":"erode: shrink bright areas · dilate: grow them · open: remove bright specks · close: fill small dark gaps and holes · gradient: outlines · top_hat: small bright details · black_hat: small dark details · thin: bright areas to 1-px lines","hot":true},
     {"key":"kernel","label":"Kernel","type":"select","options":["ellipse","square","cross"],"default":"ellipse","help":"Shape the operation looks through; ellipse is the same in every direction","hot":true},
     {"key":"size","label":"Size (px)","type":"integer","min":1,"max":101,"default":3,"help":"Width of the kernel; even sizes round up to odd. Gaps and specks smaller than this are affected","hot":true},
     {"key":"iterations","label":"Repeat","type":"integer","min":1,"max":20,"default":1,"help":"Apply this many times (open/close: that many erosions and dilations)","hot":true}],
    "keywords":["erode","dilate","opening","closing","morphological","gradient","top hat","black hat","skeleton","thin","mask","clean","fill gaps","structuring element"]})J");
  expect_spec("transform.clean_mask", R"J({"kind":"transform.clean_mask","category":"transform","title":"Clean Mask",
    "description":"Remove specks, fill holes and prune spurs on a black/white mask, by size",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"fill_holes","label":"Fill holes below (px)","type":"integer","min":0,"max":1000000,"default":0,"help":"Dark areas enclosed by white and smaller than this become white; 0 = off. Keep it below the size of the regions you want to keep (e.g. cells)","hot":true},
     {"key":"remove_specks","label":"Remove specks below (px)","type":"integer","min":0,"max":1000000,"default":20,"help":"White objects smaller than this (in pixels) are removed; 0 = off","hot":true},
     {"key":"prune_spurs","label":"Prune spurs below (px)","type":"integer","min":0,"max":1000000,"default":0,"help":"For 1-px lines (after Morphology → thin): branches with a free end shorter than this are removed; 0 = off","hot":true}],
    "keywords":["specks","noise","small objects","fill holes","spurs","prune","skeleton","connected components","area","blobs","remove small"]})J");

  const World w;
  // Threshold lists its input here and so works on the 16-bit codes and their scale, which the
  // 16-bit cases below need.
  EXPECT_EQ(w.library().get("transform.threshold")->raw16_inputs, std::vector<std::string>{"frames"});
  // Morphology and Clean Mask list none. The Clean Mask test with a 12-bit picture shows the
  // effect: they get 8-bit display levels instead.
  EXPECT_TRUE(w.library().get("transform.morphology")->raw16_inputs.empty());
  EXPECT_TRUE(w.library().get("transform.clean_mask")->raw16_inputs.empty());
}

// ---- Threshold ----

struct ThresholdCase {
  const char* name;
  Json params;
  Frame in;
  // One entry per pixel, row by row: 1 for white, 0 for black.
  std::vector<uint8_t> white;
  // In the table, the fixed level on an 8-bit picture gives Rgba8; the other methods, and every
  // 16-bit input, give Rgb8.
  PixelFormat format;
  // The Otsu cases are the ones that expect a line, as that method picks its level itself and
  // reports it.
  const char* status;  // "" when none
};

TEST(Threshold, MethodsLevelsAndInversion) {
  // Values just around 128, plus both ends of the range. With level -5 the 0 still stays black, so
  // a level below the range acts like 0; with 300 even 255 is black.
  const std::vector<uint8_t> levels = {127, 128, 129, 0, 1, 255, 200, 50};
  const Frame ramp = gray_frame(levels, 4, 2);
  // Otsu reports 10 here, the darker of the two values. A pixel must be above the level to be
  // white, so the 10s stay black and the 200s turn white.
  const Frame two = gray_frame({10, 200, 10, 200, 200, 10, 10, 10}, 4, 2);
  // With low 60 and high 140, the two 150s are the starting points, and 70, 99, 100 and the other
  // 70 are white because they connect to them. With high 100, the 100 is white and the 99 is not,
  // so this method counts a pixel exactly at the level as white, unlike the fixed one.
  const Frame hyst = gray_frame({150, 70, 0, 70, 99, 100, 0, 150}, 4, 2);
  // Codes 2530 and 2531 read as 25.30 and 25.31, so a level of 25.3 parts them. Rounding the
  // readings or the level to whole numbers would lose that difference.
  const ValueScale celsius = scale_of(0.01, 0.0, "°C");
  const ThresholdCase cases[] = {
      // 127.5 rounds to 128, so 128 stays black and 129 is white.
      {"fixed half level", {{"level", 127.5}}, ramp, {0, 0, 1, 0, 0, 1, 1, 0}, PixelFormat::Rgba8, ""},
      {"fixed above 255", {{"level", 300}}, ramp, {0, 0, 0, 0, 0, 0, 0, 0}, PixelFormat::Rgba8, ""},
      {"fixed above 255, inverted", {{"level", 300}, {"invert", true}}, ramp, {1, 1, 1, 1, 1, 1, 1, 1},
       PixelFormat::Rgba8, ""},
      {"fixed below 0", {{"level", -5}}, ramp, {1, 1, 1, 0, 1, 1, 1, 1}, PixelFormat::Rgba8, ""},
      // Inverted, a pixel exactly at the level is white.
      {"fixed inverted", {{"level", 128}, {"invert", true}}, ramp, {1, 1, 0, 1, 1, 0, 0, 1}, PixelFormat::Rgba8, ""},
      {"otsu one value", {{"method", "otsu"}}, flat_frame(7, 4, 2), {1, 1, 1, 1, 1, 1, 1, 1}, PixelFormat::Rgb8,
       "Otsu level 0"},
      {"otsu all black", {{"method", "otsu"}}, flat_frame(0, 4, 2), {0, 0, 0, 0, 0, 0, 0, 0}, PixelFormat::Rgb8,
       "Otsu level 0"},
      {"otsu two values", {{"method", "otsu"}}, two, {0, 1, 0, 1, 1, 0, 0, 0}, PixelFormat::Rgb8, "Otsu level 10"},
      {"otsu inverted", {{"method", "otsu"}, {"invert", true}}, two, {1, 0, 1, 0, 0, 1, 1, 1}, PixelFormat::Rgb8,
       "Otsu level 10"},
      {"adaptive flat, offset 5", {{"method", "adaptive"}, {"offset", 5}}, flat_frame(50, 4, 2),
       {1, 1, 1, 1, 1, 1, 1, 1}, PixelFormat::Rgb8, ""},
      {"adaptive flat, offset 0", {{"method", "adaptive"}, {"offset", 0}}, flat_frame(50, 4, 2),
       {0, 0, 0, 0, 0, 0, 0, 0}, PixelFormat::Rgb8, ""},
      {"hysteresis", {{"method", "hysteresis"}, {"low", 60}, {"high", 140}}, hyst, {1, 1, 0, 1, 1, 1, 0, 1},
       PixelFormat::Rgb8, ""},
      // Low above high acts as low = high.
      {"hysteresis low above high", {{"method", "hysteresis"}, {"low", 200}, {"high", 100}}, hyst,
       {1, 0, 0, 0, 0, 1, 0, 1}, PixelFormat::Rgb8, ""},
      // 16-bit pictures are thresholded on their readings, unrounded.
      {"16-bit fixed in readings", {{"level", 25.3}}, gray16({2530, 2531, 0, 60000}, 2, 2, celsius), {0, 1, 0, 1},
       PixelFormat::Rgb8, ""},
      {"16-bit without a scale: raw codes", {{"level", 1000}}, gray16({1000, 1001, 65535, 0}, 2, 2, std::nullopt),
       {0, 1, 1, 0}, PixelFormat::Rgb8, ""},
      {"16-bit otsu of one value", {{"method", "otsu"}}, gray16({1000, 1000, 1000, 1000}, 2, 2, std::nullopt),
       {0, 0, 0, 0}, PixelFormat::Rgb8, "Otsu level 1000"},
      {"16-bit otsu of one value, inverted", {{"method", "otsu"}, {"invert", true}},
       gray16({1000, 1000, 1000, 1000}, 2, 2, std::nullopt), {1, 1, 1, 1}, PixelFormat::Rgb8, "Otsu level 1000"},
      {"16-bit otsu with a unit", {{"method", "otsu"}}, gray16({200, 300, 300, 200}, 2, 2, scale_of(0.1, 0, "°C")),
       {0, 1, 1, 0}, PixelFormat::Rgb8, "Otsu level 20.00 °C"},
      {"16-bit adaptive in readings", {{"method", "adaptive"}, {"offset", 0.5}, {"block", 3}},
       gray16({100, 100, 100, 100}, 2, 2, celsius), {1, 1, 1, 1}, PixelFormat::Rgb8, ""},
      {"16-bit hysteresis in readings", {{"method", "hysteresis"}, {"low", 20}, {"high", 30}},
       gray16({3100, 2100, 1000, 1000}, 2, 2, celsius), {1, 1, 0, 0}, PixelFormat::Rgb8, ""},
  };
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new block for each case, so that neither settings nor status lines carry over to the next
    // one.
    OneBlock b("transform.threshold", c.params);
    const Frame out = b.one(c.in);
    EXPECT_EQ(out.format, c.format);
    EXPECT_EQ(out.width, c.in.width);
    EXPECT_EQ(out.height, c.in.height);
    // The output is black and white, so the input's scale must not travel with it, even from a
    // 16-bit picture with a unit.
    EXPECT_FALSE(out.value_scale.has_value());
    EXPECT_EQ(white_of(out), c.white);
    // The run has to end before the status lines are read, otherwise a line could be missing from
    // the list.
    ASSERT_TRUE(b.w.finish());
    const auto logs = b.w.events().texts("b");
    // Tests the first character: an empty text means that the block must have logged nothing.
    // Otherwise the whole list is compared, so a second line would fail too.
    if (*c.status) {
      EXPECT_EQ(logs, std::vector<std::string>{c.status});
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }
}

TEST(Threshold, LiveEditAppliesFromTheNextPictureAndKeepsFrameIdentity) {
  OneBlock b("transform.threshold", {{"level", 128}});
  // The value 100 lies between the two levels used, 128 and 99, so the edit turns the picture from
  // fully black to fully white. The last argument is the sequence number.
  Frame in = flat_frame(100, 3, 2, 41);
  in.picture_name = share_text("part-7.png");
  const Frame first = b.one(in);
  EXPECT_EQ(white_count(first), 0u);
  // The edit comes after the first result is back, so it can't affect the first picture.
  ASSERT_TRUE(b.w.set_param("b", "level", 99));
  // A new number shows that the second result takes its identity from its own input and not from
  // the earlier frame.
  in.seq = 42;
  const Frame second = b.one(in);
  // 100 is above 99, so all 3 x 2 = 6 pixels are white.
  EXPECT_EQ(white_count(second), 6u);
  EXPECT_EQ(second.seq, 42u);
  EXPECT_EQ(*second.source, "cam");
  EXPECT_EQ(*second.picture_name, "part-7.png");
}

// ---- Morphology ----

TEST(Morphology, EveryOperationAndKernelNameReachesTheOperation) {
  // A picture with a bright blob, a dark gap and specks, so that each operation differs.
  std::vector<uint8_t> v(16 * 12, 40);
  // The blob covers x 3 to 11 and y 3 to 8, so 9 x 6 pixels at 220 on a background of 40.
  for (uint32_t y = 3; y < 9; ++y)
    for (uint32_t x = 3; x < 12; ++x) v[y * 16 + x] = 220;
  // The gap is one pixel inside the blob; the two specks lie apart from it, near opposite corners,
  // with different brightness.
  v[5 * 16 + 7] = 40;
  v[1 * 16 + 14] = 250;
  v[10 * 16 + 1] = 180;
  const Frame in = gray_frame(v, 16, 12);
  using imaging::KernelShape;
  using imaging::MorphOp;
  // The names are listed by hand, so an operation or kernel added to the block is not tested until
  // it is added here as well.
  const std::pair<const char*, MorphOp> ops[] = {
      {"erode", MorphOp::Erode},         {"dilate", MorphOp::Dilate},       {"open", MorphOp::Open},
      {"close", MorphOp::Close},         {"gradient", MorphOp::Gradient},   {"top_hat", MorphOp::TopHat},
      {"black_hat", MorphOp::BlackHat},  {"thin", MorphOp::Thin}};
  const std::pair<const char*, KernelShape> kernels[] = {
      {"ellipse", KernelShape::Ellipse}, {"square", KernelShape::Square}, {"cross", KernelShape::Cross}};
  // One block serves all 8 x 3 = 24 combinations through live edits, so every picture must use the
  // settings made just before it.
  OneBlock b("transform.morphology", Json::object());
  for (const auto& [op_name, op] : ops) {
    for (const auto& [kernel_name, kernel] : kernels) {
      SCOPED_TRACE(std::string(op_name) + " " + kernel_name);
      ASSERT_TRUE(b.w.set_param("b", "operation", op_name));
      ASSERT_TRUE(b.w.set_param("b", "kernel", kernel_name));
      ASSERT_TRUE(b.w.set_param("b", "size", 5));
      ASSERT_TRUE(b.w.set_param("b", "iterations", 2));
      const Frame out = b.one(in);
      // The expected picture comes from the imaging function itself. This checks that the block
      // passes on the right operation, kernel, size and repeat count, not that the operation
      // computes the right pixels.
      const Frame want = imaging::morphology(in, op, kernel, 5, 2);
      EXPECT_EQ(out.format, PixelFormat::Rgba8);
      // With both ends given, std::equal also fails on different lengths.
      EXPECT_TRUE(std::equal(out.bytes().begin(), out.bytes().end(), want.bytes().begin(), want.bytes().end()));
    }
  }
}

TEST(Morphology, EvenSizesActAsTheNextOddAndSizeOneErodeKeepsThePicture) {
  // A white rectangle of 8 x 6 pixels with a black margin of two on each side, so that erosion has
  // an edge to work on all round.
  std::vector<uint8_t> v(12 * 10, 0);
  for (uint32_t y = 2; y < 8; ++y)
    for (uint32_t x = 2; x < 10; ++x) v[y * 12 + x] = 255;
  const Frame in = gray_frame(v, 12, 10);
  const auto four = run_frames("transform.morphology", {{"operation", "erode"}, {"size", 4}}, {in});
  const auto five = run_frames("transform.morphology", {{"operation", "erode"}, {"size", 5}}, {in});
  const auto one = run_frames("transform.morphology", {{"operation", "erode"}, {"size", 1}}, {in});
  // The sizes are asserted, not just expected, because the lines below index the first element.
  ASSERT_EQ(four.size(), 1u);
  ASSERT_EQ(five.size(), 1u);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(white_of(four[0]), white_of(five[0]));
  // Guards the comparison above: if neither size eroded anything, the two results would be equal
  // as well.
  EXPECT_LT(white_count(five[0]), white_count(in));
  // A kernel of one pixel looks at nothing but the pixel itself, so the erosion changes nothing.
  EXPECT_EQ(white_of(one[0]), white_of(in));
}

// ---- Clean Mask ----

TEST(CleanMask, HolesBeforeSpecksAndTheirCounts) {
  // Left: a 99-pixel hole and a 100-pixel hole in white; a 10-pixel dark notch on the right
  // border; a 3-pixel speck inside a 49-pixel hole.
  const uint32_t W = 44, H = 14;
  // Everything starts white and the holes are cut out of it, so the white around them is one large
  // object that the speck limit doesn't touch.
  std::vector<uint8_t> v(W * H, 255);
  auto dark = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    for (uint32_t y = y0; y < y0 + h; ++y)
      for (uint32_t x = x0; x < x0 + w; ++x) v[y * W + x] = 0;
  };
  // The limit is "below 100": 9 x 11 = 99 is filled and 10 x 10 = 100 is kept.
  dark(1, 1, 9, 11);   // 99
  dark(12, 2, 10, 10);  // 100
  // Ten pixels are far below the limit, but the area reaches the last column, x = 43, so white
  // doesn't enclose it and it stays dark.
  dark(34, 5, 10, 1);   // touches the right border
  dark(24, 3, 7, 7);    // 49, with a speck inside
  // Three white pixels leave 49 - 3 = 46 dark ones in the hole.
  v[6 * W + 26] = v[6 * W + 27] = v[6 * W + 28] = 255;
  const Frame in = gray_frame(v, W, H);

  // The order of the stages matters for the counts. Filling the 46-pixel hole first merges the
  // 3-pixel speck into the white around it, so no speck is left to remove. Removing specks first
  // would report one, with the same picture at the end.
  OneBlock b("transform.clean_mask", {{"fill_holes", 100}, {"remove_specks", 20}});
  const Frame out = b.one(in);
  EXPECT_EQ(out.format, PixelFormat::Rgba8);
  std::vector<uint8_t> want(W * H, 1);
  auto clear = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    for (uint32_t y = y0; y < y0 + h; ++y)
      for (uint32_t x = x0; x < x0 + w; ++x) want[y * W + x] = 0;
  };
  // Two dark areas remain: the hole of exactly 100 pixels and the notch at the border.
  clear(12, 2, 10, 10);
  clear(34, 5, 10, 1);
  EXPECT_EQ(white_of(out), want);
  ASSERT_TRUE(b.w.finish());
  // The two filled holes are the ones of 99 and 46 pixels.
  EXPECT_EQ(b.w.events().texts("b"),
            std::vector<std::string>{"Last picture: 0 specks removed \u00b7 2 holes filled \u00b7 0 spurs pruned"});
}

TEST(CleanMask, SpecksAreEightConnectedAndCountedBelowTheSize) {
  const Frame in = mask_frame({
      "###################.........",  // 19 pixels: removed
      "............................",
      "####################........",  // 20 pixels: kept
      "............................",
      "##########..................",  // two bars of 10 touching at a corner: one object of 20
      "..........##########........",
  });
  // No settings are given, so the defaults apply: specks below 20 pixels go, and hole filling and
  // pruning are off.
  const auto out = run_frames("transform.clean_mask", Json::object(), {in});
  ASSERT_EQ(out.size(), 1u);
  // The bar of 20 plus the two joined bars. If pixels touching at a corner didn't count as
  // connected, the two bars would be objects of 10 each and go as well, leaving 20.
  EXPECT_EQ(white_count(out[0]), 40u);
  EXPECT_EQ(white_of(out[0])[0], 0);
}

TEST(CleanMask, AllStagesOffOnlyThresholdsAndGray16ArrivesAsDisplayLevels) {
  // 12 significant bits: 4095 shows white, 1000 shows as 62 (dark).
  Frame g = gray16({4095, 1000, 2100, 0}, 2, 2, ValueScale::make(12));
  // Zero switches a stage off. The specks limit must be set to 0 explicitly, since its default of
  // 20 would remove these single white pixels.
  OneBlock b("transform.clean_mask", {{"fill_holes", 0}, {"remove_specks", 0}, {"prune_spurs", 0}});
  const Frame out = b.one(g);
  // On the 12-bit scale 2100 shows as about 131 (2100 x 255 / 4095), which counts as white, while
  // 62 counts as black.
  EXPECT_EQ(white_of(out), (std::vector<uint8_t>{1, 0, 1, 0}));
  ASSERT_TRUE(b.w.finish());
  // The status line is sent even when every stage is off, with all counts at zero.
  EXPECT_EQ(b.w.events().texts("b"),
            std::vector<std::string>{"Last picture: 0 specks removed \u00b7 0 holes filled \u00b7 0 spurs pruned"});
}

TEST(CleanMask, PrunesSpursOfThinLines) {
  // A horizontal line with a 2-pixel spur up from its middle.
  const Frame in = mask_frame({
      "..............",
      "......#.......",
      "......#.......",
      ".#############",
      "..............",
  });
  // Specks are switched off because the whole drawing has 13 + 2 = 15 white pixels, below the
  // default limit of 20. The line's two arms, 5 and 7 pixels beside the junction, are not shorter
  // than 4 and so survive, though they have free ends too.
  const auto out = run_frames("transform.clean_mask", {{"remove_specks", 0}, {"prune_spurs", 4}}, {in});
  ASSERT_EQ(out.size(), 1u);
  // Row 1, column 6 is the free tip of the spur; the next check takes the pixel where the spur met
  // the line, which must not be removed with it.
  EXPECT_EQ(white_of(out[0])[1 * 14 + 6], 0);
  EXPECT_EQ(white_of(out[0])[3 * 14 + 6], 1);
}

// ---- The picture loop ----

TEST(FrameLoop, StatusLinesKeepAtLeastHalfASecondApart) {
  // This clock moves only when the test advances it, so the gaps between pictures are exact and
  // don't depend on how fast the machine is. The test keeps a shared pointer to it after handing
  // it to the options.
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::RunOptions options = runtime::RunOptions::make();
  options.clock = clock;
  // With a limit of 2, the single white pixel in `speck` is removed and counted, so its status
  // text differs from that of `clean`.
  OneBlock b("transform.clean_mask", {{"remove_specks", 2}}, {}, options);
  const Frame speck = mask_frame({"#...", "...."});
  const Frame clean = mask_frame({"....", "...."});
  b.one(speck);  // the first line after the build always goes out
  clock->advance(100ms);
  b.one(speck);  // 100 ms later: dropped, not delayed
  clock->advance(500ms);
  b.one(clean);  // 600 ms after the first line: sent
  ASSERT_TRUE(b.w.finish());
  // Two lines for three pictures. A delayed line from the second picture would show up as another
  // "1 speck removed", and finishing the run doesn't bring it out either.
  EXPECT_EQ(b.w.events().texts("b"),
            (std::vector<std::string>{"Last picture: 1 speck removed \u00b7 0 holes filled \u00b7 0 spurs pruned",
                                      "Last picture: 0 specks removed \u00b7 0 holes filled \u00b7 0 spurs pruned"}));
}

TEST(FrameLoop, OtherPacketsAreDroppedButCounted) {
  OneBlock b("transform.clean_mask", Json::object());
  // A detection set and an event arrive on the port meant for pictures, ahead of the picture, so
  // the loop has to get past both of them.
  b.w.feed("in").send("frames", Packet(std::make_shared<const DetectionSet>()));
  b.w.feed("in").send("frames", Packet(std::make_shared<const NodeEvent>(
                                     NodeEvent::make("x", "k", share_text("cam"), 0, Json::object()))));
  b.w.feed("in").frame(flat_frame(255, 2, 2, 5));
  ASSERT_TRUE(b.w.finish());
  const auto out = b.w.collected().of("out");
  ASSERT_EQ(out.size(), 1u);  // only the picture's result
  // The sequence number 5 ties the one result to the picture, which was sent last.
  EXPECT_EQ(std::get<Frame>(out[0]).seq, 5u);
  EXPECT_EQ(b.w.events().texts("b").size(), 1u);
  // Three packets went in and all three count as handled, though just one gave a result and a
  // status line.
  EXPECT_EQ(b.w.events().handled("b"), 3u);
  EXPECT_FALSE(b.w.events().stopped()->error.has_value());
}

TEST(FrameLoop, WithoutListenersPicturesAreStillHandled) {
  World w;
  w.feed_node("in").node("b", "transform.threshold");
  // The block's output is left without an edge, so there is no result to wait for or compare; the
  // handled count has to show that the work was done.
  w.edge("in", "frames", "b", "frames");
  w.start();
  // The pictures are fed one after the other without waiting, and finishing the run then has to
  // let the block take all five.
  for (uint64_t i = 0; i < 5; ++i) w.feed("in").frame(flat_frame(200, 4, 4, i));
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.events().handled("b"), 5u);
  EXPECT_FALSE(w.events().stopped()->error.has_value());
}

}  // namespace
}  // namespace zorq::nodes
