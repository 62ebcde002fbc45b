// Blur, Colour Adjust and Edge Detection: their descriptors, the numbers each block gives for
// small pictures, and the three in one real graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/numeric.h"
#include "core/pool.h"
#include "imaging/blur.h"
#include "imaging/colour.h"
#include "imaging/edges.h"
#include "imaging/planes.h"
#include "inspect_line_harness.h"
#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;

// Runs one picture through a single block and hands back the one frame it sends. The clean finish
// and the empty status list are checked here, so every test that goes through this helper checks
// them too. They are EXPECT checks because the ASSERT macros return without a value and can't be
// used in a function that returns a Frame.
Frame run_one(const std::string& kind, Json params, Frame in) {
  OneBlock b(kind, std::move(params));
  Frame out = b.one(std::move(in));
  EXPECT_TRUE(b.w.finish());
  EXPECT_TRUE(b.w.events().texts("b").empty()) << kind << " writes no status lines";
  return out;
}

// Channel c (0 R, 1 G, 2 B, 3 A) of every pixel, row by row.
std::vector<uint8_t> channel(const Frame& f, size_t c) {
  std::vector<uint8_t> out;
  // The step between pixels follows the format, so the same loop reads Rgb8 and Rgba8. Channel c
  // must exist in that format: asking an Rgb8 frame for channel 3 would give the red of the next
  // pixel.
  const size_t bpp = bytes_per_pixel(f.format);
  for (uint32_t y = 0; y < f.height; ++y) {
    auto row = f.row(y);
    for (uint32_t x = 0; x < f.width; ++x) out.push_back(row[x * bpp + c]);
  }
  return out;
}

// Expects px row by row with exactly w * h entries. The stride is w * 4, so the rows follow each
// other without padding.
Frame rgba_frame(const std::vector<std::array<uint8_t, 4>>& px, uint32_t w, uint32_t h) {
  std::vector<uint8_t> bytes;
  for (const auto& p : px) bytes.insert(bytes.end(), p.begin(), p.end());
  return Frame::make("cam", 0, w, h, size_t(w) * 4, PixelFormat::Rgba8, own_pixels(std::move(bytes)));
}

// Deterministic noise with some structure, so every path of the filters has work.
Frame busy_frame(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  // A fixed start value makes the picture the same in every run, which lets two runs be compared
  // byte for byte.
  uint32_t s = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // Unsigned arithmetic wraps at 32 bits, which is what this kind of generator needs. It
        // advances once per channel, so R, G and B of a pixel get different noise.
        s = s * 1664525u + 1013904223u;
        // Cells of 17 x 13 pixels alternate between dark and bright, which gives the edge filter
        // real borders to find.
        const int base = ((x / 17 + y / 13) % 2) ? 190 : 50;
        // The top four bits give 0 to 15, so the offset runs from -20 to 25. Dark cells stay
        // within 30 to 75 and bright ones within 170 to 215, and nothing wraps in the byte.
        px[(size_t(y) * w + x) * 3 + c] = uint8_t(base + int(s >> 28) * 3 - 20);
      }
  return Frame::make("cam", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(px)));
}

// A vertical step: columns left of `at` have value a, the others b, one row per entry.
Frame steps(uint32_t w, const std::vector<std::pair<uint8_t, uint8_t>>& rows, uint32_t at) {
  // With w 8, at 4 and an entry {0, 60}, a row reads 0 0 0 0 60 60 60 60. The picture is as high
  // as the list is long, so different entries let the step change from row to row.
  std::vector<uint8_t> v;
  for (const auto& [a, b] : rows)
    for (uint32_t x = 0; x < w; ++x) v.push_back(x < at ? a : b);
  return gray_frame(v, w, uint32_t(rows.size()));
}

// ---- descriptors ----

