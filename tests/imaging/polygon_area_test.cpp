// Polygon rasters on pixel centres, their cache, and blanking outside an area.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/polygon_area.h"

namespace zorq::imaging {
namespace {

// Draws a plane as text so that a failed comparison shows the shape; a nonzero byte becomes '#'.
// The plane must hold whole rows of w, or the last row would read past its end.
std::vector<std::string> rows_of(const std::vector<uint8_t>& plane, size_t w) {
  std::vector<std::string> rows;
  for (size_t i = 0; i < plane.size(); i += w) {
    std::string row;
    for (size_t x = 0; x < w; ++x) row += plane[i + x] ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(FillPolygon, CentresInsideByTheEvenOddRule) {
  struct Case {
    const char* name;
    std::vector<std::array<double, 2>> points;
    size_t w, h;
    std::vector<std::string> want;
  };
  // Pixel (x, y) is judged at its centre (x + 0.5, y + 0.5). In the outline with the hole, the
  // link between (0, 0) and (2, 2) is walked once each way and cancels out, so a centre such as
  // (2.5, 2.5) lies inside both squares and counts as outside.
  const Case cases[] = {
      {"two points make no area", {{0, 0}, {4, 4}}, 4, 2, {"....", "...."}},
      // Centres on the left, right and top edges are inside, on the bottom edge outside.
      {"centres on the edges", {{0.5, 0.5}, {3.5, 0.5}, {3.5, 2.5}, {0.5, 2.5}}, 5, 3,
       {"####.", "####.", "....."}},
      {"corners beyond the picture are cut at its edges", {{-3, -3}, {9, -3}, {9, 9}, {-3, 9}}, 3, 2,
       {"###", "###"}},
      {"a square inside a square, drawn as one outline, leaves a hole",
       {{0, 0}, {6, 0}, {6, 6}, {0, 6}, {0, 0}, {2, 2}, {2, 4}, {4, 4}, {4, 2}, {2, 2}}, 6, 6,
       {"######", "######", "##..##", "##..##", "######", "######"}},
      {"a top edge on a row's centres keeps that row", {{0, 1.5}, {4, 1.5}, {4, 4}, {0, 4}}, 4, 4,
       {"....", "####", "####", "####"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(fill_polygon(c.points, c.w, c.h), c.w), c.want);
  }
  EXPECT_TRUE(fill_polygon(std::vector<std::array<double, 2>>{{0, 0}, {1, 0}, {1, 1}}, 0, 5).empty());
}

TEST(PolygonRaster, RasterisesAgainOnlyWhenPointsOrSizeChange) {
  PolygonRaster raster;
  std::vector<FractionPoint> area = {{0.2f, 0.2f}, {0.8f, 0.2f}, {0.8f, 0.8f}, {0.2f, 0.8f}};
  const Mask& first = raster.plane(area, 10, 10);
  EXPECT_EQ(first.width, 10u);
  // Fractions 0.2 to 0.8 of 10 span 2 to 8, which holds six centres each way.
  EXPECT_EQ(std::count(first.pixels.begin(), first.pixels.end(), 1), 36);
  raster.plane(area, 10, 10);
  EXPECT_EQ(raster.builds(), 1u);
  raster.plane(area, 20, 10);
  EXPECT_EQ(raster.builds(), 2u);
  area[2].y = 0.9f;
  const Mask& moved = raster.plane(area, 20, 10);
  EXPECT_EQ(raster.builds(), 3u);
  // The lower edge now falls from y = 8 at x = 4 to y = 9 at x = 16. Rows 2 to 7 keep 12 pixels
  // each, and in row 8 the centres at 8.5 are inside from x = 10 on, which adds 6.
  EXPECT_EQ(std::count(moved.pixels.begin(), moved.pixels.end(), 1), 6 * 12 + 6);  // the slanted bottom halves row 8
  // The cache compares the points and not the shape they draw, so a repeated corner costs a new
  // raster.
  area.push_back({0.2f, 0.8f});  // one more point, same outline
  raster.plane(area, 20, 10);
  EXPECT_EQ(raster.builds(), 4u);
  // A point that is not a number never matches itself.
  area[0].x = NAN;
  raster.plane(area, 20, 10);
  raster.plane(area, 20, 10);
  // Both calls rasterise, since NaN is unequal even to itself and the stored points can never
  // match.
  EXPECT_EQ(raster.builds(), 6u);
}

Frame rgba_picture(uint32_t w, uint32_t h, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> px(size_t(w) * h * 4 + 8);  // stride with 2 spare pixels per row
  const size_t stride = size_t(w) * 4 + 8;
  px.resize(stride * h);
  // Alpha and the spare bytes are random too, so a reader that strays into them gives wrong
  // colours.
  for (auto& b : px) b = uint8_t(gen());
  return Frame::make("cam", 0, w, h, stride, PixelFormat::Rgba8, own_pixels(std::move(px)));
}

TEST(BlankArea, EveryPixelByItsPlaneValue) {
  const uint32_t w = 301, h = 97;
  const Frame in = rgba_picture(w, h, 3);
  std::mt19937 gen(4);
  std::vector<uint8_t> plane(size_t(w) * h);
  // Runs of random lengths, so both the word-wide and the byte-wise run scan are used.
  for (size_t i = 0; i < plane.size();) {
    // Runs last 1 to 40 pixels and ignore row ends, so they also cross from one row into the next;
    // the last one is cut to fit the plane.
    const size_t n = std::min<size_t>(gen() % 40 + 1, plane.size() - i);
    std::fill_n(plane.begin() + i, n, uint8_t(gen() % 2));
    i += n;
  }
  for (const BlankFill fill : {BlankFill::Black, BlankFill::White, BlankFill::Gray, BlankFill::Dimmed}) {
    // Either plane value can be the one that is kept, so both senses are tried on the same plane.
    for (const uint8_t kept : {0, 1}) {
      const Frame out = blank_area(in, plane, kept, fill);
      ASSERT_EQ(out.format, PixelFormat::Rgb8);
      ASSERT_EQ(out.stride, size_t(w) * 3);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* s = in.row(y).data() + x * 4;
          const uint8_t* o = out.row(y).data() + x * 3;
          for (int c = 0; c < 3; ++c) {
            // A kept pixel passes its three colour bytes through and loses its alpha. Dimming
            // shifts each channel right by two, so 200 becomes 50.
            uint8_t want = s[c];
            if (plane[size_t(y) * w + x] != kept)
              want = fill == BlankFill::Black   ? 0
                     : fill == BlankFill::White ? 255
                     : fill == BlankFill::Gray  ? 128
                                                : uint8_t(s[c] >> 2);
            ASSERT_EQ(o[c], want) << x << "," << y << " fill " << int(fill) << " kept " << int(kept);
          }
        }
    }
  }
  // Ten bytes cannot cover the 301 x 97 picture, and the mismatch is refused with Bug.
  EXPECT_THROW(blank_area(in, std::vector<uint8_t>(10), 1, BlankFill::Black), Bug);
}

}  // namespace
}  // namespace zorq::imaging
