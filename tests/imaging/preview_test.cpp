/*
 * Runs frames and pictures with known pixels through preview rendering, text drawing and JPEG
 * encoding, and compares the bytes that come out. Position-coded frames show which source pixel a
 * preview sampled, while black frames show which pixels a box painted. Expected values are worked
 * out by hand, by a plain formula, or by OpenCV and TurboJPEG acting as independent readers. The
 * helpers at the top build the inputs and read single pixels; the tests share no state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <set>

#include "core/error.h"
#include "core/packet.h"
#include "core/pool.h"
#include "imaging/preview.h"
#include "opencv_peer.h"

namespace zorq::imaging {
namespace {

// Pixel (x, y) encodes its position, so every sampled source pixel can be identified.
Frame position_frame(uint32_t w, uint32_t h, PixelFormat fmt = PixelFormat::Rgb8, size_t pad = 0) {
  // The stride counts the pad bytes too. They keep the 0xAB fill, so code that steps by width
  // instead of stride reads shifted values.
  const size_t bpp = bytes_per_pixel(fmt), stride = w * bpp + pad;
  std::vector<uint8_t> d(stride * h, 0xAB);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = &d[y * stride + x * bpp];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      // The low four bits hold x / 256 and the high four y / 256, which keeps positions unique up
      // to 4095 in both directions. Pixel (1919, 1079) becomes 127, 55, 0x47.
      p[2] = uint8_t((x >> 8) | ((y >> 8) << 4));
      if (bpp == 4) p[3] = 17;
    }
  return Frame::make("cam", 0, w, h, stride, fmt, own_pixels(std::move(d)));
}

// The vector starts out zeroed, so whatever painted() finds later was drawn by the renderer.
Frame black(uint32_t w, uint32_t h) {
  return Frame::make("cam", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8,
                     own_pixels(std::vector<uint8_t>(size_t(w) * h * 3)));
}

Detection box(float x1, float y1, float x2, float y2, uint32_t class_id) {
  Detection d;
  d.x1 = x1;
  d.y1 = y1;
  d.x2 = x2;
  d.y2 = y2;
  d.class_id = class_id;
  return d;
}

// Rows of an RgbImage are read as tightly packed, three bytes per pixel. There is no bounds check,
// so x and y must lie inside the picture.
std::array<uint8_t, 3> at(const RgbImage& img, size_t x, size_t y) {
  const uint8_t* p = img.pixels.data() + (y * img.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// The pixels that are not black.
std::set<std::pair<size_t, size_t>> painted(const RgbImage& img) {
  // A set makes the comparison independent of scan order. Black paint would go unnoticed, so box
  // tests need colours other than black.
  std::set<std::pair<size_t, size_t>> s;
  for (size_t y = 0; y < img.height; ++y)
    for (size_t x = 0; x < img.width; ++x)
      if (at(img, x, y) != std::array<uint8_t, 3>{0, 0, 0}) s.insert({x, y});
  return s;
}

// The height follows the width and is rounded down, but never below 1: 1000 * 2 / 3 gives 666, and
// 1 * 50 / 100 gives 1. A max_width above the frame width does not enlarge, and without downscale
// it is ignored.
TEST(RenderPreview, OutputSizes) {
  struct Case {
    uint32_t w, h;
    bool downscale;
    uint32_t max_width;
    uint32_t ow, oh;
  };
  const Case cases[] = {
      {1920, 1080, true, 960, 960, 540}, {100, 1, true, 50, 50, 1},       {3, 1000, true, 2, 2, 666},
      {640, 480, false, 100, 640, 480},  {640, 480, true, 640, 640, 480}, {640, 480, true, 5000, 640, 480},
  };
  for (const auto& c : cases) {
    auto img = render_preview(black(c.w, c.h), {}, c.downscale, c.max_width);
    EXPECT_EQ(img.width, c.ow) << c.w << "x" << c.h << " to " << c.max_width;
    EXPECT_EQ(img.height, c.oh) << c.w << "x" << c.h << " to " << c.max_width;
    EXPECT_EQ(img.pixels.size(), size_t(c.ow) * c.oh * 3);
  }
}

TEST(RenderPreview, HalvingSamplesEveryOtherPixel) {
  const auto f = position_frame(1920, 1080);
  RgbImage one, eight;
  {
    // The limit object lives until the closing brace, so the two limits never overlap.
    ComputeThreadLimit limit(1);
    one = render_preview(f, {}, true, 960);
  }
  {
    ComputeThreadLimit limit(8);
    eight = render_preview(f, {}, true, 960);
  }
  // Once both thread counts agree, checking one of the two pictures against the source is enough.
  EXPECT_EQ(one.pixels, eight.pixels);
  for (size_t j = 0; j < 540; ++j)
    for (size_t i = 0; i < 960; ++i) {
      // row() yields the source row, and 2 * i * 3 is the byte offset of source column 2 * i in
      // it.
      const uint8_t* s = f.row(uint32_t(2 * j)).data() + 2 * i * 3;
      ASSERT_EQ(at(one, i, j), (std::array<uint8_t, 3>{s[0], s[1], s[2]})) << i << "," << j;
    }
}

TEST(RenderPreview, RgbaRowsWithPaddingAtFullAndReducedSize) {
  const auto f = position_frame(50, 20, PixelFormat::Rgba8, 8);
  // Full size copies R, G, B and drops alpha; 17 wide samples column i * 50 / 17.
  for (uint32_t max_width : {0u, 17u}) {
    // A max_width of 0 doubles as the switch for the full-size pass.
    auto img = render_preview(f, {}, max_width > 0, max_width);
    ASSERT_EQ(img.width, max_width > 0 ? max_width : 50u);
    for (size_t y = 0; y < img.height; ++y)
      for (size_t x = 0; x < img.width; ++x) {
        // At 17 wide the height is 20 * 17 / 50 = 6, so the last output pixel (16, 5) reads column
        // 47 of row 16. At full size both quotients reduce to x and y.
        const uint8_t* s = f.row(uint32_t(y * 20 / img.height)).data() + (x * 50 / img.width) * 4;
        ASSERT_EQ(at(img, x, y), (std::array<uint8_t, 3>{s[0], s[1], s[2]})) << max_width << ": " << x << "," << y;
      }
  }
}

TEST(RenderPreview, Gray16IsShownThroughItsDisplayLevels) {
  auto f = Frame::from_gray16(share_text("ir"), 0, 3, 1, std::vector<uint16_t>{4095, 2048, 0}, ValueScale::make(12));
  auto img = render_preview(f, {}, false, 0);
  // With 12 bits the full scale is 4095, and 2048 lies at about 127.5 of 255, shown as 128. The
  // single grey value is repeated in all three channels.
  EXPECT_EQ(img.pixels, (std::vector<uint8_t>{255, 255, 255, 128, 128, 128, 0, 0, 0}));
}

TEST(RenderPreview, AgreesWithOpenCvNearest) {
  // OpenCV's nearest neighbour also takes source index floor(i * W / w).
  const uint32_t W = 397, H = 211, w = 150;
  // No padding here, because numpy's reshape needs exactly H * W * 3 bytes. The factor 397 / 150
  // is not whole, so a different rounding of the source index would show.
  const auto f = position_frame(W, H);
  auto ours = render_preview(f, {}, true, w);
  // The peer is given our output height, so the comparison concerns only which pixels are picked.
  // Nearest neighbour copies bytes unchanged, so OpenCV's channel order plays no part.
  auto peer = test::run_opencv<uint8_t>("img = np.frombuffer(src, np.uint8).reshape(" + std::to_string(H) + "," +
                                            std::to_string(W) + ",3)\nout = cv2.resize(img, (" + std::to_string(w) +
                                            "," + std::to_string(ours.height) + "), interpolation=cv2.INTER_NEAREST)",
                                        f.bytes().data(), f.bytes().size());
  EXPECT_EQ(ours.pixels, peer);
}

TEST(RenderPreview, BoxesGrowInwardInThePaletteColour) {
  const Detection d = box(10.f, 20.f, 30.f, 40.f, 9);  // class 9 -> palette entry 1
  auto img = render_preview(black(100, 80), std::vector<Detection>{d}, false, 0);
  // Both corners belong to the box and the lines are two pixels thick, hence columns 10, 11 and
  // 29, 30. Corner pixels come up in both loops, and the set keeps them once.
  std::set<std::pair<size_t, size_t>> want;
  for (size_t x = 10; x <= 30; ++x)
    for (size_t y : {20, 21, 39, 40}) want.insert({x, y});
  for (size_t y = 20; y <= 40; ++y)
    for (size_t x : {10, 11, 29, 30}) want.insert({x, y});
  EXPECT_EQ(painted(img), want);
  EXPECT_EQ(at(img, 10, 20), (std::array<uint8_t, 3>{42, 157, 143}));
}

TEST(RenderPreview, BoxEdgeCases) {
  // Entirely right of the picture: a line along the right border.
  auto right = render_preview(black(100, 80), std::vector<Detection>{box(150.f, 10.f, 200.f, 30.f, 0)}, false, 0);
  // Both x values clamp to 99, so the left and right lines fall on the same single column.
  std::set<std::pair<size_t, size_t>> want;
  for (size_t y = 10; y <= 30; ++y) want.insert({99, y});
  EXPECT_EQ(painted(right), want);
  EXPECT_EQ(at(right, 99, 10), (std::array<uint8_t, 3>{230, 57, 70}));

  // One pixel high: a single row; lines never cross the opposite edge.
  auto flat = render_preview(black(100, 80), std::vector<Detection>{box(10.f, 50.f, 30.f, 50.f, 7)}, false, 0);
  want.clear();
  for (size_t x = 10; x <= 30; ++x) want.insert({x, 50});
  EXPECT_EQ(painted(flat), want);

  // Negative corners clamp to 0.
  auto corner = render_preview(black(100, 80), std::vector<Detection>{box(-20.f, -5.f, 3.f, 2.f, 2)}, false, 0);
  // The clamped box spans columns 0 to 3 and rows 0 to 2, ends included, so (3, 2) is its last
  // pixel and (4, 0) lies just outside.
  EXPECT_EQ(at(corner, 0, 0), (std::array<uint8_t, 3>{233, 196, 106}));
  EXPECT_EQ(at(corner, 3, 2), (std::array<uint8_t, 3>{233, 196, 106}));
  EXPECT_EQ(at(corner, 4, 0), (std::array<uint8_t, 3>{0, 0, 0}));
}

TEST(RenderPreview, LineThicknessFollowsThePictureSize) {
  struct Case {
    uint32_t w, h, max_width;
    size_t thickness;
  };
  for (const auto& c : {Case{1920, 1080, 960, 2}, Case{1600, 900, 1600, 4}, Case{1200, 100, 1200, 3}}) {
    // A box from 1/8 to 1/2 of the frame; look at its left edge half-way down.
    const float x1 = float(c.w) / 8.f, y1 = float(c.h) / 8.f;
    auto img = render_preview(black(c.w, c.h), std::vector<Detection>{box(x1, y1, c.w / 2.f, c.h / 2.f, 3)}, true,
                              c.max_width);
    // The box is given in frame pixels and must be scaled to the output: 240 * 960 / 1920 = 120.
    // The row 5/16 down is midway between 1/8 and 1/2, clear of the horizontal lines.
    const size_t left = size_t(x1 * float(img.width) / float(c.w)), mid = size_t(img.height) * 5 / 16;
    // Counts coloured pixels rightwards from the edge. The black inside of the box ends the loop.
    size_t n = 0;
    while (at(img, left + n, mid) != std::array<uint8_t, 3>{0, 0, 0}) ++n;
    EXPECT_EQ(n, c.thickness) << c.w << "x" << c.h;
    // The line must grow inward only, so the pixel left of the edge stays black.
    EXPECT_EQ(at(img, left - 1, mid), (std::array<uint8_t, 3>{0, 0, 0}));
  }
}

TEST(DrawText, BoxAndGlyphPlacement) {
  RgbImage img{std::vector<uint8_t>(80 * 40 * 3, 50), 80, 40};
  // The lowest byte of the colour is red and the third byte is blue, so 0xFF0000 gives {0, 0,
  // 255}.
  draw_text(img, 10, 10, "12:05", 0xFF0000, 2);  // blue
  const std::array<uint8_t, 3> grey{50, 50, 50}, dark{0, 0, 0}, blue{0, 0, 255};
  // The black box is (4*5 + 2) * 2 = 44 wide and 14 high, from (8, 8).
  EXPECT_EQ(at(img, 7, 8), grey);
  EXPECT_EQ(at(img, 8, 7), grey);
  EXPECT_EQ(at(img, 8, 8), dark);
  // 8 + 44 - 1 = 51 and 8 + 14 - 1 = 21 give the last pixel of the box; one step further either
  // way is still background.
  EXPECT_EQ(at(img, 51, 21), dark);
  EXPECT_EQ(at(img, 52, 21), grey);
  EXPECT_EQ(at(img, 51, 22), grey);
  // "1": top row .#. -> the middle column block at x 12..13, y 10..11.
  EXPECT_EQ(at(img, 11, 10), dark);
  EXPECT_EQ(at(img, 12, 10), blue);
  EXPECT_EQ(at(img, 13, 11), blue);
  EXPECT_EQ(at(img, 14, 10), dark);
  // "1": bottom row ### at y 18..19, x 10..15.
  EXPECT_EQ(at(img, 10, 19), blue);
  EXPECT_EQ(at(img, 15, 18), blue);
  // ":" is glyph 2 at x 26: rows 1 and 3 have the middle column.
  EXPECT_EQ(at(img, 28, 12), blue);
  EXPECT_EQ(at(img, 28, 10), dark);

  // Letters have no glyph: only the 4 x 14 box.
  RgbImage letters{std::vector<uint8_t>(20 * 20 * 3, 50), 20, 20};
  draw_text(letters, 5, 5, "AB", 0xFFFFFF, 2);
  size_t black_pixels = 0;
  // Walks all 20 * 20 pixels, with i % 20 as the column and i / 20 as the row.
  for (size_t i = 0; i < 400; ++i) black_pixels += at(letters, i % 20, i / 20) == dark;
  EXPECT_EQ(black_pixels, 4u * 14u);
  EXPECT_EQ(at(letters, 3, 3), dark);
  EXPECT_EQ(at(letters, 6, 16), dark);
  EXPECT_EQ(at(letters, 7, 16), grey);
}

TEST(DrawText, ClipsAtTheImageEdges) {
  RgbImage img{std::vector<uint8_t>(12 * 8 * 3, 50), 12, 8};
  draw_text(img, -5, -3, "888", 0x00FF00, 1);
  // At scale 3 only part of the first cell fits in the 12 x 8 picture: columns 10 and 11, rows 6
  // and 7.
  draw_text(img, 10, 6, "8", 0x00FF00, 3);
  // Subtracting a margin from INT64_MIN, or adding a glyph size to INT64_MAX, leaves the 64-bit
  // range. A wrapped position could paint over the pixels checked below.
  draw_text(img, INT64_MIN, INT64_MAX, "8", 0x00FF00, UINT32_MAX);
  // Glyph 1 of the first text starts at x -1; its right column (x 1) at row 0 (y -3 + 3).
  EXPECT_EQ(at(img, 1, 0), (std::array<uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(at(img, 10, 7), (std::array<uint8_t, 3>{0, 255, 0}));
}

TEST(TextGlyphs, KeepsOnlyCharactersWithAGlyph) {
  auto g = text_glyphs("1.5 mm");
  ASSERT_EQ(g.size(), 4u);  // 1 . 5 space
  // A glyph is five rows from top to bottom, three bits each with the left column highest: 2 is
  // .#., 6 is ##. and 7 is ###.
  EXPECT_EQ(g[0], (Glyph{2, 6, 2, 2, 7}));
  EXPECT_EQ(g[1], (Glyph{0, 0, 0, 0, 2}));
  EXPECT_EQ(g[3], (Glyph{0, 0, 0, 0, 0}));
  // The literal is split because a hex escape takes in every hex digit that follows; "\x92" joined
  // to "5" would be read as one escape. Only 5 and # remain.
  EXPECT_EQ(text_glyphs("\xE2\x88\x92"
                        "5\xC2\xB0"
                        "C#")
                .size(),
            2u);  // minus sign, degree sign, C skipped
  // These are close neighbours in ASCII of characters that have a glyph: the comma sits between +
  // and -, and the semicolon follows the colon.
  EXPECT_TRUE(text_glyphs("!,/;<").empty());
  EXPECT_EQ(text_glyphs("+-:"), (std::vector<Glyph>{{0, 2, 7, 2, 0}, {0, 0, 7, 0, 0}, {0, 2, 0, 2, 0}}));
}

TEST(EncodeJpeg, OnePixelIsACompleteFile) {
  auto jpeg = encode_jpeg(RgbImage{{200, 100, 50}, 1, 1}, 70);
  ASSERT_GE(jpeg.size(), 4u);
  // A JPEG starts with the marker FF D8 and ends with FF D9, so finding both shows that the stream
  // was finished.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = -1, cs = -1;
  // A truncated header also returns 0, so the size must be checked too.
  ASSERT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  tjDestroy(d);
}

TEST(EncodeJpeg, DecodesBackInOpenCv) {
  RgbImage img{std::vector<uint8_t>(64 * 48 * 3), 64, 48};
  for (size_t y = 0; y < 48; ++y)
    for (size_t x = 0; x < 64; ++x) {
      uint8_t* p = img.pixels.data() + (y * 64 + x) * 3;
      // The largest values are 63 * 4 = 252 and 47 * 5 = 235, so nothing wraps and the ramps stay
      // smooth, which suits JPEG.
      p[0] = uint8_t(x * 4);
      p[1] = uint8_t(y * 5);
      p[2] = 128;
    }
  // Both values lie outside TurboJPEG's quality range of 1 to 100, yet the encoder must accept
  // them and still write a decodable picture.
  for (uint8_t q : {uint8_t(0), uint8_t(255)}) {
    auto jpeg = encode_jpeg(img, q);
    // imdecode returns blue first; the ::-1 on the last axis turns that back into RGB.
    auto back = test::run_opencv<uint8_t>(
        "out = cv2.imdecode(np.frombuffer(src, np.uint8), cv2.IMREAD_COLOR)[:, :, ::-1]", jpeg.data(), jpeg.size());
    ASSERT_EQ(back.size(), img.pixels.size()) << int(q);
    double err = 0;
    for (size_t i = 0; i < back.size(); ++i) err += std::abs(int(back[i]) - img.pixels[i]);
    EXPECT_LT(err / double(back.size()), q >= 70 ? 2.0 : 20.0) << int(q);
  }
}

TEST(EncodeJpeg, Failures) {
  // An empty picture is reported as Error, while a buffer that does not match its size (5 bytes
  // where 2 x 1 needs 6) is a Bug.
  EXPECT_THROW(encode_jpeg(RgbImage{{}, 0, 5}, 80), Error);
  EXPECT_THROW(encode_jpeg(RgbImage{std::vector<uint8_t>(5), 2, 1}, 80), Bug);
}

}  // namespace
}  // namespace zorq::imaging