TEST(FilterSpecs, RegistryJsonMatchesTheDescriptorTables) {
  const World w;
  const std::pair<const char*, const char*> specs[] = {
      {"transform.blur", R"J({"kind":"transform.blur","category":"transform","title":"Blur",
    "description":"Smooth noise before thresholding or detection",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"radius","label":"Radius","type":"integer","min":1,"max":50,"default":3,"help":"Pixels","hot":true},
     {"key":"passes","label":"Passes","type":"integer","min":1,"max":3,"default":2,"help":"3 passes look like a Gaussian blur","hot":true}],
    "keywords":["smooth","gaussian","denoise"]})J"},
      {"transform.color", R"J({"kind":"transform.color","category":"transform","title":"Colour Adjust",
    "description":"Grayscale, brightness and contrast",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"grayscale","label":"Grayscale","type":"bool","default":false,"hot":true},
     {"key":"brightness","label":"Brightness","type":"number","min":-100.0,"max":100.0,"step":1.0,"default":0.0,"hot":true},
     {"key":"contrast","label":"Contrast","type":"number","min":0.0,"max":3.0,"step":0.05,"default":1.0,"help":"1 = unchanged","hot":true}],
    "keywords":["grayscale","gray","brightness","contrast"]})J"},
      {"transform.edges", R"J({"kind":"transform.edges","category":"transform","title":"Edge Detection",
    "description":"Outlines of objects: Canny (thin lines) or Sobel (edge strength)",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false}],
    "params":[
     {"key":"method","label":"Method","type":"select","options":["canny","sobel"],"default":"canny","help":"canny: 1-px edge lines, black and white · sobel: how strong the edge is, as gray","hot":true},
     {"key":"smoothing","label":"Smoothing (px)","type":"number","min":0.0,"max":10.0,"step":0.1,"default":1.4,"help":"Blur before looking for edges; more ignores noise and fine texture","hot":true},
     {"key":"low","label":"Low (canny)","type":"integer","min":0,"max":255,"default":20,"help":"Weaker edges are kept only where they continue a strong one","hot":true},
     {"key":"high","label":"High (canny)","type":"integer","min":0,"max":255,"default":50,"help":"Edges at least this strong are always kept; strength = brightness difference across the edge (255 = black to white)","hot":true}],
    "keywords":["canny","sobel","edges","outline","contour","gradient","border"]})J"},
  };
  // The wanted text is parsed and dumped again, so its line breaks and spacing don't count. Number
  // types do: 1 and 1.0 print differently, so an integer limit can't turn into a floating one
  // unnoticed.
  for (const auto& [kind, want] : specs) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(dump_json(kind_json(w.library(), kind)), dump_json(Json::parse(want)));
    // Must stop the test on null, since the next line dereferences the same lookup.
    ASSERT_NE(w.library().get(kind), nullptr);
    // No input asks for raw 16-bit samples. The "16-bit arrives as display levels" case further
    // down shows what such a picture turns into on its way to the block.
    EXPECT_TRUE(w.library().get(kind)->raw16_inputs.empty());
  }
}

// ---- Blur ----

