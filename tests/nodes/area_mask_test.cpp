// Area Mask running in real graphs: which pixels its polygon keeps, how the rest is blanked,
// the mask output, and edits of the area while it runs.
#include <gtest/gtest.h>

#include "one_block.h"

namespace zorq::nodes {
namespace {

using namespace line_test;
using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kColour{200, 101, 3};

Frame flat_colour(uint32_t w, uint32_t h, PixelFormat format = PixelFormat::Rgb8, uint64_t seq = 0) {
  const size_t bpp = bytes_per_pixel(format);
  std::vector<uint8_t> px(size_t(w) * h * bpp, 77);  // alpha 77: must not leak into the result
  for (size_t i = 0; i < size_t(w) * h; ++i) std::copy(kColour.begin(), kColour.end(), px.begin() + i * bpp);
  return Frame::make("cam", seq, w, h, size_t(w) * bpp, format, own_pixels(std::move(px)));
}

Rgb at(const Frame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = f.row(y).data() + size_t(x) * 3;
  return {p[0], p[1], p[2]};
}

// '#' where the picture keeps the input colour, '.' where it holds `blank`, '?' elsewhere.
std::vector<std::string> kept_rows(const Frame& f, Rgb blank) {
  std::vector<std::string> rows;
  for (uint32_t y = 0; y < f.height; ++y) {
    std::string row;
    for (uint32_t x = 0; x < f.width; ++x) {
      const Rgb p = at(f, x, y);
      row += p == kColour ? '#' : p == blank ? '.' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

// Rows of a w x h picture: '#' in columns x0..=x1 of rows y0..=y1.
std::vector<std::string> rect_rows(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  std::vector<std::string> rows(h, std::string(w, '.'));
  for (uint32_t y = y0; y <= y1; ++y)
    for (uint32_t x = x0; x <= x1; ++x) rows[y][x] = '#';
  return rows;
}

TEST(AreaMaskSpec, RegistryEntryMatchesTheDescriptorTable) {
  const World w;
  EXPECT_EQ(dump_json(kind_json(w.library(), "transform.area_mask")), dump_json(Json::parse(R"J({
    "kind":"transform.area_mask","category":"transform","title":"Area Mask",
    "description":"Keep only a drawn area of the picture, or blank one out (a clock, a moving machine part, the sky)",
    "inputs":[{"name":"frames","type":"frame","required":true}],
    "outputs":[{"name":"frames","type":"frame","required":false},{"name":"mask","type":"frame","required":false}],
    "params":[
     {"key":"area","label":"Area","type":"shape","shape":"polygon","default":"0.2,0.2; 0.8,0.2; 0.8,0.8; 0.2,0.8","help":"Draw the area on the picture","hot":true},
     {"key":"keep","label":"Keep","type":"select","options":["inside","outside"],"default":"inside","help":"inside: everything else is blanked · outside: the area is blanked (to ignore a part of the view)","hot":true},
     {"key":"fill","label":"Blank with","type":"select","options":["black","white","gray","dimmed"],"default":"black","help":"dimmed: darkened but still visible, for checking the area","hot":true}],
    "keywords":["mask","polygon","region","ignore area","exclude","blank out","privacy","keep area","roi mask"]})J")));
  EXPECT_TRUE(w.library().get("transform.area_mask")->raw16_inputs.empty());
}

TEST(AreaMaskSpec, AnAreaThatDoesNotParseStopsTheStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.2,0.2; 0.8,0.8", "b: need at least 3 points, got 2"},
      {"0.2,0.2; 0.8; 0.5,0.9", "b: `0.8` is not `x,y`"},
      {"0.2,0.2; 1.5,0.5; 0.5,0.9", "b: point 1.5,0.5 is outside 0..1 (use fractions of the frame)"},
      {"0.2,0.2; x,0.5; 0.5,0.9", "b: `x,0.5` is not `x,y`"},
  };
  for (const auto& [area, error] : cases) {
    SCOPED_TRACE(area);
    OneBlock b("transform.area_mask", {{"area", area}});
    EXPECT_EQ(run_error(b.w), error);
    EXPECT_TRUE(b.frames().empty());
  }
}

struct AreaCase {
  const char* name;
  Json params;
  uint32_t w, h;
  Rgb blank;
  std::vector<std::string> want;
};

TEST(AreaMask, KeptPixelsAndBlanking) {
  const char* star = "0.5,0.05; 0.765,0.864; 0.072,0.361; 0.928,0.361; 0.235,0.864";
  const AreaCase cases[] = {
      // Pixel 20 has its centre at 20.5, pixel 79 at 79.5: columns and rows 20 to 79.
      {"the default area", Json::object(), 100, 100, {0, 0, 0}, rect_rows(100, 100, 20, 20, 79, 79)},
      {"a 1x1 picture", Json::object(), 1, 1, {0, 0, 0}, {"#"}},
      {"gray", {{"fill", "gray"}}, 10, 5, {128, 128, 128}, rect_rows(10, 5, 2, 1, 7, 3)},
      {"dimmed: each byte shifted right by two", {{"fill", "dimmed"}}, 10, 5, {50, 25, 0}, rect_rows(10, 5, 2, 1, 7, 3)},
      {"outside, white: the polygon is blanked",
       {{"keep", "outside"}, {"fill", "white"}},
       10,
       5,
       {255, 255, 255},
       {"##########", "##......##", "##......##", "##......##", "##########"}},
      {"a bow tie keeps both lobes",
       {{"area", "0,0; 1,1; 1,0; 0,1"}},
       10,
       10,
       {0, 0, 0},
       {"#........#", "##......##", "###....###", "####..####", "##########", "##########", "####..####",
        "###....###", "##......##", "#........#"}},
      // Row r crosses the diagonal at r + 0.5: a centre on the left edge of a span is inside.
      {"a triangle with centres on its edge",
       {{"area", "0,0; 1,0; 1,1"}},
       4,
       4,
       {0, 0, 0},
       {"####", ".###", "..##", "...#"}},
  };
  for (const AreaCase& c : cases) {
    SCOPED_TRACE(c.name);
    OneBlock b("transform.area_mask", c.params);
    const Frame out = b.one(flat_colour(c.w, c.h));
    EXPECT_EQ(out.format, PixelFormat::Rgb8);
    EXPECT_EQ(out.stride, size_t(c.w) * 3);
    EXPECT_EQ(kept_rows(out, c.blank), c.want);
    EXPECT_EQ(run_error(b.w), "");
    EXPECT_TRUE(b.w.events().texts("b").empty());
  }

  // A five-pointed star drawn as one crossing line leaves its centre pentagon outside.
  OneBlock b("transform.area_mask", {{"area", star}});
  const Frame out = b.one(flat_colour(100, 100));
  EXPECT_EQ(at(out, 50, 50), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(out, 50, 15), kColour);  // the top point
  EXPECT_EQ(at(out, 15, 37), kColour);  // the left point
  EXPECT_EQ(at(out, 50, 90), (Rgb{0, 0, 0}));  // between the two lower points
}

TEST(AreaMask, OtherFormatsGiveRgb) {
  OneBlock b("transform.area_mask", {{"fill", "dimmed"}});
  const Frame rgba = b.one(flat_colour(10, 5, PixelFormat::Rgba8));
  EXPECT_EQ(rgba.format, PixelFormat::Rgb8);
  EXPECT_EQ(kept_rows(rgba, {50, 25, 0}), rect_rows(10, 5, 2, 1, 7, 3));
  // A 16-bit picture arrives in its display form: 12 bits, 4095 white, 0 black.
  const std::vector<uint16_t> codes(10 * 5, 4095);
  const Frame wide = b.one(Frame::from_gray16(share_text("cam"), 0, 10, 5, codes, ValueScale::make(12)));
  EXPECT_EQ(wide.format, PixelFormat::Rgb8);
  EXPECT_EQ(at(wide, 5, 2), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(wide, 0, 0), (Rgb{63, 63, 63}));
  EXPECT_EQ(run_error(b.w), "");
}

TEST(AreaMask, MaskOutputFollowsKeep) {
  OneBlock b("transform.area_mask", {{"keep", "outside"}, {"fill", "white"}}, {"mask"});
  Frame in = flat_colour(10, 5, PixelFormat::Rgb8, 8);
  in.picture_name = share_text("p8.png");
  b.one(in);
  ASSERT_TRUE(b.w.collected().wait_count("out_mask", 1));
  ASSERT_TRUE(b.w.set_param("b", "keep", "inside"));
  b.one(in);
  ASSERT_TRUE(b.w.collected().wait_count("out_mask", 2));
  EXPECT_EQ(run_error(b.w), "");
  const auto masks = b.frames("out_mask");
  ASSERT_EQ(masks.size(), 2u);
  const auto inside = rect_rows(10, 5, 2, 1, 7, 3);
  std::vector<std::string> outside = inside;
  for (auto& row : outside)
    for (char& c : row) c = c == '#' ? '.' : '#';
  EXPECT_EQ(masks[0].format, PixelFormat::Rgb8);
  EXPECT_EQ(masks[0].seq, 8u);
  EXPECT_EQ(*masks[0].picture_name, "p8.png");
  EXPECT_EQ(white_of(masks[0]), white_of(mask_frame(outside)));
  EXPECT_EQ(white_of(masks[1]), white_of(mask_frame(inside)));
  EXPECT_EQ(packed(masks[1]), packed(mask_frame(inside)));  // pure black and white
}

TEST(AreaMask, EditsAndNewSizesWhileRunning) {
  OneBlock b("transform.area_mask", Json::object());
  EXPECT_EQ(kept_rows(b.one(flat_colour(10, 5)), {0, 0, 0}), rect_rows(10, 5, 2, 1, 7, 3));
  // A new picture size rasterises the area again.
  EXPECT_EQ(kept_rows(b.one(flat_colour(20, 10)), {0, 0, 0}), rect_rows(20, 10, 4, 2, 15, 7));
  // Two points do not make an area: the last good one stays, without a word.
  ASSERT_TRUE(b.w.set_param("b", "area", "0.2,0.2; 0.8,0.8"));
  EXPECT_EQ(kept_rows(b.one(flat_colour(20, 10)), {0, 0, 0}), rect_rows(20, 10, 4, 2, 15, 7));
  ASSERT_TRUE(b.w.set_param("b", "area", "0,0; 0.5,0; 0.5,1; 0,1"));
  EXPECT_EQ(kept_rows(b.one(flat_colour(20, 10)), {0, 0, 0}), rect_rows(20, 10, 0, 0, 9, 9));
  EXPECT_EQ(run_error(b.w), "");
  EXPECT_TRUE(b.w.events().texts("b").empty());
}

}  // namespace
}  // namespace zorq::nodes