TEST(Blur, BoxFilterNumbers) {
  std::vector<uint8_t> dot(25, 0);
  // Index 12 is row 2, column 2, the centre of the 5 x 5 picture, so a radius of 1 doesn't reach
  // the border.
  dot[12] = 255;
  // 85 after the horizontal pass, then (85 + 1) / 3 = 28 after the vertical one.
  std::vector<uint8_t> square(25, 0);
  // The horizontal pass leaves 85 in columns 1 to 3 of row 2 only. The vertical pass spreads each
  // of them over rows 1 to 3, which makes the 3 x 3 square.
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x) square[y * 5 + x] = 28;
  struct Case {
    const char* name;
    Json params;
    Frame in;
    std::vector<uint8_t> want;
  };
  // In the row edge case, pixel 1 sees 0, 0, 255 and gives 85, and pixel 2 sees 0, 255, 255 and
  // gives 170. Pixel 3 has no right neighbour and counts itself again, so 765 / 3 stays 255.
  // Radius 50 makes a window of 101 pixels, far wider than the 7 x 3 and 1 x 1 pictures, so there
  // nearly all of it is repeated border.
  const Case cases[] = {
      {"white dot, radius 1, one pass", {{"radius", 1}, {"passes", 1}}, gray_frame(dot, 5, 5), square},
      // Edge pixels repeat: a white picture stays white to its borders.
      {"white stays white", {{"radius", 50}, {"passes", 3}}, flat_frame(255, 7, 3), std::vector<uint8_t>(21, 255)},
      {"one pixel", {{"radius", 50}, {"passes", 3}}, flat_frame(77, 1, 1), {77}},
      // Window sums 0, 255, 510, 765 over 3: the nearest mean, halves up.
      {"row edge, radius 1", {{"radius", 1}, {"passes", 1}}, gray_frame({0, 0, 255, 255}, 4, 1), {0, 85, 170, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame out = run_one("transform.blur", c.params, c.in);
    EXPECT_EQ(out.format, PixelFormat::Rgba8);
    EXPECT_EQ(channel(out, 0), c.want);
    EXPECT_EQ(channel(out, 2), c.want);
    // These pictures bring no transparency, so alpha has to be 255 everywhere, even where the
    // colour channels were blurred.
    EXPECT_EQ(channel(out, 3), std::vector<uint8_t>(c.want.size(), 255));
  }
}

// ---- Colour Adjust ----

TEST(ColourAdjust, TableNumbers) {
  // Holds both ends of the range, the middle value 128 that contrast leaves alone, and values on
  // either side of it.
  const Frame ramp = gray_frame({0, 100, 128, 200, 255, 1}, 3, 2);
  // 12 significant bits: 4095 shows white, 2048 as round(2048 * 255 / 4095) = 128.
  Frame g16 = Frame::from_gray16(share_text("cam"), 0, 2, 1, std::vector<uint16_t>{4095, 2048}, ValueScale::make(12));
  struct Case {
    const char* name;
    Json params;
    Frame in;
    size_t c;
    std::vector<uint8_t> want;
  };
  // Contrast scales the distance from 128, then the result is clamped. With contrast 2, 100
  // becomes 128 - 56 = 72, 200 would become 272 and stops at 255, and 1 would become -126 and
  // stops at 0. Contrast 0 leaves only 128. Brightness covers the whole range: 100 lifts even 0 to
  // 255, and -100 pushes even 255 to 0.
  const Case cases[] = {
      {"defaults keep every value", Json::object(), ramp, 1, {0, 100, 128, 200, 255, 1}},
      {"contrast 0", {{"contrast", 0}}, ramp, 0, {128, 128, 128, 128, 128, 128}},
      {"brightness 100 makes black white", {{"brightness", 100}}, ramp, 2, {255, 255, 255, 255, 255, 255}},
      {"brightness -100 makes white black", {{"brightness", -100}}, ramp, 0, {0, 0, 0, 0, 0, 0}},
      {"contrast 2", {{"contrast", 2}}, ramp, 0, {0, 72, 128, 255, 255, 0}},
      // (299 * 255 + 500) / 1000 = 76; (587 * 255 + 500) / 1000 = 150; (114 * 255 + 500) / 1000 = 29.
      {"grayscale uses the integer luma", {{"grayscale", true}},
       rgba_frame({{255, 0, 0, 9}, {0, 255, 0, 9}, {0, 0, 255, 9}}, 3, 1), 1, {76, 150, 29}},
      {"alpha stays as it came", {{"contrast", 0}}, rgba_frame({{1, 2, 3, 9}, {4, 5, 6, 200}}, 2, 1), 3, {9, 200}},
      {"alpha 255 for Rgb8", {{"grayscale", true}}, ramp, 3, {255, 255, 255, 255, 255, 255}},
      {"16-bit arrives as display levels", Json::object(), g16, 0, {255, 128}},
      {"one pixel", {{"contrast", 2}}, flat_frame(100, 1, 1), 0, {72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame out = run_one("transform.color", c.params, c.in);
    EXPECT_EQ(out.format, PixelFormat::Rgba8);
    // Each case looks at one channel only. Between them the cases cover the three colours and
    // alpha.
    EXPECT_EQ(channel(out, c.c), c.want);
  }
}

// ---- Edge Detection ----

TEST(EdgeDetection, SobelAndCannyNumbers) {
  // Columns 3 and 4 both have a 0 on one side and a 255 on the other, so Sobel gives full strength
  // on both of them and 0 elsewhere.
  const Frame step = steps(8, {{0, 255}, {0, 255}, {0, 255}}, 4);
  const std::vector<uint8_t> two_columns = {0, 0, 0, 255, 255, 0, 0, 0};
  // A step of 60 gives strength 60 on two columns; suppression keeps the right one.
  const Frame weak = steps(8, {{0, 60}, {0, 60}, {0, 60}}, 4);
  // Canny results are compared as 0 and 1 per pixel, so the expected line holds ones and not 255.
  std::vector<uint8_t> column4(8 * 3, 0);
  for (size_t y = 0; y < 3; ++y) column4[y * 8 + 4] = 1;
  std::vector<uint8_t> sobel_want;
  for (int y = 0; y < 3; ++y) sobel_want.insert(sobel_want.end(), two_columns.begin(), two_columns.end());

  struct Case {
    const char* name;
    Json params;
    Frame in;
    std::vector<uint8_t> want;  // sobel: strengths; canny: 0/1
  };
  // The weak step has strength 60. With high 61 no pixel is strong enough to start an edge, and
  // passing low 20 doesn't help, so the picture stays black. With low 80 and high 40 both limits
  // act as 40, and 60 passes.
  const Case cases[] = {
      {"sobel sharp step", {{"method", "sobel"}, {"smoothing", 0}}, step, sobel_want},
      {"sobel flat picture", {{"method", "sobel"}, {"smoothing", 2}}, flat_frame(90, 5, 4),
       std::vector<uint8_t>(20, 0)},
      {"sobel one pixel", {{"method", "sobel"}}, flat_frame(200, 1, 1), {0}},
      {"canny strong step", {{"smoothing", 0}}, step, column4},
      {"canny below high", {{"smoothing", 0}, {"low", 20}, {"high", 61}}, weak, std::vector<uint8_t>(24, 0)},
      // Low above high acts as low = high; a low of 80 taken as it is would drop the 60s.
      {"canny low above high", {{"smoothing", 0}, {"low", 80}, {"high", 40}}, weak, column4},
      // Low 0 never grows into pixels of strength 0.
      {"canny low 0 on a sharp step", {{"smoothing", 0}, {"low", 0}, {"high", 100}}, step, column4},
      {"canny one pixel", Json::object(), flat_frame(200, 1, 1), {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame out = run_one("transform.edges", c.params, c.in);
    EXPECT_EQ(out.format, PixelFormat::Rgb8);
    EXPECT_EQ(out.width, c.in.width);
    EXPECT_EQ(out.height, c.in.height);
    EXPECT_EQ(channel(out, 0), channel(out, 2));
    // Canny is the default method and its cases leave the key out, so a missing key marks them. A
    // case that spelled out "canny" would be compared as Sobel strengths.
    const bool canny = !c.params.contains("method");
    EXPECT_EQ(canny ? white_of(out) : channel(out, 0), c.want);
  }
}

// Runs the same picture through Sobel and through Canny with two low limits. The Sobel strengths
// show which pixels an edge may grow into at all, and the two Canny results show what the low
// limit changes.
TEST(EdgeDetection, LowZeroGrowsAlongEveryNonZeroStrengthOnly) {
  // Top rows a strong step; below it the step fades to 10, so its edge goes on only weakly.
  const Frame faint = steps(8, {{0, 200}, {0, 200}, {0, 200}, {0, 10}, {0, 10}, {0, 10}, {0, 10}}, 4);
  const Frame strength = run_one("transform.edges", {{"method", "sobel"}, {"smoothing", 0}}, faint);
  const std::vector<uint8_t> zero =
      white_of(run_one("transform.edges", {{"smoothing", 0}, {"low", 0}, {"high", 100}}, faint));
  const std::vector<uint8_t> twenty =
      white_of(run_one("transform.edges", {{"smoothing", 0}, {"low", 20}, {"high", 100}}, faint));
  const std::vector<uint8_t> s = channel(strength, 0);
  size_t grown = 0;
  for (size_t i = 0; i < zero.size(); ++i) {
    SCOPED_TRACE(i);
    if (zero[i]) {
      // Growth with low 0 must stop at pixels without any gradient, otherwise one strong edge
      // would flood the flat areas.
      EXPECT_GT(s[i], 0);
    }
    if (twenty[i]) {
      // Raising low can only take pixels away, so whatever is kept at 20 must also be there at 0.
      EXPECT_EQ(zero[i], 1);
    }
    grown += zero[i] && !twenty[i];
  }
  // The faint rows' part of the edge column (strength 10) joins only with low 0.
  for (size_t y = 4; y < 7; ++y) {
    // Starts at row 4 because Sobel also reads the rows above and below. Row 3 still touches the
    // strong row 2, while rows 4 to 6 see only the step of 10, which is under 20 and above 0.
    EXPECT_EQ(twenty[y * 8 + 4], 0) << y;
    EXPECT_EQ(zero[y * 8 + 4], 1) << y;
  }
  // The three faint rows checked above are already three such pixels.
  EXPECT_GE(grown, 3u);
}

// ---- The three blocks together ----

TEST(Filters, SameBytesWithOneThreadOrMany) {
  // Neither side divides by eight, so eight equal bands can't cover the picture without a
  // remainder.
  const Frame in = busy_frame(301, 257);
  const std::pair<const char*, Json> runs[] = {
      {"transform.blur", {{"radius", 7}, {"passes", 3}}},
      {"transform.color", {{"grayscale", true}, {"brightness", 12}, {"contrast", 1.3}}},
      {"transform.edges", {{"method", "sobel"}, {"smoothing", 1.4}}},
      {"transform.edges", {{"smoothing", 1.4}, {"low", 10}, {"high", 40}}},
  };
  for (const auto& [kind, params] : runs) {
    // Edge Detection appears twice, so the kind alone wouldn't tell which run failed.
    SCOPED_TRACE(std::string(kind) + " " + params.dump());
    std::vector<uint8_t> one, many;
    {
      ComputeThreadLimit limit(1);
      const Frame out = run_one(kind, params, in);
      // The frame ends with this scope, so its bytes are copied out for the comparison. The braces
      // also end the limit of one thread before the limit of eight is made.
      one.assign(out.bytes().begin(), out.bytes().end());
    }
    {
      ComputeThreadLimit limit(8);
      const Frame out = run_one(kind, params, in);
      many.assign(out.bytes().begin(), out.bytes().end());
    }
    // Compared without tolerance: even the blocks with fractional parameters must give the same
    // bytes however the work is divided.
    EXPECT_EQ(one, many);
  }
}

TEST(Filters, ChainInOneGraphKeepsFrameIdentityAndTakesLiveEdits) {
  World w;
  w.feed_node("in")
      .node("blur", "transform.blur", {{"radius", 2}, {"passes", 1}})
      .node("color", "transform.color", {{"grayscale", true}})
      .node("edges", "transform.edges", {{"method", "sobel"}, {"smoothing", 0}})
      .collect_node("out");
  w.edge("in", "frames", "blur", "frames")
      .edge("blur", "frames", "color", "frames")
      .edge("color", "frames", "edges", "frames")
      .edge("edges", "frames", "out", "in");
  w.start();

  Frame in = busy_frame(64, 48);
  in.seq = 41;
  in.picture_name = share_text("part-41.png");
  // Works out the wanted picture by calling the imaging functions directly, with the settings of
  // the three nodes: one blur pass, grayscale with brightness 0 and contrast 1, and gradients
  // without smoothing. The test therefore checks the wiring and the parameters, while the numbers
  // themselves are covered by the tests above.
  auto expected = [&](const Frame& f, uint32_t radius) {
    const Frame blurred = imaging::box_blur(f, radius, 1);
    const Frame gray = imaging::adjust_colour(blurred, true, 0.f, 1.f);
    const imaging::Gradients g = imaging::gradients(imaging::luma(gray), 0.f);
    std::vector<uint8_t> v;
    for (float m : g.magnitude) v.push_back(to_u8(m));
    return v;
  };
  w.feed("in").frame(in);
  // The first result has to be out before the radius changes, or the edit could reach the blur
  // before frame 41 does.
  ASSERT_TRUE(w.collected().wait_count("out", 1));
  ASSERT_TRUE(w.set_param("blur", "radius", 5));
  // The second frame has the same pixels under a new number, so a different result can only come
  // from the new radius.
  in.seq = 42;
  w.feed("in").frame(in);
  ASSERT_TRUE(w.finish());

  const std::vector<Frame> out = w.collected().all<Frame>("out");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seq, 41u);
  EXPECT_EQ(out[1].seq, 42u);
  // Source and picture name have to survive three blocks that each send a new picture.
  EXPECT_EQ(*out[1].source, "cam");
  EXPECT_EQ(*out[1].picture_name, "part-41.png");
  EXPECT_EQ(channel(out[0], 1), expected(in, 2));
  EXPECT_EQ(channel(out[1], 1), expected(in, 5));
  // Shows that radius 2 and radius 5 really differ on this picture. If they didn't, the two checks
  // above would pass even with the edit ignored.
  EXPECT_NE(channel(out[0], 1), channel(out[1], 1));
  EXPECT_EQ(w.events().handled("blur"), 2u);
}

}  // namespace
}  // namespace zorq::nodes
